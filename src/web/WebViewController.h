#pragma once

#include "protocol/ServiceEndpoints.h"

#include <QString>
#include <QWidget>

#include <memory>

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace engine {
class OrderIntake;
}

namespace web {

class PanelPresenter;
class PopupWebViewController;

// The web tab: the service's site with the order bridge, the client's user agent and style sheet, native
// panels for the page's alert and confirm, and pop-up windows for the windows the page opens.
class WebViewController : public QWidget {
    Q_OBJECT
public:
    // Loads the service root at once. `profile` must outlive the controller; without `panels` the
    // page's panels are modal message boxes.
    WebViewController(engine::OrderIntake &intake, protocol::ServiceEndpoints endpoints,
                      QWebEngineProfile *profile, PanelPresenter *panels, QWidget *parent = nullptr);
    ~WebViewController() override;

    QWebEngineView *mainWebview() const { return m_mainWebview; }

    // Loads an address into the view; an address that does not parse as a URL is ignored.
    void loadPage(const QString &address);

    void back();
    void forward();
    void reload();
    bool canGoBack() const;
    bool canGoForward() const;

    // The client's four rules as stored, line feeds included.
    static QString styleText();
    // What each committed page of the main view runs to add the rules to its head.
    static QString styleInjectionScript();

Q_SIGNALS:
    // After every finished or failed navigation, and whenever the history's back or forward state changes.
    void navigationStateChanged(bool canGoBack, bool canGoForward);
    // The page asked to put an element into full screen, or to leave it; the window decides how to show it.
    void fullScreenRequested(bool on);
    // A window the page opened; it lives until it is closed, by the user or by its page.
    void popupOpened(PopupWebViewController *popup);

private:
    QWebEnginePage *openPopup();
    void reportNavigationState();

    engine::OrderIntake &m_intake;
    protocol::ServiceEndpoints m_endpoints;
    QWebEngineProfile *m_profile;
    std::unique_ptr<PanelPresenter> m_ownPanels;
    PanelPresenter *m_panels;
    QWebEngineView *m_mainWebview;
};

} // namespace web
