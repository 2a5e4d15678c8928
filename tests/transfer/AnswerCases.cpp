#include "transfer/AnswerCases.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

struct AskedRange {
    std::int64_t first = -1;
    std::int64_t last = -1; // -1: open end
};

// "bytes=FIRST-" or "bytes=FIRST-LAST"; first -1 otherwise.
AskedRange askedRange(const std::string &header) {
    AskedRange range;
    if (header.rfind("bytes=", 0) != 0)
        return range;
    const size_t dash = header.find('-', 6);
    if (dash == std::string::npos || dash == 6)
        return range;
    range.first = std::stoll(header.substr(6, dash - 6));
    if (dash + 1 < header.size())
        range.last = std::stoll(header.substr(dash + 1));
    return range;
}

} // namespace

std::string answerContent(std::int64_t size) {
    std::string bytes(size_t(size), '\0');
    std::uint32_t state = 0x9e3779b9u;
    for (auto &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state >> 24);
    }
    return bytes;
}

AnswerServer::AnswerServer(std::int64_t size) : m_content(answerContent(size)) {
    m_server.Get("/file", [this](const httplib::Request &req, httplib::Response &res) { serve(req, res); });
    m_server.Get("/moved",
                 [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/file"); });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
}

AnswerServer::~AnswerServer() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_server.stop();
    m_thread.join();
}

std::string AnswerServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void AnswerServer::setAnswer(Answer answer, std::int64_t at) {
    std::lock_guard lock(m_mutex);
    m_answer = answer;
    m_at = at;
}

void AnswerServer::setPacing(std::int64_t pieceBytes, int pauseMs) {
    std::lock_guard lock(m_mutex);
    m_pieceBytes = pieceBytes;
    m_pauseMs = pauseMs;
}

std::vector<std::string> AnswerServer::rangeHeaders() const {
    std::lock_guard lock(m_mutex);
    return m_ranges;
}

int AnswerServer::connections() const {
    std::lock_guard lock(m_mutex);
    return int(m_clientPorts.size());
}

void AnswerServer::serve(const httplib::Request &req, httplib::Response &res) {
    Answer answer;
    {
        std::lock_guard lock(m_mutex);
        m_ranges.push_back(req.get_header_value("Range"));
        m_clientPorts.insert(req.remote_port);
        answer = m_answer;
    }
    // httplib cuts every answer to the request's Range by itself; this server answers ranges on its own
    // so that it can also answer them wrongly.
    const_cast<httplib::Request &>(req).ranges.clear();

    const std::int64_t size = std::int64_t(m_content.size());
    const auto page = [&](int status, const char *text) {
        res.status = status;
        res.set_content(text, "text/html");
    };
    switch (answer) {
    case Answer::ServerError:
        return page(500, "<html>500 Internal Server Error</html>");
    case Answer::PortalPage:
        return page(200, "<html>Please sign in to continue.</html>");
    case Answer::WholeFile:
        res.status = 200;
        return provide(res, 0, size, 0, false);
    case Answer::WholeChunked:
        res.status = 200;
        return provide(res, 0, size, 0, true);
    case Answer::WrongLength:
        res.status = 200;
        return provide(res, 0, size - 1000, 0, false);
    case Answer::ChunkedHalf:
        res.status = 200;
        return provide(res, 0, size / 2, 0, true);
    case Answer::CloseEarly: {
        res.status = 200;
        const std::int64_t cut = m_at;
        res.set_content_provider(
            "application/octet-stream", [this, cut](size_t offset, httplib::DataSink &sink) {
                // Without a length, closing the connection ends the body.
                if (std::int64_t(offset) >= cut)
                    return false;
                return sendPiece(0, std::int64_t(offset), cut - std::int64_t(offset), sink);
            });
        return;
    }
    default:
        break;
    }

    const AskedRange asked = askedRange(req.get_header_value("Range"));
    if (answer == Answer::Unsatisfiable || asked.first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("<html>416 Range Not Satisfiable</html>", "text/html");
        return;
    }
    if (asked.first < 0) {
        res.status = 200;
        return provide(res, 0, size, 0, false);
    }
    std::int64_t first = asked.first;
    std::int64_t last = asked.last < 0 ? size - 1 : std::min(asked.last, size - 1);
    std::int64_t total = size;
    if (answer == Answer::WrongStart)
        first = asked.first / 2;
    if (answer == Answer::ShortRange)
        last = std::min(last, first + m_at - 1);
    if (answer == Answer::RunsToTheEnd)
        last = size - 1;
    if (answer == Answer::ChangedTotal)
        total = size + 4096;
    res.status = 206;
    if (answer == Answer::Encoded)
        res.set_header("Content-Encoding", "gzip");
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                        std::to_string(total));
    const bool overlong = answer == Answer::Overlong;
    provide(res, first, last - first + 1, overlong ? 1000 : 0, overlong);
}

// Sends `length` bytes of the file from `from`, then `extra` bytes that do not belong to the answer (with
// the last real bytes in the same piece, so that a client sees them together).
void AnswerServer::provide(httplib::Response &res, std::int64_t from, std::int64_t length, std::int64_t extra,
                           bool chunked) {
    if (!chunked) {
        res.set_content_provider(size_t(length), "application/octet-stream",
                                 [this, from](size_t offset, size_t left, httplib::DataSink &sink) {
                                     return sendPiece(from, std::int64_t(offset), std::int64_t(left), sink);
                                 });
        return;
    }
    res.set_chunked_content_provider(
        "application/octet-stream", [this, from, length, extra](size_t offset, httplib::DataSink &sink) {
            const std::int64_t at = std::int64_t(offset);
            if (at >= length + extra) {
                sink.done();
                return true;
            }
            if (extra > 0 && at + 64 * KiB >= length) {
                std::string tail = m_content.substr(size_t(from + at), size_t(length - at));
                tail.append(size_t(extra), 'x');
                return sink.write(tail.data(), tail.size());
            }
            return sendPiece(from, at, std::min<std::int64_t>(length - at, 64 * KiB), sink);
        });
}

// One piece of the body at `offset`; false ends the answer and closes the connection.
bool AnswerServer::sendPiece(std::int64_t from, std::int64_t offset, std::int64_t left,
                             httplib::DataSink &sink) {
    std::int64_t piece;
    int pauseMs;
    Answer answer;
    std::int64_t at;
    {
        std::lock_guard lock(m_mutex);
        piece = std::min(left, m_pieceBytes);
        pauseMs = m_pauseMs;
        answer = m_answer;
        at = m_at;
    }
    const bool cut = answer == Answer::DropAfter || answer == Answer::StallAfter;
    if (cut && offset >= at) {
        if (answer == Answer::StallAfter)
            pause(30000);
        return false;
    }
    if (cut)
        piece = std::min(piece, at - offset);
    if (!sink.write(m_content.data() + from + offset, size_t(piece)))
        return false;
    return pauseMs == 0 || pause(pauseMs);
}

// Waits for `ms` or until the server stops; false when it stops.
bool AnswerServer::pause(int ms) {
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

bool isPrefixOf(const std::string &file, const std::string &content, std::int64_t atLeast, std::string *why) {
    if (file.size() > content.size()) {
        *why = std::to_string(file.size()) + " bytes, more than the remote file";
        return false;
    }
    if (std::int64_t(file.size()) < atLeast) {
        *why = std::to_string(file.size()) + " bytes, fewer than the " + std::to_string(atLeast) +
               " kept before";
        return false;
    }
    const auto mismatch = std::mismatch(file.begin(), file.end(), content.begin());
    if (mismatch.first != file.end()) {
        *why = "differs at byte " + std::to_string(mismatch.first - file.begin());
        return false;
    }
    return true;
}

using O = Outcome;
using A = Answer;

const std::vector<AnswerCase> answerCases = {
    {"FreshDownload", A::Honest, 0, "/file", -1, -1, O::Whole, O::Whole},
    {"ResumesPartialFile", A::Honest, 0, "/file", MiB + 123, -1, O::Whole, O::Whole},
    {"ResumesThroughRedirect", A::Honest, 0, "/moved", 1000, -1, O::Whole, O::Whole},
    {"UnknownSizeTakesTheAnnouncedTotal", A::Honest, 0, "/file", 5000, 0, O::Whole, O::Whole},
    {"CompleteFileAnswered416Completes", A::Honest, 0, "/file", answerFileSize, -1, O::Whole, O::Whole},
    {"WholeFileForARangeRestarts", A::WholeFile, 0, "/file", MiB, -1, O::Whole, O::Whole},
    {"WholeChunkedFileFromZero", A::WholeChunked, 0, "/file", -1, -1, O::Whole, O::Whole},
    {"PortalPageKeepsThePartialFile", A::PortalPage, 0, "/file", 64 * KiB, -1, O::PrefixKept, O::PrefixKept},
    {"WholeFileOfUnknownSizeKeepsThePartialFile", A::WholeFile, 0, "/file", MiB, 0, O::PrefixKept,
     O::PrefixKept},
    {"LengthShortOfTheKnownSize", A::WrongLength, 0, "/file", -1, -1, O::PrefixKept, O::PrefixKept},
    {"ChunkedBodyEndingAtHalf", A::ChunkedHalf, 0, "/file", -1, -1, O::PrefixKept, O::PrefixKept},
    {"BodyClosedEarlyWithoutALength", A::CloseEarly, 1000, "/file", -1, -1, O::PrefixKept, O::PrefixKept},
    {"ChangedTotalKeepsThePrefix", A::ChangedTotal, 0, "/file", MiB, -1, O::PrefixKept, O::PrefixKept},
    {"MoreBytesThanAnnounced", A::Overlong, 0, "/file", MiB, -1, O::Whole, O::Whole},
    {"RangeRunningPastTheAskedEndIsCut", A::RunsToTheEnd, 0, "/file", -1, -1, O::Whole, O::Whole},
    // Each answer brings a little more: the single connection runs out of attempts, the library asks
    // again for the rest as long as the file grows.
    {"RangesShortOfTheRest", A::ShortRange, 256 * KiB, "/file", MiB, -1, O::PrefixKept, O::Whole},
    {"ServerErrorKeepsThePartialFile", A::ServerError, 0, "/file", MiB, -1, O::PrefixKept, O::PrefixKept},
    {"UnsatisfiableOnAShortFile", A::Unsatisfiable, 0, "/file", MiB, -1, O::PrefixKept, O::PrefixKept},
    {"MisplacedRange", A::WrongStart, 0, "/file", MiB, -1, O::PrefixKept, O::PrefixKept},
    {"EncodedBody", A::Encoded, 0, "/file", MiB, -1, O::PrefixKept, O::PrefixKept},
};
