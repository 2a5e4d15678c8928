#include "RangeServer.h"

#include <chrono>

namespace {

// "bytes=100-199" gives 100 and 199, and "bytes=100-" gives 100 and INT64_MAX, which handle()
// later cuts to the size. A suffix range such as "bytes=-500" returns false and is answered as if
// no range had been asked for.
bool parseRange(const std::string &header, int64_t &first, int64_t &last) {
    if (header.rfind("bytes=", 0) != 0)
        return false;
    std::string value = header.substr(6);
    size_t dash = value.find('-');
    if (dash == std::string::npos || dash == 0)
        return false;
    first = std::stoll(value.substr(0, dash));
    std::string tail = value.substr(dash + 1);
    last = tail.empty() ? INT64_MAX : std::stoll(tail);
    return first <= last;
}

} // namespace

RangeServer::RangeServer(int64_t size) : size_(size) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.set_keep_alive_timeout(1);
    server_.Get(".*", [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RangeServer::~RangeServer() {
    // Both flags are set before stop(), because a stalled provider would otherwise keep its worker
    // busy and join() would wait for it. closing_ goes first, so a provider woken by released_
    // finds it set and sends nothing more.
    closing_ = true;
    released_ = true;
    server_.stop();
    thread_.join();
}

// Depends on the offset alone, so the expected content of a range can be computed without a stored
// file.
unsigned char RangeServer::byteAt(int64_t offset) {
    uint64_t x = static_cast<uint64_t>(offset) + 0x51ED2701u;
    x ^= x >> 17;
    x *= 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<unsigned char>(x >> 56);
}

std::string RangeServer::bytes(int64_t from, int64_t len) {
    std::string out(static_cast<size_t>(len), '\0');
    for (int64_t i = 0; i < len; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>(byteAt(from + i));
    return out;
}

void RangeServer::setPolicy(std::function<Reply(const SeenRequest &)> policy) {
    std::lock_guard lock(mu_);
    policy_ = std::move(policy);
}

std::vector<SeenRequest> RangeServer::requests() const {
    std::lock_guard lock(mu_);
    return seen_;
}

void RangeServer::handle(const httplib::Request &req, httplib::Response &res) {
    // The answers are built here, so the library must not apply the Range header on its own.
    const_cast<httplib::Request &>(req).ranges.clear();

    SeenRequest seen;
    seen.target = req.target;
    seen.path = req.path;
    seen.range = req.get_header_value("Range");
    seen.ifRange = req.get_header_value("If-Range");
    seen.remotePort = req.remote_port;
    int64_t first = 0;
    int64_t last = INT64_MAX;
    bool ranged = parseRange(seen.range, first, last);
    seen.start = ranged ? first : 0;
    Reply reply;
    {
        // The number is the index in the log, so the first request gets 0. The policy runs under
        // mu_, one call at a time in log order; calling requests() or setPolicy() from it would
        // lock mu_ again.
        std::lock_guard lock(mu_);
        seen.number = static_cast<int>(seen_.size());
        seen_.push_back(seen);
        if (policy_)
            reply = policy_(seen);
    }

    // Held by the answer until it has been sent.
    struct InFlight {
        std::atomic<int> &count;
        ~InFlight() { --count; }
    };
    ++inFlight_;
    std::shared_ptr<InFlight> inFlight(new InFlight{inFlight_});
    // The count already includes this request: with a limit of 2, the third answer in progress
    // gets 503.
    if (maxInFlight_ > 0 && inFlight_ > maxInFlight_) {
        ++busyAnswers_;
        res.status = 503;
        res.set_content("busy", "text/plain");
        return;
    }
    if (!reply.etag.empty())
        res.set_header("ETag", reply.etag);
    if (!reply.lastModified.empty())
        res.set_header("Last-Modified", reply.lastModified);
    if (!reply.location.empty())
        res.set_header("Location", reply.location);
    if (reply.close)
        res.set_header("Connection", "close");
    if (reply.status != 0) {
        res.status = reply.status;
        res.set_content("fault", "text/plain");
        return;
    }
    int64_t from = 0;
    int64_t len = size_;
    if (ranged && !reply.ignoreRange) {
        if (first >= size_) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size_));
            res.set_content("range not satisfiable", "text/plain");
            return;
        }
        // With size 1000, "bytes=900-" becomes 900 to 999, 100 bytes. A shiftStart of 5 moves
        // header and data alike, to 905-1004, and keeps the length.
        last = std::min(last, size_ - 1);
        from = first + reply.shiftStart;
        len = last - first + 1;
        res.status = 206;
        if (!reply.omitContentRange)
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(from + len - 1) + "/" +
                                                std::to_string(size_ + reply.shiftTotal));
    } else {
        res.status = 200;
    }
    if (len == 0) {
        res.set_content("", "application/octet-stream");
        return;
    }
    auto provide = [this, from, reply, inFlight](size_t offset, size_t length, httplib::DataSink &sink) {
        if (reply.stall) {
            while (!released_ && sink.is_writable())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (closing_)
                return false;
        }
        auto off = static_cast<int64_t>(offset);
        // Returning false breaks off the answer. With dropAfter 300000 and no rate, pieces of
        // 262144 and 37856 bytes go out and the next call ends here.
        if (reply.dropAfter >= 0 && off >= reply.dropAfter)
            return false;
        int64_t rate = reply.rate > 0 ? reply.rate : rate_.load();
        int64_t chunk = std::min<int64_t>(static_cast<int64_t>(length), rate > 0 ? 16 << 10 : 256 << 10);
        if (reply.dropAfter >= 0)
            chunk = std::min(chunk, reply.dropAfter - off);
        // Waits before the write for as long as the piece should take: 16384 bytes at 1638400
        // bytes per second wait 10 ms.
        if (rate > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(chunk * 1000000 / rate));
        if (closing_)
            return false;
        std::string data = bytes(from + off, chunk);
        return sink.write(data.data(), data.size());
    };
    if (reply.chunked) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [provide, len](size_t offset, httplib::DataSink &sink) {
                                             // A chunked answer declares no length, so its end
                                             // must be signalled with done() once len bytes are
                                             // out.
                                             const auto left = static_cast<size_t>(len) - offset;
                                             if (left == 0) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return provide(offset, left, sink);
                                         });
        return;
    }
    res.set_content_provider(static_cast<size_t>(len), "application/octet-stream", provide);
}
