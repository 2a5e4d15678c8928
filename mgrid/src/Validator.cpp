#include "Validator.h"

namespace mgrid {

namespace {

// A strong entity tag is quoted; a weak one starts with "W/", and an unquoted one is no entity tag (in
// If-Range a host would read it as a date).
bool isStrongEntityTag(const std::string &value) {
    return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

} // namespace

std::string rangeValidator(const AnswerValidators &answer) {
    if (answer.etag && isStrongEntityTag(*answer.etag))
        return *answer.etag;
    if (answer.lastModified && !answer.lastModified->empty())
        return *answer.lastModified;
    return {};
}

bool contradicts(const std::string &kept, const AnswerValidators &answer) {
    if (kept.empty())
        return false;
    const std::optional<std::string> &named = isStrongEntityTag(kept) ? answer.etag : answer.lastModified;
    return named && !named->empty() && *named != kept;
}

} // namespace mgrid
