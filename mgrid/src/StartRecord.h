#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mgrid {

// The members of a start record, all texts as received.
struct StartRecord {
    std::string site;
    std::string server;
    std::string serverfilename;
    std::string index;
    std::string hash;
    std::string filesize;
    std::string localfilename;
    std::string userName;
    std::string userPwd;
    std::string userParams;
    // Optional: the folder the save file lies below; no link below it is followed. Empty when absent.
    std::string downloadFolder;

    // Expected size from "filesize": -1 when the text is empty.
    int64_t expectedSize = -1;
};

struct StartRecordResult {
    std::optional<StartRecord> record;
    // The "index" member when it could be read, so that even a rejected start is reported under it.
    std::string index;
};

// Reads and checks a start record; rejects it when the text is not a JSON object, a member is missing or
// not a string, "filesize" is not a decimal, "server" is not a plain host[:port] or the path does not
// start with "/", or "downloadfolder" is present but not a string or the save path does not lie below it.
StartRecordResult parseStartRecord(const char *json);

// Percent-escapes the bytes that cannot stand in a URL path as they are; "/", "%" and the other path
// characters stay, so a path that is already escaped goes out unchanged.
std::string escapeUrlPath(std::string_view path);

// "http://" + server + escaped path [+ "?" + query].
std::string buildUrl(const StartRecord &record);

} // namespace mgrid
