#include "web/WebViewController.h"

#include "web/PanelPresenter.h"
#include "web/PopupWebViewController.h"
#include "web/WebBridge.h"

#include <QAction>
#include <QVBoxLayout>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

namespace web {

using engine::OrderIntake;
using protocol::ServiceEndpoints;

namespace {

// Fonts of the service's own look, table rows of its "my contents" page. Single quotes only, so the text
// can stand inside the double-quoted string of the injection script.
const char *const storedStyleText =
    "* {\n"
    "    font-family:   'Apple SD 산돌고딕 Neo', 'Apple SD Sandol Gothic Neo', "
    "AppleGothic, 애플고딕 ;\n"
    "}\n"
    ".itemfont {\n"
    "    font-family: 'Apple SD 산돌고딕 Neo', 'Apple SD Sandol Gothic Neo', "
    "'AppleGothic' ;\n"
    "}\n"
    ".my_contents_area table tr td {\n"
    "    height: 33px;\n"
    "    font-weight: 500;\n"
    "    font-size: 12px;\n"
    "    text-align: center;\n"
    "    border-bottom: 1px solid #e5e5e5;\n"
    "}\n"
    ".my_contents_area .cont_table table tr th {\n"
    "    height: 33px;\n"
    "    color: #b2b2b2;\n"
    "    font-weight: 500;\n"
    "    font-size: 11px;\n"
    "    line-height: 33px;\n"
    "    background-color: #f8fbff;\n"
    "    text-align: center;\n"
    "    border-top: 1px solid #e5e5e5;\n"
    "    border-bottom: 1px solid #e5e5e5;\n"
    "}\n"
    "\n";

} // namespace

QString WebViewController::styleText() {
    return QString::fromUtf8(storedStyleText);
}

QString WebViewController::styleInjectionScript() {
    return QStringLiteral("var style = document.createElement(\"style\"); style.innerHTML = \"") +
           styleText().remove(QLatin1Char('\n')) + QStringLiteral("\"; document.head.appendChild(style);");
}

WebViewController::WebViewController(OrderIntake &intake, ServiceEndpoints endpoints,
                                     QWebEngineProfile *profile, PanelPresenter *panels, QWidget *parent)
    : QWidget(parent), m_intake(intake), m_endpoints(std::move(endpoints)), m_profile(profile),
      m_ownPanels(panels ? nullptr : std::make_unique<MessageBoxPanelPresenter>()),
      m_panels(panels ? panels : m_ownPanels.get()), m_mainWebview(new QWebEngineView(this)) {
    auto *page = new BridgedWebPage(m_intake, m_endpoints, m_profile, m_panels, QString(), m_mainWebview);
    page->setWindowFactory([this] { return openPopup(); });
    m_mainWebview->setPage(page);
    prepareWebView(m_mainWebview);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_mainWebview);

    // Every new document of the main frame gets the rules once its head exists; same-document moves (a
    // changed fragment) keep the document and its rules. Only the main view has this script: pop-ups
    // get no style.
    QWebEngineScript style;
    style.setName(QStringLiteral("tessarinx-style"));
    style.setSourceCode(styleInjectionScript());
    style.setInjectionPoint(QWebEngineScript::DocumentReady);
    style.setWorldId(QWebEngineScript::MainWorld);
    style.setRunsOnSubFrames(false);
    page->scripts().insert(style);

    // A page restored from the back-forward cache finishes no load: its URL and the actions change.
    connect(page, &QWebEnginePage::loadFinished, this, &WebViewController::reportNavigationState);
    connect(page, &QWebEnginePage::urlChanged, this, &WebViewController::reportNavigationState);
    connect(page->action(QWebEnginePage::Back), &QAction::changed, this,
            &WebViewController::reportNavigationState);
    connect(page->action(QWebEnginePage::Forward), &QAction::changed, this,
            &WebViewController::reportNavigationState);
    connect(page, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
        request.accept();
        Q_EMIT fullScreenRequested(request.toggleOn());
    });

    loadPage(m_endpoints.serviceRoot);
}

WebViewController::~WebViewController() = default;

void WebViewController::loadPage(const QString &address) {
    const QUrl url(address, QUrl::StrictMode);
    if (address.isEmpty() || !url.isValid())
        return;
    // The engine offers neither a cache policy nor a time-out per request: its defaults are the
    // protocol's cache rules and its own network time-outs.
    m_mainWebview->load(url);
}

void WebViewController::back() {
    m_mainWebview->back();
}

void WebViewController::forward() {
    m_mainWebview->forward();
}

void WebViewController::reload() {
    m_mainWebview->reload();
}

bool WebViewController::canGoBack() const {
    return m_mainWebview->history()->canGoBack();
}

bool WebViewController::canGoForward() const {
    return m_mainWebview->history()->canGoForward();
}

void WebViewController::reportNavigationState() {
    Q_EMIT navigationStateChanged(canGoBack(), canGoForward());
}

QWebEnginePage *WebViewController::openPopup() {
    auto *popup = new PopupWebViewController(m_intake, m_endpoints, m_profile, m_panels, this);
    popup->resize(size());
    if (QWidget *main = window()) {
        main->raise();
        main->activateWindow();
    }
    popup->show();
    popup->raise();
    popup->activateWindow();
    Q_EMIT popupOpened(popup);
    return popup->webview()->page();
}

} // namespace web
