// Takes the screenshots of the README from the real application: the web tab with the stand-in
// service's page, the queue tab with rows in several states and its counts line, the queue's context
// menu, the settings sheet and its folder chooser (Qt's own dialog, in Korean).
// Usage: tessarinx-screenshot-tour OUTPUT_FOLDER (run under a display, e.g. Xvfb).
#include "app/AppDelegate.h"
#include "app/MainTabViewController.h"
#include "app/WindowController.h"
#include "engine/EngineContext.h"
#include "support/TestSupport.h"
#include "ui/DownloadViewController.h"
#include "ui/Fonts.h"
#include "ui/IconTheme.h"
#include "ui/QtTranslations.h"
#include "ui/SettingViewController.h"
#include "web/PanelPresenter.h"
#include "web/WebViewController.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QScreen>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdio>
#include <functional>
#include <unistd.h>

using app::AppDelegate;
using app::WindowController;
using engine::DownloadManager;
using engine::DownloadStatus;
using ui::applyIconThemeFallback;
using ui::applyKoreanFont;
using ui::installQtTranslations;
using ui::SettingViewController;
using web::PanelPresenter;

namespace {

class SilentPanels : public PanelPresenter {
public:
    void alert(QWidget *, const QString &, const QString &) override {}
    bool confirm(QWidget *, const QString &, const QString &, DefaultButton) override { return true; }
};

// The window with its frame and title bar as the window manager draws them, and whatever `extra` covers.
bool saveFramed(QWidget *window, const QRect &extra, const QString &path) {
    const QRect area = window->frameGeometry().united(extra);
    const bool ok =
        window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

bool save(QWidget *widget, const QString &path) {
    const bool ok = widget->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

// Runs `open`, which shows a modal dialog or a menu and waits for it; meanwhile saves what `grab` takes
// of the widget that came up, then closes it.
bool saveWhileOpen(const std::function<void()> &open, const std::function<QPixmap(QWidget *)> &grab,
                   const QString &path) {
    bool ok = false;
    QTimer::singleShot(900, [&] {
        QWidget *shown = QApplication::activePopupWidget() ? QApplication::activePopupWidget()
                                                           : QApplication::activeModalWidget();
        if (shown) {
            ok = grab(shown).save(path);
            shown->close();
        }
        std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    });
    open();
    return ok;
}

} // namespace

int main(int argc, char *argv[]) {
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        std::fputs("usage: tessarinx-screenshot-tour OUTPUT_FOLDER\n", stderr);
        return 2;
    }
    const QString output = QDir(args[1]).absolutePath();
    QDir().mkpath(output);
    installQtTranslations(app);
    applyKoreanFont(app);
    applyIconThemeFallback();

    DevService service;
    if (!service.isRunning())
        return 1;
    QTemporaryDir home;
    SilentPanels panels;
    AppDelegate::Options options;
    options.service = {service.origin(), service.origin()};
    options.configDir = home.path() + QStringLiteral("/config");
    options.panels = &panels;
    options.offTheRecordProfile = true;
    options.desktopNotifications = false;
    AppDelegate delegate(options);
    if (!delegate.applicationDidFinishLaunching())
        return 1;
    DownloadManager &manager = delegate.context().manager;
    manager.setDefaultBaseDownloadPath(home.path() + QStringLiteral("/받은 파일"));
    manager.setUseGridDownload(false);
    WindowController *window = delegate.window();
    // The designed size where the screen has room for it; at a large scale the window's own fit stays.
    const QRect available = window->screen()->availableGeometry();
    window->resize(QSize(1180, 720).boundedTo(available.size() - QSize(60, 80)));
    window->move(available.topLeft() + QPoint(20, 20));

    QWebEnginePage *page = window->tabs()->webViewController()->mainWebview()->page();
    auto runScript = [page](const QString &script) {
        QVariant result;
        bool done = false;
        page->runJavaScript(script, [&](const QVariant &value) {
            result = value;
            done = true;
        });
        waitUntil([&] { return done; }, 20000);
        return result;
    };
    if (!waitUntil([&] { return runScript(QStringLiteral("typeof tessarinxOrder === 'function'")).toBool(); },
                   60000))
        return 1;
    pumpEvents(1500);
    bool ok = save(window, output + QStringLiteral("/web-tab.png"));

    // One file the service refuses, two small ones, a large one arriving slowly, and more waiting.
    service.control(QStringLiteral("fault=status500&file=f1008_9d21.zip"));
    service.control(QStringLiteral("rate_limit=2500000"));
    runScript(QStringLiteral("tessarinxOrder(['1008', '1006', '1002', '1005', '1001', '1007', '1004'])"));
    waitUntil(
        [&] {
            return manager.downloadInfo.size() == 7 &&
                   manager.downloadInfo[0].status == DownloadStatus::ITEM_STATE_ERROR &&
                   manager.downloadInfo[3].currentSize > 12 * 1024 * 1024;
        },
        60000);
    pumpEvents(1500);
    // Framed: the title bar carries the queue's share.
    ok = saveFramed(window, QRect(), output + QStringLiteral("/queue-tab.png")) && ok;

    // The failed row's tooltip tells why it failed.
    QTableView *table = window->tabs()->downloadViewController()->downloadTableView();
    const QModelIndex failed = table->model()->index(0, 0);
    const QPoint tipAt = table->viewport()->mapToGlobal(table->visualRect(failed).center());
    QToolTip::showText(tipAt, failed.data(Qt::ToolTipRole).toString(), table->viewport());
    pumpEvents(800);
    QRect tipArea;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->inherits("QTipLabel") && top->isVisible())
            tipArea = top->frameGeometry();
    }
    ok = !tipArea.isNull() && saveFramed(window, tipArea, output + QStringLiteral("/failure-tooltip.png")) &&
         ok;
    QToolTip::hideText();

    // The context menu over the failed first row, so that 다시 받기 is offered, with the window behind it.
    table->selectRow(0);
    const QPoint at = table->visualRect(table->model()->index(0, 0)).center();
    ok = saveWhileOpen([&] { Q_EMIT table->customContextMenuRequested(at); },
                       [&](QWidget *menu) {
                           const QRect area = window->frameGeometry().united(menu->frameGeometry());
                           return window->screen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                               area.height());
                       },
                       output + QStringLiteral("/context-menu.png")) &&
         ok;

    // The sheet as a user with fast download usually sees it.
    manager.setUseGridDownload(true);
    window->onSettingButtonPressed();
    pumpEvents(800);
    if (auto *sheet = window->findChild<SettingViewController *>()) {
        sheet->onRemoveCache();
        pumpEvents(200);
        ok = save(sheet, output + QStringLiteral("/settings-sheet.png")) && ok;
        ok = saveWhileOpen([&] { sheet->onOpenSelectFolder(); },
                           [](QWidget *dialog) { return dialog->grab(); },
                           output + QStringLiteral("/folder-chooser.png")) &&
             ok;
    } else {
        ok = false;
    }

    manager.stopCurrentDownload();
    return ok ? 0 : 1;
}
