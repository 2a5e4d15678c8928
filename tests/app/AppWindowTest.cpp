#include "app/AppDelegate.h"
#include "app/MainTabViewController.h"
#include "app/WindowController.h"
#include "engine/EngineContext.h"
#include "support/TestSupport.h"
#include "ui/DesktopOpener.h"
#include "web/PanelPresenter.h"
#include "web/WebViewController.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDir>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <httplib.h>

// The application as a person uses it: the stand-in service's page in the real web engine, orders
// through the bridge, the queue tab, the window's buttons and its close question.
namespace {

class AnsweringPanels : public PanelPresenter {
public:
    void alert(QWidget *, const QString &messageText, const QString &informativeText) override {
        alerts.append(messageText + QLatin1Char('|') + informativeText);
    }
    bool confirm(QWidget *, const QString &, const QString &informativeText) override {
        confirms.append(informativeText);
        return answer;
    }
    QStringList alerts;
    QStringList confirms;
    bool answer = true;
};

class RecordingOpener : public DesktopOpener {
public:
    void openFile(const QString &path) override { opened.append(QStringLiteral("file:") + path); }
    void openDirectory(const QString &path) override { opened.append(QStringLiteral("folder:") + path); }
    QStringList opened;
};

class AppWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.isRunning());
        delegate = launch();
        ASSERT_TRUE(delegate->applicationDidFinishLaunching());
        EngineContext &context = delegate->context();
        context.manager.setDefaultBaseDownloadPath(home.path() + QStringLiteral("/downloads"));
        context.manager.setUseGridDownload(false);
        window()->tabs()->setDesktopOpener(&opener);
        ASSERT_TRUE(waitUntil([&] { return pageReady(); }, 60000)) << "the service's page did not load";
    }

    std::unique_ptr<AppDelegate> launch() {
        AppDelegate::Options options;
        options.service = {service.origin(), service.origin()};
        options.configDir = home.path() + QStringLiteral("/config");
        options.panels = &panels;
        options.offTheRecordProfile = true;
        return std::make_unique<AppDelegate>(options);
    }

    WindowController *window() const { return delegate->window(); }
    MainTabViewController *tabs() const { return window()->tabs(); }
    QWebEnginePage *page() const { return tabs()->webViewController()->mainWebview()->page(); }
    DownloadManager &manager() const { return delegate->context().manager; }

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

    bool pageReady() { return runScript(QStringLiteral("typeof tessarinxOrder === 'function'")).toBool(); }

    QByteArray remoteSha(const std::string &tempName) {
        httplib::Client client(service.host().toStdString(), service.port());
        auto result = client.Get(("/sha256/" + tempName).c_str());
        return result ? QByteArray::fromStdString(result->body).trimmed() : QByteArray();
    }

    DevService service;
    QTemporaryDir home;
    AnsweringPanels panels;
    RecordingOpener opener;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppWindowTest, OrderFromThePageArrivesInTheQueueTabAndDownloads) {
    EXPECT_EQ(tabs()->currentIndex(), MainTabViewController::webTab);
    runScript(QStringLiteral("tessarinxOrder(['1001', '1006'])"));
    ASSERT_TRUE(waitUntil([&] { return manager().downloadInfo.size() == 2; }, 30000));
    EXPECT_EQ(tabs()->currentIndex(), MainTabViewController::downloadTab);
    ASSERT_TRUE(waitUntil([&] { return !manager().isDownloading(); }, 60000));

    const std::pair<int, const char *> files[] = {{0, "f1001_a7c3.mp4"}, {1, "f1006_0b3c.txt"}};
    for (const auto &[row, tempName] : files) {
        const DownloadFileInfo &item = manager().downloadInfo.at(row);
        EXPECT_EQ(item.status, DownloadStatus::ITEM_STATE_COMPLETE) << tempName;
        EXPECT_EQ(sha256OfFile(item.localSavePath), remoteSha(tempName)) << tempName;
    }
    EXPECT_EQ(panels.alerts, QStringList{QStringLiteral("알림|다운로드가 완료되었습니다.")});
}

TEST_F(AppWindowTest, ClosingWhileDownloadingAsksFirst) {
    ASSERT_TRUE(service.control(QStringLiteral("rate_limit=2000000")));
    runScript(QStringLiteral("tessarinxOrder(['1005'])"));
    ASSERT_TRUE(waitUntil([&] { return manager().downloadInfo.size() == 1 && manager().downloadInfo[0].currentSize > 0; },
                          30000));

    panels.answer = false;
    EXPECT_FALSE(window()->close());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(manager().isDownloading());

    panels.answer = true;
    EXPECT_TRUE(window()->close());
    EXPECT_FALSE(manager().isDownloading());
    EXPECT_EQ(manager().downloadInfo[0].status, DownloadStatus::ITEM_STATE_STOP);
    EXPECT_EQ(panels.confirms, QStringList(2, QString::fromUtf8(WindowController::closeWhileDownloadingText)));

    // What the next start finds.
    delegate->applicationWillTerminate();
    QList<DownloadFileInfo> stored;
    delegate->context().persistence.restoreDownloadQueue(stored);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].status, DownloadStatus::ITEM_STATE_STOP);
}

TEST_F(AppWindowTest, ClosingWhileIdleAsksNothing) {
    EXPECT_TRUE(window()->close());
    EXPECT_TRUE(panels.confirms.isEmpty());
}

TEST_F(AppWindowTest, NavigationFromTheQueueTabOnlyBringsTheWebTabBack) {
    using M = MainTabViewController;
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
        tabs()->onGoDownloadButtonPressed();
        ASSERT_EQ(tabs()->currentIndex(), M::downloadTab);
        c.press(tabs());
        EXPECT_EQ(tabs()->currentIndex(), c.tabAfter) << c.name;
    }
}

TEST_F(AppWindowTest, PageButtonsLoadTheirPagesOnTheWebTab) {
    QButtonGroup *navigation = window()->webViewNavigationButton();
    EXPECT_FALSE(navigation->button(MainTabViewController::Back)->isEnabled());
    EXPECT_FALSE(navigation->button(MainTabViewController::Forward)->isEnabled());

    tabs()->onGoDownloadButtonPressed();
    tabs()->onGoTop100ButtonPressed();
    EXPECT_EQ(tabs()->currentIndex(), MainTabViewController::webTab);
    const QString top100 = service.origin() + QStringLiteral("/contents/#tab=top100&tab2=BD_MV");
    const bool loaded = waitUntil([&] { return page()->url().toString() == top100; }, 30000);
    ASSERT_TRUE(loaded) << page()->url().toString().toStdString() << " != " << top100.toStdString();
    ASSERT_TRUE(waitUntil([&] { return navigation->button(MainTabViewController::Back)->isEnabled(); }, 30000));

    tabs()->onGoZzimFileButtonPressed();
    const QString zzim = service.origin() + QStringLiteral("/my_contents/#tab=3");
    ASSERT_TRUE(waitUntil([&] { return page()->url().toString() == zzim; }, 30000));

    // Back goes back and reloads: the Top 100 page again.
    tabs()->onNavigationButtonPressed(MainTabViewController::Back);
    EXPECT_TRUE(waitUntil([&] { return page()->url().toString() == top100; }, 30000));
}

TEST_F(AppWindowTest, OpenSaveDirectoryOnTheWebTabOpensTheBaseFolder) {
    tabs()->onOpenSaveDirectory();
    EXPECT_EQ(opener.opened, QStringList{QStringLiteral("folder:") + manager().defaultBaseDownloadPath()});
}

TEST_F(AppWindowTest, SecondLaunchHandsOverToTheRunningOne) {
    auto second = launch();
    EXPECT_FALSE(second->applicationDidFinishLaunching());
    EXPECT_FALSE(second->launchFailed());
    EXPECT_EQ(second->window(), nullptr);
    EXPECT_TRUE(panels.alerts.isEmpty());
}

// What the configuration folder holds at launch, and what the user is told about it.
class AppLaunchTest : public ::testing::Test {
protected:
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
    qunsetenv("TESSARINX_CIPHER_KEY");
    qunsetenv("TESSARINX_CIPHER_IV");

    auto delegate = launchIn(config);
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    ASSERT_EQ(panels.alerts.size(), 1);
    const QStringList aside = QDir(config).entryList({QStringLiteral("cipher.ini.unusable-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(panels.alerts.first().contains(aside.first())) << panels.alerts.first().toStdString();
}

TEST_F(AppLaunchTest, LockThatCannotBeMadeIsToldNotHandedOver) {
    SmallTmpfs disk(64 * 1024);
    if (!disk.isMounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    ASSERT_TRUE(disk.fill());

    auto delegate = launchIn(disk.path());
    EXPECT_FALSE(delegate->applicationDidFinishLaunching());
    EXPECT_TRUE(delegate->launchFailed());
    EXPECT_EQ(delegate->window(), nullptr);
    ASSERT_EQ(panels.alerts.size(), 1);
    EXPECT_TRUE(panels.alerts.first().contains(QStringLiteral("No space left on device")))
        << panels.alerts.first().toStdString();
}

} // namespace
