#include "FileIo.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mgrid {

namespace {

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

} // namespace

int openSaveFile(const std::string &path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

bool makeSideFolder(const std::string &path) {
    struct stat st {};
    return ::mkdir(path.c_str(), 0755) == 0 ||
           (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

int openSegmentFile(const std::string &path, bool truncate) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
}

int openForReading(const std::string &path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void removeOwnFiles(const std::string &folder, const std::function<bool(const std::string &name)> &ours) {
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir))
        if (ours(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string &name : names) {
        std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            ::unlink(path.c_str());
    }
    ::rmdir(folder.c_str()); // fails, as it should, while anything else is inside
}

bool writeAll(int fd, const char *data, size_t len, int64_t offset) {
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

bool copyFileRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t len) {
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

bool writeFileAtomically(const std::string &path, const std::string &text) {
    std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, text.data(), text.size(), 0) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool readWholeFile(const std::string &path, std::string &text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

int64_t fileSize(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

} // namespace mgrid
