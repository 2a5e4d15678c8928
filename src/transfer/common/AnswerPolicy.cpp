#include "transfer/common/AnswerPolicy.h"

#include "protocol/common/Decimal.h"
#include "transfer/common/ContentRange.h"

#include <algorithm>

namespace transfer {

using protocol::readDecimal;

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

AnswerDecision fail(std::string reason) {
    AnswerDecision decision;
    decision.reason = std::move(reason);
    return decision;
}

// Where bytes stop being taken: the body's end, cut at the request's end when the answer runs past it.
std::int64_t takeLimit(const AnswerRequest &request, std::int64_t bodyEnd) {
    if (request.last < 0)
        return bodyEnd;
    return bodyEnd < 0 ? request.last + 1 : std::min(bodyEnd, request.last + 1);
}

// Whether the answer names a validator of the kept one's kind that differs from it. An answer that names
// none of that kind cannot be checked.
bool namesAnotherValidator(std::string_view kept, const AnswerHead &head) {
    if (kept.empty())
        return false;
    const bool keptTag = kept.front() == '"';
    const std::optional<std::string_view> named = keptTag ? head.etag : head.lastModified;
    if (!named)
        return false;
    const std::string_view value = trimBlanks(*named);
    if (value.empty() || (keptTag && value.rfind("W/", 0) == 0))
        return false;
    return value != kept;
}

AnswerDecision judgePartial(const AnswerRequest &request, const AnswerHead &head, std::int64_t known,
                            std::optional<std::int64_t> length) {
    const std::string_view header = head.contentRange.value_or("");
    // A host that ignores If-Range still says which file it serves.
    if (request.offset > 0 && namesAnotherValidator(request.validator, head)) {
        AnswerDecision decision =
            fail("the file on the server changed since the partial file began (" +
                 std::string(request.validator) + " then, " +
                 std::string(trimBlanks(request.validator.front() == '"' ? *head.etag : *head.lastModified)) +
                 " now)");
        decision.outdated = true;
        return decision;
    }
    if (const auto end = readEmptyRangeAtEnd(header)) {
        // Nothing after the last byte: complete when the file already has all of them.
        const bool complete =
            *end == request.offset && (known < 0 || known == *end) && length.value_or(0) == 0;
        if (!complete)
            return fail("the server has no bytes from " + std::to_string(*end) + " on (Content-Range \"" +
                        std::string(header) + "\")");
        AnswerDecision decision;
        decision.action = AnswerAction::Complete;
        decision.total = *end;
        return decision;
    }
    const auto range = readContentRange(header);
    if (!range || !range->hasRange())
        return fail("unreadable Content-Range \"" + std::string(header) + "\"");
    if (range->first != request.offset)
        return fail("the server answered from byte " + std::to_string(range->first) + " instead of " +
                    std::to_string(request.offset));
    if (known >= 0 && range->total >= 0 && range->total != known)
        return fail("the remote file has " + std::to_string(range->total) + " bytes now, not " +
                    std::to_string(known));
    const std::int64_t total = known >= 0 ? known : range->total;
    if (total >= 0 && range->last >= total)
        return fail("Content-Range \"" + std::string(header) + "\" runs past the file's " +
                    std::to_string(total) + " bytes");
    const std::int64_t rangeLength = range->last - range->first + 1;
    if (length && *length != rangeLength)
        return fail("Content-Length " + std::to_string(*length) + " does not match Content-Range \"" +
                    std::string(header) + "\"");
    AnswerDecision decision;
    decision.action = AnswerAction::Append;
    decision.total = total;
    decision.bodyEnd = range->last + 1;
    decision.takeUntil = takeLimit(request, decision.bodyEnd);
    return decision;
}

AnswerDecision judgeWhole(const AnswerRequest &request, std::int64_t known,
                          std::optional<std::int64_t> length) {
    if (request.offset > 0 && request.rereadsWholeAnswers && known > 0 && !length) {
        // No length to prove it is the file: the bytes the file holds are checked against it instead.
        AnswerDecision decision;
        decision.action = AnswerAction::Reread;
        decision.total = known;
        decision.bodyEnd = known;
        decision.takeUntil = takeLimit(request, known);
        return decision;
    }
    // Only a body that is provably the whole file may replace bytes already held: a portal's sign-in page
    // or a proxy's error page is a 200 too.
    if (request.offset > 0 && (known < 0 || !length || *length != known))
        return fail(
            "the server sent a whole answer" +
            (length ? " of " + std::to_string(*length) + " bytes" : std::string(" of unknown length")) +
            " instead of the bytes from " + std::to_string(request.offset) + " on");
    if (known >= 0 && length && *length != known)
        return fail("the server announced " + std::to_string(*length) + " bytes for a file of " +
                    std::to_string(known));
    AnswerDecision decision;
    decision.action = AnswerAction::Restart;
    decision.total = known >= 0 ? known : length.value_or(-1);
    // The body is the file: without a length it ends at the file's size.
    decision.bodyEnd = length ? *length : decision.total;
    decision.takeUntil = takeLimit(request, decision.bodyEnd);
    return decision;
}

AnswerDecision judgeUnsatisfiable(const AnswerRequest &request, const AnswerHead &head, std::int64_t known) {
    const auto range = head.contentRange ? readContentRange(*head.contentRange) : std::nullopt;
    const std::int64_t stated = range ? range->total : -1;
    // Nothing lies past the end of a file that already has all its bytes.
    const bool complete = known >= 0 ? request.offset == known && (stated < 0 || stated == known)
                                     : stated >= 0 && stated == request.offset;
    if (!complete)
        return fail("the server has no bytes from " + std::to_string(request.offset) + " on (HTTP 416)");
    AnswerDecision decision;
    decision.action = AnswerAction::Complete;
    decision.total = request.offset;
    return decision;
}

} // namespace

AnswerDecision AnswerPolicy::judgeHead(const AnswerRequest &request, const AnswerHead &head) {
    if (head.contentEncoding) {
        const std::string coding = lowered(trimBlanks(*head.contentEncoding));
        // An encoded body does not line up with the byte offsets of the file.
        if (!coding.empty() && coding != "identity")
            return fail("the server sent an encoded body (" + coding + ")");
    }
    const std::int64_t known = request.knownSize > 0 ? request.knownSize : -1;
    // An unreadable length is no length: the known size and the range still bound the body.
    const std::optional<std::int64_t> length =
        head.contentLength ? readDecimal(trimBlanks(*head.contentLength)) : std::nullopt;
    AnswerDecision decision;
    switch (head.status) {
    case 206:
        decision = judgePartial(request, head, known, length);
        break;
    case 200:
        decision = judgeWhole(request, known, length);
        break;
    case 416:
        decision = judgeUnsatisfiable(request, head, known);
        break;
    default:
        return fail("HTTP status " + std::to_string(head.status));
    }
    if (decision.action != AnswerAction::Fail)
        decision.validator = validatorOf(head);
    return decision;
}

std::string AnswerPolicy::validatorOf(const AnswerHead &head) {
    if (head.etag) {
        const std::string_view tag = trimBlanks(*head.etag);
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' && isUsableValidator(tag))
            return std::string(tag);
    }
    if (head.lastModified && isUsableValidator(trimBlanks(*head.lastModified)))
        return std::string(trimBlanks(*head.lastModified));
    return {};
}

bool isUsableValidator(std::string_view value) {
    if (value.empty() || value.size() > maxValidatorBytes)
        return false;
    // It goes back to the host in a header line.
    for (const char c : value)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

BodySlice AnswerPolicy::sliceBody(const AnswerDecision &decision, std::int64_t at, std::int64_t length) {
    BodySlice slice;
    if (decision.takeUntil < 0 || at + length <= decision.takeUntil) {
        slice.take = length;
        return slice;
    }
    slice.take = std::max<std::int64_t>(decision.takeUntil - at, 0);
    const bool pastAnnounced = decision.bodyEnd >= 0 && decision.takeUntil >= decision.bodyEnd;
    slice.rest = pastAnnounced ? BodySlice::Rest::Overrun : BodySlice::Rest::Cut;
    return slice;
}

BodyEnding AnswerPolicy::judgeEnd(const AnswerDecision &decision, std::int64_t reached, std::string *why) {
    const std::int64_t expected = decision.takeUntil >= 0 ? decision.takeUntil : decision.total;
    if (expected >= 0 && reached < expected) {
        if (why)
            *why = "the transfer ended at " + std::to_string(reached) + " of " + std::to_string(expected) +
                   " bytes";
        return BodyEnding::Short;
    }
    if (decision.total >= 0 && reached < decision.total)
        return BodyEnding::Delivered;
    return BodyEnding::Complete;
}

} // namespace transfer
