/*
 * Runs the main web view against test servers and checks what passes between page and client:
 * orders, user agent, style rules, navigation state and addresses to load. The WebTest fixture
 * records orders, finished loads and navigation states as they are reported; a test acts through a
 * script or the controller and then waits for those records. Since pages run asynchronously, a
 * missing or duplicate order is judged only after bridgeSettled(), when earlier messages from the
 * page have been handled. The tests of origins and of the agent mark call plain functions and need
 * no view.
 */
#include "WebTestSupport.h"
#include "protocol/PageOrder.h"
#include "web/WebBridge.h"

#include "BuildNumber.h"

#include <QWebEngineProfile>

using protocol::decodeOrder;
using protocol::ServiceEndpoints;
using web::isServiceOrigin;
using web::userAgentWithMark;
using web::WebViewController;

namespace {

// The leading space belongs to the mark, because it is appended directly to the engine's agent.
const QString clientMark = QStringLiteral(" TESSARINX/") + QStringLiteral(TESSARINX_BUILD_NUMBER);

// The stand-in service's home page, as the user uses it: tick two files and press the download button.
TEST_F(WebTest, OrderFromTheServicePageReachesTheEngineOnce) {
    DevService service;
    ASSERT_TRUE(service.isRunning());
    startController({service.origin(), service.origin()});

    // All three clicks run in one script, so both files are ticked before the download button is
    // pressed. The closing `true` gives evalJs() a plain value to bring back.
    evalJs(mainPage(), QStringLiteral("document.getElementById('pick-1001').click();"
                                      "document.getElementById('pick-1003').click();"
                                      "document.getElementById('download').click(); true"));
    ASSERT_TRUE(waitUntil([&] { return !orders.isEmpty(); }));
    // Waiting for the first order cannot reveal a second one; after this, a duplicate would
    // already be in the list.
    ASSERT_TRUE(bridgeSettled(mainPage()));
    ASSERT_EQ(orders.size(), 1);

    const auto order = decodeOrder(orders.front());
    ASSERT_TRUE(order);
    EXPECT_EQ(order->userid, QStringLiteral("tester"));
    EXPECT_EQ(order->userpw, QStringLiteral("test1234"));
    ASSERT_EQ(order->fileinfo.size(), 2);
    EXPECT_EQ(order->fileinfo[0].fileno, QStringLiteral("1001"));
    EXPECT_EQ(order->fileinfo[0].bbs_ho, QStringLiteral("501"));
    EXPECT_EQ(order->fileinfo[0].title, QStringLiteral("[영화] 봄날의 산책")); // through code page 949
    EXPECT_EQ(order->fileinfo[1].fileno, QStringLiteral("1003"));

    // The same order text in any other shape is no order; a function must not upset the channel.
    const QString body = evalJs(mainPage(), QStringLiteral("tessarinxBody(['1001'])")).toString();
    // With an empty body the refusals below would prove nothing.
    ASSERT_FALSE(body.isEmpty());
    // Posts the text inside an array, then inside an object, and last a function; the count of 1
    // from the real order must stay.
    evalJs(mainPage(),
           QStringLiteral("var h = window.webkit.messageHandlers.tessarinAction;"
                          "h.postMessage([%1]); h.postMessage({ body: %1 }); h.postMessage(function () {});"
                          "true")
               .arg(jsString(body)));
    // Also shows that the channel still answers after the function was posted.
    ASSERT_TRUE(bridgeSettled(mainPage()));
    EXPECT_EQ(orders.size(), 1);
}

// Orders count only from pages of the service root's or the service web host's origin; the order is posted
// from the page's head, before the channel is ready, and must arrive exactly once.
TEST_F(WebTest, OrdersAreTakenOnlyFromTheServiceOrigins) {
    // Each server binds its own port on the same host, so these three origins differ by port
    // alone.
    PageServer root, webHost, elsewhere;
    const QString body = orderBody(QStringLiteral("4242"), QStringLiteral("머리글 주문"));
    for (PageServer *server : {&root, &webHost, &elsewhere}) {
        server->addPage("/", QStringLiteral("<!DOCTYPE html><title>home</title>home"));
        server->addPage("/order", headPostingPage(body));
    }
    // Only two of the three servers are named as endpoints, which makes the remaining one foreign.
    startController({root.origin(), webHost.origin()});

    // A dropped order names its page's origin on the console.
    const std::string dropped =
        "order from another origin dropped : " + elsewhere.origin().toStdString() + "\n";
    const struct {
        const char *name;
        PageServer *server;
        int orders;
        std::string console;
    } cases[] = {
        {"service root", &root, 1, ""},
        {"service web host", &webHost, 1, ""},
        {"same host, another port", &elsewhere, 0, dropped},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        orders.clear();
        // Capturing must start before the load, because the page posts its order while its head is
        // being parsed.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(loadAndWait(c.server->url("/order")));
        // The flag says that the client has answered the post, not that it took the order: it is
        // awaited for the foreign page too, where no order may arrive.
        ASSERT_TRUE(waitForJs(mainPage(), QStringLiteral("window.delivered === true")));
        ASSERT_TRUE(bridgeSettled(mainPage()));
        // The settling probe is a message from the same page, dropped the same way.
        const std::string console = testing::internal::GetCapturedStdout();
        // Only the beginning is compared, since the probe adds output of its own for a foreign
        // page. For an empty expectation this compares nothing, so the next check demands an empty
        // console.
        EXPECT_EQ(console.substr(0, c.console.size()), c.console);
        if (c.console.empty()) {
            EXPECT_EQ(console, "");
        }
        ASSERT_EQ(orders.size(), c.orders);
        if (c.orders == 1) {
            const auto order = decodeOrder(orders.front());
            ASSERT_TRUE(order);
            ASSERT_EQ(order->fileinfo.size(), 1);
            EXPECT_EQ(order->fileinfo[0].title, QStringLiteral("머리글 주문"));
        }
    }
}

// A frame's order counts when the frame and the page holding it are both of a service origin; the
// console names the origin that was refused, frame by frame.
TEST_F(WebTest, OrdersFromFramesAreTakenOnlyFromTheServiceOrigins) {
    PageServer root, webHost, elsewhere;
    const QString body = orderBody(QStringLiteral("5151"), QStringLiteral("틀 안의 주문"));
    // The frame reports to the top window by message, because a page cannot read the variables of
    // a frame from another origin.
    const QString framePage =
        QStringLiteral("<!DOCTYPE html><html><head><script>"
                       "window.webkit.messageHandlers.tessarinAction.postMessage(%1)"
                       ".then(function () { window.top.postMessage('delivered', '*'); });"
                       "</script></head><body>frame</body></html>")
            .arg(jsString(body));
    for (PageServer *server : {&root, &webHost, &elsewhere}) {
        server->addPage("/", QStringLiteral("<!DOCTYPE html><title>home</title>home"));
        server->addPage("/frame", framePage);
    }
    // The listener is set up in the head, before the iframe is parsed, so the frame's message
    // cannot come too early.
    const auto holder = [](PageServer &frame) {
        return QStringLiteral("<!DOCTYPE html><html><head><script>window.delivered = false;"
                              "addEventListener('message', function (e) {"
                              "  if (e.data === 'delivered') window.delivered = true; });"
                              "</script></head><body><iframe src=\"%1\"></iframe></body></html>")
            .arg(frame.url("/frame"));
    };
    startController({root.origin(), webHost.origin()});

    const auto dropped = [](PageServer &server) {
        return "order from another origin dropped : " + server.origin().toStdString() + "\n";
    };
    // Both refused cases name the same foreign server: once it serves the frame, once the page
    // around it. One foreign part is enough to refuse the order.
    const struct {
        const char *name;
        PageServer *page;
        PageServer *frame;
        int orders;
        std::string console;
    } cases[] = {
        {"frame of the service root", &root, &root, 1, ""},
        {"frame of the service web host", &root, &webHost, 1, ""},
        {"frame of another origin", &root, &elsewhere, 0, dropped(elsewhere)},
        {"service frame in another origin's page", &elsewhere, &root, 0, dropped(elsewhere)},
    };
    int serial = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Paths run from /holder1 to /holder4. Three of these pages sit on the root server with
        // different frames, so each gets an address of its own.
        const std::string path = "/holder" + std::to_string(++serial);
        c.page->addPage(path, holder(*c.frame));
        orders.clear();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(loadAndWait(c.page->url(path.c_str())));
        ASSERT_TRUE(waitForJs(mainPage(), QStringLiteral("window.delivered === true")));
        // The probe is posted by the outer page, not by the frame. With a service page outside it
        // prints nothing, so in the third case the refusal line comes from the frame's order.
        ASSERT_TRUE(bridgeSettled(mainPage()));
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(console.substr(0, c.console.size()), c.console);
        if (c.console.empty()) {
            EXPECT_EQ(console, "");
        }
        ASSERT_EQ(orders.size(), c.orders);
        if (c.orders == 1) {
            const auto order = decodeOrder(orders.front());
            ASSERT_TRUE(order);
            ASSERT_EQ(order->fileinfo.size(), 1);
            EXPECT_EQ(order->fileinfo[0].title, QStringLiteral("틀 안의 주문"));
        }
    }
}

// Only scheme, host and port count. A missing port means the scheme's default, so https with :443
// matches while http without :8080 does not; the host ignores case. Path, query and fragment play
// no part, so a service address inside another site's query does not help.
TEST(PageOrigin, SchemeHostAndPortMustMatchAServiceOrigin) {
    const ServiceEndpoints endpoints{QStringLiteral("https://www.tessarin.test"),
                                     QStringLiteral("http://api.tessarin.test:8080")};
    const struct {
        const char *url;
        bool accepted;
    } cases[] = {
        {"https://www.tessarin.test/contents/#tab=3", true},
        {"https://www.tessarin.test:443/", true}, // the scheme's default port, written out
        {"https://WWW.Tessarin.TEST/", true},
        {"http://www.tessarin.test/", false}, // another scheme
        {"https://www.tessarin.test:8443/", false},
        {"http://api.tessarin.test:8080/popup", true},
        {"http://api.tessarin.test/", false},
        {"https://evil.test/?https://www.tessarin.test", false},
        {"file:///www.tessarin.test", false},
        {"about:blank", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isServiceOrigin(QUrl(QString::fromLatin1(c.url)), endpoints), c.accepted) << c.url;
}

// A null and an empty build number both become 0. Nothing is trimmed: an empty agent leaves the
// mark with its leading space.
TEST(UserAgentMark, IsTheViewsAgentASpaceAndTheBuildToken) {
    const struct {
        QString agent, build, expected;
    } cases[] = {
        {QStringLiteral("U"), QStringLiteral("123"), QStringLiteral("U TESSARINX/123")},
        {QStringLiteral("U"), QString(), QStringLiteral("U TESSARINX/0")},
        {QStringLiteral("U"), QStringLiteral(""), QStringLiteral("U TESSARINX/0")},
        {QString(), QStringLiteral("123"), QStringLiteral(" TESSARINX/123")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(userAgentWithMark(c.agent, c.build), c.expected);
}

// What the service sees is what the page sees, marked once however many views share the profile.
TEST_F(WebTest, ServiceSeesTheClientUserAgent) {
    PageServer service;
    service.addPage("/", QStringLiteral("<!DOCTYPE html><title>home</title>home"));
    // Read before any controller exists, so this is the engine's own agent without the mark.
    const QString engineAgent = profile.httpUserAgent();
    startController({service.origin(), service.origin()});
    // Shares the profile with the fixture's controller; if each view simply appended its mark, the
    // agent would now carry it twice.
    WebViewController second(*engine->intake, {service.origin(), service.origin()}, &profile, &panels);
    bool secondLoaded = false;
    // Loading finishes only while the event loop runs, so connecting after the construction misses
    // no signal.
    QObject::connect(second.mainWebview()->page(), &QWebEnginePage::loadFinished, &receiver,
                     [&](bool) { secondLoaded = true; });
    ASSERT_TRUE(waitUntil([&] { return secondLoaded; }));

    const QString pageAgent = evalJs(mainPage(), QStringLiteral("navigator.userAgent")).toString();
    EXPECT_EQ(pageAgent, engineAgent + clientMark);
    EXPECT_EQ(evalJs(second.mainWebview()->page(), QStringLiteral("navigator.userAgent")).toString(),
              pageAgent);
    // Two views mean at least two page requests. The server notes the agent of further requests as
    // well, even those it answers with 404, and the loop checks them too.
    ASSERT_GE(service.userAgents().size(), 2);
    for (const QString &seen : service.userAgents())
        EXPECT_EQ(seen, pageAgent);
}

// The rules reach every new document of the main view, reloads and history moves included, once each.
TEST_F(WebTest, StyleIsAddedToEveryCommittedPage) {
    // Pins the length of the rules in UTF-8 bytes, so an edit that changes it has to be made here
    // as well.
    EXPECT_EQ(WebViewController::styleText().toUtf8().size(), 654);
    DevService service;
    ASSERT_TRUE(service.isRunning());
    startController({service.origin(), service.origin()});
    EXPECT_EQ(clientStyleCount(mainPage()), 1);

    ASSERT_TRUE(loadAndWait(ServiceEndpoints{service.origin(), service.origin()}.zzimUrl().toString()));
    // The client's sheet is expected to be the last one in the document. The engine leaves out
    // rules it cannot parse, so the count shows that all four were understood.
    EXPECT_EQ(
        evalJs(mainPage(), QStringLiteral("Array.from(document.styleSheets).pop().cssRules.length")).toInt(),
        4);
    // Reads computed styles, which show that the rules really win over the page's own and are not
    // merely present.
    const QJsonObject look = evalJsObject(
        mainPage(),
        QStringLiteral("(function () {"
                       "  var td = getComputedStyle(document.querySelector('.my_contents_area td'));"
                       "  var th = getComputedStyle(document.querySelector('.my_contents_area th'));"
                       "  var h2 = getComputedStyle(document.querySelector('h2'));"
                       "  return { tdSize: td.fontSize, tdAlign: td.textAlign, tdWeight: td.fontWeight,"
                       "    thColor: th.color, thBack: th.backgroundColor, thLine: th.lineHeight,"
                       "    thSize: th.fontSize, family: h2.fontFamily };"
                       "})()"));
    EXPECT_EQ(look.value(QStringLiteral("tdSize")).toString(), QStringLiteral("12px"));
    EXPECT_EQ(look.value(QStringLiteral("tdAlign")).toString(), QStringLiteral("center"));
    EXPECT_EQ(look.value(QStringLiteral("tdWeight")).toString(), QStringLiteral("500"));
    // Computed colours come back in rgb() form, whatever notation the rules use.
    EXPECT_EQ(look.value(QStringLiteral("thColor")).toString(), QStringLiteral("rgb(178, 178, 178)"));
    EXPECT_EQ(look.value(QStringLiteral("thBack")).toString(), QStringLiteral("rgb(248, 251, 255)"));
    EXPECT_EQ(look.value(QStringLiteral("thLine")).toString(), QStringLiteral("33px"));
    EXPECT_EQ(look.value(QStringLiteral("thSize")).toString(), QStringLiteral("11px"));
    EXPECT_TRUE(look.value(QStringLiteral("family")).toString().contains(QStringLiteral("산돌고딕")));

    // The order matters: the home page lies one step behind the current one, and forward has
    // somewhere to go only after back.
    const struct {
        const char *name;
        void (WebViewController::*move)();
    } moves[] = {
        {"reload", &WebViewController::reload},
        {"back", &WebViewController::back},
        {"forward", &WebViewController::forward},
    };
    for (const auto &m : moves) {
        SCOPED_TRACE(m.name);
        // A variable on the window disappears with its document. Without this mark, the wait below
        // could be met by the old document, which is already complete.
        evalJs(mainPage(), QStringLiteral("window.oldDocument = true"));
        (controller.get()->*m.move)();
        ASSERT_TRUE(waitForJs(mainPage(), QStringLiteral("window.oldDocument === undefined && "
                                                         "document.readyState === 'complete'")));
        // First waits for the rules to arrive, then demands exactly one copy, so neither a late
        // nor a doubled insertion passes unnoticed.
        ASSERT_TRUE(waitUntil([&] { return clientStyleCount(mainPage()) >= 1; }));
        EXPECT_EQ(clientStyleCount(mainPage()), 1);
    }

    // A new fragment keeps the document, and with it the one copy of the rules.
    evalJs(mainPage(), QStringLiteral("location.hash = 'tab=2'; true"));
    ASSERT_TRUE(waitForJs(mainPage(), QStringLiteral("location.hash === '#tab=2'")));
    EXPECT_EQ(clientStyleCount(mainPage()), 1);
}

TEST_F(WebTest, NavigationStateFollowsTheHistory) {
    DevService service;
    ASSERT_TRUE(service.isRunning());
    startController({service.origin(), service.origin()});
    ASSERT_FALSE(navigationStates.empty());
    // The first page has nothing before or after it.
    EXPECT_EQ(navigationStates.back(), (NavigationState{false, false}));

    // Each step starts from the history the previous one left: the link adds an entry, back
    // returns to the first page with only forward open, and forward restores the state after the
    // link.
    const struct {
        const char *name;
        std::function<void()> step;
        const char *path;
        NavigationState expected;
    } steps[] = {
        {"follow a link",
         [&] { clickElement(QStringLiteral("nav a[href^='/contents/']")); },
         "/contents/",
         {true, false}},
        {"back", [&] { controller->back(); }, "/", {false, true}},
        {"forward", [&] { controller->forward(); }, "/contents/", {true, false}},
    };
    // A page restored from the back-forward cache finishes no load, so each step waits for its state.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        // Old reports must go first: following the link and going forward expect the same state,
        // so a leftover could end the wait too soon.
        navigationStates.clear();
        s.step();
        // The address, the end of loading and the reported state need not change together, so the
        // wait asks for all of them at once.
        EXPECT_TRUE(waitUntil([&] {
            return mainPage()->url().path() == QLatin1String(s.path) && !mainPage()->isLoading() &&
                   !navigationStates.empty() && navigationStates.back() == s.expected;
        }));
    }

    // A failed navigation reports too.
    navigationStates.clear();
    // The fixture counts finished loads whether or not they succeeded, so a failed one also ends
    // this wait.
    ASSERT_TRUE(loadAndWait(QStringLiteral("http://127.0.0.1:1/")));
    EXPECT_FALSE(navigationStates.empty());
}

TEST_F(WebTest, AddressesThatDoNotParseAreNotLoaded) {
    PageServer service;
    service.addPage("/", QStringLiteral("<!DOCTYPE html><title>home</title>home"));
    service.addPage("/next", QStringLiteral("<!DOCTYPE html><title>next</title>next"));
    startController({service.origin(), service.origin()});

    // requestedUrl() changes as soon as a load is asked for, so the checks below need no waiting.
    const QUrl shown = mainPage()->requestedUrl();
    // An empty address, an unclosed IPv6 bracket, a space in the host and a space in the path. The
    // last would load if parsed tolerantly, since QUrl would then encode the space as %20.
    for (const QString &address : {QString(), QStringLiteral("http://[::1"),
                                   QStringLiteral("http://exa mple.test/"), service.url("/a b")}) {
        controller->loadPage(address);
        EXPECT_EQ(mainPage()->requestedUrl(), shown) << address.toStdString();
    }
    // The counter-check: a good address does change requestedUrl() at once, so the unchanged
    // values above mean that nothing was loaded.
    controller->loadPage(service.url("/next"));
    EXPECT_EQ(mainPage()->requestedUrl(), QUrl(service.url("/next")));
}

} // namespace
