#pragma once

#include "transfer/common/BeneathPath.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace mgrid {

// Every file and folder the library creates or removes goes through the functions below. Each works on
// an entry of an open folder (dirFd) and never follows a link in that entry's place.

// The save file and the folder holding it, below `downloadFolder` (its missing folders made) without
// following a link there; with an empty `downloadFolder` below the save file's own folder, which must
// exist. The file is created when absent.
transfer::beneath::SaveFile openSaveFile(const std::string &downloadFolder, const std::string &savePath);

// Why the open file fd is no longer the one at the save path (below `downloadFolder`, or below the save
// file's own folder when it is empty); empty when it still is.
std::string problemOfSaveFile(const std::string &downloadFolder, const std::string &savePath, int fd);

// The side folder `name` of folderFd, made (mode 0700) when absent and `create` is set; a link or a
// file in its place fails.
transfer::beneath::Opened openSideFolder(int folderFd, const std::string &name, bool create);

// The side file for writing (mode 0600): with `fresh` it is made and must not exist yet, else it is
// opened (made when absent) to go on with it; -1 on failure (errno set).
int openSegmentFile(int sideFd, const std::string &name, bool fresh);

// A file of a folder for reading; -1 on failure.
int openForReading(int dirFd, const std::string &name);

// Removes the file `name` of a folder (a folder in its place stays).
void removeFile(int dirFd, const std::string &name);

// Removes the folder `name` of folderFd if nothing is left in it (a link there stays).
void removeFolderIfEmpty(int folderFd, const std::string &name);

// Runs before every write or copy of file data, on the thread that does it; none is set in use.
// Tests set one that holds the writes back, as a slow disk would. Not exported from the library.
using WriteHook = void (*)();
void setWriteHook(WriteHook hook);

// Copies len bytes from in at inOffset to out at outOffset; in-kernel when the filesystem allows it.
bool copyFileRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t len);

// Writes all of data at offset, going on after short writes and EINTR.
bool writeAll(int fd, const char *data, size_t len, int64_t offset);

// Writes from many threads into one file, one at a time: writes into one file contend on its lock in the
// kernel. A write that comes while another is under way is handed to the writing thread, which carries
// on with it, so that the file never waits for a waiting thread to be woken; the thread that handed it
// over waits until it is written. A thread writes at most kMostInARow writes in a row, then hands the
// turn to the next thread that waits, so that on a slow disk no connection is kept from its own socket.
class WriteTurns {
public:
    static constexpr int kMostInARow = 16;

    // writeAll in turn; on failure errno is that of the failed write.
    bool write(int fd, const char *data, size_t len, int64_t offset);

private:
    struct Job {
        int fd;
        const char *data;
        size_t len;
        int64_t offset;
        bool done = false;
        bool leads = false; // its thread is to write on, starting with this job
        bool ok = false;
        int error = 0;
        std::condition_variable written;
    };
    std::mutex mu_;
    std::deque<Job *> queue_; // not empty only while a thread writes
    bool writing_ = false;
};

// The files below are entries of the folder dirFd; a link in their place is never followed.

// Writes text (mode 0600) to name + ".tmp", flushes it and renames it over name, so a reader sees the old
// or the new text, never a mix.
bool writeFileAtomically(int dirFd, const std::string &name, const std::string &text);

bool readWholeFile(int dirFd, const std::string &name, std::string &text);

// Size of a regular file, -1 when it does not exist, is a link or cannot be read.
int64_t fileSize(int dirFd, const std::string &name);

} // namespace mgrid
