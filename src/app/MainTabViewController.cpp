/*
 * Switches between the web page and the download queue and carries out the window's button
 * actions. The slots change tabs through showTab(), which moves the keyboard focus along, and do
 * so before they load a page. Back and forward go through moveInHistoryThenReload(), which delays
 * its reload until the address changes. Failures to open a folder, its own and those the queue
 * screen reports, leave through desktopOpenFailed.
 */
#include "app/MainTabViewController.h"

#include "engine/DownloadManager.h"
#include "protocol/ServiceEndpoints.h"
#include "ui/DesktopOpener.h"
#include "ui/DownloadViewController.h"
#include "web/WebViewController.h"

#include <QApplication>
#include <QTableView>
#include <QWebEngineView>

#include <memory>

namespace app {

using engine::DownloadManager;
using protocol::ServiceEndpoints;
using ui::DesktopOpener;
using ui::DownloadViewController;
using web::WebViewController;

MainTabViewController::MainTabViewController(DownloadManager &manager, const ServiceEndpoints &endpoints,
                                             WebViewController *webViewController,
                                             DownloadViewController *downloadViewController, QWidget *parent)
    : QStackedWidget(parent), m_manager(manager), m_serviceWebHost(endpoints.serviceWebHost),
      m_webViewController(webViewController), m_downloadViewController(downloadViewController),
      m_opener(&DesktopOpener::system()) {
    // The order of adding fixes the indexes: the web view must become webTab, 0, and the queue
    // downloadTab, 1.
    addWidget(webViewController);
    addWidget(downloadViewController);
    connect(downloadViewController, &DownloadViewController::queueTabRequested, this,
            [this] { showTab(downloadTab); });
    connect(downloadViewController, &DownloadViewController::desktopOpenFailed, this,
            &MainTabViewController::desktopOpenFailed);
    showTab(webTab);
}

void MainTabViewController::showTab(int index) {
    if (currentIndex() == index)
        return;
    // The focus leaves the tab that goes: a hidden page keeping it would still tell a screen reader
    // about its focused field.
    QWidget *leaving = currentWidget();
    // Read before the switch, because changing the page can itself move the focus. Focus outside
    // the stack, or none at all, gives false and is left alone.
    const bool focusLeaves = leaving && leaving->isAncestorOf(QApplication::focusWidget());
    setCurrentIndex(index);
    if (focusLeaves) {
        if (index == downloadTab)
            m_downloadViewController->downloadTableView()->setFocus(Qt::OtherFocusReason);
        else
            m_webViewController->mainWebview()->setFocus(Qt::OtherFocusReason);
    }
}

void MainTabViewController::onNavigationButtonPressed(int segment) {
    if (currentIndex() != webTab) {
        // From another tab, back and reload bring the web page back; forward does nothing.
        if (segment == Back || segment == Reload)
            showTab(webTab);
        return;
    }
    switch (segment) {
    case Back:
        moveInHistoryThenReload(false);
        break;
    case Reload:
        m_webViewController->reload();
        break;
    case Forward:
        moveInHistoryThenReload(true);
        break;
    default:
        break;
    }
}

void MainTabViewController::moveInHistoryThenReload(bool forward) {
    WebViewController *web = m_webViewController;
    // With no page to move to, no address change would come to trigger the reload, so it is done
    // directly.
    if (forward ? !web->canGoForward() : !web->canGoBack()) {
        web->reload();
        return;
    }
    // A reload issued at once would reload the page being left and cancel the move; it waits until the
    // view shows the page it moved to.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(web->mainWebview(), &QWebEngineView::urlChanged, web, [web, connection] {
        // Works once: without disconnecting, later address changes would each cause another
        // reload. The handle is shared because it gets its value only after the lambda has been
        // made.
        QObject::disconnect(*connection);
        web->reload();
    });
    // Moves only after the connection exists, so the change of address cannot be missed.
    forward ? web->forward() : web->back();
}

void MainTabViewController::onGoHomeButtonPressed() {
    showTab(webTab);
}

void MainTabViewController::onGoDownloadButtonPressed() {
    showTab(downloadTab);
}

void MainTabViewController::onGoTop100ButtonPressed() {
    showTab(webTab);
    m_webViewController->loadPage(m_serviceWebHost + QLatin1String(ServiceEndpoints::top100Path));
}

void MainTabViewController::onGoZzimFileButtonPressed() {
    showTab(webTab);
    m_webViewController->loadPage(m_serviceWebHost + QLatin1String(ServiceEndpoints::zzimPath));
}

void MainTabViewController::onOpenSaveDirectory() {
    // The queue tab leaves the choice of folder to the queue screen; from the web tab the base
    // folder opens.
    if (currentIndex() == downloadTab) {
        m_downloadViewController->openSelectedSaveDirectory();
        return;
    }
    openBaseDownloadFolder();
}

void MainTabViewController::openBaseDownloadFolder() {
    if (!m_opener->openDirectory(m_manager.defaultBaseDownloadPath()))
        Q_EMIT desktopOpenFailed(m_manager.defaultBaseDownloadPath());
}

void MainTabViewController::setDesktopOpener(DesktopOpener *opener) {
    // Null restores the system opener here; the queue screen receives the argument as given, null
    // included.
    m_opener = opener ? opener : &DesktopOpener::system();
    m_downloadViewController->setDesktopOpener(opener);
}

} // namespace app
