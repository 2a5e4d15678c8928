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

AnswerDecision judgePartial(const AnswerRequest &request, const AnswerHead &head, std::int64_t known,
                            std::int64_t length) {
    const std::string_view header = head.contentRange.value_or("");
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
    if (length >= 0 && length != rangeLength)
        return fail("Content-Length " + std::to_string(length) + " does not match Content-Range \"" +
                    std::string(header) + "\"");
    AnswerDecision decision;
    decision.action = AnswerAction::Append;
    decision.total = total;
    decision.bodyEnd = range->last + 1;
    decision.takeUntil = takeLimit(request, decision.bodyEnd);
    return decision;
}

AnswerDecision judgeWhole(const AnswerRequest &request, std::int64_t known, std::int64_t length) {
    // Only a body that is provably the whole file may replace bytes already held: a portal's sign-in page
    // or a proxy's error page is a 200 too.
    if (request.offset > 0 && (known < 0 || length != known))
        return fail(
            "the server sent a whole answer" +
            (length >= 0 ? " of " + std::to_string(length) + " bytes" : std::string(" of unknown length")) +
            " instead of the bytes from " + std::to_string(request.offset) + " on");
    if (known >= 0 && length >= 0 && length != known)
        return fail("the server announced " + std::to_string(length) + " bytes for a file of " +
                    std::to_string(known));
    AnswerDecision decision;
    decision.action = AnswerAction::Restart;
    decision.total = known >= 0 ? known : length;
    // The body is the file: without a length it ends at the file's size.
    decision.bodyEnd = length >= 0 ? length : decision.total;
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
    // An unreadable length is no length (-1, like an unknown size): the known size and the range still
    // bound the body.
    const std::int64_t length =
        head.contentLength ? readDecimal(trimBlanks(*head.contentLength)).value_or(-1) : -1;
    switch (head.status) {
    case 206:
        return judgePartial(request, head, known, length);
    case 200:
        return judgeWhole(request, known, length);
    case 416:
        return judgeUnsatisfiable(request, head, known);
    default:
        return fail("HTTP status " + std::to_string(head.status));
    }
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
