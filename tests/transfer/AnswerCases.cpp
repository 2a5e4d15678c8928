/*
 * Serves one generated file over HTTP, correctly or with one chosen fault, and lists the download
 * cases that use it. serve() records the request, picks status and headers from the current Answer
 * and hands the body to provide(), whose callbacks send it through sendPiece() after serve() has
 * returned. Swapping and once-cut answers have two phases: sendPiece() counts the bytes of the
 * first one over all connections and sets m_changed, which moves later requests to the second. The
 * mutex guards the settings, the phase and the recorded headers, and a condition variable lets the
 * destructor end pauses early.
 */
#include "transfer/AnswerCases.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// A negative `first` means that no usable range was asked for, and serve() then sends the whole
// file.
struct AskedRange {
    std::int64_t first = -1;
    std::int64_t last = -1; // -1: open end
};

// "bytes=FIRST-" or "bytes=FIRST-LAST"; first -1 otherwise.
AskedRange askedRange(const std::string &header) {
    AskedRange range;
    if (header.rfind("bytes=", 0) != 0)
        return range;
    // "bytes=100-199" gives 100 and 199, "bytes=100-" leaves the end open. A dash right at
    // position 6, as in "bytes=-500", asks for the file's tail and is treated as no range.
    const size_t dash = header.find('-', 6);
    if (dash == std::string::npos || dash == 6)
        return range;
    range.first = std::stoll(header.substr(6, dash - 6));
    if (dash + 1 < header.size())
        range.last = std::stoll(header.substr(dash + 1));
    return range;
}

// The validators a kind of answer names, and how it treats If-Range.
struct Validators {
    bool etag = false;
    bool weak = false; // the ETag is weak and the same for both files
    bool lastModified = false;
    // When false, a range is served even if the client's If-Range names the replaced file.
    bool honoursIfRange = false;
    bool swaps = false; // the file is replaced once `at` bytes of the first one went out
    // The first phase ends early as in a swap, but the content stays the same afterwards.
    bool cutsOnce = false;
};

// Answers outside the list get no validators and a single phase.
Validators validatorsOf(Answer answer) {
    switch (answer) {
    case Answer::ValidatedCutOnce:
        return {true, false, true, true, false, true};
    case Answer::WholeChunkedCutOnce:
        return {false, false, false, false, false, true};
    case Answer::SwappedETag:
        return {true, false, true, true, true, false};
    case Answer::SwappedLastModified:
        return {false, false, true, true, true, false};
    case Answer::SwappedBare:
        return {false, false, false, false, true, false};
    case Answer::SwappedWeakETag:
        // With a tag that cannot tell the two files apart, only Last-Modified shows the
        // replacement.
        return {true, true, true, true, true, false};
    case Answer::SwappedIgnoringIfRange:
        return {true, false, true, false, true, false};
    default:
        return {};
    }
}

} // namespace

// A xorshift generator: the same size and seed give the same bytes, so a test can rebuild the
// expected content without storing it. The seed must not be 0, since the state would then stay 0
// and so would each byte.
std::string answerContent(std::int64_t size, std::uint32_t seed) {
    std::string bytes(size_t(size), '\0');
    std::uint32_t state = seed;
    for (auto &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Takes the top eight bits of the 32-bit state for each byte.
        byte = char(state >> 24);
    }
    return bytes;
}

// Both files have the same length, so a replacement cannot be noticed by size. The old one, made
// from a seed of its own, is served only in the first phase of a swapping answer.
AnswerServer::AnswerServer(std::int64_t size)
    : m_content(answerContent(size)), m_oldContent(answerContent(size, 0x2545f491u)) {
    m_server.Get("/file", [this](const httplib::Request &req, httplib::Response &res) { serve(req, res); });
    m_server.Get("/moved",
                 [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/file"); });
    // The port is fixed before the listening thread starts, so url() can name it as soon as the
    // constructor is done.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
}

AnswerServer::~AnswerServer() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that a handler about to wait in pause() cannot miss it. Without
        // this wake-up a stalled answer could hold the join for up to 30 seconds.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_server.stop();
    m_thread.join();
}

std::string AnswerServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// What `at` means depends on the answer: the length of each range for ShortRange, the cut position
// for CloseEarly, DropAfter and StallAfter, the bytes of the first phase for swapping and once-cut
// answers. The phase itself is not reset here.
void AnswerServer::setAnswer(Answer answer, std::int64_t at) {
    std::lock_guard lock(m_mutex);
    m_answer = answer;
    m_at = at;
}

// Limits each write to `pieceBytes` and waits `pauseMs` after it; 0 means no wait. The piece size
// must be above 0, or the body would never advance. Answers already being sent follow the new pace
// from their next piece.
void AnswerServer::setPacing(std::int64_t pieceBytes, int pauseMs) {
    std::lock_guard lock(m_mutex);
    m_pieceBytes = pieceBytes;
    m_pauseMs = pauseMs;
}

// Requests without the header leave an empty string. serve() adds to this list and to the If-Range
// list under one lock, so equal positions belong to the same request.
std::vector<std::string> AnswerServer::rangeHeaders() const {
    std::lock_guard lock(m_mutex);
    return m_ranges;
}

std::vector<std::string> AnswerServer::ifRangeHeaders() const {
    std::lock_guard lock(m_mutex);
    return m_ifRanges;
}

// Connections are told apart by the client's port, so requests over one kept-alive connection do
// not add to the count.
int AnswerServer::connections() const {
    std::lock_guard lock(m_mutex);
    return int(m_clientPorts.size());
}

void AnswerServer::serve(const httplib::Request &req, httplib::Response &res) {
    Answer answer;
    bool firstPhase;
    {
        std::lock_guard lock(m_mutex);
        m_ranges.push_back(req.get_header_value("Range"));
        m_ifRanges.push_back(req.get_header_value("If-Range"));
        m_clientPorts.insert(req.remote_port);
        answer = m_answer;
        // The phase is read once for the whole request: headers and content then describe the same
        // file, even if the swap happens while the answer is being prepared.
        firstPhase = !m_changed;
    }
    // httplib cuts every answer to the request's Range by itself; this server answers ranges on its own
    // so that it can also answer them wrongly.
    const_cast<httplib::Request &>(req).ranges.clear();

    const std::int64_t size = std::int64_t(m_content.size());
    const Validators validators = validatorsOf(answer);
    const bool cutting = (validators.swaps || validators.cutsOnce) && firstPhase;
    // A reference to a member, not to a local: the body callbacks use it after this method has
    // returned.
    const std::string &bytes = validators.swaps && firstPhase ? m_oldContent : m_content;
    // Compares addresses, not content, to tell which of the two files is being served.
    const bool old = &bytes == &m_oldContent;
    // The weak tag is made from the size alone, 1000 bytes giving W/"1000", and so is equal for
    // both files; the strong ones differ.
    const std::string etag = validators.weak ? "W/\"" + std::to_string(size) + "\""
                             : old           ? std::string("\"first-1\"")
                                             : std::string("\"second-2\"");
    const std::string lastModified = old ? "Mon, 01 Jun 2026 10:00:00 GMT" : "Tue, 02 Jun 2026 10:00:00 GMT";
    if (validators.etag)
        res.set_header("ETag", etag);
    if (validators.lastModified)
        res.set_header("Last-Modified", lastModified);
    const auto page = [&](int status, const char *text) {
        res.status = status;
        res.set_content(text, "text/html");
    };
    // The answers handled in this switch ignore the request's Range; those left to the default go
    // on to the range handling below.
    switch (answer) {
    case Answer::ServerError:
        return page(500, "<html>500 Internal Server Error</html>");
    case Answer::PortalPage:
        return page(200, "<html>Please sign in to continue.</html>");
    case Answer::WholeFile:
        res.status = 200;
        return provide(res, m_content, 0, size, 0, false, false);
    case Answer::WholeChunked:
    case Answer::WholeChunkedCutOnce:
        res.status = 200;
        // Only the once-cut kind can have `cutting` set here; the plain chunked one runs to its
        // end.
        return provide(res, m_content, 0, size, 0, true, cutting);
    case Answer::PortalPageChunked:
        res.status = 200;
        res.set_chunked_content_provider("text/html", [](size_t offset, httplib::DataSink &sink) {
            static const std::string text = "<html>Please sign in to continue.</html>";
            // The first call sends the whole text, the second finds the offset at its end and
            // closes the chunked body properly.
            if (offset >= text.size()) {
                sink.done();
                return true;
            }
            return sink.write(text.data(), text.size());
        });
        return;
    case Answer::WrongLength:
        res.status = 200;
        // The announced length matches the bytes sent, so the transfer itself succeeds; only the
        // known file size reveals the missing 1000 bytes.
        return provide(res, m_content, 0, size - 1000, 0, false, false);
    case Answer::ChunkedHalf:
        res.status = 200;
        // The chunked body is closed properly at half the file, so the client sees no transport
        // error.
        return provide(res, m_content, 0, size / 2, 0, true, false);
    case Answer::CloseEarly: {
        res.status = 200;
        const std::int64_t cut = m_at;
        res.set_content_provider(
            "application/octet-stream", [this, cut](size_t offset, httplib::DataSink &sink) {
                // Without a length, closing the connection ends the body.
                if (std::int64_t(offset) >= cut)
                    return false;
                return sendPiece(m_content, 0, std::int64_t(offset), cut - std::int64_t(offset), false, sink);
            });
        return;
    }
    default:
        break;
    }

    AskedRange asked = askedRange(req.get_header_value("Range"));
    const std::string ifRange = req.get_header_value("If-Range");
    if (validators.honoursIfRange && !ifRange.empty()) {
        // An entity tag is matched as text, a weak one too (as a lax host does); a date must be the file's.
        const bool tag = ifRange.front() == '"' || ifRange.rfind("W/", 0) == 0;
        const bool matches =
            tag ? validators.etag && ifRange == etag : validators.lastModified && ifRange == lastModified;
        if (!matches)
            asked = {};
    }
    // Must come before the 416 check, which would otherwise take this request. For 1000 bytes the
    // header reads "bytes 1000-999/1000", a range that ends before it starts.
    if (asked.first >= size && answer == Answer::EmptyEndRange) {
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(size) + "-" + std::to_string(size - 1) +
                                            "/" + std::to_string(size));
        res.set_content("", "application/octet-stream");
        return;
    }
    // Unsatisfiable refuses even a request whose range lies inside the file, or one without a
    // range.
    if (answer == Answer::Unsatisfiable || asked.first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("<html>416 Range Not Satisfiable</html>", "text/html");
        return;
    }
    if (asked.first < 0) {
        res.status = 200;
        return provide(res, bytes, 0, size, 0, false, cutting);
    }
    std::int64_t first = asked.first;
    // An open end and an end past the file both become the last byte: of 1000 bytes, "bytes=100-"
    // gives 100 to 999, a length of 900.
    std::int64_t last = asked.last < 0 ? size - 1 : std::min(asked.last, size - 1);
    std::int64_t total = size;
    // The header names the halved start truthfully: asked for 1000, the answer says and sends from
    // 500, so a client must compare Content-Range with what it asked for.
    if (answer == Answer::WrongStart)
        first = asked.first / 2;
    // With `at` 262144 and a start of 1048576, the last byte is at most 1310719.
    if (answer == Answer::ShortRange)
        last = std::min(last, first + m_at - 1);
    if (answer == Answer::RunsToTheEnd)
        last = size - 1;
    // Only the announced total is wrong; the range and its bytes are the right ones.
    if (answer == Answer::ChangedTotal)
        total = size + 4096;
    res.status = 206;
    // The bytes are sent as they are; only the header claims a compression.
    if (answer == Answer::Encoded)
        res.set_header("Content-Encoding", "gzip");
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                        std::to_string(total));
    // The surplus goes out chunked, because a Content-Length would mark where the real bytes end.
    // Content-Range still names the correct range.
    const bool overlong = answer == Answer::Overlong;
    provide(res, bytes, first, last - first + 1, overlong ? 1000 : 0, overlong, cutting);
}

// Sends `length` bytes of `bytes` from `from`, then `extra` bytes that do not belong to the answer (with
// the last real bytes in the same piece, so that a client sees them together). A `cutting` answer belongs
// to the first phase of a swapping or once-cut answer.
void AnswerServer::provide(httplib::Response &res, const std::string &bytes, std::int64_t from,
                           std::int64_t length, std::int64_t extra, bool chunked, bool cutting) {
    // `extra` has no effect on this path, and serve() passes 0 for it here.
    if (!chunked) {
        res.set_content_provider(
            size_t(length), "application/octet-stream",
            [this, &bytes, from, cutting](size_t offset, size_t left, httplib::DataSink &sink) {
                // `offset` counts from the start of this answer's body, so sendPiece() adds `from`
                // to find the place in the file.
                return sendPiece(bytes, from, std::int64_t(offset), std::int64_t(left), cutting, sink);
            });
        return;
    }
    res.set_chunked_content_provider("application/octet-stream", [this, &bytes, from, length, extra, cutting](
                                                                     size_t offset, httplib::DataSink &sink) {
        const std::int64_t at = std::int64_t(offset);
        // done() writes the closing chunk, so the client sees a complete body rather than a broken
        // connection.
        if (at >= length + extra) {
            sink.done();
            return true;
        }
        // With a length of 100000, 1000 extra bytes and 64 KiB pieces, the first call sends 65536
        // bytes. The second sends the remaining 34464 and the extra ones in one write of 35464,
        // and the third finds 101000 and finishes. This last write skips the pacing.
        if (extra > 0 && at + 64 * KiB >= length) {
            std::string tail = bytes.substr(size_t(from + at), size_t(length - at));
            tail.append(size_t(extra), 'x');
            return sink.write(tail.data(), tail.size());
        }
        return sendPiece(bytes, from, at, std::min<std::int64_t>(length - at, 64 * KiB), cutting, sink);
    });
}

// One piece of the body at `offset`; false ends the answer and closes the connection.
bool AnswerServer::sendPiece(const std::string &bytes, std::int64_t from, std::int64_t offset,
                             std::int64_t left, bool cutting, httplib::DataSink &sink) {
    std::int64_t piece;
    int pauseMs;
    Answer answer;
    std::int64_t at;
    {
        // The lock covers only the decision; writing and pausing happen outside it, so other
        // connections and the test can go on.
        std::lock_guard lock(m_mutex);
        piece = std::min(left, m_pieceBytes);
        pauseMs = m_pauseMs;
        answer = m_answer;
        at = m_at;
        if (cutting) {
            // Once `at` bytes of the first phase went out, every answer of it ends: the file is gone.
            piece = std::min(piece, at - m_firstSent);
            // The first answer to find the count used up starts the second phase. Others still
            // sending the first phase stop at their next piece, even in the middle of their range.
            if (m_changed || piece <= 0) {
                m_changed = true;
                return false;
            }
            // Counted before the write, so parallel connections cannot both claim the same
            // remaining bytes. With `at` 1000 and 900 already counted, the next piece is at most
            // 100.
            m_firstSent += piece;
        }
    }
    // Unlike the phase count, this cut applies to each answer on its own: `offset` is the place in
    // its body, so a resumed range again gets up to `at` bytes.
    const bool cut = answer == Answer::DropAfter || answer == Answer::StallAfter;
    if (cut && offset >= at) {
        if (answer == Answer::StallAfter)
            pause(30000);
        return false;
    }
    if (cut)
        piece = std::min(piece, at - offset);
    if (!sink.write(bytes.data() + from + offset, size_t(piece)))
        return false;
    // An interrupted pause returns false as well, so a slowly paced answer ends when the server
    // stops.
    return pauseMs == 0 || pause(pauseMs);
}

// Waits for `ms` or until the server stops; false when it stops.
bool AnswerServer::pause(int ms) {
    // Waiting releases the mutex, so other requests are served meanwhile. If the server is already
    // stopping, the call returns at once.
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

// Fills `why` only on failure, so it must point to a string. An empty file passes when `atLeast`
// is 0.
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
    // This form of std::mismatch reads as many bytes from `content` as `file` has; the size check
    // above keeps it within bounds.
    const auto mismatch = std::mismatch(file.begin(), file.end(), content.begin());
    if (mismatch.first != file.end()) {
        *why = "differs at byte " + std::to_string(mismatch.first - file.begin());
        return false;
    }
    return true;
}

using O = Outcome;
using A = Answer;

// Each row gives a name, the answer, its `at`, the path, the bytes of the partial file at the
// start (-1 for none), the size the download is told (-1 for the real one, 0 for unknown) and two
// expected outcomes, first for the single connection, then for the library. ResumesPartialFile
// starts with 1048699 correct bytes and must end with the whole file both ways. The outcomes
// differ only for RangesShortOfTheRest.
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
    // A partial file begun by an answer with a validator resumes with If-Range, and the host agrees.
    {"ValidatorKeptAcrossAnInterruption", A::ValidatedCutOnce, MiB, "/file", -1, -1, O::Whole, O::Whole},
    // The file is replaced on its host between two attempts: the old prefix is never kept under new bytes.
    {"SwappedFileWithAStrongETag", A::SwappedETag, MiB, "/file", -1, -1, O::Whole, O::Whole},
    {"SwappedFileWithOnlyLastModified", A::SwappedLastModified, MiB, "/file", -1, -1, O::Whole, O::Whole},
    {"SwappedFileWithAWeakETag", A::SwappedWeakETag, MiB, "/file", -1, -1, O::Whole, O::Whole},
    {"SwappedFileOnAHostIgnoringIfRange", A::SwappedIgnoringIfRange, MiB, "/file", -1, -1, O::Whole,
     O::Whole},
    {"SwappedFileWithoutAValidator", A::SwappedBare, MiB, "/file", -1, -1, O::Unchecked, O::Unchecked},
    {"EmptyRangeAtTheEndOfACompleteFile", A::EmptyEndRange, 0, "/file", answerFileSize, -1, O::Whole,
     O::Whole},
    // The host's file is shorter than the item: an empty range at its end is no completion.
    {"EmptyRangeAtTheEndOfAShorterFile", A::EmptyEndRange, 0, "/file", answerFileSize, answerFileSize + 1000,
     O::PrefixKept, O::PrefixKept},
    // A host that ignores Range and sends no length: the file is read from the start again.
    {"ChunkedWholeFileForARange", A::WholeChunked, 0, "/file", MiB, -1, O::Whole, O::Whole},
    {"ChunkedWholeFileCutWhileRereadingThePrefix", A::WholeChunkedCutOnce, MiB / 2, "/file", MiB, -1,
     O::Whole, O::Whole},
    {"ChunkedPortalPageForARange", A::PortalPageChunked, 0, "/file", MiB, -1, O::PrefixKept, O::PrefixKept},
};
