/*
 * Fetches byte ranges over plain HTTP/1.x: libcurl opens the connection, while the request and the
 * answer's head are handled here. ask() sends the request and reads the head, then read() hands
 * out the body until bodyLeft_ is zero; only after that can the next ask() reuse the connection.
 * An answer outside the few forms understood here ends as Result::Unusual, a transport failure as
 * Result::Failed with a curl code. Both close the connection once one is open. Waits for the
 * socket are cut into short slices so that halt_ is noticed soon.
 */
#include "RangeConnection.h"

#include "protocol/common/Decimal.h"
#include "transfer/common/ContentRange.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace mgrid {

namespace {

constexpr int kPollMs = 50;
// As long as an answer may send nothing before the attempt fails, like libcurl's low-speed limit of the
// other path.
constexpr auto kStallLimit = std::chrono::seconds(30);
constexpr size_t kHeadChunk = 16 << 10;
// Checked before each further read, so the text can grow to this plus one chunk, 80 KiB, before
// the head is given up.
constexpr size_t kMaxHead = 64 << 10;
constexpr long kConnectTimeout = 20;

// Blanks, control characters and bytes beyond ASCII fail, so that a host or path placed in the
// request as it stands cannot end its line early.
bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
}

// Empty both for a part the address lacks and for a failure. libcurl allocates the string, so it
// is copied and freed here.
std::string urlPart(CURLU *url, CURLUPart part) {
    char *value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr)
        return {};
    std::string out(value);
    curl_free(value);
    return out;
}

// Compares whole items of a comma-separated list: "keep-alive, Close" contains "close", "closed"
// does not. `token` must be lower case.
bool containsTokenNoCase(std::string_view list, std::string_view token) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        // Without a further comma the length becomes huge, and substr cuts it to the rest of the
        // list.
        std::string_view item = transfer::trimBlanks(list.substr(at, comma - at));
        if (item.size() == token.size() && startsWithNoCase(item, token))
            return true;
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    return false;
}

struct Target {
    std::string host;
    std::string target;
};

std::optional<Target> targetOf(const std::string &url) {
    CURLU *parsed = curl_url();
    if (parsed == nullptr)
        return std::nullopt;
    std::optional<Target> out;
    // CURLU_PATH_AS_IS keeps "/../" and "/./" in the path, so the host is asked for exactly the
    // path given.
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK &&
        urlPart(parsed, CURLUPART_SCHEME) == "http" && urlPart(parsed, CURLUPART_USER).empty() &&
        urlPart(parsed, CURLUPART_PASSWORD).empty() && urlPart(parsed, CURLUPART_FRAGMENT).empty()) {
        Target t;
        t.host = urlPart(parsed, CURLUPART_HOST);
        const std::string port = urlPart(parsed, CURLUPART_PORT);
        if (!port.empty() && port != "80")
            t.host += ":" + port;
        t.target = urlPart(parsed, CURLUPART_PATH);
        const std::string query = urlPart(parsed, CURLUPART_QUERY);
        if (!query.empty())
            t.target += "?" + query;
        if (!t.host.empty() && !t.target.empty() && t.target.front() == '/' && printable(t.host) &&
            printable(t.target))
            out = std::move(t);
    }
    curl_url_cleanup(parsed);
    return out;
}

} // namespace

bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size())
        return false;
    for (size_t i = 0; i < lowerPrefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lowerPrefix[i])
            return false;
    return true;
}

// Uses the same test as the constructor, so an address accepted here also fills target_ there.
bool RangeConnection::canCarry(const std::string &url) {
    return targetOf(url).has_value();
}

// `halt` is kept by reference and must outlive the connection. An address that cannot be carried
// leaves target_ empty, which ask() answers with Unusual.
RangeConnection::RangeConnection(const std::string &url, size_t maxRead, const std::atomic<bool> &halt)
    : url_(url), maxRead_(maxRead), halt_(halt) {
    if (std::optional<Target> t = targetOf(url)) {
        host_ = std::move(t->host);
        target_ = std::move(t->target);
    }
}

RangeConnection::~RangeConnection() {
    close();
}

// Works on a half-opened or already closed connection too, and so may be called repeatedly. The
// easy handle leaves the multi handle before either is freed, as libcurl requires. Leftover bytes
// go as well, or they would be served as the body of the next answer.
void RangeConnection::close() {
    if (multi_ != nullptr) {
        curl_multi_remove_handle(multi_, easy_);
        curl_multi_cleanup(multi_);
    }
    if (easy_ != nullptr)
        curl_easy_cleanup(easy_);
    easy_ = nullptr;
    multi_ = nullptr;
    socket_ = CURL_SOCKET_BAD;
    reusable_ = false;
    bodyLeft_ = 0;
    pending_.clear();
    pendingAt_ = 0;
}

bool RangeConnection::open(CURLcode &error) {
    close();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr || target_.empty()) {
        error = CURLE_FAILED_INIT;
        close();
        return false;
    }
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    // libcurl stops after connecting; from then on bytes pass only through curl_easy_send and
    // curl_easy_recv.
    curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http");
    // An empty string also overrides proxies set in the environment. The request line names only a
    // path, which suits a direct connection to the host.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    // Bytes are read into the caller's memory, but no more at a time than libcurl's buffer would hold;
    // that buffer is allocated and never written, so it takes no memory.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(maxRead_));
    // The connection stays in its multi handle: libcurl finds a connect-only connection through it.
    curl_multi_add_handle(multi_, easy_);
    // Stays in place when the loop ends because of halt_; every other way out of the loop replaces
    // it.
    error = CURLE_ABORTED_BY_CALLBACK;
    while (!halt_) {
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) {
            error = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        if (CURLMsg *msg = curl_multi_info_read(multi_, &queued); msg && msg->msg == CURLMSG_DONE) {
            error = msg->data.result;
            break;
        }
        curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    }
    // waitFor() polls this socket itself, so a connection without one counts as not made.
    if (error == CURLE_OK &&
        (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &socket_) != CURLE_OK || socket_ == CURL_SOCKET_BAD))
        error = CURLE_COULDNT_CONNECT;
    if (error != CURLE_OK) {
        close();
        return false;
    }
    return true;
}

// The result of poll is not needed: callers simply try again and get CURLE_AGAIN if nothing has
// changed. The short timeout is what lets a halt be seen on a silent socket.
CURLcode RangeConnection::waitFor(short events) {
    pollfd p{socket_, events, 0};
    ::poll(&p, 1, kPollMs);
    return halt_ ? CURLE_ABORTED_BY_CALLBACK : CURLE_OK;
}

CURLcode RangeConnection::sendAll(const std::string &data) {
    size_t at = 0;
    // Taken once for the whole request; a partial send does not restart it.
    const auto since = std::chrono::steady_clock::now();
    while (at < data.size()) {
        size_t n = 0;
        CURLcode rc = curl_easy_send(easy_, data.data() + at, data.size() - at, &n);
        if (rc == CURLE_AGAIN) {
            if (std::chrono::steady_clock::now() - since > kStallLimit)
                return CURLE_OPERATION_TIMEDOUT;
            if ((rc = waitFor(POLLOUT)) != CURLE_OK)
                return rc;
            continue;
        }
        if (rc != CURLE_OK)
            return rc;
        at += n;
    }
    return CURLE_OK;
}

// Asks for the bytes first to last, both inclusive; a negative `last` leaves the range open. 100
// and 199 give "bytes=100-199", 100 and -1 give "bytes=100-". On Ok the head is filled in and the
// body waits for read().
RangeConnection::Result RangeConnection::ask(int64_t first, int64_t last, const std::string &ifRange,
                                             AnswerFields &head, CURLcode &error) {
    if (target_.empty())
        return Result::Unusual;
    std::string request =
        "GET " + target_ + " HTTP/1.1\r\nHost: " + host_ + "\r\nRange: bytes=" + std::to_string(first) + "-" +
        (last >= 0 ? std::to_string(last) : "") + "\r\nUser-Agent: libmgrid/0.1\r\nAccept: */*\r\n";
    // With If-Range the host sends the whole file as a 200 instead of a part when the validator no
    // longer matches.
    if (!ifRange.empty())
        request += "If-Range: " + ifRange + "\r\n";
    request += "\r\n";
    // A kept connection the host has closed meanwhile shows as one that answers nothing: asked again on a
    // new one.
    for (int round = 0; round < 2; ++round) {
        const bool reused = reusable_;
        if (!reused && !open(error))
            return Result::Failed;
        // Cleared until this answer's body has been read to its end. An ask() that comes before
        // then finds it false and opens a new connection, so old body bytes are never taken for a
        // head.
        reusable_ = false;
        // A request that could not be sent got no answer either.
        bool nothingCame = true;
        Result result = Result::Failed;
        error = sendAll(request);
        if (error == CURLE_OK)
            result = readHead(head, error, nothingCame);
        else
            close();
        // Asks again only if the connection was a kept one, not a byte came back and no halt was
        // requested. Each failure has closed the connection, so the second round opens a new one,
        // has `reused` false and returns here.
        if (result != Result::Failed || !reused || !nothingCame || error == CURLE_ABORTED_BY_CALLBACK)
            return result;
    }
    return Result::Failed;
}

// Collects bytes until the blank line that ends the head, and keeps what came after it in
// pending_. `nothingCame` turns false with the first byte received, interim answers included.
RangeConnection::Result RangeConnection::readHead(AnswerFields &head, CURLcode &error, bool &nothingCame) {
    std::string text;
    auto lastByte = std::chrono::steady_clock::now();
    for (;;) {
        const size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = AnswerFields{};
            // The two extra characters keep the line end of the last header, so parseHead() finds
            // one after every line; `rest` starts past the blank line.
            const Result result = parseHead(std::string_view(text).substr(0, end + 2), head);
            const std::string rest = text.substr(end + 4);
            // The rest may already hold the final head, so it is searched before anything more is
            // received.
            if (result == Result::Ok && head.status >= 100 && head.status < 200) {
                text = rest; // an interim answer; the final one follows
                continue;
            }
            if (result != Result::Ok) {
                close();
                return result;
            }
            // Body bytes that came along with the head. For a body of 100 bytes with 40 of them
            // here, read() first gives these 40, then takes 60 from the socket; bodyLeft_ still
            // counts all 100.
            pending_ = rest;
            pendingAt_ = 0;
            if (static_cast<int64_t>(pending_.size()) > bodyLeft_) {
                // Bytes beyond the body: the host does not keep to its framing.
                close();
                return Result::Unusual;
            }
            // An answer without a body gets no read() that could mark the connection reusable.
            if (bodyLeft_ == 0)
                reusable_ = keepAlive_;
            return Result::Ok;
        }
        if (text.size() > kMaxHead) {
            close();
            return Result::Unusual;
        }
        const size_t at = text.size();
        text.resize(at + kHeadChunk);
        size_t n = 0;
        CURLcode rc = curl_easy_recv(easy_, text.data() + at, kHeadChunk, &n);
        // Trims the buffer back to what arrived, so the zero filling of resize is never searched
        // or parsed.
        text.resize(at + (rc == CURLE_OK ? n : 0));
        if (rc == CURLE_AGAIN) {
            if (std::chrono::steady_clock::now() - lastByte > kStallLimit)
                rc = CURLE_OPERATION_TIMEDOUT;
            else if ((rc = waitFor(POLLIN)) == CURLE_OK)
                continue;
        } else if (rc == CURLE_OK && n == 0) {
            // A successful receive of zero bytes means that the host closed the connection, here
            // before the head was complete.
            rc = text.empty() ? CURLE_GOT_NOTHING : CURLE_RECV_ERROR;
        } else if (rc == CURLE_OK) {
            nothingCame = false;
            lastByte = std::chrono::steady_clock::now();
            continue;
        }
        error = rc;
        close();
        return Result::Failed;
    }
}

// Fills `head` and sets keepAlive_ and bodyLeft_ for the answer. `text` must end with a line end,
// as readHead() passes it.
RangeConnection::Result RangeConnection::parseHead(std::string_view text, AnswerFields &head) {
    // The status line: "HTTP/1.x NNN reason".
    size_t eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    // Fixed positions: the minor version at 7, a blank at 8, the status at 9 to 11, then the
    // line's end or another blank.
    if (line.size() < 12 || !startsWithNoCase(line, "http/1.") || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ' || (line.size() > 12 && line[12] != ' '))
        return Result::Unusual;
    const auto status = protocol::readDecimal(line.substr(9, 3));
    if (!status)
        return Result::Unusual;
    head.status = static_cast<long>(*status);
    // HTTP/1.1 keeps connections open by default and 1.0 does not; a "close" below can only turn
    // this off.
    keepAlive_ = line[7] == '1';
    bool chunked = false;
    text.remove_prefix(eol + 2);
    while (!text.empty()) {
        eol = text.find("\r\n");
        line = text.substr(0, eol);
        text.remove_prefix(std::min(text.size(), eol + 2));
        const size_t colon = line.find(':');
        // A folded line or one without a name is read by libcurl, not here.
        if (line.empty() || line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos ||
            colon == 0)
            return Result::Unusual;
        const std::string_view name = line.substr(0, colon);
        const std::string value(transfer::trimBlanks(line.substr(colon + 1)));
        auto is = [&](std::string_view n) { return name.size() == n.size() && startsWithNoCase(name, n); };
        if (is("content-range")) {
            head.contentRange = value;
        } else if (is("content-length")) {
            // A repeated length is accepted if it is identical; two different ones leave the
            // body's end undecided.
            if (head.contentLength && *head.contentLength != value)
                return Result::Unusual;
            head.contentLength = value;
        } else if (is("content-encoding")) {
            head.contentEncoding = value;
        } else if (is("etag")) {
            head.etag = value;
        } else if (is("last-modified")) {
            head.lastModified = value;
        } else if (is("transfer-encoding")) {
            chunked = true;
        } else if (is("connection")) {
            if (containsTokenNoCase(value, "close"))
                keepAlive_ = false;
        }
    }
    // An interim answer has no body, so bodyLeft_ is left alone. After a 101 the connection would
    // speak another protocol.
    if (head.status >= 100 && head.status < 200)
        return head.status == 101 ? Result::Unusual : Result::Ok;
    if ((head.status >= 300 && head.status < 400) || chunked || head.status < 100 || head.status > 599)
        return Result::Unusual;
    // These answers have no body even if they name a length, so waiting for one would stall.
    if (head.status == 204 || head.status == 304) {
        bodyLeft_ = 0;
        return Result::Ok;
    }
    // Without a length the body runs to the connection's end; libcurl reads that.
    const auto length = head.contentLength ? protocol::readDecimal(*head.contentLength) : std::nullopt;
    if (!length)
        return Result::Unusual;
    bodyLeft_ = *length;
    return Result::Ok;
}

// Gives at least one byte on success, often fewer than `len`. Failures while receiving close the
// connection and leave *n at 0.
CURLcode RangeConnection::read(char *buf, size_t len, size_t *n) {
    *n = 0;
    // Never asks for more than the body still holds, so bytes of a later answer stay out of the
    // caller's buffer.
    len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), bodyLeft_));
    // A body read to its end gives an error, not an empty success: the caller must count the bytes
    // and stop by itself.
    if (len == 0)
        return CURLE_BAD_FUNCTION_ARGUMENT;
    if (pendingAt_ < pending_.size()) {
        *n = std::min(len, pending_.size() - pendingAt_);
        std::memcpy(buf, pending_.data() + pendingAt_, *n);
        pendingAt_ += *n;
        if (pendingAt_ == pending_.size()) {
            pending_.clear();
            pendingAt_ = 0;
        }
    } else {
        // Started anew in each call, and a call returns with the first bytes it gets, so the limit
        // measures silence and not the length of the whole body.
        const auto since = std::chrono::steady_clock::now();
        for (;;) {
            CURLcode rc = curl_easy_recv(easy_, buf, len, n);
            if (rc == CURLE_OK && *n > 0)
                break;
            if (rc == CURLE_AGAIN) {
                if (std::chrono::steady_clock::now() - since > kStallLimit)
                    rc = CURLE_OPERATION_TIMEDOUT;
                else if ((rc = waitFor(POLLIN)) == CURLE_OK)
                    continue;
            } else if (rc == CURLE_OK) {
                rc = CURLE_PARTIAL_FILE; // the host closed before the body's end
            }
            *n = 0;
            close();
            return rc;
        }
    }
    bodyLeft_ -= static_cast<int64_t>(*n);
    // Only now is the socket at the start of a possible next answer.
    if (bodyLeft_ == 0)
        reusable_ = keepAlive_;
    return CURLE_OK;
}

} // namespace mgrid
