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
};

// nullopt when the file is missing, unreadable or not a well-formed record.
std::optional<ControlRecord> loadControlRecord(const std::string &path);
bool saveControlRecord(const std::string &path, const ControlRecord &record);

} // namespace mgrid
