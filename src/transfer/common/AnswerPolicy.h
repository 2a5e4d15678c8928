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
};

// The head of the final answer (after redirects), its header values as received.
struct AnswerHead {
    long status = 0;
    std::optional<std::string_view> contentRange;
    std::optional<std::string_view> contentLength;
    std::optional<std::string_view> contentEncoding;
};

enum class AnswerAction {
    Append,   // the body continues the file at the request's offset
    Restart,  // the body is the whole file from byte 0: empty the file first
    Complete, // nothing is left to fetch; the body is not part of the file
    Fail,     // write nothing; a failed attempt that keeps the file as it is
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
};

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
    static BodySlice sliceBody(const AnswerDecision &decision, std::int64_t at, std::int64_t length);
    // A body that ended cleanly with the file (or segment) reaching `reached`; `why` tells a Short end.
    static BodyEnding judgeEnd(const AnswerDecision &decision, std::int64_t reached, std::string *why);
};

} // namespace transfer
