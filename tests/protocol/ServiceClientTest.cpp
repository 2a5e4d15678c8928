/*
 * Runs the service client and its two lookups against an HTTP server on the loopback address,
 * inside the test's own process. The server answers on threads of its own, while completions reach
 * the test through its event loop. A test therefore sets the answer, posts, waits until the
 * callback has stored a result, and then checks both the result and the requests the server
 * recorded. The lookup tests go on to the decoding of the answer, and one test measures how much
 * memory an oversized answer costs.
 */
#include "protocol/ServiceClient.h"
#include "protocol/DownloadInfoLookup.h"
#include "protocol/FileInfoLookup.h"

#include "support/TestSupport.h"

#include <QTcpServer>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

using protocol::DownloadInfoResult;
using protocol::FileInfoResult;
using protocol::lookupDownloadInfo;
using protocol::lookupFileInfo;
using protocol::ReqDownloadInfo;
using protocol::ReqFileInfo;
using protocol::ServiceClient;
using protocol::ServiceEndpoints;
using protocol::ServiceReply;

namespace {

// The service's two endpoints on 127.0.0.1: records what arrives and gives the configured answer.
class ServiceStandIn {
public:
    // One recorded request. Requests with the same clientPort came over the same connection, and
    // paramCount shows whether the text was split into more than one field.
    struct Seen {
        std::string path;
        std::string contentType;
        std::string body;
        std::string json;
        size_t paramCount = 0;
        int clientPort = 0;
        httplib::Headers headers;
    };

    ServiceStandIn() {
        // Only POST has a handler, so a request that has become a GET gets the library's 404 and
        // leaves no record.
        m_server.Post(".*", [this](const httplib::Request &request, httplib::Response &response) {
            std::lock_guard lock(m_mutex);
            // Returns before the request is recorded, so a redirected lookup shows up once at
            // most, at the place it was sent on to.
            if (request.path == movedPath) {
                response.status = m_movedStatus;
                response.set_header("Location", "http://127.0.0.1:" + std::to_string(m_port) +
                                                    ServiceEndpoints::fileInfoPath);
                return;
            }
            m_seen.push_back({request.path, request.get_header_value("Content-Type"), request.body,
                              request.get_param_value("json"), request.params.size(), request.remote_port,
                              request.headers});
            response.status = m_status;
            if (!m_cookie.empty())
                response.set_header("Set-Cookie", m_cookie);
            // Streaming goes before dripping, and both go before the stored body.
            if (m_streamedBytes > 0) {
                streamAnswer(response);
                return;
            }
            if (m_dripping) {
                dripAnswer(response);
                return;
            }
            response.set_content(m_body, "application/json");
        });
        // Binding comes before the thread starts, so the port is known to origin() and to the
        // handler from the beginning.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }

    ~ServiceStandIn() {
        // A stop that comes before the thread has entered its loop could be lost, and join would
        // then wait forever. A test that ends quickly can get here that early.
        while (!m_server.is_running())
            std::this_thread::yield();
        m_server.stop();
        m_thread.join();
    }

    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    // The body is sent only while no streamed or dripping answer is set. Dripping is not switched
    // off again, and streaming ends only with a size of 0.
    void answer(int status, std::string body) {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
    }

    // Where a request is sent on elsewhere, with the given status.
    static constexpr const char *movedPath = "/moved";
    void moveWith(int status) {
        std::lock_guard lock(m_mutex);
        m_movedStatus = status;
    }

    void setCookie(std::string cookie) {
        std::lock_guard lock(m_mutex);
        m_cookie = std::move(cookie);
    }

    // A file-information answer of `bytes` (one huge name) sent in pieces, with its length announced or
    // chunked, so the stand-in never holds it.
    void answerStreamed(size_t bytes, bool announceLength) {
        std::lock_guard lock(m_mutex);
        m_status = 200;
        m_streamedBytes = bytes;
        m_announceLength = announceLength;
    }

    // A whole answer that comes a byte every 100 ms, in about five seconds: never quiet, never done soon.
    void answerDripping() {
        std::lock_guard lock(m_mutex);
        m_status = 200;
        m_dripping = true;
    }

    // Returns a copy made under the lock, so the test can read it while the server goes on
    // recording.
    std::vector<Seen> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void streamAnswer(httplib::Response &response) {
        // The provider runs after the handler has returned and released the mutex, so it keeps its
        // own copy of the size.
        const size_t total = m_streamedBytes;
        auto provide = [total](size_t offset, httplib::DataSink &sink) {
            static const std::string head = R"({"code":"OK","fileinfo":[{"fileno":"1","real_name":")";
            static const std::string filler(1 << 20, 'a');
            // Ends the chunked form, which has no announced length to stop at.
            if (offset >= total) {
                sink.done();
                return true;
            }
            // The head's 52 bytes go first, then up to 1 MiB of filler at a time, with the last
            // piece cut so that the body ends exactly at the total. The JSON is never closed, so
            // this answer serves to test size, not decoding.
            const std::string &source = offset < head.size() ? head : filler;
            const size_t start = offset < head.size() ? offset : 0;
            const size_t n = std::min(source.size() - start, total - offset);
            return sink.write(source.data() + start, n);
        };
        // A type the stand-in does not compress: Qt refuses a body that inflates by too much on its own.
        if (m_announceLength)
            response.set_content_provider(
                total, "application/octet-stream",
                [provide](size_t offset, size_t, httplib::DataSink &sink) { return provide(offset, sink); });
        else
            response.set_chunked_content_provider(
                "application/octet-stream",
                [provide](size_t offset, httplib::DataSink &sink) { return provide(offset, sink); });
    }

    void dripAnswer(httplib::Response &response) {
        // 29 characters of JSON and 20 spaces, 49 bytes at 100 ms each, take 4.9 seconds. It is
        // static because the provider reads it after this function has returned.
        static const std::string answer = R"({"code":"0000","fileinfo":[]})" + std::string(20, ' ');
        response.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink &sink) {
            if (offset >= answer.size()) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.write(answer.data() + offset, 1);
        });
    }

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_dripping = false;
    // Guards the settings and the record, which the test's thread and the server's threads share.
    // m_port needs no lock: it is set before the thread starts and does not change afterwards.
    std::mutex m_mutex;
    int m_status = 200;
    std::string m_body;
    size_t m_streamedBytes = 0;
    bool m_announceLength = false;
    std::string m_cookie;
    int m_movedStatus = 307;
    std::vector<Seen> m_seen;
};

class ServiceExchange : public testing::Test {
protected:
    // Declared first because the client's endpoints are built from its origin. Destruction runs
    // the other way: the context goes first, then the client, and the server last.
    ServiceStandIn service;
    ServiceClient client{ServiceEndpoints{service.origin(), service.origin()}};
    QObject context;

    ServiceReply post(const QByteArray &json) {
        std::optional<ServiceReply> reply;
        client.postJson(client.endpoints().fileInfoUrl(), json, &context,
                        [&](const ServiceReply &r) { reply = r; });
        // If the wait runs out, the test is marked as failed and a default reply is returned, so
        // the caller's checks still run.
        EXPECT_TRUE(waitUntil([&] { return reply.has_value(); }));
        return reply.value_or(ServiceReply{});
    }
};

TEST_F(ServiceExchange, PostsTheJsonTextAsTheOneFormField) {
    service.answer(200, "{\"answer\":1}");
    // Holds the characters that mean something in a form body. An unescaped '&' would begin a
    // second field, a '+' would arrive as a space and a '%' would start an escape.
    const QByteArray json = QString::fromUtf8("{\"userid\":\"a b+c&d=e%f\",\"t\":\"가~\\n\"}").toUtf8();
    const ServiceReply reply = post(json);
    EXPECT_TRUE(reply.ok) << reply.error.toStdString();
    EXPECT_EQ(reply.body, QByteArray("{\"answer\":1}"));
    const auto seen = service.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/mmsv/macdown_client.php");
    EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].paramCount, 1u);
    EXPECT_EQ(seen[0].json, json.toStdString());
    // rfind with position 0 matches only at the start, so this checks that the body begins with
    // the field's name.
    EXPECT_EQ(seen[0].body.rfind("json=", 0), 0u);
}

// Consecutive lookups share one kept connection, each with the head the service has always been sent,
// and a cookie the service set comes back on the lookups after it.
TEST_F(ServiceExchange, ConsecutiveLookupsKeepOneConnectionAndTheirHead) {
    service.answer(200, "{}");
    service.setCookie("visit=1; Path=/");
    // A body of over 6000 bytes between two tiny ones, to show that the connection is also kept
    // after a longer request.
    const QByteArray larger = "{\"name\":\"" + QByteArray(6000, 'a') + "\"}";
    for (const QByteArray &json : {QByteArray("{}"), larger, QByteArray("{}")}) {
        const ServiceReply reply = post(json);
        EXPECT_TRUE(reply.ok) << reply.error.toStdString();
    }
    const auto seen = service.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].json, larger.toStdString());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        // A new connection would normally come from another local port, so an equal port means the
        // first one was used again.
        EXPECT_EQ(seen[i].clientPort, seen[0].clientPort);
        const auto header = [&](const char *name) {
            const auto found = seen[i].headers.find(name);
            return found == seen[i].headers.end() ? std::string("(none)") : found->second;
        };
        EXPECT_EQ(header("User-Agent"), "Mozilla/5.0");
        EXPECT_EQ(header("Connection"), "Keep-Alive");
        EXPECT_EQ(header("Accept-Encoding"), "zstd, br, gzip, deflate");
        EXPECT_EQ(header("Accept"), "(none)");
        // The first request goes out before any answer has set the cookie. Later ones return only
        // its name and value, without the Path attribute.
        EXPECT_EQ(header("Cookie"), i == 0 ? "(none)" : "visit=1");
    }
}

// A lookup sent on with 307 or 308 arrives as the same POST; one sent on with 302 or 303 becomes a GET,
// which the endpoint does not take.
TEST_F(ServiceExchange, RedirectedLookupKeepsItsPostOnlyWhereTheStatusSaysSo) {
    const struct {
        int status;
        bool posted;
    } cases[] = {{307, true}, {308, true}, {302, false}, {303, false}};
    service.answer(200, "{}");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        service.moveWith(c.status);
        // The server's record grows over the whole loop, so each case is judged by the growth
        // since this point.
        const size_t before = service.seen().size();
        std::optional<ServiceReply> reply;
        client.postJson(QUrl(service.origin() + ServiceStandIn::movedPath), "{\"n\":1}", &context,
                        [&](const ServiceReply &r) { reply = r; });
        ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
        // After 302 or 303 the GET meets the server's 404, so the lookup fails by the ordinary
        // status rule.
        EXPECT_EQ(reply->ok, c.posted) << reply->error.toStdString();
        const auto seen = service.seen();
        ASSERT_EQ(seen.size(), before + (c.posted ? 1 : 0));
        if (c.posted) {
            EXPECT_EQ(seen.back().path, ServiceEndpoints::fileInfoPath);
            EXPECT_EQ(seen.back().json, "{\"n\":1}");
        }
    }
}

TEST_F(ServiceExchange, StatusOutsideSuccessRangeFails) {
    // 299 is the upper edge of the success range. The status alone decides here; the body is the
    // same in each case.
    const struct {
        int status;
        bool ok;
    } cases[] = {{200, true}, {201, true}, {299, true}, {404, false}, {500, false}};
    for (const auto &c : cases) {
        service.answer(c.status, "{}");
        const ServiceReply reply = post("{}");
        EXPECT_EQ(reply.ok, c.ok) << c.status;
        if (!c.ok) {
            EXPECT_EQ(reply.error, QStringLiteral("HTTP status %1").arg(c.status));
        }
    }
}

TEST_F(ServiceExchange, UnreachableServiceFailsWithDescription) {
    quint16 closedPort = 0;
    {
        // Listening without naming a port lets the system pick a free one. The probe closes at the
        // end of the block, so nothing listens there when the client connects.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    ServiceClient unreachable(
        ServiceEndpoints{QString(), QStringLiteral("http://127.0.0.1:%1").arg(closedPort)});
    std::optional<ServiceReply> reply;
    unreachable.postJson(unreachable.endpoints().fileInfoUrl(), "{}", &context,
                         [&](const ServiceReply &r) { reply = r; });
    ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
    EXPECT_FALSE(reply->ok);
    EXPECT_FALSE(reply->error.isEmpty());
}

// An answer that trickles in keeps the connection busy, so only the overall deadline ends the lookup.
TEST(ServiceDeadline, TricklingAnswerFailsAtTheDeadline) {
    ServiceStandIn service;
    service.answerDripping();
    // The second argument sets the deadline, well before the 4.9 seconds the whole answer takes.
    ServiceClient client(ServiceEndpoints{service.origin(), service.origin()}, 1000);
    QObject context;
    std::optional<ServiceReply> reply;
    client.postJson(client.endpoints().fileInfoUrl(), "{}", &context,
                    [&](const ServiceReply &r) { reply = r; });
    ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
    EXPECT_FALSE(reply->ok);
    EXPECT_TRUE(reply->error.contains(QLatin1String("timed out"))) << reply->error.toStdString();
}

TEST_F(ServiceExchange, CompletionIsDroppedWhenContextIsGone) {
    service.answer(200, "{}");
    bool called = false;
    auto shortLived = std::make_unique<QObject>();
    client.postJson(client.endpoints().fileInfoUrl(), "{}", shortLived.get(),
                    [&](const ServiceReply &) { called = true; });
    // The answer can only be delivered by the event loop, which has not run yet.
    shortLived.reset();
    // The request still goes out and is answered although its context is gone; only the completion
    // is dropped.
    ASSERT_TRUE(waitUntil([&] { return service.seen().size() == 1; }));
    // A request posted after the first was answered completes after it.
    post("{}");
    EXPECT_FALSE(called);
}

// A complete entry. The missingTempName case leaves out temp_name and must be refused for it.
constexpr const char *fileEntry = "{\"fileno\":\"345\",\"real_name\":\"%B0%A1+1.mp4\",\"temp_name\":\"t\","
                                  "\"file_size\":\"10\",\"folder_name\":\"f/\"}";

TEST_F(ServiceExchange, FileInfoLookupOutcomes) {
    // The code field does not decide success: "NONE" with an empty list is still a valid answer.
    // serverError carries a body that would decode, which shows that the status is judged first.
    const struct {
        const char *name;
        int status;
        std::string body;
        bool ok;
        const char *errorStart;
    } cases[] = {
        {"described", 200, std::string("{\"code\":\"OK\",\"fileinfo\":[") + fileEntry + "]}", true, ""},
        {"describesNothing", 200, "{\"code\":\"NONE\",\"fileinfo\":[]}", true, ""},
        {"serverError", 500, std::string("{\"code\":\"OK\",\"fileinfo\":[") + fileEntry + "]}", false,
         "HTTP status 500"},
        {"undecodable", 200, "<html>busy</html>", false, "invalid response"},
        {"missingTempName", 200,
         "{\"code\":\"OK\",\"fileinfo\":[{\"fileno\":\"1\",\"real_name\":\"a\",\"file_size\":\"1\","
         "\"folder_name\":\"\"}]}",
         false, "invalid response"},
        {"emptyBody", 200, "", false, "invalid response"},
    };
    const ReqFileInfo request{QStringLiteral("kim"), {{QStringLiteral("12"), QStringLiteral("345")}}};
    for (const auto &c : cases) {
        service.answer(c.status, c.body);
        std::optional<FileInfoResult> result;
        lookupFileInfo(client, request, &context, [&](const FileInfoResult &r) { result = r; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); })) << c.name;
        EXPECT_EQ(result->value.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(result->error.isEmpty()) << c.name;
        } else {
            EXPECT_TRUE(result->error.startsWith(QLatin1String(c.errorStart)))
                << c.name << ": " << result->error.toStdString();
        }
    }
    const auto seen = service.seen();
    // One request for each case, so a failed lookup is not sent again.
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].json, request.toJson().toStdString());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAddressSanitizer = true;
#else
constexpr bool underAddressSanitizer = false;
#endif

// Peak resident memory of this process in KiB since the last reset.
long peakResidentKiB() {
    // The wanted line looks like "VmHWM:    12345 kB". Cutting off its first six characters leaves
    // a number that stol reads past the blanks, stopping before the unit. Without such a line the
    // result is -1.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

void resetPeakResident() {
    // On Linux, writing 5 here resets the peak to the current resident size. Without it, the peak
    // of an earlier test or of the first round would already be in the starting figure and hide
    // the growth. The temporary stream is flushed and closed at the end of the statement.
    std::ofstream("/proc/self/clear_refs") << "5";
}

TEST_F(ServiceExchange, OversizedAnswerFailsWithBoundedMemory) {
    // 1 GiB, sixteen times the 64 MiB limit, so an answer held whole could not be mistaken for one
    // that was cut off.
    constexpr size_t oversize = size_t(1) << 30;
    const ReqFileInfo request{QStringLiteral("kim"), {{QStringLiteral("12"), QStringLiteral("1")}}};
    // An announced length lets the size be known before the body arrives; a chunked answer shows
    // it only as the bytes are counted.
    for (const bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "length announced" : "chunked");
        service.answerStreamed(oversize, announced);
        resetPeakResident();
        const long before = peakResidentKiB();
        std::optional<FileInfoResult> result;
        lookupFileInfo(client, request, &context, [&](const FileInfoResult &r) { result = r; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 60000));
        const long peak = peakResidentKiB();
        std::printf("answer of %zu MiB (%s): peak resident %ld MiB, %ld MiB above the start\n",
                    oversize >> 20, announced ? "length announced" : "chunked", peak >> 10,
                    (peak - before) >> 10);
        EXPECT_FALSE(result->value);
        EXPECT_EQ(result->error, QStringLiteral("the service's answer is larger than 64 MiB"));
        // The limit itself plus what Qt buffers and the array's growth, never the answer. AddressSanitizer
        // keeps freed memory resident for a while, so there only the figure is shown.
        if (!underAddressSanitizer) {
            // 128 MiB in KiB, twice the limit. The server runs in this same process, so its memory
            // counts as well, which is why it sends the answer from one 1 MiB filler.
            EXPECT_LT(peak - before, 128L << 10);
        }
    }
    // An answer of exactly the limit is still read whole.
    service.answerStreamed(size_t(ServiceClient::answerLimitBytes), false);
    // Uses the plain post, not a lookup, because the streamed JSON is never closed and would fail
    // to decode. The limit itself is allowed; only an answer above it is refused.
    const ServiceReply reply = post("{}");
    EXPECT_TRUE(reply.ok) << reply.error.toStdString();
    EXPECT_EQ(reply.body.size(), ServiceClient::answerLimitBytes);
}

TEST_F(ServiceExchange, DownloadInfoLookupUsesItsOwnEndpoint) {
    const ReqDownloadInfo request{QStringLiteral("kim"), {{QStringLiteral("12"), QStringLiteral("345")}}};
    // Any text will do as the code, but a number in its place makes the answer invalid.
    const struct {
        std::string body;
        bool ok;
    } cases[] = {
        {"{\"code\":\"ANY\",\"fileinfo\":[{\"url\":\"http://127.0.0.1/%B0%A1\"},{\"url\":\"x\"}]}", true},
        {"{\"code\":1,\"fileinfo\":[{\"url\":\"http://127.0.0.1/a\"}]}", false},
    };
    for (const auto &c : cases) {
        service.answer(200, c.body);
        std::optional<DownloadInfoResult> result;
        lookupDownloadInfo(client, request, &context, [&](const DownloadInfoResult &r) { result = r; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        ASSERT_EQ(result->value.has_value(), c.ok) << c.body;
        if (c.ok) {
            // The address must come through with its percent escapes untouched, not decoded.
            EXPECT_EQ(result->value->fileinfo.first().url, QStringLiteral("http://127.0.0.1/%B0%A1"));
        } else {
            EXPECT_TRUE(result->error.startsWith(QLatin1String("invalid response")))
                << result->error.toStdString();
        }
    }
    const auto seen = service.seen();
    ASSERT_EQ(seen.size(), 2u);
    // Both origins are the same server here, so only the path tells this lookup from the file
    // information one.
    EXPECT_EQ(seen[0].path, "/mmsv/macdown_client_v2.php");
    EXPECT_EQ(seen[0].json, request.toJson().toStdString());
}

} // namespace
