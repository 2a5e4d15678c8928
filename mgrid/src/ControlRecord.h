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
    std::string url;
    int64_t total = 0;
    int64_t segmentSize = 0;
    std::vector<Segment> segments;
    // The first answer's validator (strong ETag, else Last-Modified); empty when it named none.
    std::string validator;
    // The side folder's files that the library made, besides the record itself: only these are ever
    // removed. A record written before the list existed owns its segments' files.
    std::vector<std::string> files;
};

// The side file that holds a segment's bytes beyond the save file's prefix.
std::string segmentFileName(int64_t start);

// nullopt when the text is not a well-formed record.
std::optional<ControlRecord> parseControlRecord(const std::string &text);
std::string formatControlRecord(const ControlRecord &record);

// The record kept as `name` in the folder dirFd; nullopt when it is missing, unreadable or malformed.
std::optional<ControlRecord> loadControlRecord(int dirFd, const std::string &name);
// With `flush` the record is on the disk when this returns; without, it survives the process but not
// necessarily a power loss.
bool saveControlRecord(int dirFd, const std::string &name, const ControlRecord &record, bool flush = true);

} // namespace mgrid
