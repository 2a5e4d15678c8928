/*
 * Runs an HTTP server on its own thread, so that a test can set answers while requests are being
 * handled. Both client endpoints pass their posted form field to serve(), which counts the request
 * and calls the handler the test set; file requests look up a registered body by name. Handlers,
 * files and recorded requests share one mutex, while the counters and the delay are atomics.
 */
#include "support/MiniService.h"

#include <chrono>

namespace {

// The form field "json" of a request body read whole: the library's own form parser refuses forms
// above 8 KiB, and an order of many files makes a larger one.
std::string jsonField(const httplib::ContentReader &read) {
    std::string body;
    read([&body](const char *data, size_t length) {
        body.append(data, length);
        return true;
    });
    std::size_t start = 0;
    // Walks the fields between '&' signs: in "a=1&json=%7B%7D" the second field starts at 4 and
    // decodes to "{}". Without the field the result is empty.
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        if (body.compare(start, 5, "json=") == 0)
            return httplib::detail::decode_url(body.substr(start + 5, end - start - 5), true);
        start = end + 1;
    }
    return {};
}

} // namespace

MiniService::MiniService() {
    m_server.Post("/mmsv/macdown_client_v2.php", [this](const httplib::Request &, httplib::Response &rs,
                                                        const httplib::ContentReader &read) {
        serve(jsonField(read), rs, m_downloadInfo, m_downloadInfoRequests, nullptr);
    });
    m_server.Post("/mmsv/macdown_client.php", [this](const httplib::Request &, httplib::Response &rs,
                                                     const httplib::ContentReader &read) {
        serve(jsonField(read), rs, m_fileInfo, m_fileInfoRequests, &m_fileInfoBodies);
    });
    m_server.Get(R"(/files/(.+))", [this](const httplib::Request &rq, httplib::Response &rs) {
        ++m_fileRequests;
        // The wait comes before the lock, so a slow file answer does not hold up other requests or
        // the test's own calls.
        if (const int delay = m_fileDelayMs; delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::string content;
        {
            std::lock_guard lock(m_mutex);
            // A request without the header records an empty string, and unknown names are recorded
            // too, so entries match file requests.
            m_ranges.push_back(rq.get_header_value("Range"));
            const auto found = m_files.find(rq.matches[1]);
            if (found == m_files.end()) {
                rs.status = 404;
                return;
            }
            content = found->second;
        }
        // cpp-httplib answers a Range request itself (206 and Content-Range); only the unsatisfiable
        // range is left to us.
        const std::string range = rq.get_header_value("Range");
        // For a 1000-byte file "bytes=1000-" gets 416, while "bytes=999-" still gets the last
        // byte.
        if (range.rfind("bytes=", 0) == 0 && std::stoull(range.substr(6)) >= content.size()) {
            rs.status = 416;
            rs.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
            return;
        }
        rs.set_content(content, "application/octet-stream");
    });
    // Orders of many files make large lookup requests.
    m_server.set_payload_max_length(256 * 1024 * 1024);
    // Binding before the thread starts fixes the port that origin() and fileUrl() report.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MiniService::~MiniService() {
    // Stopping first makes the listening call return; joining without it would wait forever.
    m_server.stop();
    m_thread.join();
}

void MiniService::serve(const std::string &jsonText, httplib::Response &response, Handler &handler,
                        std::atomic<int> &counter, std::vector<nlohmann::json> *bodies) {
    ++counter;
    // Unreadable JSON gives a discarded value instead of an exception, and the handler still sees
    // it.
    const nlohmann::json body = nlohmann::json::parse(jsonText, nullptr, false);
    Handler current;
    {
        std::lock_guard lock(m_mutex);
        if (bodies)
            bodies->push_back(body);
        // The handler is copied under the lock and run outside it, so it may be slow or call this
        // object's locking methods without a deadlock.
        current = handler;
    }
    const Answer answer = current ? current(body) : Answer{404, "", 0};
    if (answer.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    response.status = answer.status;
    response.set_content(answer.body, "application/json");
}

void MiniService::onDownloadInfo(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_downloadInfo = std::move(handler);
}

void MiniService::onFileInfo(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_fileInfo = std::move(handler);
}

void MiniService::addFile(const std::string &name, std::string content) {
    std::lock_guard lock(m_mutex);
    m_files[name] = std::move(content);
}

void MiniService::answerAddress(const std::string &url) {
    onDownloadInfo([url](const nlohmann::json &) {
        return Answer{200, nlohmann::json{{"code", "0000"}, {"fileinfo", {{{"url", url}}}}}.dump(), 0};
    });
}

std::vector<nlohmann::json> MiniService::fileInfoBodies() const {
    std::lock_guard lock(m_mutex);
    return m_fileInfoBodies;
}

std::vector<std::string> MiniService::rangeHeaders() const {
    std::lock_guard lock(m_mutex);
    return m_ranges;
}
