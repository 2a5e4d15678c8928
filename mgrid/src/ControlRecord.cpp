/*
 * Converts a control record to and from JSON and keeps it as a file in an open folder. Loading
 * reads the whole file and hands the text to the parser, which gives a complete record or nothing:
 * one bad field rejects it all. Saving formats the record and replaces the file atomically. Parser
 * and formatter must agree on the keys, or a later start cannot read what this one saved.
 */
#include "ControlRecord.h"

#include "FileIo.h"
#include "mgrid.h"

#include <nlohmann/json.hpp>

namespace mgrid {

namespace {

// Accepts only a JSON integer of zero or more: 5.0, "5" and -5 all fail. A negative value has
// already overwritten `out` when it fails, so callers drop the record on false.
bool readInt(const nlohmann::json &obj, const char *key, int64_t &out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer())
        return false;
    out = it->get<int64_t>();
    return out >= 0;
}

// A NUL is refused because the name is later passed on as a C string, which would end there and
// name another file.
bool isPlainName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The file of a segment in the earlier layout, which kept each segment's bytes in a file of its own.
std::string segmentFileName(int64_t start) {
    return "seg-" + std::to_string(start);
}

} // namespace

std::optional<ControlRecord> parseControlRecord(const std::string &text) {
    // With exceptions turned off, malformed text comes back as a discarded value instead of a
    // throw.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    ControlRecord record;
    auto url = doc.find("url");
    auto segments = doc.find("segments");
    if (url == doc.end() || !url->is_string() || segments == doc.end() || !segments->is_array())
        return std::nullopt;
    record.url = url->get<std::string>();
    // The version is read but not compared with kLayout, so a record of layout 1 parses too.
    if (!readInt(doc, "version", record.version) || !readInt(doc, "total", record.total) ||
        !readInt(doc, "segment_size", record.segmentSize))
        return std::nullopt;
    for (const auto &s : *segments) {
        ControlRecord::Segment seg;
        if (!s.is_object() || !readInt(s, "start", seg.start) || !readInt(s, "end", seg.end) ||
            !readInt(s, "done", seg.done))
            return std::nullopt;
        record.segments.push_back(seg);
    }
    if (auto v = doc.find("validator"); v != doc.end()) {
        if (!v->is_string())
            return std::nullopt;
        record.validator = v->get<std::string>();
    }
    if (auto files = doc.find(MGRID_CONTROL_FILES); files != doc.end()) {
        if (!files->is_array())
            return std::nullopt;
        for (const auto &f : *files) {
            // A name with a folder in it could reach beyond the side folder.
            if (!f.is_string() || !isPlainName(f.get_ref<const std::string &>()))
                return std::nullopt;
            record.files.push_back(f.get<std::string>());
        }
    } else {
        // Only a missing list is filled in this way, for instance with "seg-0" and "seg-1048576"
        // for segments starting there; a list that is present but empty stays empty.
        for (const auto &s : record.segments)
            record.files.push_back(segmentFileName(s.start));
    }
    return record;
}

std::optional<ControlRecord> loadControlRecord(int dirFd, const std::string &name) {
    std::string text;
    if (!readWholeFile(dirFd, name, text))
        return std::nullopt;
    return parseControlRecord(text);
}

std::string formatControlRecord(const ControlRecord &record) {
    nlohmann::json segments = nlohmann::json::array();
    for (const auto &s : record.segments)
        segments.push_back({{"start", s.start}, {"end", s.end}, {"done", s.done}});
    nlohmann::json doc = {{"version", record.version},
                          {"url", record.url},
                          {"total", record.total},
                          {"segment_size", record.segmentSize},
                          {"segments", std::move(segments)},
                          {"validator", record.validator},
                          {MGRID_CONTROL_FILES, record.files}};
    return doc.dump(1);
}

bool saveControlRecord(int dirFd, const std::string &name, const ControlRecord &record) {
    return writeFileAtomically(dirFd, name, formatControlRecord(record));
}

} // namespace mgrid
