#pragma once

#include <cstdint>
#include <string>

namespace mgrid {

// Copies len bytes from in at inOffset to out at outOffset; in-kernel when the filesystem allows it.
bool copyFileRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t len);

// Writes all of data at offset, going on after short writes and EINTR.
bool writeAll(int fd, const char *data, size_t len, int64_t offset);

// The files below are entries of the folder dirFd; a link in their place is never followed.

// Writes text to a temporary name, flushes it and renames it over name, so a reader sees the old or the
// new text, never a mix.
bool writeFileAtomically(int dirFd, const std::string &name, const std::string &text);

bool readWholeFile(int dirFd, const std::string &name, std::string &text);

// Opens an entry for reading, or for writing (created, and emptied when `truncate`); -1 on failure.
int openForReading(int dirFd, const std::string &name);
int openForWriting(int dirFd, const std::string &name, bool truncate);

// Size of a regular file, -1 when it does not exist, is a link or cannot be read.
int64_t fileSize(int dirFd, const std::string &name);

} // namespace mgrid
