#pragma once

// The answers a file host can give to a ranged request, served by a small in-process server, and the
// table of what each must lead to. Both transfer clients run the same table. No Qt: the fast-download
// library's tests use it too.

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

enum class Answer {
    Honest,              // 206 from the asked byte to the asked end, 416 from the end of the file on
    WholeFile,           // 200 with the whole file and its length, whatever was asked
    WholeChunked,        // 200 with the whole file, chunked, without a length
    WholeChunkedCutOnce, // as WholeChunked, but the first answer is cut after `at` bytes
    PortalPage,          // 200 with a short page of its own (a sign-in or proxy error page)
    PortalPageChunked,   // the same page, chunked, without a length
    WrongLength,         // 200 whose Content-Length (and body) is 1000 bytes short of the file
    ChunkedHalf,         // 200, chunked, that ends cleanly after half the file
    CloseEarly,          // 200 without a length, closed after `at` bytes
    ChangedTotal,        // 206 whose Content-Range names another total: the remote file changed
    Overlong,            // 206, chunked, with 1000 bytes more than its Content-Range announces
    RunsToTheEnd,        // 206 from the asked byte to the end of the file, whatever end was asked
    ShortRange,          // 206 that covers only `at` bytes although more were asked for
    ServerError,         // 500 with an error page
    Unsatisfiable,       // 416 whatever was asked
    WrongStart,          // 206 that starts before the asked byte
    Encoded,             // 206 that claims a gzip body
    DropAfter,           // connection closed after `at` body bytes
    StallAfter,          // silence after `at` body bytes until the server stops
    // With a strong ETag and Last-Modified, honouring If-Range: 206 while the validator matches, 200 with
    // the whole file otherwise. The first answer is cut after `at` bytes, then the file stays as it is.
    ValidatedCutOnce,
    // The file is replaced by another of the same size after `at` bytes of the old one went out (their
    // connections dropped), as a re-upload between two runs; the answers name the validators given.
    SwappedETag,            // strong ETag and Last-Modified, If-Range honoured
    SwappedLastModified,    // only Last-Modified, If-Range honoured
    SwappedBare,            // no validator at all: nothing tells the two files apart
    SwappedWeakETag,        // Last-Modified and a weak ETag that stays the same; If-Range matches it as text
    SwappedIgnoringIfRange, // strong ETag and Last-Modified, but 206 whatever If-Range says
    // Honest, but a range that starts at the end of the file gets 206 "bytes N-(N-1)/N" with an empty body.
    EmptyEndRange,
};

// Bytes that differ from offset to offset, so that a misplaced or repeated piece changes the file; another
// seed gives another file of the same size.
std::string answerContent(std::int64_t size, std::uint32_t seed = 0x9e3779b9u);

// A file of `size` bytes at /file (and a redirect to it at /moved) on 127.0.0.1, answered as chosen.
class AnswerServer {
public:
    explicit AnswerServer(std::int64_t size);
    ~AnswerServer();
    AnswerServer(const AnswerServer &) = delete;
    AnswerServer &operator=(const AnswerServer &) = delete;

    int port() const { return m_port; }
    std::string url(const std::string &path = "/file") const;
    // The file as the server has it now (after a swap, the new one).
    const std::string &content() const { return m_content; }
    // The file a swapping answer serves first.
    const std::string &oldContent() const { return m_oldContent; }

    void setAnswer(Answer answer, std::int64_t at = 0);
    // Sends the body in pieces with a pause after each, so that a transfer stays in flight.
    void setPacing(std::int64_t pieceBytes, int pauseMs);
    // The Range header of every request for the file, in order ("" when none).
    std::vector<std::string> rangeHeaders() const;
    // The If-Range header of every request for the file, in order ("" when none).
    std::vector<std::string> ifRangeHeaders() const;
    // Connections that brought requests so far.
    int connections() const;

private:
    void serve(const httplib::Request &req, httplib::Response &res);
    void provide(httplib::Response &res, const std::string &bytes, std::int64_t from, std::int64_t length,
                 std::int64_t extra, bool chunked, bool cutting);
    bool sendPiece(const std::string &bytes, std::int64_t from, std::int64_t offset, std::int64_t left,
                   bool cutting, httplib::DataSink &sink);
    bool pause(int ms);

    const std::string m_content;
    const std::string m_oldContent;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    Answer m_answer = Answer::Honest;
    std::int64_t m_at = 0;
    std::int64_t m_pieceBytes = 256 * 1024;
    int m_pauseMs = 0;
    std::set<int> m_clientPorts; // one for each connection
    std::vector<std::string> m_ranges;
    std::vector<std::string> m_ifRanges;
    std::int64_t m_firstSent = 0; // body bytes of the first file (or first answer) sent so far
    bool m_changed = false;       // the first file is gone, or the first answer was cut
};

enum class Outcome {
    Whole,      // completed, byte-identical to the remote file
    PrefixKept, // failed; the file is a correct prefix, at least as long as before
    Unchecked,  // completed with the known size; the host gave nothing to tell a changed file by
};

struct AnswerCase {
    const char *name;
    Answer answer;
    std::int64_t at;           // the answer's parameter
    const char *path;          // /file or /moved
    std::int64_t presentBytes; // correct bytes at the save path before; -1: no file
    std::int64_t itemSize;     // the size the service gave; -1: the file's size, 0: unknown
    Outcome http;              // after the manager's six attempts with the HTTP client
    Outcome grid;              // after the fast-download library's own attempts
};

constexpr std::int64_t answerFileSize = 3 * 1024 * 1024 + 517;

extern const std::vector<AnswerCase> answerCases;

inline void PrintTo(const AnswerCase &row, std::ostream *out) {
    *out << row.name;
}

// The file is a correct prefix of `content` of at least `atLeast` bytes; `why` says how it is not.
bool isPrefixOf(const std::string &file, const std::string &content, std::int64_t atLeast, std::string *why);
