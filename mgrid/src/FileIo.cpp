#include "FileIo.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mgrid {

namespace beneath = transfer::beneath;

namespace {

std::atomic<WriteHook> writeHook{nullptr};

void runWriteHook() {
    if (WriteHook hook = writeHook.load(std::memory_order_acquire))
        hook();
}

bool copyByReading(int in, int64_t inOffset, int out, int64_t outOffset, int64_t len) {
    std::vector<char> buffer(1 << 20);
    while (len > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buffer.size())));
        ssize_t got = ::pread(in, buffer.data(), want, inOffset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        if (!writeAll(out, buffer.data(), static_cast<size_t>(got), outOffset))
            return false;
        inOffset += got;
        outOffset += got;
        len -= got;
    }
    return true;
}

// The save file's own folder and its name there.
std::pair<std::string, std::string> splitSavePath(const std::string &savePath) {
    const size_t slash = savePath.rfind('/');
    return {slash == std::string::npos ? "."
            : slash == 0               ? "/"
                                       : savePath.substr(0, slash),
            slash == std::string::npos ? savePath : savePath.substr(slash + 1)};
}

} // namespace

beneath::SaveFile openSaveFile(const std::string &downloadFolder, const std::string &savePath) {
    if (!downloadFolder.empty())
        return beneath::openSaveFile(downloadFolder, *beneath::pathBelow(downloadFolder, savePath), true);
    // Without a download folder the save file's folder must exist, and is not made.
    const auto [base, name] = splitSavePath(savePath);
    if (const beneath::Opened folder = beneath::openDownloadFolder(base); !folder) {
        beneath::SaveFile save;
        save.file.error = "its folder: " + folder.error;
        return save;
    }
    return beneath::openSaveFile(base, name, true);
}

std::string problemOfSaveFile(const std::string &downloadFolder, const std::string &savePath, int fd) {
    if (!downloadFolder.empty())
        return beneath::problemOfWrittenFile(downloadFolder, *beneath::pathBelow(downloadFolder, savePath),
                                             fd);
    const auto [base, name] = splitSavePath(savePath);
    return beneath::problemOfWrittenFile(base, name, fd);
}

beneath::Opened openSideFolder(int folderFd, const std::string &name, bool create) {
    // Made here rather than by openFolder, so that only the user may enter it; a folder that is already
    // there keeps its mode.
    if (create && ::mkdirat(folderFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
        beneath::Opened failed;
        failed.error = std::strerror(errno);
        failed.missing = errno == ENOENT;
        return failed;
    }
    return beneath::openFolder(folderFd, name, false);
}

int openSegmentFile(int sideFd, const std::string &name, bool fresh) {
    // A new side file never takes over a file that is already there: it is not the library's.
    return ::openat(sideFd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_EXCL : 0),
                    0600);
}

int openForReading(int dirFd, const std::string &name) {
    return ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

void removeFile(int dirFd, const std::string &name) {
    ::unlinkat(dirFd, name.c_str(), 0);
}

void removeFolderIfEmpty(int folderFd, const std::string &name) {
    ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR); // fails, as it should, while anything is inside
}

void setWriteHook(WriteHook hook) {
    writeHook.store(hook, std::memory_order_release);
}

bool writeAll(int fd, const char *data, size_t len, int64_t offset) {
    runWriteHook();
    while (len > 0) {
        ssize_t n = ::pwrite(fd, data, len, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool WriteTurns::write(int fd, const char *data, size_t len, int64_t offset) {
    Job mine{fd, data, len, offset, false, false, false, 0, {}};
    std::unique_lock lock(mu_);
    queue_.push_back(&mine);
    if (writing_) {
        mine.written.wait(lock, [&] { return mine.done || mine.leads; });
        if (mine.done) {
            errno = mine.error;
            return mine.ok;
        }
    }
    // This thread writes now, its own write (the first in the queue) first.
    writing_ = true;
    for (int made = 0; !queue_.empty(); ++made) {
        Job *job = queue_.front();
        if (made == kMostInARow) {
            // Its own connection has waited long enough: the next thread in the queue writes on.
            job->leads = true;
            job->written.notify_one();
            errno = mine.error;
            return mine.ok;
        }
        queue_.pop_front();
        lock.unlock();
        job->ok = writeAll(job->fd, job->data, job->len, job->offset);
        job->error = job->ok ? 0 : errno;
        lock.lock();
        // Under the lock: the job's thread may return, and its job end, as soon as it sees it done.
        job->done = true;
        if (job != &mine)
            job->written.notify_one();
    }
    writing_ = false;
    errno = mine.error;
    return mine.ok;
}

bool copyFileRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t len) {
    runWriteHook();
    while (len > 0) {
        loff_t offIn = inOffset;
        loff_t offOut = outOffset;
        ssize_t n = ::copy_file_range(in, &offIn, out, &offOut, static_cast<size_t>(len), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Not supported between these files (or the source ended early): copy by hand, which also
            // tells a real short source apart.
            return copyByReading(in, inOffset, out, outOffset, len);
        }
        inOffset += n;
        outOffset += n;
        len -= n;
    }
    return true;
}

bool writeFileAtomically(int dirFd, const std::string &name, const std::string &text) {
    const std::string temp = name + ".tmp";
    int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The record holds the address with its query, whose tokens are the user's; a temporary file left
    // by an older run keeps its mode otherwise.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text.data(), text.size(), 0) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        return false;
    }
    ::fsync(dirFd);
    return true;
}

bool readWholeFile(int dirFd, const std::string &name, std::string &text) {
    int fd = openForReading(dirFd, name);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

int64_t fileSize(int dirFd, const std::string &name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

} // namespace mgrid
