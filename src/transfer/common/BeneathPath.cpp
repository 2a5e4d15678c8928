/*
 * Opens, creates, measures and removes files below a folder descriptor while refusing symbolic
 * links in the relative part of a path. A relative path is first checked as text by
 * relativePathProblem and then handed to openBelow, which asks openat2 and turns to walkOpen when
 * the kernel lacks that call. The low-level openers return -1 with the reason in errno, and
 * failureOf or reasonOf must read it before another call changes it. Descriptors pass between the
 * functions inside UniqueFd or Opened, so an early return closes what was opened. The process-wide
 * flag openat2Usable is the only state kept between calls.
 */
#include "transfer/common/BeneathPath.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace transfer::beneath {

// The source gives up its descriptor before this object closes its old one, so the moved
// descriptor has one owner throughout.
UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

// Closes the old descriptor before storing the new one. Passing the descriptor already held would
// therefore close it and keep a dead number.
void UniqueFd::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

namespace {

// Cleared once the kernel says it has no openat2, or by a test.
std::atomic<bool> openat2Usable{true};

// Splits without dropping empty parts: "/a" gives "" and "a", and "a//b" gives "a", "" and "b".
// relativePathProblem relies on this to find leading and doubled slashes. The list has at least
// one part even for empty text, and its views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> componentsOf(std::string_view relative) {
    std::vector<std::string_view> parts;
    size_t begin = 0;
    while (true) {
        const size_t slash = relative.find('/', begin);
        parts.push_back(relative.substr(begin, slash == std::string_view::npos ? slash : slash - begin));
        if (slash == std::string_view::npos)
            return parts;
        begin = slash + 1;
    }
}

std::string reasonOf(int error) {
    // ELOOP and EXDEV are what openat2 reports under the two resolve flags set in openBelow: a
    // link met on the way, and a path that would leave the base folder.
    switch (error) {
    case ELOOP:
        return "a symbolic link is in the way";
    case EXDEV:
        return "the path leads outside the download folder";
    default:
        return std::strerror(error);
    }
}

Opened failure(const std::string &reason) {
    Opened result;
    result.error = reason;
    return result;
}

// A failed call, from its errno.
Opened failureOf(int error) {
    Opened result = failure(reasonOf(error));
    // Only ENOENT sets the flag, because openSaveFile makes the download folder when it is absent
    // but not when it is, say, unreadable.
    result.missing = error == ENOENT;
    return result;
}

int openNoFollow(int dir, const std::string &name, int flags, mode_t mode) {
    const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    // A link met as a folder shows as "not a folder"; say what it is.
    struct stat info {};
    // With this change the walk reports a link with the same ELOOP that openat2 gives.
    if (fd < 0 && errno == ENOTDIR && ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
        errno = ELOOP;
    return fd;
}

// One component after another, none of them followed when it is a link.
int walkOpen(int baseFd, std::string_view relative, int flags, mode_t mode) {
    const std::vector<std::string_view> parts = componentsOf(relative);
    UniqueFd held;
    int dir = baseFd;
    // For "a/b/c" the loop opens "a" and "b" as folders, and the last line opens "c" with the
    // caller's flags.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        const int next = openNoFollow(dir, name, O_RDONLY | O_DIRECTORY, 0);
        if (next < 0)
            return -1;
        // The parent is closed only after its child was opened through it. baseFd never enters
        // `held`, so the caller's descriptor stays open.
        held.reset(next);
        dir = next;
    }
    return openNoFollow(dir, std::string(parts.back()), flags, mode);
}

// Opens a checked relative path below baseFd without following any link on the way.
int openBelow(int baseFd, std::string_view relative, int flags, mode_t mode) {
    if (openat2Usable.load()) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        // openat2 fails with EINVAL when a mode is given without a creating flag, unlike openat,
        // which ignores it.
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const std::string path(relative);
        int fd;
        // EAGAIN means the kernel could not settle the lookup because something was renamed or
        // mounted meanwhile, so the same call is repeated.
        do
            fd = static_cast<int>(::syscall(SYS_openat2, baseFd, path.c_str(), &how, sizeof how));
        while (fd < 0 && errno == EAGAIN);
        // Only ENOSYS leads on to the walk. Any other error is the kernel's answer about this path
        // and goes to the caller.
        if (fd >= 0 || errno != ENOSYS)
            return fd;
        openat2Usable = false;
    }
    return walkOpen(baseFd, relative, flags, mode);
}

// Takes ownership of `fd` at once, so callers must not close it, even on failure.
Opened withSize(int fd) {
    Opened result;
    result.fd.reset(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // The text is taken before reset(), since closing may change errno. The reset makes the
        // result test false, in step with its error.
        result.error = std::strerror(errno);
        result.fd.reset();
        return result;
    }
    result.size = info.st_size;
    return result;
}

// Makes a missing download folder and its parents; links there are the user's and are followed.
bool makeFolders(const std::string &path) {
    // The search starts at 1 to step over a leading "/": "/a/b" makes "/a" and then "/a/b".
    // Without a further slash, substr up to npos gives the whole path, which is the last round.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

} // namespace

// This check must come before openBelow: the component walk has no guard of its own against "..",
// which openat would follow upwards.
std::string relativePathProblem(std::string_view relative) {
    if (relative.empty())
        return "the path is empty";
    // PATH_MAX counts the closing NUL, so a path of exactly that size is already too long.
    // NAME_MAX below does not count it, hence the plain ">" there.
    if (relative.size() >= PATH_MAX)
        return "the path is longer than the file system allows";
    // The system calls take C strings and would stop at the NUL, opening a shorter path than the
    // one checked.
    if (relative.find('\0') != std::string_view::npos)
        return "the path holds a NUL";
    for (std::string_view part : componentsOf(relative)) {
        // An absolute path is refused here too, as its leading "/" yields an empty first
        // component.
        if (part.empty() || part == "." || part == "..")
            return "the path has an empty, \".\" or \"..\" component";
        if (part.size() > NAME_MAX)
            return "a name is longer than the file system allows";
    }
    return {};
}

// Compares text only and looks at no disk. "/data/dl/" with "/data/dl/a/b" gives "a/b", while
// "/data/dlx/a" gives nothing because no "/" follows the prefix. The result is a view into
// `savePath` and may still hold "..", so it needs relativePathProblem before use.
std::optional<std::string_view> pathBelow(std::string_view downloadFolder, std::string_view savePath) {
    while (downloadFolder.size() > 1 && downloadFolder.back() == '/')
        downloadFolder.remove_suffix(1);
    // A save path no longer than the folder is refused, so `rest` has a first character to look at
    // below.
    if (downloadFolder.empty() || savePath.size() <= downloadFolder.size() ||
        savePath.substr(0, downloadFolder.size()) != downloadFolder)
        return std::nullopt;
    std::string_view rest = savePath.substr(downloadFolder.size());
    // The root folder already ends in the slash, so "/a" leaves "a" with nothing more to strip.
    if (downloadFolder != "/") {
        if (rest.front() != '/')
            return std::nullopt;
        rest.remove_prefix(1);
    }
    return rest;
}

Opened openDownloadFolder(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failureOf(errno);
    return withSize(fd);
}

Opened openFolder(int baseFd, std::string_view relative, bool create) {
    if (relative.empty()) {
        // The caller gets a descriptor of its own to close, while baseFd remains open.
        const int fd = ::fcntl(baseFd, F_DUPFD_CLOEXEC, 0);
        return fd < 0 ? failure(std::strerror(errno)) : withSize(fd);
    }
    if (const std::string problem = relativePathProblem(relative); !problem.empty())
        return failure(problem);
    UniqueFd held;
    int dir = baseFd;
    // One component at a time, so that each missing folder can be made inside the one already open.
    for (std::string_view part : componentsOf(relative)) {
        const std::string name(part);
        int fd = openBelow(dir, name, O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST means that somebody else made the entry in between. The second open then
            // decides, and it refuses a link or a plain file found there.
            if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST)
                return failureOf(errno);
            fd = openBelow(dir, name, O_RDONLY | O_DIRECTORY, 0);
        }
        if (fd < 0)
            return failureOf(errno);
        held.reset(fd);
        dir = fd;
    }
    return withSize(held.release());
}

// Tries the whole path first and makes folders only when that fails with ENOENT. For "a/b/f" it
// then has openFolder make "a/b" and opens "f" inside that descriptor.
Opened openRegular(int dir, std::string_view relative, bool create) {
    if (const std::string problem = relativePathProblem(relative); !problem.empty())
        return failure(problem);
    // O_NONBLOCK: opening a planted FIFO or device must not hang; it is refused just below.
    const int flags = O_RDWR | O_NONBLOCK | (create ? O_CREAT : 0);
    int fd = openBelow(dir, relative, flags, 0644);
    const size_t slash = relative.rfind('/');
    // O_CREAT makes only the last component, so ENOENT on a path with a slash points to a folder
    // missing on the way.
    if (fd < 0 && errno == ENOENT && create && slash != std::string_view::npos) {
        Opened folder = openFolder(dir, relative.substr(0, slash), true);
        if (!folder)
            return folder;
        fd = openBelow(folder.fd.get(), relative.substr(slash + 1), flags, 0644);
    }
    if (fd < 0)
        return failureOf(errno);
    Opened result = withSize(fd);
    struct stat info {};
    if (!result || ::fstat(result.fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return failure("not a regular file");
    ::fcntl(result.fd.get(), F_SETFL, ::fcntl(result.fd.get(), F_GETFL) & ~O_NONBLOCK);
    return result;
}

Opened openFile(int baseFd, std::string_view relative, bool create) {
    return openRegular(baseFd, relative, create);
}

std::optional<int64_t> regularFileSize(int folderFd, std::string_view relative) {
    if (!relativePathProblem(relative).empty())
        return std::nullopt;
    // O_PATH: the size is read without opening the file's content (no access time, no FIFO wait).
    const int fd = openBelow(folderFd, relative, O_PATH, 0);
    if (fd < 0)
        return std::nullopt;
    const UniqueFd held(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return info.st_size;
}

SaveFile openSaveFile(const std::string &downloadFolder, std::string_view relative, bool create) {
    SaveFile save;
    // Checked before the disk is touched, so an unusable path does not leave a new download folder
    // behind.
    if (const std::string problem = relativePathProblem(relative); !problem.empty()) {
        save.file = failure(problem);
        return save;
    }
    Opened base = openDownloadFolder(downloadFolder);
    if (!base && base.missing && create && makeFolders(downloadFolder))
        base = openDownloadFolder(downloadFolder);
    if (!base) {
        // The whole result is moved, which keeps its `missing` flag for the caller; only the text
        // gains a prefix.
        save.file = std::move(base);
        save.file.error = "cannot open the download folder: " + save.file.error;
        return save;
    }
    const size_t slash = relative.rfind('/');
    // "f.bin" has no folder part; the empty view makes openFolder return the download folder
    // itself.
    const std::string_view folderPart =
        slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    Opened folder = openFolder(base.fd.get(), folderPart, create);
    if (!folder) {
        save.file = std::move(folder);
        return save;
    }
    save.name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    save.file = openRegular(folder.fd.get(), save.name, create);
    // The folder is handed over even when the file failed to open, so callers must test `file` and
    // not `folder`.
    save.folder = std::move(folder.fd);
    return save;
}

std::string problemOfWrittenFile(const std::string &downloadFolder, std::string_view relative, int fd) {
    struct stat written {};
    if (::fstat(fd, &written) != 0)
        return std::strerror(errno);
    // An open file outlives its last name, so writing to it can succeed with nothing left in the
    // folder.
    if (written.st_nlink == 0)
        return "the file was removed while it was written";
    const Opened base = openDownloadFolder(downloadFolder);
    if (!base)
        return "the download folder is gone: " + base.error;
    if (const std::string problem = relativePathProblem(relative); !problem.empty())
        return problem;
    const int named = openBelow(base.fd.get(), relative, O_PATH, 0);
    if (named < 0)
        return "the file is no longer at its save path: " + reasonOf(errno);
    const UniqueFd held(named);
    struct stat now {};
    // Inode numbers are unique only within one device, so both are compared. Both files are open
    // at this point, so neither number can have been given to a new file.
    if (::fstat(named, &now) != 0 || now.st_dev != written.st_dev || now.st_ino != written.st_ino)
        return "another file is at the save path now";
    return {};
}

void removeFiles(int dirFd, const std::function<bool(const std::string &name)> &chosen) {
    // A descriptor of its own: a duplicate would share, and leave at the end, the folder's read position.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr) {
        // fdopendir takes the descriptor over only on success, when closedir closes it; after a
        // failure it must be closed here.
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    // Names are gathered first and removed after the listing ends, as deleting during readdir may
    // upset which entries it still returns.
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir))
        if (chosen(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string &name : names) {
        struct stat info {};
        // `chosen` also sees "." and "..", and the folder test keeps those from being unlinked.
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
            ::unlinkat(dirFd, name.c_str(), 0);
    }
}

void useWalkOnly(bool walkOnly) {
    // Passing false turns openat2 on again; a kernel without it clears the flag at the next open.
    openat2Usable = !walkOnly;
}

} // namespace transfer::beneath
