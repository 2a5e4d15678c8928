#pragma once

#include "Catalogue.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace devservice {

struct ServiceOptions {
    std::filesystem::path filesDir;
    std::uint64_t rateLimit = 0; // bytes per second per response; 0 = unlimited
    int maxSeconds = 0;          // bounds how long a stalled response may sleep
    bool quiet = false;
};

// Test switch for file requests.
struct FileFault {
    enum class Kind {
        None,
        Drop,         // connection closed after `after` body bytes
        Status500,    // 500 with an error page
        IgnoreRange,  // 200 with the whole file
        Stall,        // silence after `after` body bytes
        Page200,      // a ranged request gets 200 with a short page (a portal's sign-in page)
        ToEnd,        // 206 from the asked start to the end of the file, whatever end was asked
        ShortClose,   // 200 without a length, closed after `after` bytes
        ShortChunked, // 200, chunked, ending cleanly after `after` bytes
        ChangedTotal, // 206 whose Content-Range names a total 4096 bytes larger
        WrongLength,  // 200 whose Content-Length (and body) is 1000 bytes short of the file
        EmptyEnd,     // a range from the end of the file gets 206 "bytes N-(N-1)/N" with no body, not 416
        ChunkedWhole, // 200, chunked, with the whole file and no length, whatever was asked
    };
    Kind kind = Kind::None;
    std::uint64_t after = 0;
    long long remaining = -1;     // requests left to affect; -1 = until changed
    std::string file;             // only this stored name; empty = every file
    std::uint64_t generation = 0; // changes with every switch made through /control
};

// Test switch for the two lookup endpoints.
struct LookupFault {
    enum class Kind { None, Status500, BadJson, EmptyFileinfo, Oversized };
    Kind kind = Kind::None;
    long long remaining = -1;
    std::string endpoint = "all"; // "fileinfo", "download" or "all"
};

// What file answers tell about the file's version, and how they take If-Range.
struct FileVersioning {
    enum class Validators {
        ETag,         // a strong ETag and Last-Modified, both from the content's seed and size
        LastModified, // only Last-Modified
        WeakETag,     // Last-Modified and a weak ETag naming only the size, the same across a swap
        None,
    };
    Validators validators = Validators::ETag;
    bool honourIfRange = true; // otherwise a range is answered whatever If-Range names
};

// How the download-address lookup writes addresses.
struct AddressForm {
    bool query = true;         // "?uid=…&t=…" after the path
    bool encodedSlash = false; // the path is /files/sub%2FTEMP_NAME; /files/sub/TEMP_NAME is another file
    std::string fileHost; // "http://HOST[:PORT]" of another server that serves the files; empty: this one
};

class DevService {
public:
    DevService(Catalogue &catalogue, ServiceOptions options);

    // Binds to the address (port 0 picks one); the port, or -1 on failure.
    int bind(const std::string &host, int port);
    // Serves until stop(); blocks.
    void serve();
    // Ends serving and wakes every sleeping response. Safe from any thread.
    void stop();

private:
    void routes();
    void handleFile(const httplib::Request &req, httplib::Response &res);
    void handleFileInfo(const httplib::Request &req, httplib::Response &res);
    void handleDownloadInfo(const httplib::Request &req, httplib::Response &res);
    void handleControl(const httplib::Request &req, httplib::Response &res);
    void handleStats(const httplib::Request &req, httplib::Response &res);
    void handleOrderBody(const httplib::Request &req, httplib::Response &res);
    void handleSha256(const httplib::Request &req, httplib::Response &res);

    // Answers the lookup fault for `endpoint` when one applies; true when the response is complete.
    bool applyLookupFault(const std::string &endpoint, httplib::Response &res);
    FileFault takeFileFault(const std::string &tempName);
    std::uint64_t reportedSize(const CatalogueEntry &entry) const;
    std::vector<CatalogueEntry> withSizes(std::vector<CatalogueEntry> entries) const;
    void recordLookup(const std::string &endpoint, const std::string &json);
    enum class Wake { Deadline, FaultChanged, Stopping };
    // Sleeps until `deadline`, stop, or (when `faultGeneration` is given) a change of the file fault.
    Wake sleepUntil(std::chrono::steady_clock::time_point deadline, const std::uint64_t *faultGeneration);

    // The library listens with a backlog of 5; a parallel downloader opens more connections than that at
    // once.
    class Server : public httplib::Server {
    public:
        socket_t listeningSocket() const { return svr_sock_; }
    };

    Catalogue &m_catalogue;
    ServiceOptions m_options;
    Server m_server;
    std::string m_host;
    int m_port = 0;
    std::atomic<std::uint64_t> m_rateLimit;
    std::atomic<bool> m_stopping{false};

    std::mutex m_mutex; // guards the faults and the statistics below
    std::condition_variable m_wake;
    FileFault m_fileFault;
    std::uint64_t m_faultGeneration = 0;
    FileVersioning m_versioning;
    AddressForm m_addressForm;
    LookupFault m_lookupFault;

    struct FileRequestLog {
        std::string method, file, range, ifRange, fault;
        int status = 0;
    };
    std::uint64_t m_fileRequests = 0;
    std::deque<FileRequestLog> m_fileLog;
    std::map<std::string, std::uint64_t> m_endpointCounts;
    std::map<std::string, std::deque<std::string>> m_lookupBodies;
    std::atomic<std::uint64_t> m_bodyBytes{0};
};

} // namespace devservice
