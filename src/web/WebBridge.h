#pragma once

#include "protocol/ServiceEndpoints.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>

#include <functional>

class QWebEngineProfile;
class QWebEngineView;

namespace engine {
class OrderIntake;
}

namespace web {

class PanelPresenter;

// Whether a page at `pageUrl` may hand orders to the client: its origin (scheme, host and port, with the
// scheme's default port when none is written) is the service root's or the service web host's.
bool isServiceOrigin(const QUrl &pageUrl, const protocol::ServiceEndpoints &endpoints);

// The web view's own agent, one space, and "TESSARINX/" with `build`, or with "0" when there is none.
QString userAgentWithMark(const QString &currentAgent, const QString &build);

// The application's build number as the settings sheet shows it, or a null text when the build gives none.
QString clientBuild();

// "scheme://host[:port]" of a page address, as an origin is written in console lines.
QString originText(const QUrl &url);

// Full screen allowed and the user agent marked. The agent belongs to the profile in this engine, so it is
// marked once per profile, however many views share it.
void prepareWebView(QWebEngineView *view);

// The object a page's bridge script calls; one per page, because the channel does not say who sent a message.
class PageBridge : public QObject {
    Q_OBJECT
public:
    PageBridge(engine::OrderIntake &intake, protocol::ServiceEndpoints endpoints, QWebEnginePage *page);

public Q_SLOTS:
    // The body is whatever the page posted; anything but text is left to the page-message rules to ignore.
    void postMessage(const QString &name, const QVariant &body);
    // A message of a child frame, passed on by the main frame with the origin the browser gave it. It
    // counts when both the page and that frame are the service's.
    void postFrameMessage(const QString &frameOrigin, const QString &name, const QVariant &body);

private:
    // Whether orders are taken from a page or frame of this address; one that is not is named on the
    // console, so a service whose pages moved host shows why its orders are dropped.
    bool takesOrdersFrom(const QUrl &address) const;

    engine::OrderIntake &m_intake;
    protocol::ServiceEndpoints m_endpoints;
    QPointer<QWebEnginePage> m_page;
};

// A page with the bridge, the panels, and an optional way to open windows the page asks for.
class BridgedWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    using WindowFactory = std::function<QWebEnginePage *()>;

    // `panelMessageText` is the headline of this page's panels.
    BridgedWebPage(engine::OrderIntake &intake, const protocol::ServiceEndpoints &endpoints,
                   QWebEngineProfile *profile, PanelPresenter *panels, QString panelMessageText,
                   QObject *parent);

    // Without a factory, requests for new windows get the engine's default: none is opened.
    void setWindowFactory(WindowFactory factory) { m_windowFactory = std::move(factory); }

protected:
    QWebEnginePage *createWindow(WebWindowType type) override;
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;

private:
    QWidget *panelParent() const;

    PanelPresenter *m_panels;
    QString m_panelMessageText;
    WindowFactory m_windowFactory;
};

} // namespace web
