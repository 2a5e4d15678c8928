#include "WebTestSupport.h"
#include "protocol/PageOrder.h"

#include <QGuiApplication>
#include <QScreen>

using protocol::decodeOrder;
using web::PopupWebViewController;

namespace {

QWebEnginePage *pageOf(PopupWebViewController *popup) {
    return popup->webview()->page();
}

// The stand-in service's pop-up: it is opened by the home page, orders like the home page, gets no client
// style and goes away when its page closes it.
TEST_F(WebTest, ServicePopupOrdersLikeTheMainPageAndClosesWithItsPage) {
    DevService service;
    ASSERT_TRUE(service.isRunning());
    startController({service.origin(), service.origin()});

    QPointer<PopupWebViewController> popup =
        openPopupBy(QStringLiteral("document.getElementById('open-popup').click(); true"));
    ASSERT_TRUE(popup);
    ASSERT_TRUE(waitUntil([&] { return popup->windowTitle() == QStringLiteral("빠른 다운로드"); }));
    EXPECT_TRUE(popup->isWindow());
    EXPECT_TRUE(popup->isVisible());

    evalJs(pageOf(popup), QStringLiteral("tessarinxOrder(['1002']); true"));
    ASSERT_TRUE(waitUntil([&] { return !orders.isEmpty(); }));
    ASSERT_TRUE(bridgeSettled(pageOf(popup)));
    ASSERT_EQ(orders.size(), 1);
    const auto order = decodeOrder(orders.front());
    ASSERT_TRUE(order);
    ASSERT_EQ(order->fileinfo.size(), 1);
    EXPECT_EQ(order->fileinfo[0].fileno, QStringLiteral("1002"));
    EXPECT_EQ(order->fileinfo[0].bbs_ho, QStringLiteral("502"));

    EXPECT_EQ(evalJs(pageOf(popup), QStringLiteral("navigator.userAgent")).toString(),
              evalJs(mainPage(), QStringLiteral("navigator.userAgent")).toString());
    EXPECT_EQ(clientStyleCount(pageOf(popup)), 0);

    evalJs(pageOf(popup), QStringLiteral("document.getElementById('close').click(); true"));
    EXPECT_TRUE(waitUntil([&] { return popup.isNull(); }));
}

class PopupPages : public WebTest {
protected:
    void SetUp() override {
        service.addPage("/", QStringLiteral("<!DOCTYPE html><title>home</title>home"));
        service.addPage("/sized-a", sizedPage(QStringLiteral("크기 A"), 600, 400));
        service.addPage("/sized-b", sizedPage(QStringLiteral("크기 B"), 500, 300));
        startController({service.origin(), service.origin()});
    }

    static QString sizedPage(const QString &title, int width, int height) {
        return QStringLiteral("<!DOCTYPE html><html><head><title>%1</title></head>"
                              "<body style=\"margin: 0; width: %2px; height: %3px\"></body></html>")
            .arg(title)
            .arg(width)
            .arg(height);
    }

    PopupWebViewController *openSized() {
        return openPopupBy(QStringLiteral("window.open('/sized-a', 'sized'); true"));
    }

    static void navigate(PopupWebViewController *popup, const char *path) {
        evalJs(pageOf(popup), QStringLiteral("location.href = '%1'; true").arg(QLatin1String(path)));
    }

    static QPoint screenTopLeft() { return QGuiApplication::primaryScreen()->availableGeometry().topLeft(); }

    PageServer service;
};

// The frame takes the page's scroll size plus 30 in width, once, at the left of the top of the screen's free
// area.
TEST_F(PopupPages, SizesItselfOnceToItsFirstPage) {
    QPointer<PopupWebViewController> popup = openSized();
    ASSERT_TRUE(popup);
    ASSERT_TRUE(waitUntil([&] { return popup->frameGeometry().size() == QSize(630, 400); }));
    EXPECT_EQ(popup->frameGeometry().topLeft(), screenTopLeft());
    EXPECT_TRUE(popup->isFirstResize());
    EXPECT_EQ(popup->windowTitle(), QStringLiteral("크기 A"));

    navigate(popup, "/sized-b");
    ASSERT_TRUE(waitUntil([&] { return popup->windowTitle() == QStringLiteral("크기 B"); }));
    // A title the page's script sets later shows in the title bar too.
    evalJs(pageOf(popup), QStringLiteral("document.title = '새 제목'; true"));
    ASSERT_TRUE(waitUntil([&] { return popup->windowTitle() == QStringLiteral("새 제목"); }));
    // Two script round trips and the queued work after them: a second sizing would have happened by now.
    evalJs(pageOf(popup), QStringLiteral("document.body.scrollWidth"));
    evalJs(pageOf(popup), QStringLiteral("document.body.scrollHeight"));
    QCoreApplication::processEvents();
    EXPECT_EQ(popup->frameGeometry().size(), QSize(630, 400));
}

TEST(PopupFrame, IsThePagePlusItsMarginWithinTheScreenAndNeverTooSmallForItsButtons) {
    const QSize screen(1400, 900);
    const struct {
        const char *name;
        int width, height;
        QSize frame;
    } cases[] = {
        {"fits", 800, 600, {830, 600}},
        {"small page", 300, 200, {330, 240}},
        {"body of no height", 1184, 61, {1214, 240}},
        {"wider and taller than the screen", 3000, 2000, {1400, 900}},
        {"nothing measured", 0, 0, {320, 240}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(web::PopupWebViewController::frameSizeFor(c.width, c.height, screen), c.frame) << c.name;
    EXPECT_EQ(web::PopupWebViewController::frameSizeFor(300, 200, QSize(300, 200)), QSize(300, 200))
        << "a screen smaller than the least size bounds it";
}

// While the main window is in full screen the pop-up keeps the size it was given; the first navigation after
// leaving full screen may still size it.
TEST_F(PopupPages, WaitsWhileTheMainWindowIsFullScreen) {
    controller->showFullScreen();
    ASSERT_TRUE(controller->isFullScreen());
    QPointer<PopupWebViewController> popup = openSized();
    ASSERT_TRUE(popup);
    const QSize initial = popup->frameGeometry().size();
    ASSERT_TRUE(waitUntil([&] { return popup->windowTitle() == QStringLiteral("크기 A"); }));
    EXPECT_FALSE(popup->isFirstResize());
    EXPECT_EQ(popup->frameGeometry().size(), initial);

    controller->showNormal();
    popup->move(120, 90);
    navigate(popup, "/sized-b");
    ASSERT_TRUE(waitUntil([&] { return popup->frameGeometry().size() == QSize(530, 300); }));
    EXPECT_EQ(popup->frameGeometry().topLeft(), screenTopLeft());
    EXPECT_TRUE(popup->isFirstResize());
}

// Each page's panels go to the presenter with the page's window as parent: the main page's without a
// headline, a pop-up's headed "웹알림"; the page gets the presenter's answer.
TEST_F(PopupPages, PanelsAnswerThePageWithTheirHeadline) {
    QPointer<PopupWebViewController> popup = openSized();
    ASSERT_TRUE(popup);
    const struct {
        const char *name;
        QWebEnginePage *page;
        QWidget *window;
        QString headline;
    } pages[] = {
        {"main page", mainPage(), controller.get(), QString()},
        {"pop-up", pageOf(popup), popup.data(), QStringLiteral("웹알림")},
    };
    for (const auto &p : pages) {
        SCOPED_TRACE(p.name);
        panels.shown.clear();
        EXPECT_EQ(evalJs(p.page, QStringLiteral("alert('알림입니다'); 'after'")).toString(),
                  QStringLiteral("after"));
        for (const bool answer : {true, false}) {
            panels.confirmAnswer = answer;
            EXPECT_EQ(evalJs(p.page, QStringLiteral("confirm('계속할까요?')")), QVariant(answer));
        }
        ASSERT_EQ(panels.shown.size(), 3u);
        const QString kinds[] = {QStringLiteral("alert"), QStringLiteral("confirm"),
                                 QStringLiteral("confirm")};
        const QString messages[] = {QStringLiteral("알림입니다"), QStringLiteral("계속할까요?"),
                                    QStringLiteral("계속할까요?")};
        for (size_t i = 0; i < panels.shown.size(); ++i) {
            EXPECT_EQ(panels.shown[i].kind, kinds[i]);
            EXPECT_EQ(panels.shown[i].parent, p.window);
            EXPECT_EQ(panels.shown[i].messageText, p.headline);
            EXPECT_EQ(panels.shown[i].informativeText, messages[i]);
        }
    }
}

} // namespace
