#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Files and folders below a download folder, reached without following a symbolic link anywhere below
// it: a link planted at a save path or at one of its folders must not lead a transfer outside. The
// download folder itself may be a link; it is opened by its path once and everything else is opened
// relative to that descriptor.
namespace transfer::beneath {

// An owned descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// A descriptor with the size fstat gives for it, or the reason it could not be opened.
struct Opened {
    UniqueFd fd;
    int64_t size = 0;
    std::string error;    // the reason, without the path; empty on success
    bool missing = false; // failed because the file or a folder on the way does not exist

    explicit operator bool() const { return fd.valid(); }
};

// Opens the download folder by its path (a link there is followed).
Opened openDownloadFolder(const std::string &path);

// Opens the folder `relative` ("a/b", components joined by "/") below `baseFd`, creating missing
// folders when `create` is set. An empty `relative` opens `baseFd` itself again.
Opened openFolder(int baseFd, std::string_view relative, bool create);

// Opens the regular file `relative` below `baseFd` for reading and writing; with `create` the file and
// its missing folders are created. A link anywhere on the way, a component that is empty, "." or "..",
// a name longer than the file system takes, or a file that is not a regular file fails.
Opened openFile(int baseFd, std::string_view relative, bool create);

// Size of the regular file `relative` below the open folder `folderFd`; nothing when it is missing, not
// a regular file or reached through a link.
std::optional<int64_t> regularFileSize(int folderFd, std::string_view relative);

// Why `relative` cannot name a file below a folder: an empty, "." or ".." component, a leading "/", a
// NUL, a component over NAME_MAX bytes or a whole over PATH_MAX. Empty when it can.
std::string relativePathProblem(std::string_view relative);

// The part of `savePath` below `downloadFolder` (after the "/" that follows it); nothing when the save
// path does not lie below it. Trailing "/" of the folder are ignored.
std::optional<std::string_view> pathBelow(std::string_view downloadFolder, std::string_view savePath);

// Opens the folder holding the save file and the save file itself below the download folder, so callers
// that keep files beside the save file can reach them through `folder`. With `create` the file, its
// folders and a missing download folder are made as needed.
struct SaveFile {
    UniqueFd folder;  // the folder holding the file
    std::string name; // the file's name in that folder
    Opened file;      // the save file with its size, or the reason it failed
};
SaveFile openSaveFile(const std::string &downloadFolder, std::string_view relative, bool create);

// Why the open file `fd` is not the one the save path `relative` below the download folder names now:
// removed (no link left), or the path (or a folder on the way) gone or replaced. Empty when it is.
std::string problemOfWrittenFile(const std::string &downloadFolder, std::string_view relative, int fd);

// Removes each entry of the folder `dirFd` that `chosen` accepts by name and that is not a folder; a
// link is removed, never followed.
void removeFiles(int dirFd, const std::function<bool(const std::string &name)> &chosen);

// Forces the component walk used where openat2 is missing (for tests on kernels that have it).
void useWalkOnly(bool walkOnly);

} // namespace transfer::beneath
