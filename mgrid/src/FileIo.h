#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mgrid {

// Every file and folder the library creates or removes goes through the functions below.

// The save file for reading and writing, created when absent; -1 on failure (errno set).
int openSaveFile(const std::string &path);

// The side folder beside the save file; true when it is a folder afterwards.
bool makeSideFolder(const std::string &path);

// A segment's file in the side folder for writing, created when absent and emptied when `truncate`;
// -1 on failure (errno set).
int openSegmentFile(const std::string &path, bool truncate);

// A file in the side folder for reading; -1 on failure.
int openForReading(const std::string &path);

// Removes each file of a folder (never a subfolder) whose name `ours` accepts, then the folder itself if
// nothing else is left in it.
void removeOwnFiles(const std::string &folder, const std::function<bool(const std::string &name)> &ours);

// Copies len bytes from in at inOffset to out at outOffset; in-kernel when the filesystem allows it.
bool copyFileRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t len);

// Writes all of data at offset, going on after short writes and EINTR.
bool writeAll(int fd, const char *data, size_t len, int64_t offset);

// Writes text to a temporary name, flushes it and renames it over path, so a reader sees the old or the
// new text, never a mix.
bool writeFileAtomically(const std::string &path, const std::string &text);

bool readWholeFile(const std::string &path, std::string &text);

// Size of a regular file, -1 when it does not exist or cannot be read.
int64_t fileSize(const std::string &path);

} // namespace mgrid
