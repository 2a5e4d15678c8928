/*
 * Runs the assembled application inside the test process against a test service and checks what a
 * user would see, be asked or find stored. The fixture starts the application, points downloads at
 * a temporary folder and waits for the page; the tests then act through page scripts, window slots
 * or key presses and poll for results that arrive later. Message panels and the desktop opener are
 * replaced by recorders, so no dialog blocks a test and answers are chosen beforehand. Starting
 * again with the same configuration folder carries stored state from one run to the next. A second
 * fixture leaves the launch to the test, because there the folder's contents before the start
 * matter.
 */
#include "app/AppDelegate.h"
#include "app/MainTabViewController.h"
#include "app/WindowController.h"
#include "engine/DownloadTexts.h"
#include "engine/EngineContext.h"
#include "support/TestSupport.h"
#include "ui/ButtonPictures.h"
#include "ui/DesktopOpener.h"
#include "ui/DownloadViewController.h"
#include "ui/FocusRing.h"
#include "ui/IconTheme.h"
#include "ui/SettingViewController.h"
#include "web/PanelPresenter.h"
#include "web/WebViewController.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QTabBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <httplib.h>

using app::AppDelegate;
using app::MainTabViewController;
using app::WindowController;
using engine::AlertTexts;
using engine::DownloadFileInfo;
using engine::DownloadManager;
using engine::DownloadStatus;
using engine::DownloadTableViewColumns;
using engine::EngineContext;
using ui::DesktopOpener;
using ui::DownloadViewController;
using ui::SettingViewController;
using web::PanelPresenter;

// The application as a person uses it: the stand-in service's page in the real web engine, orders
// through the bridge, the queue tab, the window's buttons and its close question.
namespace {

// Returns at once instead of showing a dialog, so the code that asked goes on within the same
// call. Tests compare whole lists, so a repeated or unexpected panel fails them as well.
class AnsweringPanels : public PanelPresenter {
public:
    // Joins both texts with a bar, so one comparison covers title and message, as in "알림|다운로드가
    // 완료되었습니다.". Without a parent, or with one that has no download screen below it, the button
    // text recorded earlier stays.
    void alert(QWidget *parent, const QString &messageText, const QString &informativeText) override {
        alerts.append(messageText + QLatin1Char('|') + informativeText);
        // What the start/stop button says behind the alert.
        if (auto *screen = parent ? parent->findChild<DownloadViewController *>() : nullptr)
            buttonBehindAlert = screen->downloadStartStopButton()->accessibleName();
    }
    // Parent and message text are ignored; the informative text and the preselected button are
    // what tests check.
    bool confirm(QWidget *, const QString &, const QString &informativeText,
                 DefaultButton defaultButton) override {
        confirms.append(informativeText);
        defaults.append(defaultButton);
        return answer;
    }
    QStringList alerts;
    QStringList confirms;
    QList<DefaultButton> defaults;
    // Taken during the alert, not after it, so it shows whether the button had already changed
    // when the user was told.
    QString buttonBehindAlert;
    // Read at the moment of the question, so a test can decline first and agree later. The
    // starting value agrees.
    bool answer = true;
};

// Starts no desktop program. The prefix keeps the three kinds of request apart in one list, and
// the result reports success to the caller.
class RecordingOpener : public DesktopOpener {
public:
    bool openFile(const QString &path) override {
        opened.append(QStringLiteral("file:") + path);
        return true;
    }
    bool openDirectory(const QString &path) override {
        opened.append(QStringLiteral("folder:") + path);
        return true;
    }
    bool showFile(const QString &path) override {
        opened.append(QStringLiteral("shown:") + path);
        return true;
    }
    QStringList opened;
};

class AppWindowTest : public ::testing::Test {
protected:
    // The order matters: launching takes the service's address, and the context and window are
    // used once the start has succeeded. A fatal failure here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(service.isRunning());
        delegate = launch();
        ASSERT_TRUE(delegate->applicationDidFinishLaunching());
        EngineContext &context = delegate->context();
        context.manager.setDefaultBaseDownloadPath(home.path() + QStringLiteral("/downloads"));
        context.manager.setUseGridDownload(false);
        // The opener is set on the tabs of this window, so a test that launches again gets a
        // window without the recorder.
        window()->tabs()->setDesktopOpener(&opener);
        // Orders are placed by calling a function of the page, so ready means that this function
        // exists, not merely that the window is up.
        ASSERT_TRUE(waitUntil([&] { return pageReady(); }, 60000)) << "the service's page did not load";
    }

    // Creates the delegate without starting it, so that a test can check what the start returns.
    // The configuration folder is the same at each call: a launch after the first run has ended
    // finds its state, and one beside a running application finds that application.
    std::unique_ptr<AppDelegate> launch() {
        AppDelegate::Options options;
        options.service = {service.origin(), service.origin()};
        options.configDir = home.path() + QStringLiteral("/config");
        options.panels = &panels;
        options.offTheRecordProfile = true;
        options.desktopNotifications = false;
        return std::make_unique<AppDelegate>(options);
    }

    // These helpers look everything up through the current delegate, so they follow a relaunch.
    // Pointers taken from them earlier do not survive the delegate, and none may be called between
    // a reset and the next launch.
    WindowController *window() const { return delegate->window(); }
    MainTabViewController *tabs() const { return window()->tabs(); }
    QWebEnginePage *page() const { return tabs()->webViewController()->mainWebview()->page(); }
    DownloadManager &manager() const { return delegate->context().manager; }
    DownloadViewController *queueScreen() const { return tabs()->downloadViewController(); }

    // Makes the engine's asynchronous call look synchronous: the callback stores the value and
    // sets the flag that the wait polls.
    QVariant runScript(const QString &script) {
        QVariant result;
        bool done = false;
        page()->runJavaScript(script, [&](const QVariant &value) {
            result = value;
            done = true;
        });
        waitUntil([&] { return done; }, 20000);
        return result;
    }

    // typeof gives 'undefined' for a missing name instead of throwing, so asking while the page
    // still loads yields plain false and the caller can ask again.
    bool pageReady() { return runScript(QStringLiteral("typeof tessarinxOrder === 'function'")).toBool(); }

    // Asks the service for the hash of its own copy, so the tests hold no hashes. Trimming drops
    // white space around the body. Without a response the value is empty; the body of an error
    // response is returned as it is and would not match a hash.
    QByteArray remoteSha(const std::string &tempName) {
        httplib::Client client(service.host().toStdString(), service.port());
        auto result = client.Get(("/sha256/" + tempName).c_str());
        return result ? QByteArray::fromStdString(result->body).trimmed() : QByteArray();
    }

    DevService service;
    QTemporaryDir home;
    AnsweringPanels panels;
    RecordingOpener opener;
    // Declared last and so destroyed first: the delegate was given the address of the panels and
    // its tabs that of the opener, and both must outlive it, as must the folder and the service.
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppWindowTest, OrderFromThePageArrivesInTheQueueTabAndDownloads) {
    EXPECT_EQ(tabs()->currentIndex(), MainTabViewController::webTab);
    runScript(QStringLiteral("tessarinxOrder(['1001', '1006'])"));
    // The script call returns before the order has gone through the bridge, so the queue is polled
    // until both items are there.
    ASSERT_TRUE(waitUntil([&] { return manager().downloadInfo.size() == 2; }, 30000));
    EXPECT_EQ(tabs()->currentIndex(), MainTabViewController::downloadTab);
    ASSERT_TRUE(waitUntil([&] { return !manager().isDownloading(); }, 60000));
    // Waited for separately, because an idle manager does not prove that the alert has been shown
    // yet.
    ASSERT_TRUE(waitUntil([&] { return !panels.alerts.isEmpty(); }));

    // Rows follow the order of the ids in the script: 1001 is row 0 and 1006 is row 1.
    const std::pair<int, const char *> files[] = {{0, "f1001_a7c3.mp4"}, {1, "f1006_0b3c.txt"}};
    for (const auto &[row, tempName] : files) {
        const DownloadFileInfo &item = manager().downloadInfo.at(row);
        EXPECT_EQ(item.status, DownloadStatus::ITEM_STATE_COMPLETE) << tempName;
        EXPECT_EQ(sha256OfFile(item.localSavePath), remoteSha(tempName)) << tempName;
    }
    // Exactly one alert for the two files: the queue reports its end, not that of the single item.
    EXPECT_EQ(panels.alerts, QStringList{QStringLiteral("알림|다운로드가 완료되었습니다.")});
    // The percentage shown during a run has to be gone again.
    EXPECT_EQ(window()->windowTitle(), QStringLiteral("TessarinX"));
    EXPECT_EQ(panels.buttonBehindAlert, QStringLiteral("다운로드 시작"));
}

// Closing the window while a file downloads asks first; agreeing stops the item.
TEST_F(AppWindowTest, ClosingWhileDownloadingAsksFirstAndStopsTheItem) {
    // Slows the transfer, so that the file is still on its way when the window is closed.
    ASSERT_TRUE(service.control(QStringLiteral("rate_limit=2000000")));
    runScript(QStringLiteral("tessarinxOrder(['1005'])"));
    // Waiting for the first bytes makes sure that a running transfer is interrupted, not an item
    // that has yet to begin.
    ASSERT_TRUE(waitUntil(
        [&] { return manager().downloadInfo.size() == 1 && manager().downloadInfo[0].currentSize > 0; },
        30000));

    // Declining must leave both the window and the transfer as they were.
    panels.answer = false;
    window()->close();
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(manager().isDownloading());

    // The same call now takes the other branch: the window goes and the item is stopped, not left
    // in its transfer state.
    panels.answer = true;
    window()->close();
    EXPECT_FALSE(window()->isVisible());
    EXPECT_FALSE(manager().isDownloading());
    EXPECT_EQ(manager().downloadInfo[0].status, DownloadStatus::ITEM_STATE_STOP);
    // Two equal texts, one from the declined close and one from the accepted one; a question asked
    // twice for one close would make three.
    EXPECT_EQ(panels.confirms, QStringList(2, QString::fromUtf8(AlertTexts::closeWhileDownloading)));

    // What the next start finds.
    delegate->applicationWillTerminate();
    // Read back through the persistence, not from the manager, so this is the saved state. An item
    // stopped by agreement stays stopped, unlike the one in the quit test below, which is stored
    // as waiting.
    QList<DownloadFileInfo> stored;
    delegate->context().persistence.restoreDownloadQueue(stored);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].status, DownloadStatus::ITEM_STATE_STOP);
}

// Ctrl+Q ends the application without a question and leaves the transfer running, so the stored item
// waits at the next start. (tests/app/quit-and-resume runs the whole way through the real program.)
TEST_F(AppWindowTest, QuitWhileDownloadingAsksNothingAndLeavesTheItemToResume) {
    // The same slow transfer as in the closing test, so the two differ just in the way out.
    ASSERT_TRUE(service.control(QStringLiteral("rate_limit=2000000")));
    runScript(QStringLiteral("tessarinxOrder(['1005'])"));
    ASSERT_TRUE(waitUntil(
        [&] { return manager().downloadInfo.size() == 1 && manager().downloadInfo[0].currentSize > 0; },
        30000));
    EXPECT_EQ(window()->quitAction()->shortcut(), QKeySequence(QKeySequence::Quit));
    // The title carries the queue's share while it runs.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9]+% — TessarinX$")).match(window()->windowTitle()).hasMatch())
        << window()->windowTitle().toStdString();

    // Triggers the action itself, so the test does not depend on the window having the keyboard;
    // the shortcut was compared above.
    window()->quitAction()->trigger();
    EXPECT_TRUE(panels.confirms.isEmpty());
    EXPECT_TRUE(manager().isDownloading());
    // In memory the item is still in transfer. The change to waiting shows up in the stored copy
    // below.
    EXPECT_EQ(manager().downloadInfo[0].status, DownloadStatus::ITEM_STATE_TRANS);

    delegate->applicationWillTerminate();
    QList<DownloadFileInfo> stored;
    delegate->context().persistence.restoreDownloadQueue(stored);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].status, DownloadStatus::ITEM_STATE_WAIT);
    // The count of received bytes is stored too, so the item does not come back as one that never
    // began.
    EXPECT_GT(stored[0].currentSize, 0);
}

// The counterpart of the closing test: with an empty queue, close() is accepted at once and the
// panels stay unused.
TEST_F(AppWindowTest, ClosingWhileIdleAsksNothing) {
    EXPECT_TRUE(window()->close());
    EXPECT_TRUE(panels.confirms.isEmpty());
}

TEST_F(AppWindowTest, RemovingItemsWithTheirFilesAsksThroughTheWindowsPanels) {
    // The item is put into the queue by hand together with a small file on disk, so deletion can
    // be tested without a transfer.
    DownloadFileInfo item;
    item.fileName = QStringLiteral("a.bin");
    item.fileDir = QStringLiteral("d/");
    item.localSavePath = home.path() + QStringLiteral("/downloads/d/a.bin");
    item.fileIndex = 1;
    item.size = 4;
    manager().restoreItems({item});
    // The folder has to exist before the file can be created in it.
    QDir().mkpath(QFileInfo(item.localSavePath).path());
    writeFileBytes(item.localSavePath, "data");
    // The deletion works on the selected rows, so one row is selected, which gives the count of 1
    // in the question.
    queueScreen()->downloadTableView()->selectRow(0);

    panels.answer = false;
    queueScreen()->onDeleteSelectedWithFilesPressed();
    EXPECT_EQ(panels.confirms, QStringList{QString::fromUtf8(AlertTexts::deleteWithFiles).arg(1)});
    // The preselected button is Cancel, so a hasty Enter does not delete files.
    EXPECT_EQ(panels.defaults, QList{PanelPresenter::DefaultButton::Cancel});
    EXPECT_TRUE(QFileInfo::exists(item.localSavePath));
    // The first, declined attempt left row and file in place, so the same slot can be called
    // again. Now both the file and the queue entry must go.
    panels.answer = true;
    queueScreen()->onDeleteSelectedWithFilesPressed();
    EXPECT_FALSE(QFileInfo::exists(item.localSavePath));
    EXPECT_TRUE(manager().downloadInfo.isEmpty());
}

TEST_F(AppWindowTest, NavigationFromTheQueueTabOnlyBringsTheWebTabBack) {
    using M = MainTabViewController;
    // From the queue tab, back, reload and home lead to the web tab, while forward leaves the
    // queue in front. The name serves the failure message.
    const struct {
        const char *name;
        std::function<void(M *)> press;
        int tabAfter;
    } cases[] = {
        {"back", [](M *t) { t->onNavigationButtonPressed(M::Back); }, M::webTab},
        {"reload", [](M *t) { t->onNavigationButtonPressed(M::Reload); }, M::webTab},
        {"forward", [](M *t) { t->onNavigationButtonPressed(M::Forward); }, M::downloadTab},
        {"home", [](M *t) { t->onGoHomeButtonPressed(); }, M::webTab},
    };
    for (const auto &c : cases) {
        // Goes back to the queue before each case; otherwise the web tab left by the case before
        // would satisfy the next one.
        tabs()->onGoDownloadButtonPressed();
        ASSERT_EQ(tabs()->currentIndex(), M::downloadTab);
        c.press(tabs());
        EXPECT_EQ(tabs()->currentIndex(), c.tabAfter) << c.name;
    }
}

TEST_F(AppWindowTest, PageButtonsLoadTheirPagesOnTheWebTab) {
    // A window just started has one page in its history, so there is nothing to go back or forward
    // to.
    QButtonGroup *navigation = window()->webViewNavigationButton();
    EXPECT_FALSE(navigation->button(MainTabViewController::Back)->isEnabled());
    EXPECT_FALSE(navigation->button(MainTabViewController::Forward)->isEnabled());

    // Starts from the queue tab, so the check below proves that the button also switches tabs.
    tabs()->onGoDownloadButtonPressed();
    tabs()->onGoTop100ButtonPressed();
    EXPECT_EQ(tabs()->currentIndex(), MainTabViewController::webTab);
    const QString top100 = service.origin() + QStringLiteral("/contents/#tab=top100&tab2=BD_MV");
    const bool loaded = waitUntil([&] { return page()->url().toString() == top100; }, 30000);
    ASSERT_TRUE(loaded) << page()->url().toString().toStdString() << " != " << top100.toStdString();
    // The button follows the history through signals of the page and its actions, so its state may
    // arrive after the new address.
    ASSERT_TRUE(
        waitUntil([&] { return navigation->button(MainTabViewController::Back)->isEnabled(); }, 30000));

    tabs()->onGoZzimFileButtonPressed();
    // The history now holds the service root, the Top 100 page and this one, so a single step back
    // must lead to Top 100.
    const QString zzim = service.origin() + QStringLiteral("/my_contents/#tab=3");
    ASSERT_TRUE(waitUntil([&] { return page()->url().toString() == zzim; }, 30000));

    // Back goes back and reloads: the Top 100 page again.
    tabs()->onNavigationButtonPressed(MainTabViewController::Back);
    EXPECT_TRUE(waitUntil([&] { return page()->url().toString() == top100; }, 30000));
}

TEST_F(AppWindowTest, OpenSaveDirectoryOnTheWebTabOpensTheBaseFolder) {
    tabs()->onOpenSaveDirectory();
    // One entry with the folder prefix: the folder was opened once, and no file was opened or
    // shown.
    EXPECT_EQ(opener.opened, QStringList{QStringLiteral("folder:") + manager().defaultBaseDownloadPath()});
}

// The build the settings sheet shows in parentheses is the token the page's user agent ends with: a
// whole number, which a service can order.
TEST_F(AppWindowTest, UserAgentCarriesTheBuildTheSettingsSheetShows) {
    // The sheet is looked up below the window afterwards, so it has to be a descendant of the
    // window by the time this slot returns.
    window()->onSettingButtonPressed();
    auto *sheet = window()->findChild<SettingViewController *>();
    ASSERT_NE(sheet, nullptr);
    // The version must be one word and the build a number without leading zeros: "빌드: 1.2 (57)"
    // captures 57, while "(057)" or "(5a)" does not match.
    const QRegularExpressionMatch build =
        QRegularExpression(QStringLiteral("^빌드: \\S+ \\(([1-9][0-9]*)\\)$"))
            .match(sheet->buildNumberLabel()->text());
    ASSERT_TRUE(build.hasMatch()) << sheet->buildNumberLabel()->text().toStdString();
    sheet->onConfirmPressed();
    // Asked from within the page, so it is the value a site's own script sees. With build 57 the
    // text must end in " TESSARINX/57", the space keeping the token apart from what precedes it.
    const QString agent = runScript(QStringLiteral("navigator.userAgent")).toString();
    EXPECT_TRUE(agent.endsWith(QStringLiteral(" TESSARINX/") + build.captured(1))) << agent.toStdString();
}

// Names a widget by what a screen reader would say, the web page's inner widgets as the page.
QString spokenName(QWidget *widget, QWidget *webView) {
    // The web view hands its focus to an inner widget, so the parents are climbed until the view
    // itself turns up.
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        if (w == webView)
            return QStringLiteral("page");
    }
    // Lost focus becomes a name of its own, so it shows as a difference in the compared list
    // instead of a null access.
    QAccessibleInterface *node = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
    return node ? node->text(QAccessible::Name) : QStringLiteral("(none)");
}

// Tab goes through the toolbar in its order, then the shown tab's controls, and the focus is marked.
TEST_F(AppWindowTest, TabVisitsTheToolbarThenTheShownTab) {
    window()->show();
    // Qt reports a focus widget just for the active window, so the key presses below need the
    // window to be active first.
    QApplication::setActiveWindow(window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    QWidget *webView = tabs()->webViewController()->mainWebview();
    // Back and Forward are absent because they are disabled on the first page, and Tab skips
    // disabled widgets.
    const QStringList toolbar = {QStringLiteral("새로 고침"), QStringLiteral("홈"),
                                 QStringLiteral("다운로드"),  QStringLiteral("Top 100"),
                                 QStringLiteral("찜 목록"),   QStringLiteral("저장 폴더"),
                                 QStringLiteral("설정")};
    // Sends each Tab to the widget that has the focus at that moment, or to the window if none
    // has, and notes where the focus went.
    const auto visit = [&](int presses) {
        QStringList seen;
        for (int i = 0; i < presses; ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window(),
                            Qt::Key_Tab);
            seen.append(spokenName(QApplication::focusWidget(), webView));
        }
        return seen;
    };
    // Puts the focus on the first name of the list with the reason a real Tab press gives. The
    // first press then lands on the second name, hence mid(1) in the expectations.
    const auto startAtReload = [&] {
        window()
            ->webViewNavigationButton()
            ->button(MainTabViewController::Reload)
            ->setFocus(Qt::TabFocusReason);
    };

    startAtReload();
    // Seven presses: the six remaining toolbar buttons, then the page.
    EXPECT_EQ(visit(7), toolbar.mid(1) + QStringList{QStringLiteral("page")});
    EXPECT_EQ(window()->focusRing()->target(), webView);

    tabs()->onGoDownloadButtonPressed();
    queueScreen()->downloadStartStopButton()->setFocus(Qt::TabFocusReason);
    startAtReload();
    const QStringList queue = {QStringLiteral("다운로드 시작"), QStringLiteral("다운로드 목록"),
                               QStringLiteral("파일 열기"),     QStringLiteral("폴더 열기"),
                               QStringLiteral("맨 위로"),       QStringLiteral("위로"),
                               QStringLiteral("아래로"),        QStringLiteral("맨 아래로"),
                               QStringLiteral("선택 삭제"),     QStringLiteral("완료 삭제")};
    // 6 + 10 + 1 = 17 presses: the rest of the toolbar, the ten queue controls, and one more that
    // wraps round to Reload.
    EXPECT_EQ(visit(6 + queue.size() + 1), toolbar.mid(1) + queue + toolbar.mid(0, 1));
    EXPECT_EQ(window()->focusRing()->target(), QApplication::focusWidget());
    // From Reload, eight presses pass six toolbar buttons and the start button and end on the
    // list.
    visit(8);
    EXPECT_EQ(window()->focusRing()->target(), queueScreen()->downloadTableView());
    // Saves a picture when the variable names a folder; without it the test writes none.
    if (const QByteArray dir = qgetenv("TESSARINX_SCREENSHOT_DIR"); !dir.isEmpty())
        window()->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/keyboard-focus.png"));
}

// The window as the accessibility tree shows it: named navigation, a named page, and no tab bar.
TEST_F(AppWindowTest, AccessibleNamesOfTheWindow) {
    // Back and Forward are disabled here and must still have their names.
    const struct {
        QWidget *widget;
        const char *name;
    } cases[] = {
        {window()->webViewNavigationButton()->button(MainTabViewController::Back), "뒤로"},
        {window()->webViewNavigationButton()->button(MainTabViewController::Reload), "새로 고침"},
        {window()->webViewNavigationButton()->button(MainTabViewController::Forward), "앞으로"},
        {tabs()->webViewController()->mainWebview(), "서비스 웹 페이지"},
    };
    for (const auto &c : cases) {
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(node, nullptr) << c.name;
        EXPECT_EQ(node->text(QAccessible::Name), QString::fromUtf8(c.name));
        // The name alone is not enough: a description has to be there too, whatever its wording.
        EXPECT_FALSE(node->text(QAccessible::Description).isEmpty()) << c.name;
    }
    EXPECT_TRUE(window()->findChildren<QTabBar *>().isEmpty());

    // The folder button says what it opens on each tab.
    QToolButton *folder = window()->saveFolderButton();
    // Taken while the web tab is shown. It is a copy, so it keeps the old text when the button's
    // tip changes.
    const QString onWeb = folder->toolTip();
    tabs()->onGoDownloadButtonPressed();
    EXPECT_NE(folder->toolTip(), onWeb);
    EXPECT_TRUE(folder->toolTip().contains(QStringLiteral("선택"))) << folder->toolTip().toStdString();
}

// The page that goes out of sight takes the focus with it: a hidden page must not tell a screen reader
// about its focused field while the queue is shown.
TEST_F(AppWindowTest, FocusLeavesTheHiddenTab) {
    window()->show();
    QApplication::setActiveWindow(window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    QWidget *pageView = tabs()->webViewController()->mainWebview();
    pageView->setFocus();
    // The focus may rest on the view or on a widget inside it, so both are accepted, here and at
    // the end.
    ASSERT_TRUE(waitUntil([&] {
        return pageView->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == pageView;
    }));
    tabs()->onGoDownloadButtonPressed();
    // Checked without waiting: the focus has to move within the tab switch itself.
    EXPECT_EQ(QApplication::focusWidget(), queueScreen()->downloadTableView());
    tabs()->onGoHomeButtonPressed();
    EXPECT_TRUE(QApplication::focusWidget() == pageView ||
                pageView->isAncestorOf(QApplication::focusWidget()));
}

// A window kept from a larger screen opens within this one, with the column widths it had.
TEST_F(AppWindowTest, RestoredWindowFitsTheScreenAndKeepsItsColumnsAndTab) {
    const QRect available = window()->screen()->availableGeometry();
    // Fitting means room for every control too: a window below its least size cuts some off.
    const QSize least = window()->minimumSizeHint();
    EXPECT_TRUE(window()->width() >= least.width() && window()->height() >= least.height())
        << "the window needs " << least.width() << "x" << least.height() << ", the screen has "
        << available.width() << "x" << available.height();
    // The frame geometry includes the title bar and borders, so those must lie on the screen as
    // well, not just the contents.
    EXPECT_TRUE(available.contains(window()->frameGeometry()))
        << "first start " << window()->frameGeometry().width() << "x" << window()->frameGeometry().height()
        << " min " << window()->minimumSizeHint().width() << "x" << window()->minimumSizeHint().height()
        << " avail " << available.width() << "x" << available.height();

    // Twice the screen in both directions, so what is stored cannot fit and the next start has to
    // shrink it.
    window()->setGeometry(0, 0, available.width() * 2, available.height() * 2);
    QTableView *table = queueScreen()->downloadTableView();
    table->setColumnWidth(static_cast<int>(DownloadTableViewColumns::Speed), 211);
    // Leaves the queue in front, because the tab shown at the end is the one the next start should
    // bring back.
    tabs()->onGoDownloadButtonPressed();
    ASSERT_TRUE(window()->close());
    // Ends the first run before the next one starts; while it ran, a launch from the same folder
    // would hand over and have no window.
    delegate.reset();

    delegate = launch();
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    EXPECT_TRUE(window()->screen()->availableGeometry().contains(window()->frameGeometry()))
        << window()->frameGeometry().width() << "x" << window()->frameGeometry().height();
    EXPECT_EQ(
        queueScreen()->downloadTableView()->columnWidth(static_cast<int>(DownloadTableViewColumns::Speed)),
        211);
    EXPECT_EQ(tabs()->currentIndex(), MainTabViewController::downloadTab);

    // Quitting keeps them too, the web tab this time.
    tabs()->onGoHomeButtonPressed();
    // Leaves through the quit action where the first round closed the window, so both ways out
    // have to store the state.
    window()->quitAction()->trigger();
    window()->hide();
    delegate.reset();
    delegate = launch();
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    EXPECT_EQ(tabs()->currentIndex(), MainTabViewController::webTab);
}

// F5 and Ctrl+R reload the page while it is shown; on the queue tab they leave the page alone.
TEST_F(AppWindowTest, F5AndCtrlRReloadTheShownPage) {
    window()->show();
    QApplication::setActiveWindow(window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    int loads = 0;
    QObject::connect(page(), &QWebEnginePage::loadStarted, [&] { ++loads; });
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {{Qt::Key_F5, Qt::NoModifier},
                                                              {Qt::Key_R, Qt::ControlModifier}};
    for (const auto &[key, modifiers] : keys) {
        // Waits for the load in progress to end, so that its start cannot be taken for the answer
        // to this key.
        ASSERT_TRUE(waitUntil([&] { return !page()->isLoading(); }));
        const int before = loads;
        QTest::keyClick(window(), key, modifiers);
        EXPECT_TRUE(waitUntil([&] { return loads > before; }))
            << QKeySequence(key | modifiers).toString().toStdString();
    }
    tabs()->onGoDownloadButtonPressed();
    ASSERT_TRUE(waitUntil([&] { return !page()->isLoading(); }));
    const int before = loads;
    QTest::keyClick(window(), Qt::Key_F5);
    // That nothing happens cannot be waited for, so events are handled for a while to let an
    // unwanted load show itself before the count is compared.
    pumpEvents(200);
    EXPECT_EQ(loads, before);
    EXPECT_EQ(tabs()->currentIndex(), MainTabViewController::downloadTab);
}

// How strongly an icon stands out: the mean over its pixels of their alpha times their distance from the
// window's background.
double inkOf(const QPixmap &pixmap, const QColor &background) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    double ink = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // On white, an opaque black pixel adds 1, a half-transparent one about 0.5, and a
            // transparent or white one nothing.
            ink += c.alphaF() * std::abs(c.lightnessF() - background.lightnessF());
        }
    }
    // Dividing by the area makes pictures of different pixel sizes comparable. The pixmap must not
    // be empty, as its area is the divisor.
    return ink / (image.width() * image.height());
}

// Back, forward and reload look disabled when they are, in the light palette and in a dark one.
TEST_F(AppWindowTest, NavigationButtonsLookDisabledWhenTheyAre) {
    QAbstractButton *back = window()->webViewNavigationButton()->button(MainTabViewController::Back);
    ASSERT_FALSE(back->isEnabled());
    const QColor background = window()->palette().color(QPalette::Window);
    const QIcon icon = back->icon();
    // Both looks are drawn from the same icon, whatever state the button is in.
    const double enabled = inkOf(icon.pixmap(QSize(18, 18), QIcon::Normal), background);
    const double disabled = inkOf(icon.pixmap(QSize(18, 18), QIcon::Disabled), background);
    // Disabled must have less than half the weight: with 0.30 for the normal look, 0.14 passes and
    // 0.15 does not.
    EXPECT_GT(enabled, 2 * disabled) << "enabled " << enabled << ", disabled " << disabled;

    QPalette dark = window()->palette();
    for (const auto role : {QPalette::Window, QPalette::Button, QPalette::Base})
        dark.setColor(role, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::Active, QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x77, 0x77, 0x77));
    // The window itself stays light; the icon is redrawn for the dark palette and measured against
    // that palette's background.
    const QIcon darkIcon = ui::paletteIcon(icon, dark, QSize(18, 18));
    EXPECT_GT(inkOf(darkIcon.pixmap(QSize(18, 18), QIcon::Normal), QColor(0x2b, 0x2b, 0x2b)),
              2 * inkOf(darkIcon.pixmap(QSize(18, 18), QIcon::Disabled), QColor(0x2b, 0x2b, 0x2b)));
}

TEST(WindowTitle, CarriesTheQueuesShareWhileItRuns) {
    const struct {
        bool running;
        double ratio;
        const char *title;
    } cases[] = {
        {false, 0.5, "TessarinX"},        {true, 0.0, "0% — TessarinX"},
        {true, 0.426, "42% — TessarinX"}, {true, 0.999, "99% — TessarinX"}, // not 100 before the last byte
        {true, 1.0, "100% — TessarinX"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WindowController::windowTitleFor(c.running, c.ratio), QString::fromUtf8(c.title))
            << c.ratio;
}

// A window that fits stays put. One at (600, 500) with 300 by 200 would end at 900 by 700, so it
// moves to (500, 400) and keeps its size. One larger than the screen is cut to 800 by 600 at the
// origin.
TEST(WindowFit, MovesAndShrinksAsLittleAsNeeded) {
    const QRect screen(0, 0, 800, 600);
    const struct {
        QRect window, fitted;
    } cases[] = {
        {{10, 20, 300, 200}, {10, 20, 300, 200}},
        {{600, 500, 300, 200}, {500, 400, 300, 200}},
        {{-50, -10, 300, 200}, {0, 0, 300, 200}},
        {{100, 100, 1600, 1200}, {0, 0, 800, 600}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WindowController::fittedGeometry(c.window, screen), c.fitted);
}

TEST_F(AppWindowTest, SecondLaunchHandsOverToTheRunningOne) {
    // The fixture's application is still running on the same configuration folder. The start
    // returns false without counting as failed, which tells a hand-over from an error, and the
    // user gets no alert.
    auto second = launch();
    EXPECT_FALSE(second->applicationDidFinishLaunching());
    EXPECT_FALSE(second->launchFailed());
    EXPECT_EQ(second->window(), nullptr);
    EXPECT_TRUE(panels.alerts.isEmpty());
}

// What the configuration folder holds at launch, and what the user is told about it.
class AppLaunchTest : public ::testing::Test {
protected:
    // Unlike the other fixture's launch, the folder comes from the test, which can prepare it
    // first. The caller holds the delegate, so it is gone before the panels are destroyed.
    std::unique_ptr<AppDelegate> launchIn(const QString &configDir) {
        AppDelegate::Options options;
        options.service = {service.origin(), service.origin()};
        options.configDir = configDir;
        options.panels = &panels;
        options.offTheRecordProfile = true;
        return std::make_unique<AppDelegate>(options);
    }

    DevService service;
    QTemporaryDir home;
    AnsweringPanels panels;
};

TEST_F(AppLaunchTest, BrokenCipherFileIsToldInAnAlert) {
    const QString config = home.path() + QStringLiteral("/config");
    QDir().mkpath(config);
    writeFileBytes(config + QStringLiteral("/cipher.ini"),
                   "[General]\ncipher_key_hex=00\ncipher_iv_hex=00\n");
    // Clears the variables for the rest of the test process, so that settings of the machine
    // cannot influence what becomes of the file.
    qunsetenv("TESSARINX_CIPHER_KEY");
    qunsetenv("TESSARINX_CIPHER_IV");

    auto delegate = launchIn(config);
    // An unusable file does not stop the start: the application runs, and the user is told once.
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    ASSERT_EQ(panels.alerts.size(), 1);
    // The file is kept under a new name with a varying ending, hence the pattern. The alert must
    // contain that very name, so the user can find the file.
    const QStringList aside = QDir(config).entryList({QStringLiteral("cipher.ini.unusable-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(panels.alerts.first().contains(aside.first())) << panels.alerts.first().toStdString();
}

TEST_F(AppLaunchTest, LockThatCannotBeMadeIsToldNotHandedOver) {
    SmallTmpfs disk(64 * 1024);
    if (!disk.isMounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // Once the small file system is full, writing the lock there fails for lack of space. It is
    // declared before the delegate and so outlives it.
    ASSERT_TRUE(disk.fill());

    auto delegate = launchIn(disk.path());
    EXPECT_FALSE(delegate->applicationDidFinishLaunching());
    // This flag separates the case from a second launch, which also returns false and has no
    // window but shows no alert.
    EXPECT_TRUE(delegate->launchFailed());
    EXPECT_EQ(delegate->window(), nullptr);
    ASSERT_EQ(panels.alerts.size(), 1);
    // The system's own wording of the error has to reach the user, not just a general message.
    EXPECT_TRUE(panels.alerts.first().contains(QStringLiteral("No space left on device")))
        << panels.alerts.first().toStdString();
}

} // namespace
