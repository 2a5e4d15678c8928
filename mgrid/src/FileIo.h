#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace mgrid {

// Every file and folder the library creates, renames or removes goes through the functions below.

// The save file for reading and writing, created when absent; -1 on failure (errno set).
int openSaveFile(const std::string &path);

// The side folder beside the save file; true when it exists afterwards.
bool makeSideFolder(const std::string &path);

// The side folder's file of segment bytes, kept at their offsets in the remote file; created when absent
// and emptied when `truncate`. -1 on failure (errno set).
int openSegmentsFile(const std::string &path, bool truncate);

// Puts the finished segments file in place of the save file in one step.
bool replaceFile(const std::string &from, const std::string &to);

// Removes the named files of a folder (only regular files and links, never a folder) and then the folder
// itself if nothing else is left in it.
void removeFilesAndFolder(const std::string &folder, std::initializer_list<const char *> names);

// Gives back the disk space of a range whose bytes are no longer needed; a file system that cannot keeps
// them.
void releaseRange(int fd, int64_t offset, int64_t len);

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
