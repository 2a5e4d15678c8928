/*
 * Connects web pages to the order intake. Each BridgedWebPage puts its own PageBridge on a web
 * channel and injects a script that can call it; a message goes on to the intake only when the
 * page's address, and for a child frame also the frame's origin, matches one of the service's
 * origins. The same page class sends JavaScript alerts and confirms to the panel presenter and
 * window requests to an optional factory. prepareWebView is a separate step, to be run once the
 * view has its page.
 */
#include "web/WebBridge.h"

#include "BuildNumber.h"

#include "engine/OrderIntake.h"
#include "web/PanelPresenter.h"
#include "web/WebLog.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace web {

using engine::OrderIntake;
using protocol::ServiceEndpoints;

namespace {

// Scripts find the object in the channel under this exact name, so it cannot change here alone.
constexpr const char *bridgeObjectName = "tessarinBridge";

// -1 is also what QUrl::port() gives for no port, so two addresses of another scheme match when
// neither writes one.
int defaultPort(const QString &scheme) {
    if (scheme == QLatin1String("http"))
        return 80;
    if (scheme == QLatin1String("https"))
        return 443;
    return -1;
}

// Path, query and letter case play no part. An https address without a port matches the same host
// with port 443, but not with 8443, nor the http address. Addresses without a host, such as
// about:blank or data:, match nothing, not even themselves.
bool sameOrigin(const QUrl &a, const QUrl &b) {
    if (!a.isValid() || !b.isValid() || a.host().isEmpty())
        return false;
    const QString scheme = a.scheme().toLower();
    if (scheme != b.scheme().toLower() || a.host().compare(b.host(), Qt::CaseInsensitive) != 0)
        return false;
    return a.port(defaultPort(scheme)) == b.port(defaultPort(scheme));
}

QString readResource(const QString &path) {
    QFile file(path);
    // qFatal ends the program, so a build without the script resources stops at its first page
    // instead of showing pages that cannot place orders.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing resource %s", qPrintable(path));
    return QString::fromUtf8(file.readAll());
}

// Qt's channel client and the handler, in one function scope so neither leaks into the page's globals.
QWebEngineScript bridgeScript() {
    // Read and joined once, for the first page, then shared by later ones. The channel client
    // comes first because the handler that follows runs in the same scope.
    static const QString source =
        QStringLiteral("(function () {\n") + readResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
        QStringLiteral("\n") + readResource(QStringLiteral(":/tessarinx/web/bridge.js")) +
        QStringLiteral("\n})();\n");
    QWebEngineScript script;
    script.setName(QStringLiteral("tessarinx-bridge"));
    script.setSourceCode(source);
    // The transport exists only in the main world of main frames, and is there at document creation,
    // before the page's own head scripts run. Child frames get the handler too; theirs forwards to the
    // main frame.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    return script;
}

} // namespace

bool isServiceOrigin(const QUrl &pageUrl, const ServiceEndpoints &endpoints) {
    return sameOrigin(pageUrl, QUrl(endpoints.serviceRoot)) ||
           sameOrigin(pageUrl, QUrl(endpoints.serviceWebHost));
}

// An empty agent still gets the space: build "120" gives " TESSARINX/120", which prepareWebView
// uses as the ending to look for.
QString userAgentWithMark(const QString &currentAgent, const QString &build) {
    return currentAgent + QLatin1Char(' ') + QStringLiteral("TESSARINX/") +
           (build.isEmpty() ? QStringLiteral("0") : build);
}

QString clientBuild() {
    const QString build = QString::fromUtf8(TESSARINX_BUILD_NUMBER);
    // fromUtf8("") is empty but not null; this turns it into a null text.
    return build.isEmpty() ? QString() : build;
}

// An address without a host gives its scheme and a colon, such as "data:", or "(none)" when it has
// no scheme either. User name, password, path and query are cut, so they do not get into the
// console.
QString originText(const QUrl &url) {
    if (!url.isValid() || url.host().isEmpty())
        return url.scheme().isEmpty() ? QStringLiteral("(none)") : url.scheme() + QLatin1Char(':');
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString();
}

void prepareWebView(QWebEngineView *view) {
    QWebEnginePage *page = view->page();
    page->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    QWebEngineProfile *profile = page->profile();
    const QString mark = userAgentWithMark(QString(), clientBuild());
    // The agent is extended only when it does not yet end with the mark, so a second view on the
    // same profile does not append it twice.
    if (!profile->httpUserAgent().endsWith(mark))
        profile->setHttpUserAgent(userAgentWithMark(profile->httpUserAgent(), clientBuild()));
}

// The page is the bridge's parent and deletes it; the intake is only referenced and has to outlive
// the page.
PageBridge::PageBridge(OrderIntake &intake, ServiceEndpoints endpoints, QWebEnginePage *page)
    : QObject(page), m_intake(intake), m_endpoints(std::move(endpoints)), m_page(page) {}

bool PageBridge::takesOrdersFrom(const QUrl &address) const {
    if (isServiceOrigin(address, m_endpoints))
        return true;
    qCInfo(web::lcWeb, "order from another origin dropped : %s", qUtf8Printable(originText(address)));
    return false;
}

// The address is read anew for each message, because the page keeps this bridge when it moves from
// one address to another.
void PageBridge::postMessage(const QString &name, const QVariant &body) {
    // Any page can reach its channel; only the service's own pages may place orders.
    if (!m_page || !takesOrdersFrom(m_page->url()))
        return;
    m_intake.takePageMessage(name, body);
}

// The page is checked first, so a foreign page is refused whatever frame origin it names. An
// opaque origin, written "null", has no host as a QUrl and is refused too.
void PageBridge::postFrameMessage(const QString &frameOrigin, const QString &name, const QVariant &body) {
    // The origin comes from the browser, but through the main frame's world: only a service page's main
    // frame is trusted to pass it on.
    if (!m_page || !takesOrdersFrom(m_page->url()) || !takesOrdersFrom(QUrl(frameOrigin)))
        return;
    m_intake.takePageMessage(name, body);
}

BridgedWebPage::BridgedWebPage(OrderIntake &intake, const ServiceEndpoints &endpoints,
                               QWebEngineProfile *profile, PanelPresenter *panels, QString panelMessageText,
                               QObject *parent)
    : QWebEnginePage(profile, parent), m_panels(panels), m_panelMessageText(std::move(panelMessageText)) {
    // setWebChannel does not take ownership; as a child of the page, the channel is deleted with
    // it.
    auto *channel = new QWebChannel(this);
    channel->registerObject(QLatin1String(bridgeObjectName), new PageBridge(intake, endpoints, this));
    // Has to be the same world as in bridgeScript, or the injected script finds no transport.
    setWebChannel(channel, QWebEngineScript::MainWorld);
    // Inserted in the constructor, before a load can start, since a script added later would miss
    // a document already created.
    scripts().insert(bridgeScript());
}

// With a factory set, tabs, dialogs and windows are all treated alike: the type is not passed on,
// and the engine loads the requested address into the page the factory returns.
QWebEnginePage *BridgedWebPage::createWindow(WebWindowType type) {
    if (!m_windowFactory)
        return QWebEnginePage::createWindow(type);
    return m_windowFactory();
}

// Uses the top-level window, so a panel belongs to the whole window rather than to the view in it;
// null while no view shows the page.
QWidget *BridgedWebPage::panelParent() const {
    QWebEngineView *view = QWebEngineView::forPage(this);
    return view ? view->window() : nullptr;
}

// The asking origin is dropped: the headline is the text fixed at construction. The presenter is
// not owned and has to outlive the page.
void BridgedWebPage::javaScriptAlert(const QUrl &, const QString &msg) {
    m_panels->alert(panelParent(), m_panelMessageText, msg);
}

// Return answers yes here, as each page question gets the Ok default.
bool BridgedWebPage::javaScriptConfirm(const QUrl &, const QString &msg) {
    return m_panels->confirm(panelParent(), m_panelMessageText, msg, PanelPresenter::DefaultButton::Ok);
}

} // namespace web
