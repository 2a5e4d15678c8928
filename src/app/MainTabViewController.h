#pragma once

#include <QStackedWidget>

namespace protocol {
class ServiceEndpoints;
}
namespace engine {
class DownloadManager;
}
namespace web {
class WebViewController;
}
namespace ui {
class DesktopOpener;
class DownloadViewController;
} // namespace ui

namespace app {

// The window's content: the web tab and the queue tab, and the actions of the window's buttons. The
// window's home and download buttons are the tabs' only switch, so the tabs are a stack without a bar
// of their own: nothing hidden sits in the focus chain or in the accessibility tree.
class MainTabViewController : public QStackedWidget {
    Q_OBJECT
public:
    static constexpr int webTab = 0;
    static constexpr int downloadTab = 1;

    enum NavigationSegment { Back = 0, Reload = 1, Forward = 2 };

    // Both screens are made here, so the queue screen listens for orders before the page can send one.
    MainTabViewController(engine::DownloadManager &manager, const protocol::ServiceEndpoints &endpoints,
                          web::WebViewController *webViewController,
                          ui::DownloadViewController *downloadViewController, QWidget *parent = nullptr);

    web::WebViewController *webViewController() const { return m_webViewController; }
    ui::DownloadViewController *downloadViewController() const { return m_downloadViewController; }
    // Where folders and files are handed to the desktop, for this controller and the queue screen.
    void setDesktopOpener(ui::DesktopOpener *opener);

public Q_SLOTS:
    void onNavigationButtonPressed(int segment);
    void onGoHomeButtonPressed();
    void onGoDownloadButtonPressed();
    void onGoTop100ButtonPressed();
    void onGoZzimFileButtonPressed();
    void onOpenSaveDirectory();
    // The base download folder, as the completion notification's 폴더 열기 asks.
    void openBaseDownloadFolder();

Q_SIGNALS:
    // Nothing on the desktop opened this file or folder; the user should be told.
    void desktopOpenFailed(const QString &path);

private:
    void showTab(int index);
    void moveInHistoryThenReload(bool forward);

    engine::DownloadManager &m_manager;
    QString m_serviceWebHost;
    web::WebViewController *m_webViewController;
    ui::DownloadViewController *m_downloadViewController;
    ui::DesktopOpener *m_opener;
};

} // namespace app
