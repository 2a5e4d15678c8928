/*
 * Keeps a short text for a partial file in an extended attribute of the open file, or in a side
 * record beside it when attributes are refused. readValidator and writeValidator try the attribute
 * first and share the test in attributesRefused, so both settle on the same place. A side record
 * begins with a line holding the file's inode number, which the reader compares with the open file
 * before using the value.
 */
#include "transfer/common/KeptValidator.h"

#include "transfer/common/AnswerPolicy.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace transfer::kept {

namespace {

constexpr const char *attributeName = "user.tessarinx.validator";
// While set, reading and writing skip the attribute. removeValidator does not look at it and
// clears both places.
std::atomic<bool> sideRecordOnly{false};

// ENODATA is not in the list: where attributes work but none is set, the answer is "nothing kept"
// and the side record is not consulted.
bool attributesRefused(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

// The inode of the open file, which a side record names so that it is never taken for another file.
std::string inodeOf(int fileFd) {
    struct stat info {};
    return ::fstat(fileFd, &info) == 0 ? std::to_string(info.st_ino) : std::string();
}

std::string readSideRecord(int folderFd, const std::string &name, int fileFd) {
    const int fd = ::openat(folderFd, sideRecordName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    // A 64-bit inode number has at most 20 digits and the record has two newlines, 22 bytes in
    // all, so 32 extra bytes leave room beside the longest value.
    char text[maxValidatorBytes + 32];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got <= 0)
        return {};
    const std::string_view record(text, size_t(got));
    const size_t newline = record.find('\n');
    // A different inode means the record was written for another file of the same name, and its
    // value must not be applied to this one.
    if (newline == std::string_view::npos || record.substr(0, newline) != inodeOf(fileFd))
        return {};
    std::string_view value = record.substr(newline + 1);
    if (!value.empty() && value.back() == '\n')
        value.remove_suffix(1);
    return isUsableValidator(value) ? std::string(value) : std::string();
}

bool writeSideRecord(int folderFd, const std::string &name, int fileFd, std::string_view value,
                     std::string *why) {
    const std::string record = sideRecordName(name);
    // Keeping nothing means having no record, and one that was already absent counts as success.
    if (value.empty()) {
        ::unlinkat(folderFd, record.c_str(), 0);
        return true;
    }
    // Written aside and renamed over, so a crash leaves the old record or the new one.
    const std::string temporary = record + ".new";
    ::unlinkat(folderFd, temporary.c_str(), 0);
    // With O_EXCL the open fails if anything, even a link, has taken the name since the unlink
    // above.
    const int fd =
        ::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    const std::string text = inodeOf(fileFd) + "\n" + std::string(value) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // Saved before close() can change it. The message below uses this value for a failed write and
    // the fresh errno for a failed rename.
    const int error = errno;
    ::close(fd);
    if (!written || ::renameat(folderFd, temporary.c_str(), folderFd, record.c_str()) != 0) {
        *why = std::strerror(written ? errno : error);
        ::unlinkat(folderFd, temporary.c_str(), 0);
        return false;
    }
    return true;
}

} // namespace

std::string sideRecordName(const std::string &name) {
    // "film.mkv" gives ".film.mkv.validator".
    return "." + name + ".validator";
}

std::string readValidator(int folderFd, const std::string &name, int fileFd) {
    if (!sideRecordOnly.load()) {
        // A stored attribute larger than this buffer fails with ERANGE, which reads as nothing
        // kept.
        char value[maxValidatorBytes + 1];
        const ssize_t got = ::fgetxattr(fileFd, attributeName, value, sizeof value);
        if (got >= 0) {
            const std::string_view text(value, size_t(got));
            return isUsableValidator(text) ? std::string(text) : std::string();
        }
        if (!attributesRefused(errno))
            return {};
    }
    return readSideRecord(folderFd, name, fileFd);
}

// `why` is written only on failure and must not be null.
bool writeValidator(int folderFd, const std::string &name, int fileFd, std::string_view value,
                    std::string *why) {
    if (!sideRecordOnly.load()) {
        const int result = value.empty() ? ::fremovexattr(fileFd, attributeName)
                                         : ::fsetxattr(fileFd, attributeName, value.data(), value.size(), 0);
        // ENODATA on removal means there was no attribute, which is the state asked for.
        if (result == 0 || (value.empty() && errno == ENODATA))
            return true;
        if (!attributesRefused(errno)) {
            *why = std::strerror(errno);
            return false;
        }
    }
    return writeSideRecord(folderFd, name, fileFd, value, why);
}

void removeValidator(int folderFd, const std::string &name, int fileFd) {
    ::fremovexattr(fileFd, attributeName);
    ::unlinkat(folderFd, sideRecordName(name).c_str(), 0);
}

void useSideRecordOnly(bool only) {
    sideRecordOnly = only;
}

} // namespace transfer::kept
