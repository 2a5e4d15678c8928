#pragma once

#include <cstdint>
#include <string>

namespace mgrid {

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
