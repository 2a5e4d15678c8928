/*
 * Turns the JSON text of a start request into a checked record, and that record into the address
 * that Transfer fetches. Parsing fills a local record and hands it over only after the last check,
 * so a caller sees either a complete record or none. The address is built by plain joining, so it
 * relies on the checks made while parsing: they limit the server's characters and require the
 * path's leading slash.
 */
#include "StartRecord.h"

#include "protocol/common/Decimal.h"
#include "transfer/common/BeneathPath.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>

namespace mgrid {

namespace beneath = transfer::beneath;

namespace {

// Checks characters only, not the order of host, port and brackets. Since "/", "?", "#", "@" and
// "%" are refused, the server text cannot run into the path or query that buildUrl appends.
bool validServer(std::string_view server) {
    if (server.empty())
        return false;
    for (unsigned char c : server) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok)
            return false;
    }
    return true;
}

// Query text arrives already escaped; only bytes that would break the request line are escaped here.
std::string escapeQuery(std::string_view query) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(query.size());
    for (unsigned char c : query) {
        // The unsigned type keeps both table indexes within 0 to 15: byte 0xC3 gives "%C3".
        if (c <= 0x20 || c >= 0x7f || c == '#') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

StartRecordResult parseStartRecord(const char *json) {
    StartRecordResult result;
    if (json == nullptr)
        return result;
    // With exceptions turned off, malformed text yields a discarded value, tested next.
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return result;
    if (auto it = doc.find("index"); it != doc.end() && it->is_string())
        result.index = it->get<std::string>();

    StartRecord record;
    struct Member {
        const char *key;
        std::string StartRecord::*field;
    };
    static const Member members[] = {
        {"site", &StartRecord::site},
        {"server", &StartRecord::server},
        {"serverfilename", &StartRecord::serverfilename},
        {"index", &StartRecord::index},
        {"hash", &StartRecord::hash},
        {"filesize", &StartRecord::filesize},
        {"localfilename", &StartRecord::localfilename},
        {"user_name", &StartRecord::userName},
        {"user_pwd", &StartRecord::userPwd},
        {"user_params", &StartRecord::userParams},
    };
    // An empty string passes here; the members that must not be empty are tested further down.
    for (const Member &m : members) {
        auto it = doc.find(m.key);
        if (it == doc.end() || !it->is_string())
            return result;
        record.*(m.field) = it->get<std::string>();
    }
    // Must follow the loop above, which fills in localfilename.
    if (auto it = doc.find("downloadfolder"); it != doc.end()) {
        if (!it->is_string())
            return result;
        record.downloadFolder = it->get<std::string>();
        if (!beneath::pathBelow(record.downloadFolder, record.localfilename))
            return result;
    }
    if (!record.filesize.empty()) {
        auto size = protocol::readDecimal(record.filesize);
        if (!size)
            return result;
        record.expectedSize = *size;
    }
    if (!validServer(record.server) || record.serverfilename.empty() || record.serverfilename[0] != '/' ||
        record.localfilename.empty() || record.localfilename.find('\0') != std::string::npos)
        return result;
    result.record = std::move(record);
    return result;
}

std::string escapeUrlPath(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // "%" stays: the path's escapes are the host's to read ("%2F" is not "/").
        if (c <= 0x20 || c >= 0x7f || std::strchr("\"#<>?[\\]^`{|}", c) != nullptr) {
            // An unescaped "?" would start the query early: "/a?b" becomes "/a%3Fb".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The first "?" in the result is the one added here, so Transfer's resourceOf can cut the query
// off there.
std::string buildUrl(const StartRecord &record) {
    std::string url = "http://";
    url += record.server;
    url += escapeUrlPath(record.serverfilename);
    if (!record.userParams.empty()) {
        url += '?';
        url += escapeQuery(record.userParams);
    }
    return url;
}

} // namespace mgrid
