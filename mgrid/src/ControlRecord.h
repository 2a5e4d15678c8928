#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mgrid {

// What a later start needs to take over the segments beyond the save file's prefix.
struct ControlRecord {
    struct Segment {
        int64_t start = 0;
        int64_t end = 0; // exclusive
        int64_t done = 0;
    };
    // 2: every segment's bytes lie in one side file at their own offsets in the remote file. Records of
    // an earlier layout (1: a file per segment) are recognised as the library's but not resumed.
    static constexpr int64_t kLayout = 2;
    int64_t version = kLayout;
    std::string url;
    int64_t total = 0;
    int64_t segmentSize = 0;
    std::vector<Segment> segments;
    // The first answer's validator (strong ETag, else Last-Modified); empty when it named none.
    std::string validator;
    // The side folder's files that the library made, besides the record itself: only these are ever
    // removed. A record written before the list existed (the earlier layout) owns its segments' files.
    std::vector<std::string> files;
};

// nullopt when the text is not a well-formed record.
std::optional<ControlRecord> parseControlRecord(const std::string &text);
std::string formatControlRecord(const ControlRecord &record);

// The record kept as `name` in the folder dirFd; nullopt when it is missing, unreadable or malformed.
std::optional<ControlRecord> loadControlRecord(int dirFd, const std::string &name);
bool saveControlRecord(int dirFd, const std::string &name, const ControlRecord &record);

} // namespace mgrid
