#pragma once

#include <optional>
#include <string>

namespace mgrid {

// What an answer says about the identity of the file it serves.
struct AnswerValidators {
    std::optional<std::string> etag;
    std::optional<std::string> lastModified;
};

// The validator that ranges of a file may rest on: the strong (quoted) ETag, else Last-Modified (a weak
// ETag tells no byte-identical version); empty when the answer names neither.
std::string rangeValidator(const AnswerValidators &answer);

// Whether the answer names another file than the kept validator. A kept entity tag is compared with the
// answer's ETag, a kept date with its Last-Modified; an answer that names nothing of that kind cannot
// be checked and does not contradict.
bool contradicts(const std::string &kept, const AnswerValidators &answer);

} // namespace mgrid
