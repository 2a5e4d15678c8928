#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mgrid {

// The head fields of an answer that the transfer judges, as received, whichever way it was read.
struct AnswerFields {
    long status = 0;
    std::optional<std::string> contentRange;
    std::optional<std::string> contentLength;
    std::optional<std::string> contentEncoding;
    std::optional<std::string> etag;
    std::optional<std::string> lastModified;
};

// Whether `text` starts with `lowerPrefix` (written in lower case), letters compared in any case.
bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix);

// One kept-alive HTTP/1.1 connection that asks for byte ranges and reads each answer's body straight into
// the caller's memory: a received byte is copied once, from the socket to where it is written from.
// libcurl resolves and connects; the request and the answer's head are read here.
//
// Only a plain answer is read: a final status that is no redirect, with its body framed by
// Content-Length. Any other answer, and an address it cannot ask for, is "unusual": the caller asks
// again through libcurl's own transfer, which follows redirects and reads every framing.
class RangeConnection {
public:
    enum class Result { Ok, Unusual, Failed };

    // Whether an address can be asked for here: plain http, with nothing in it that would need escaping
    // in a request line.
    static bool canCarry(const std::string &url);

    // Reads take up to `maxRead` bytes at a time; `halt` ends every wait within a poll interval.
    RangeConnection(const std::string &url, size_t maxRead, const std::atomic<bool> &halt);
    ~RangeConnection();
    RangeConnection(const RangeConnection &) = delete;
    RangeConnection &operator=(const RangeConnection &) = delete;

    // Asks for bytes `first` to `last` (-1: to the end) and reads the answer's head. For Failed, `error`
    // says why and the connection is closed.
    Result ask(int64_t first, int64_t last, const std::string &ifRange, AnswerFields &head, CURLcode &error);
    // Body bytes of the current answer not yet read.
    int64_t bodyLeft() const { return bodyLeft_; }
    // Reads up to `len` body bytes (at most bodyLeft()) into `buf`; CURLE_OK with `*n` > 0, or an error
    // that closed the connection.
    CURLcode read(char *buf, size_t len, size_t *n);
    // Drops the connection, for an answer that is not read to its end.
    void close();

private:
    bool open(CURLcode &error);
    CURLcode sendAll(const std::string &data);
    // Waits until the socket is ready for `events` or a poll interval passed; false on halt or stall.
    CURLcode waitFor(short events);
    // Reads the next answer's head; interim (1xx) answers are skipped. `nothingCame` is cleared once a byte
    // arrives; for Failed, `error` says why and the connection is closed.
    Result readHead(AnswerFields &head, CURLcode &error, bool &nothingCame);
    Result parseHead(std::string_view text, AnswerFields &head);

    std::string target_; // the request target: path and query
    std::string host_;   // the Host header's value
    std::string url_;
    size_t maxRead_;
    const std::atomic<bool> &halt_;
    CURL *easy_ = nullptr;
    CURLM *multi_ = nullptr;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
    bool reusable_ = false; // connected, and the last answer was read to its end and keeps the connection
    bool keepAlive_ = false;
    int64_t bodyLeft_ = 0;
    std::string pending_; // bytes read with a head that follow it
    size_t pendingAt_ = 0;
};

} // namespace mgrid
