#pragma once

#include "protocol/ServiceText.h"
#include "support/EngineHarness.h"
#include "support/TestSupport.h"
#include "web/PanelPresenter.h"
#include "web/PopupWebViewController.h"
#include "web/WebViewController.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Pages that each test writes, served on 127.0.0.1; it notes the user agent of every request.
class PageServer {
public:
    PageServer() {
        m_server.Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
            std::lock_guard lock(m_mutex);
            m_userAgents.push_back(QString::fromStdString(request.get_header_value("User-Agent")));
            const auto page = m_pages.find(request.path);
            if (page == m_pages.end()) {
                response.status = 404;
                return;
            }
            response.set_content(page->second, "text/html; charset=utf-8");
            response.set_header("Connection", "close");
        });
        // Idle connections the engine keeps open would otherwise hold up the stop for seconds.
        m_server.set_read_timeout(1, 0);
        m_server.set_keep_alive_timeout(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PageServer() {
        m_server.stop();
        m_thread.join();
    }

    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString url(const char *path) const { return origin() + QLatin1String(path); }

    void addPage(const std::string &path, const QString &html) {
        std::lock_guard lock(m_mutex);
        m_pages[path] = html.toStdString();
    }
    QStringList userAgents() const {
        std::lock_guard lock(m_mutex);
        return m_userAgents;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_pages;
    QStringList m_userAgents;
};

// Answers the page's panels at once and notes what they showed.
class RecordingPanels : public web::PanelPresenter {
public:
    struct Shown {
        QString kind;
        QWidget *parent;
        QString messageText;
        QString informativeText;
    };

    void alert(QWidget *parent, const QString &messageText, const QString &informativeText) override {
        shown.push_back({QStringLiteral("alert"), parent, messageText, informativeText});
    }
    bool confirm(QWidget *parent, const QString &messageText, const QString &informativeText,
                 DefaultButton) override {
        shown.push_back({QStringLiteral("confirm"), parent, messageText, informativeText});
        return confirmAnswer;
    }

    bool confirmAnswer = true;
    std::vector<Shown> shown;
};

// A JavaScript string literal of `text`.
inline QString jsString(const QString &text) {
    const QString array = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    return array.mid(1, array.size() - 2);
}

// The bridge body of an order for one file, as a page posts it: the JSON text in code page 949,
// percent-encoded.
inline QString orderBody(const QString &fileno, const QString &title) {
    QJsonObject file;
    for (const char *key : {"path", "userid", "hash", "downchk", "mureka_log", "cooperation_idx", "price",
                            "uploader", "chkadmin", "code_cate2", "content_id"})
        file.insert(QLatin1String(key), QStringLiteral("x"));
    file.insert(QStringLiteral("fileno"), fileno);
    file.insert(QStringLiteral("bbs_ho"), QStringLiteral("77"));
    file.insert(QStringLiteral("title"), title);
    const QJsonObject order{{QStringLiteral("code"), QStringLiteral("REQ_DOWNLOAD")},
                            {QStringLiteral("userid"), QStringLiteral("tester")},
                            {QStringLiteral("userpw"), QStringLiteral("pw")},
                            {QStringLiteral("fileinfo"), QJsonArray{file}}};
    const QString json = QString::fromUtf8(QJsonDocument(order).toJson(QJsonDocument::Compact));
    return QString::fromLatin1(protocol::encodeServiceText(json).value().toPercentEncoding());
}

// A page that posts `body` from its head, before the bridge's channel can be ready, and notes when the
// client has taken it.
inline QString headPostingPage(const QString &body) {
    return QStringLiteral("<!DOCTYPE html><html><head><title>head order</title><script>"
                          "window.delivered = false;"
                          "window.webkit.messageHandlers.tessarinAction.postMessage(%1)"
                          ".then(function () { window.delivered = true; });"
                          "</script></head><body>order</body></html>")
        .arg(jsString(body));
}

class WebTest : public ::testing::Test {
protected:
    struct NavigationState {
        bool canGoBack;
        bool canGoForward;
        bool operator==(const NavigationState &) const = default;
    };

    // A controller over the service at `endpoints`, shown, with its first page (the service root) loaded.
    void startController(const protocol::ServiceEndpoints &endpoints) {
        engine = std::make_unique<EngineHarness>(endpoints.serviceWebHost);
        engine->intake->downloadItemAddSubject.subscribe(
            &receiver, [this](const QString &order) { orders.push_back(order); });
        controller = std::make_unique<web::WebViewController>(*engine->intake, endpoints, &profile, &panels);
        QObject::connect(controller->mainWebview()->page(), &QWebEnginePage::loadFinished, &receiver,
                         [this](bool) { ++loads; });
        QObject::connect(controller.get(), &web::WebViewController::navigationStateChanged, &receiver,
                         [this](bool back, bool forward) {
                             navigationStates.push_back({back, forward});
                         });
        QObject::connect(controller.get(), &web::WebViewController::popupOpened, &receiver,
                         [this](web::PopupWebViewController *popup) { popups.emplace_back(popup); });
        controller->resize(640, 480);
        controller->show();
        ASSERT_TRUE(waitUntil([this] { return loads >= 1; }));
    }

    QWebEnginePage *mainPage() const { return controller->mainWebview()->page(); }

    // Loads an address in the main view and waits until that navigation has finished.
    bool loadAndWait(const QString &address) {
        const int before = loads;
        controller->loadPage(address);
        return waitUntil([&] { return loads > before; });
    }

    // Runs a script in the page's main world and waits for its result.
    static QVariant evalJs(QWebEnginePage *page, const QString &script) {
        bool done = false;
        QVariant result;
        page->runJavaScript(script, [&](const QVariant &value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; })) << script.toStdString();
        return result;
    }

    // Waits until the page's script yields true.
    static bool waitForJs(QWebEnginePage *page, const QString &condition) {
        return waitUntil([&] { return evalJs(page, condition).toBool(); });
    }

    // The object a script expression yields, carried over as JSON.
    static QJsonObject evalJsObject(QWebEnginePage *page, const QString &expression) {
        const QString json = evalJs(page, QStringLiteral("JSON.stringify(%1)").arg(expression)).toString();
        return QJsonDocument::fromJson(json.toUtf8()).object();
    }

    // Clicks the middle of the main page's element as the user would: the engine lets a page's own moves
    // without a user's gesture be skipped by "back".
    void clickElement(const QString &selector) {
        const QJsonObject box = evalJsObject(
            mainPage(), QStringLiteral("(function () {"
                                       "  var r = document.querySelector(%1).getBoundingClientRect();"
                                       "  return { x: r.x + r.width / 2, y: r.y + r.height / 2 };"
                                       "})()")
                            .arg(jsString(selector)));
        const QPointF at(box.value(QStringLiteral("x")).toDouble(),
                         box.value(QStringLiteral("y")).toDouble());
        QWidget *target = controller->mainWebview()->focusProxy();
        ASSERT_NE(target, nullptr);
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(target, &event);
        }
    }

    // Posts a body that is no order and waits until the client has taken it: whatever the page posted
    // before has been handled by then.
    static bool bridgeSettled(QWebEnginePage *page) {
        evalJs(page, QStringLiteral("window.settled = false;"
                                    "window.webkit.messageHandlers.tessarinAction.postMessage(0)"
                                    ".then(function () { window.settled = true; }); true"));
        return waitForJs(page, QStringLiteral("window.settled === true"));
    }

    // How many style elements of the page hold exactly the client's rules.
    static int clientStyleCount(QWebEnginePage *page) {
        const QString rules = web::WebViewController::styleText().remove(QLatin1Char('\n'));
        return evalJs(page, QStringLiteral("Array.from(document.querySelectorAll('style'))"
                                           ".filter(function (s) { return s.textContent === %1; }).length")
                                .arg(jsString(rules)))
            .toInt();
    }

    // The pop-up that the main page opens when `script` runs in it.
    web::PopupWebViewController *openPopupBy(const QString &script) {
        const size_t before = popups.size();
        evalJs(mainPage(), script);
        if (!waitUntil([&] { return popups.size() > before; }))
            return nullptr;
        return popups.back();
    }

    // Destroyed in reverse: the controller and its pop-ups go before the manager and the profile.
    QWebEngineProfile profile; // off the record
    RecordingPanels panels;
    std::unique_ptr<EngineHarness> engine;
    QObject receiver;
    std::unique_ptr<web::WebViewController> controller;
    QStringList orders;
    int loads = 0;
    std::vector<NavigationState> navigationStates;
    std::vector<QPointer<web::PopupWebViewController>> popups;
};
