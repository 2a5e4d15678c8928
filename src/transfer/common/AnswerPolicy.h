#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transfer {

// What was asked for. Offsets count bytes of the whole remote file.
struct AnswerRequest {
    std::int64_t offset = 0;    // first byte asked for: what the file (or a segment) already holds
    std::int64_t last = -1;     // last byte asked for; -1 asks for the rest of the file
    std::int64_t knownSize = 0; // the item's size as the service gave it; 0 or less when unknown
    // The validator kept with the partial file, as sent in If-Range: an entity tag in quotes or an HTTP
    // date; empty when none is kept.
    std::string_view validator = {};
    // The caller can read a whole answer from byte 0 and check it against the bytes the file holds.
    bool rereadsWholeAnswers = false;
};

// The head of the final answer (after redirects), its header values as received.
struct AnswerHead {
    long status = 0;
    std::optional<std::string_view> contentRange;
    std::optional<std::string_view> contentLength;
    std::optional<std::string_view> contentEncoding;
    std::optional<std::string_view> etag = std::nullopt;
    std::optional<std::string_view> lastModified = std::nullopt;
};

enum class AnswerAction {
    Append,   // the body continues the file at the request's offset
    Restart,  // the body is the whole file from byte 0: empty the file first
    Complete, // nothing is left to fetch; the body is not part of the file
    Fail,     // write nothing; a failed attempt that keeps the file as it is
    // The body is the whole file from byte 0 and its length is not announced: its bytes up to the
    // request's offset must equal those of the file, the rest continues the file. Only when asked for.
    Reread,
};

struct AnswerDecision {
    AnswerAction action = AnswerAction::Fail;
    // File offset at which the body ends as the answer announces it; -1 when it does not say.
    std::int64_t bodyEnd = -1;
    // File offset beyond which bytes are not taken: the body's end, or the end of the request when the
    // answer runs past it; -1 when unbounded.
    std::int64_t takeUntil = -1;
    // Size of the whole remote file; -1 when unknown. Never differs from a known size.
    std::int64_t total = -1;
    std::string reason; // why, for Fail
    // For Fail: the host's file is no longer the one the partial file came from (another validator), so
    // the partial file is no prefix of it; empty it, and the next attempt starts the file again.
    bool outdated = false;
    // The answer's validator, to keep with a file this answer begins; empty when it names none.
    std::string validator;
};

// The longest validator kept; a longer one is none.
constexpr std::size_t maxValidatorBytes = 256;

// A validator that can be kept and sent back in If-Range: printable ASCII, not empty, not too long.
bool isUsableValidator(std::string_view value);

// What to do with a piece of body that arrives at a file offset.
struct BodySlice {
    std::int64_t take = 0; // bytes to write, from the piece's start
    enum class Rest {
        None,    // the whole piece belongs to the file
        Cut,     // the answer has delivered all that was asked for; end it here
        Overrun, // more bytes than the answer announced: a failed attempt
    } rest = Rest::None;
};

enum class BodyEnding {
    Complete,  // the file now has all its bytes
    Delivered, // the answer delivered all it announced, the file is not complete yet
    Short,     // the answer ended before what it announced or what the file needs
};

// The one place that says what an answer means for a save file, whichever client fetched it. The file
// stays a correct prefix of the remote file: a body is written only when it continues the file, and
// the known size wins over anything an answer announces.
class AnswerPolicy {
public:
    static AnswerDecision judgeHead(const AnswerRequest &request, const AnswerHead &head);
    // What a partial file begun by this answer keeps to resume with If-Range: the strong ETag, else the
    // Last-Modified date; a weak ETag is no validator for ranges. Empty when there is none.
    static std::string validatorOf(const AnswerHead &head);
    static BodySlice sliceBody(const AnswerDecision &decision, std::int64_t at, std::int64_t length);
    // A body that ended cleanly with the file (or segment) reaching `reached`; `why` tells a Short end.
    static BodyEnding judgeEnd(const AnswerDecision &decision, std::int64_t reached, std::string *why);
};

} // namespace transfer
