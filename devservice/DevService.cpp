/*
 * An HTTP server for testing a download client: it renders pages, answers two JSON lookups, serves
 * file bytes with ranges, and can be told to misbehave. A client posts filenos to a lookup, gets
 * back encoded addresses under /files/, and fetches those with handleFile. POST /control changes
 * the catalogue and sets faults, rate and address form, which later requests pick up; GET /stats
 * reports what was asked and sent. Faults, logs and settings are guarded by m_mutex and copied out
 * before use, so the lock is not held while a body is sent. bind() has to succeed before serve(),
 * and stop() wakes sleeping transfers before it stops the server.
 */
#include "DevService.h"

#include "CodePage.h"
#include "Pages.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace devservice {
namespace {

using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The most a body provider hands over in one call, and the size of each transfer's buffer.
constexpr std::size_t kBlockSize = 64 * 1024;
// How many records each log keeps; older ones are dropped from the front.
constexpr std::size_t kLogLength = 50;
constexpr std::size_t kOversizedLookupBytes = 64 * 1024 * 1024;
constexpr const char *kOctetStream = "application/octet-stream";

// These spellings are used in three places: /control accepts them through parseFileFault, and the
// request log and /stats print them.
const char *faultName(FileFault::Kind kind) {
    switch (kind) {
    case FileFault::Kind::None:
        return "none";
    case FileFault::Kind::Drop:
        return "drop";
    case FileFault::Kind::Status500:
        return "status500";
    case FileFault::Kind::IgnoreRange:
        return "ignore-range";
    case FileFault::Kind::Stall:
        return "stall";
    case FileFault::Kind::Page200:
        return "page200";
    case FileFault::Kind::ToEnd:
        return "to-end";
    case FileFault::Kind::ShortClose:
        return "short-close";
    case FileFault::Kind::ShortChunked:
        return "short-chunked";
    case FileFault::Kind::ChangedTotal:
        return "changed-total";
    case FileFault::Kind::WrongLength:
        return "wrong-length";
    case FileFault::Kind::EmptyEnd:
        return "empty-end";
    case FileFault::Kind::ChunkedWhole:
        return "chunked-whole";
    }
    return "none";
}

// Compares against faultName, so each spelling is stated once. A new kind has to be added to this
// list as well, or /control will refuse it.
std::optional<FileFault::Kind> parseFileFault(const std::string &text) {
    for (auto kind : {FileFault::Kind::None, FileFault::Kind::Drop, FileFault::Kind::Status500,
                      FileFault::Kind::IgnoreRange, FileFault::Kind::Stall, FileFault::Kind::Page200,
                      FileFault::Kind::ToEnd, FileFault::Kind::ShortClose, FileFault::Kind::ShortChunked,
                      FileFault::Kind::ChangedTotal, FileFault::Kind::WrongLength, FileFault::Kind::EmptyEnd,
                      FileFault::Kind::ChunkedWhole})
        if (text == faultName(kind))
            return kind;
    return std::nullopt;
}

const char *validatorsName(FileVersioning::Validators validators) {
    switch (validators) {
    case FileVersioning::Validators::ETag:
        return "etag";
    case FileVersioning::Validators::LastModified:
        return "last-modified";
    case FileVersioning::Validators::WeakETag:
        return "weak-etag";
    case FileVersioning::Validators::None:
        return "none";
    }
    return "none";
}

// The same scheme as parseFileFault: the names come from validatorsName, and a kind left out of
// the list cannot be chosen.
std::optional<FileVersioning::Validators> parseValidators(const std::string &text) {
    for (auto validators : {FileVersioning::Validators::ETag, FileVersioning::Validators::LastModified,
                            FileVersioning::Validators::WeakETag, FileVersioning::Validators::None})
        if (text == validatorsName(validators))
            return validators;
    return std::nullopt;
}

// Nothing means neither on nor off, so the caller can tell a bad value from "off".
std::optional<bool> parseSwitch(const std::string &text) {
    if (text == "on" || text == "1")
        return true;
    if (text == "off" || text == "0")
        return false;
    return std::nullopt;
}

// The validators of one version of a file: what an answer names, from the content's seed and size, so that
// a swapped file (another seed) has others.
struct FileValidators {
    std::string etag;         // empty when none is sent
    std::string lastModified; // empty when none is sent
};

// For seed 7 and size 1000 the strong tag is "7-1000" and the weak one W/"1000", both inside
// double quotes. Both tag kinds send the date as well, while the last-modified kind sends the date
// alone. The values come from the entry's seed and the content's size; a disk file's own timestamp
// plays no part.
FileValidators validatorsOf(FileVersioning::Validators kind, std::uint64_t seed, std::uint64_t size) {
    FileValidators out;
    if (kind == FileVersioning::Validators::ETag)
        out.etag = "\"" + std::to_string(seed) + "-" + std::to_string(size) + "\"";
    if (kind == FileVersioning::Validators::WeakETag)
        out.etag = "W/\"" + std::to_string(size) + "\"";
    if (kind != FileVersioning::Validators::None) {
        // The remainder keeps the date within 50 million seconds of the base for any 64-bit seed.
        // Seed 7 gives second 1750000007.
        const std::time_t when = std::time_t(1750000000 + seed % 50000000);
        std::tm parts{};
        ::gmtime_r(&when, &parts);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        out.lastModified = text;
    }
    return out;
}

// If-Range holds when it names the strong ETag or the Last-Modified date of the file as it is now.
bool ifRangeHolds(const std::string &ifRange, const FileValidators &validators) {
    // No If-Range header, so the Range stands without a condition.
    if (ifRange.empty())
        return true;
    // When no strong tag is sent, etag is empty or begins with W/, and a quoted value cannot equal
    // it.
    if (ifRange.front() == '"')
        return ifRange == validators.etag;
    if (ifRange.rfind("W/", 0) == 0)
        return false; // a weak tag never matches for a range
    // Dates are compared as text, so a client has to send back exactly the string it was given.
    return !validators.lastModified.empty() && ifRange == validators.lastModified;
}

// The file named by an address whose path held "sub%2F" is the entry itself; the decoded path "sub/" names
// another file of the same size.
constexpr const char *kEncodedSlashFolder = "sub%2F";
// XORed into an entry's seed, these give a different generated stream of the same length. Applying
// the same one twice restores the seed.
constexpr std::uint64_t kDecodedPathSeed = 0xD1FFE2E47ull;
constexpr std::uint64_t kSwapSeed = 0x5DEECE66Dull;

const char *lookupFaultName(LookupFault::Kind kind) {
    switch (kind) {
    case LookupFault::Kind::None:
        return "none";
    case LookupFault::Kind::Status500:
        return "status500";
    case LookupFault::Kind::BadJson:
        return "bad-json";
    case LookupFault::Kind::EmptyFileinfo:
        return "empty-fileinfo";
    case LookupFault::Kind::Oversized:
        return "oversized";
    }
    return "none";
}

// Matches against lookupFaultName, so /control and /stats use the same words.
std::optional<LookupFault::Kind> parseLookupFault(const std::string &text) {
    for (auto kind : {LookupFault::Kind::None, LookupFault::Kind::Status500, LookupFault::Kind::BadJson,
                      LookupFault::Kind::EmptyFileinfo, LookupFault::Kind::Oversized})
        if (text == lookupFaultName(kind))
            return kind;
    return std::nullopt;
}

// Nineteen digits at most, since 9999999999999999999 still fits in 64 bits and stoull therefore
// cannot throw. Signs, blanks and empty text are refused.
std::optional<std::uint64_t> parseCount(const std::string &text) {
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return std::nullopt;
    return std::stoull(text);
}

// With `suffix` set, `first` is a count of bytes from the end and not a position. Without it, an
// unset `last` means up to the end of the file.
struct ByteRange {
    bool suffix = false;
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

// "bytes=S-", "bytes=S-E" or "bytes=-N"; of a list only the first range is honoured.
std::optional<ByteRange> parseRange(const std::string &header) {
    const std::string prefix = "bytes=";
    // Any failure in here returns nothing, and handleFile then answers as if no Range had been
    // sent: 200 with the whole file.
    if (header.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string text = header.substr(prefix.size());
    // With no comma find() gives npos and the text stays whole. "bytes=0-99, 200-299" is cut to
    // "0-99", giving a = "0" and b = "99".
    text = text.substr(0, text.find(','));
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    const auto dash = text.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    const std::string a = text.substr(0, dash), b = text.substr(dash + 1);
    ByteRange range;
    // "-500" asks for the last 500 bytes. A lone "-" has no count and is refused by parseCount.
    if (a.empty()) {
        const auto n = parseCount(b);
        if (!n)
            return std::nullopt;
        range.suffix = true;
        range.first = *n;
        return range;
    }
    const auto first = parseCount(a);
    if (!first)
        return std::nullopt;
    range.first = *first;
    if (!b.empty()) {
        const auto last = parseCount(b);
        // A range that runs backwards, such as "9-5", makes the header invalid, which is not the
        // same as a range outside the file: that one gets a 416.
        if (!last || *last < *first)
            return std::nullopt;
        range.last = *last;
    }
    return range;
}

// Returns void so that a handler can write `return badRequest(...)` and leave in one statement.
void badRequest(httplib::Response &res, const std::string &why) {
    res.status = 400;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// The text is inserted unescaped, so it has to be valid HTML already. The callers pass fixed
// strings.
std::string errorPage(int status, const std::string &text) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + std::to_string(status) +
           "</title></head><body><h1>" + std::to_string(status) + "</h1><p>" + text + "</p></body></html>\n";
}

// The files keep the order of the request, and the answers follow it. Repeated filenos are kept
// too.
struct LookupRequest {
    std::string userid;
    std::vector<std::pair<std::string, std::string>> files; // (bbsno, fileno)
};

// The request records are read as strictly as the client writes them: every value a string.
std::optional<LookupRequest> parseLookupRequest(const httplib::Request &req, std::string &json,
                                                std::string &why) {
    if (!req.has_param("json")) {
        why = "missing form field \"json\"";
        return std::nullopt;
    }
    // Handed to the caller before any check, so that recordLookup can log a body that is then
    // refused. It stays empty when the field is missing.
    json = req.get_param_value("json");
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        why = "field \"json\" is not a JSON object";
        return std::nullopt;
    }
    LookupRequest out;
    const auto userid = doc.find("userid");
    const auto fileinfo = doc.find("fileinfo");
    if (userid == doc.end() || !userid->is_string() || fileinfo == doc.end() || !fileinfo->is_array()) {
        why = "expected string \"userid\" and array \"fileinfo\"";
        return std::nullopt;
    }
    out.userid = userid->get<std::string>();
    // One malformed record refuses the whole request, unlike an unknown fileno, which the handlers
    // skip.
    for (const auto &item : *fileinfo) {
        if (!item.is_object() || !item.contains("bbsno") || !item["bbsno"].is_string() ||
            !item.contains("fileno") || !item["fileno"].is_string()) {
            why = "every \"fileinfo\" entry needs string \"bbsno\" and \"fileno\"";
            return std::nullopt;
        }
        out.files.emplace_back(item["bbsno"].get<std::string>(), item["fileno"].get<std::string>());
    }
    return out;
}

// A hash of file and user as 16 zero-padded hex digits, so the same user asking twice for a file
// gets the same address from a running service.
std::string downloadToken(const std::string &fileno, const std::string &userid) {
    char text[20];
    std::snprintf(text, sizeof text, "%016zx", std::hash<std::string>{}(fileno + "/" + userid));
    return text;
}

} // namespace

// m_rateLimit takes its value from m_options and not from the parameter, which has been moved from
// by then. For that m_options must be declared before m_rateLimit in the class.
DevService::DevService(Catalogue &catalogue, ServiceOptions options)
    : m_catalogue(catalogue), m_options(std::move(options)), m_rateLimit(m_options.rateLimit) {
    // Stalled and paced responses each hold a worker, so keep plenty of them.
    m_server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    m_server.set_keep_alive_max_count(100);
    m_server.set_keep_alive_timeout(5);
    m_server.set_read_timeout(10, 0);
    // Longer than the read timeout, so that a client which is slow to take a body is not cut off
    // early.
    m_server.set_write_timeout(60, 0);
    m_server.set_tcp_nodelay(true);
    // The library's default adds SO_REUSEPORT, which would let a second instance share a busy port.
    m_server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The upper bound for request bodies, including those that formHandler reads itself.
    m_server.set_payload_max_length(16 * 1024 * 1024);
    if (!m_options.quiet) {
        m_server.set_logger([](const httplib::Request &req, const httplib::Response &res) {
            std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
        });
    }
    routes();
}

// Port 0 lets the system choose a free port. Returns the port in use, or -1 if binding failed.
// Host and port are remembered because handleDownloadInfo builds its addresses from them.
int DevService::bind(const std::string &host, int port) {
    m_host = host;
    if (port == 0)
        m_port = m_server.bind_to_any_port(host);
    else
        m_port = m_server.bind_to_port(host, port) ? port : -1;
    if (m_port <= 0)
        return -1;
    // Listening again on a listening socket only changes its backlog.
    ::listen(m_server.listeningSocket(), 256);
    return m_port;
}

// Blocks the calling thread until stop() is called from another one. Needs a successful bind()
// first.
void DevService::serve() {
    m_server.listen_after_bind();
}

// The flag is set first, so that whoever is woken sees it. Notifying under the mutex closes the
// gap in which sleepUntil has tested the flag but is not yet waiting. Without the wake-up a
// stalled response could hold its worker for up to two minutes.
void DevService::stop() {
    m_stopping = true;
    {
        std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }
    m_server.stop();
}

void DevService::routes() {
    // Runs ahead of the routes, so unknown paths and calls to /stats are counted as well.
    // Returning Unhandled lets normal routing go on.
    m_server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &) {
        // File names are folded into their prefix: /files/a.bin and /files/b.bin both count under
        // "/files/", which keeps the table small.
        const std::string key = req.path.rfind("/files/", 0) == 0    ? "/files/"
                                : req.path.rfind("/sha256/", 0) == 0 ? "/sha256/"
                                                                     : req.path;
        std::lock_guard lock(m_mutex);
        ++m_endpointCounts[key];
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Builds one handler per page kind. The page is rendered on each request, so entries changed
    // through /control show up at the next load.
    auto page = [this](PageKind kind) {
        return [this, kind](const httplib::Request &, httplib::Response &res) {
            res.set_content(renderPage(kind, withSizes(m_catalogue.all())), "text/html; charset=utf-8");
        };
    };
    m_server.Get("/", page(PageKind::Home));
    m_server.Get("/index.html", page(PageKind::Home));
    m_server.Get("/contents/?", page(PageKind::Contents));
    m_server.Get("/my_contents/?", page(PageKind::MyContents));
    m_server.Get("/popup", page(PageKind::Popup));

    // The library refuses form bodies above 8 KiB in plain handlers, and an order of a few hundred files
    // is larger: the lookups read their bodies themselves.
    auto formHandler = [](std::function<void(const httplib::Request &, httplib::Response &)> handler) {
        return [handler](const httplib::Request &req, httplib::Response &res,
                         const httplib::ContentReader &reader) {
            // The request is const, so body and parameters go into a copy. After that the handler
            // can use has_param and get_param_value as it would in a plain route.
            httplib::Request form = req;
            reader([&form](const char *data, std::size_t length) {
                form.body.append(data, length);
                return true;
            });
            // An internal function of the library, which may change with an update of it.
            httplib::detail::parse_query_text(form.body, form.params);
            handler(form, res);
        };
    };
    m_server.Post("/mmsv/macdown_client.php",
                  formHandler([this](const httplib::Request &req, httplib::Response &res) {
                      handleFileInfo(req, res);
                  }));
    m_server.Post("/mmsv/macdown_client_v2.php",
                  formHandler([this](const httplib::Request &req, httplib::Response &res) {
                      handleDownloadInfo(req, res);
                  }));
    // The pattern is matched against the decoded path, so matches[1] holds the name without
    // escapes.
    m_server.Get("/files/(.+)",
                 [this](const httplib::Request &req, httplib::Response &res) { handleFile(req, res); });
    m_server.Get("/sha256/(.+)",
                 [this](const httplib::Request &req, httplib::Response &res) { handleSha256(req, res); });
    m_server.Get("/order-body",
                 [this](const httplib::Request &req, httplib::Response &res) { handleOrderBody(req, res); });
    m_server.Get("/stats",
                 [this](const httplib::Request &req, httplib::Response &res) { handleStats(req, res); });
    m_server.Post("/control",
                  [this](const httplib::Request &req, httplib::Response &res) { handleControl(req, res); });

    // Anything else: a small page rather than an empty 404.
    auto notFound = [](const httplib::Request &, httplib::Response &res) {
        res.status = 404;
        res.set_content(errorPage(404, "페이지를 찾을 수 없습니다."), "text/html; charset=utf-8");
    };
    m_server.Get(".*", notFound);
    m_server.Post(".*", notFound);
}

// An entry can state a size that differs from what /files/ really sends. Without one, the content
// is opened to learn its size, so a disk file is looked at anew on each call.
std::uint64_t DevService::reportedSize(const CatalogueEntry &entry) const {
    if (entry.reportedSize)
        return *entry.reportedSize;
    return FileContent::open(entry, m_options.filesDir)->size();
}

// Overwrites the sizes in the copies it was given, so the pages show the same figures as the
// lookups.
std::vector<CatalogueEntry> DevService::withSizes(std::vector<CatalogueEntry> entries) const {
    for (auto &e : entries)
        e.size = reportedSize(e);
    return entries;
}

void DevService::recordLookup(const std::string &endpoint, const std::string &json) {
    std::lock_guard lock(m_mutex);
    auto &log = m_lookupBodies[endpoint];
    log.push_back(json);
    while (log.size() > kLogLength)
        log.pop_front();
}

// Returns true when it has filled the response and the handler must stop there. Called after the
// request has been checked, so a malformed request gets its 400 and does not use up a fault.
bool DevService::applyLookupFault(const std::string &endpoint, httplib::Response &res) {
    LookupFault fault;
    {
        std::lock_guard lock(m_mutex);
        // A `remaining` of -1 means without limit and is never counted down; 0 means the fault is
        // spent.
        if (m_lookupFault.kind == LookupFault::Kind::None || m_lookupFault.remaining == 0 ||
            (m_lookupFault.endpoint != "all" && m_lookupFault.endpoint != endpoint))
            return false;
        // Copied before the countdown, because the last use sets the shared kind to None while
        // this request still has to act on the old one. A count of 2 spoils two lookups, and the
        // third is normal.
        fault = m_lookupFault;
        if (m_lookupFault.remaining > 0 && --m_lookupFault.remaining == 0)
            m_lookupFault.kind = LookupFault::Kind::None;
    }
    switch (fault.kind) {
    case LookupFault::Kind::Status500:
        res.status = 500;
        res.set_content(errorPage(500, "서버 내부 오류"), "text/html; charset=utf-8");
        return true;
    case LookupFault::Kind::BadJson:
        res.status = 200;
        // Breaks off in the middle of a value, so a parser has to fail on it.
        res.set_content("{\"code\":\"0000\",\"fileinfo\":[{\"fileno\":", "application/json");
        return true;
    case LookupFault::Kind::EmptyFileinfo:
        res.status = 200;
        res.set_content(R"({"code":"0000","fileinfo":[]})", "application/json");
        return true;
    case LookupFault::Kind::Oversized: {
        // Well-formed JSON far larger than any answer the service gives, streamed so that it costs the
        // service no memory.
        res.status = 200;
        const std::string head = R"({"code":"0000","fileinfo":[],"padding":")";
        const std::string tail = "\"}";
        // A whole number of 64 KiB blocks, so the last call has a full block left and `left -
        // tail.size()` cannot go below zero.
        const std::size_t size = kOversizedLookupBytes;
        res.set_content_provider(
            size, "application/json",
            [head, tail, size](std::size_t offset, std::size_t left, httplib::DataSink &sink) {
                // The first call sends the head and fills up to 65536 bytes with "x". Middle calls
                // send nothing but "x". The last one has 65536 bytes left, writes 65534 of them as
                // "x" and closes the JSON with the two-byte tail.
                std::string piece;
                if (offset < head.size())
                    piece = head.substr(offset);
                const std::size_t room = std::min(left, kBlockSize);
                if (piece.size() < room)
                    piece.append(std::min(room, left - tail.size()) - piece.size(), 'x');
                if (offset + piece.size() + tail.size() == size)
                    piece += tail;
                return sink.write(piece.data(), piece.size());
            });
        return true;
    }
    // Ruled out by the check above; listed so that the switch names each kind.
    case LookupFault::Kind::None:
        break;
    }
    return false;
}

// Looks up name, folder and size for each fileno. Unknown filenos are left out of the answer, and
// the code stays "0000" even if none was found.
void DevService::handleFileInfo(const httplib::Request &req, httplib::Response &res) {
    std::string json, why;
    const auto request = parseLookupRequest(req, json, why);
    recordLookup("fileinfo", json);
    if (!request)
        return badRequest(res, why);
    if (applyLookupFault("fileinfo", res))
        return;
    // The ordered type writes the fields in the order they are set here.
    ordered_json out;
    out["code"] = "0000";
    out["fileinfo"] = ordered_json::array();
    for (const auto &[bbsno, fileno] : request->files) {
        const auto entry = m_catalogue.byFileno(fileno);
        if (!entry)
            continue;
        ordered_json item;
        item["fileno"] = entry->fileno;
        // Converted to CP949 first and escaped after, since the escapes stand for CP949 bytes. The
        // temp name goes out as it is.
        item["real_name"] = formEncode(utf8ToCp949(entry->realName));
        item["temp_name"] = entry->tempName;
        // A string and not a number, like the other fields of the record.
        item["file_size"] = std::to_string(reportedSize(*entry));
        item["folder_name"] = formEncode(utf8ToCp949(entry->folderName));
        out["fileinfo"].push_back(std::move(item));
    }
    res.set_content(out.dump(), "application/json");
}

// Turns each fileno into a download address. The code becomes "9999" when no fileno was known;
// with at least one hit it is "0000" and the unknown ones are missing.
void DevService::handleDownloadInfo(const httplib::Request &req, httplib::Response &res) {
    std::string json, why;
    const auto request = parseLookupRequest(req, json, why);
    recordLookup("download", json);
    if (!request)
        return badRequest(res, why);
    if (applyLookupFault("download", res))
        return;
    ordered_json out;
    out["code"] = "0000";
    out["fileinfo"] = ordered_json::array();
    for (const auto &[bbsno, fileno] : request->files) {
        const auto entry = m_catalogue.byFileno(fileno);
        if (!entry)
            continue;
        // A real address first (UTF-8 path escapes), then that text percent-encoded in CP949 for the wire,
        // which turns its own "%" into "%25".
        AddressForm form;
        {
            // The form is copied under the lock, so /control cannot change it halfway through an
            // address.
            std::lock_guard lock(m_mutex);
            form = m_addressForm;
        }
        const std::string origin =
            form.fileHost.empty() ? "http://" + m_host + ":" + std::to_string(m_port) : form.fileHost;
        // The folder already contains its escape. In the second encoding "sub%2F" becomes
        // "sub%252F", and a client that decodes once gets "sub%2F" back, which handleFile
        // recognises.
        std::string address = origin + "/files/" + (form.encodedSlash ? kEncodedSlashFolder : "") +
                              percentEncode(entry->tempName, "-._~");
        if (form.query)
            address += "?uid=" + percentEncode(request->userid, "-._~") +
                       "&t=" + downloadToken(entry->fileno, request->userid);
        ordered_json item;
        // The separators are kept so that the text still reads as an address, but "%" is not among
        // them. A temp name "a b.bin" is first "a%20b.bin" and then "a%2520b.bin".
        item["url"] = percentEncode(utf8ToCp949(address), "-._~:/?&=");
        out["fileinfo"].push_back(std::move(item));
    }
    if (out["fileinfo"].empty())
        out["code"] = "9999";
    res.set_content(out.dump(), "application/json");
}

// Decides which fault this request gets and uses up one count. A request for another file than the
// one named in the fault gets None and leaves the count alone.
FileFault DevService::takeFileFault(const std::string &tempName) {
    std::lock_guard lock(m_mutex);
    FileFault fault = m_fileFault;
    // The generation at the time of the request. A stalled transfer compares it with the current
    // one to notice that /control has set another fault.
    fault.generation = m_faultGeneration;
    if (fault.kind == FileFault::Kind::None || fault.remaining == 0 ||
        (!fault.file.empty() && fault.file != tempName))
        return FileFault{FileFault::Kind::None, 0, -1, {}, m_faultGeneration};
    // The countdown acts on the shared fault, while the copy returned keeps its kind. With a count
    // of 1 this request still fails and the next does not.
    if (m_fileFault.remaining > 0 && --m_fileFault.remaining == 0)
        m_fileFault.kind = FileFault::Kind::None;
    return fault;
}

// Sleeps until the deadline, until stop(), or, if a generation is given, until /control sets a
// fault. Pacing passes null, so a changed fault does not cut its pause short.
DevService::Wake DevService::sleepUntil(Clock::time_point deadline, const std::uint64_t *faultGeneration) {
    std::unique_lock lock(m_mutex);
    // The conditions are tested before each wait, so a change made earlier returns at once, and a
    // wake-up without cause goes back to sleep.
    while (true) {
        if (m_stopping)
            return Wake::Stopping;
        if (faultGeneration && *faultGeneration != m_faultGeneration)
            return Wake::FaultChanged;
        // Releases the mutex while waiting, so other requests can go on.
        if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (m_stopping)
                return Wake::Stopping;
            return Wake::Deadline;
        }
    }
}

// The steps run in a fixed order: name, entry, content, validators, fault, range, then the body.
// Whole-response faults return early, range faults bend the numbers in the Range block, and drop
// and stall act later, inside the body provider.
void DevService::handleFile(const httplib::Request &req, httplib::Response &res) {
    std::string name = req.matches[1];
    // The path as sent: "sub%2F" names the file itself, a decoded "sub/" another one.
    const std::string rawTarget = req.target.substr(0, req.target.find('?'));
    // Escapes may be written in either case, so "%2f" is tested as well. The raw target is needed
    // because the decoded path looks the same for both forms.
    const bool encodedSlash = rawTarget.rfind(std::string("/files/") + kEncodedSlashFolder, 0) == 0 ||
                              rawTarget.rfind("/files/sub%2f", 0) == 0;
    const bool decodedSlash = !encodedSlash && name.rfind("sub/", 0) == 0;
    // The decoded name begins with "sub/" in both cases, and those four characters are not part of
    // the temp name.
    if (encodedSlash || decodedSlash)
        name = name.substr(4);
    const std::string rangeHeader = req.get_header_value("Range");
    // Ranges are answered here, not by the library, so that faults can bend the rules.
    const_cast<httplib::Request &>(req).ranges.clear();

    FileRequestLog log{req.method, name, rangeHeader, req.get_header_value("If-Range"), "none", 0};
    // To be called once on each way out. It runs before the body is sent, so /stats lists a
    // transfer as soon as it has been answered, however it ends.
    auto record = [&](int status) {
        log.status = status;
        std::lock_guard lock(m_mutex);
        ++m_fileRequests;
        m_fileLog.push_back(log);
        while (m_fileLog.size() > kLogLength)
            m_fileLog.pop_front();
    };

    auto entry = m_catalogue.byTempName(name);
    if (!entry) {
        res.status = 404;
        res.set_content(errorPage(404, "파일이 없습니다."), "text/html; charset=utf-8");
        record(404);
        return;
    }
    if (decodedSlash) {
        // Changes the copy, not the catalogue.
        entry->seed ^= kDecodedPathSeed;
        entry->tempName += ".decoded-path"; // never a file of --files-dir
    }
    // The body providers below hold this pointer, so the file stays open after the handler has
    // returned and even if the entry is removed meanwhile.
    const auto content = FileContent::open(*entry, m_options.filesDir);
    const std::uint64_t total = content->size();
    FileVersioning versioning;
    {
        std::lock_guard lock(m_mutex);
        versioning = m_versioning;
    }
    const FileValidators validators = validatorsOf(versioning.validators, entry->seed, total);
    if (!validators.etag.empty())
        res.set_header("ETag", validators.etag);
    if (!validators.lastModified.empty())
        res.set_header("Last-Modified", validators.lastModified);
    // A failed If-Range is not an error: the Range is dropped and the file goes out whole with
    // status 200, as HTTP requires.
    const bool rangeAllowed =
        !versioning.honourIfRange || ifRangeHolds(req.get_header_value("If-Range"), validators);
    // The library sends HEAD requests to the GET routes. They see no fault and do not use up a
    // count.
    const FileFault fault = req.method == "GET" ? takeFileFault(name) : FileFault{};
    log.fault = faultName(fault.kind);

    if (fault.kind == FileFault::Kind::Status500) {
        res.status = 500;
        res.set_content(errorPage(500, "서버 내부 오류"), "text/html; charset=utf-8");
        record(500);
        return;
    }

    // Answers a range with a login page and status 200, which a client must not write into its
    // file. A request without a Range gets the file as usual, though its count has been taken.
    if (fault.kind == FileFault::Kind::Page200 && !rangeHeader.empty()) {
        res.status = 200;
        res.set_content(errorPage(200, "로그인이 필요합니다."), "text/html; charset=utf-8");
        record(200);
        return;
    }
    // These three send no Content-Length and ignore any Range. The body begins at byte 0 and stops
    // at `cut`.
    if (fault.kind == FileFault::Kind::ShortClose || fault.kind == FileFault::Kind::ShortChunked ||
        fault.kind == FileFault::Kind::ChunkedWhole) {
        res.status = 200;
        record(200);
        const bool whole = fault.kind == FileFault::Kind::ChunkedWhole;
        // `after` may lie beyond the end: 5000 on a file of 2000 bytes gives 2000.
        const std::uint64_t cut = whole ? total : std::min(fault.after, total);
        const bool chunked = fault.kind != FileFault::Kind::ShortClose;
        auto provider = [this, content, cut, chunked](std::size_t offset, httplib::DataSink &sink) {
            if (m_stopping)
                return false;
            if (offset >= cut) {
                // Chunked, the body ends cleanly; without a length, closing the connection ends it.
                if (!chunked)
                    return false;
                // Writes the closing chunk, so the protocol calls the body complete even when it
                // stopped short of the file.
                sink.done();
                return true;
            }
            std::vector<char> buffer(std::min<std::size_t>(kBlockSize, cut - offset));
            if (!content->read(offset, buffer.data(), buffer.size()))
                return false;
            m_bodyBytes += buffer.size();
            return sink.write(buffer.data(), buffer.size());
        };
        if (chunked)
            res.set_chunked_content_provider(kOctetStream, provider);
        else
            res.set_content_provider(kOctetStream, provider);
        return;
    }

    // Both kinds skip the Range block and answer with 200.
    const bool wholeAnswer =
        fault.kind == FileFault::Kind::IgnoreRange || fault.kind == FileFault::Kind::WrongLength;
    std::uint64_t start = 0;
    std::uint64_t length = total;
    // The stated length and the body agree with each other but not with the file: 5000 bytes are
    // sent as 4000, 600 as 300.
    if (fault.kind == FileFault::Kind::WrongLength)
        length = total > 1000 ? total - 1000 : total / 2;
    bool ranged = false;
    if (!rangeHeader.empty() && !wholeAnswer && rangeAllowed) {
        if (const auto range = parseRange(rangeHeader)) {
            // "bytes=-0" and any suffix of an empty file have nothing to send; otherwise a start
            // at or past the end is outside the file.
            const bool unsatisfiable =
                range->suffix ? (range->first == 0 || total == 0) : range->first >= total;
            // Needs a range that starts exactly at the end. For 100 bytes, "bytes=100-" is
            // answered with 206 and "bytes 100-99/100" in place of the 416.
            if (unsatisfiable && fault.kind == FileFault::Kind::EmptyEnd && !range->suffix &&
                range->first == total && total > 0) {
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(total) + "-" +
                                                    std::to_string(total - 1) + "/" + std::to_string(total));
                res.set_content("", kOctetStream);
                record(206);
                return;
            }
            if (unsatisfiable) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(total));
                res.set_content(errorPage(416, "요청한 범위가 파일 밖입니다."), "text/html; charset=utf-8");
                record(416);
                return;
            }
            // On 1000 bytes, "bytes=-200" starts at 800. A suffix longer than the file starts at
            // 0.
            if (range->suffix) {
                start = total > range->first ? total - range->first : 0;
            } else {
                start = range->first;
            }
            // total is at least 1 here, since an empty file was unsatisfiable above, so total - 1
            // cannot wrap. An end past the file is pulled back: "bytes=900-5000" on 1000 bytes
            // gives 900 to 999 and a length of 100.
            std::uint64_t last = range->last ? std::min(*range->last, total - 1) : total - 1;
            // Sends more than was asked for, up to the end of the file. Content-Range states it
            // truthfully.
            if (fault.kind == FileFault::Kind::ToEnd)
                last = total - 1;
            length = last - start + 1;
            ranged = true;
            // The bytes are right but the total is 4096 too large, as if the file had grown since
            // the client last asked.
            const std::uint64_t stated = fault.kind == FileFault::Kind::ChangedTotal ? total + 4096 : total;
            res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) +
                                                "/" + std::to_string(stated));
        }
    }
    res.status = ranged ? 206 : 200;
    res.set_header("Accept-Ranges", "bytes");
    record(res.status);

    // An empty file, or a one-byte file under wrong-length (1 / 2 = 0), has nothing for a provider
    // to send.
    if (length == 0) {
        res.set_content("", kOctetStream);
        return;
    }

    // What one response has to remember between calls of its provider.
    struct Transfer {
        std::shared_ptr<FileContent> content;
        std::uint64_t start;
        FileFault fault;
        // Makes the stall happen once; after it has been lifted the remaining bytes flow.
        bool stalled = false;
        // The earliest time at which the next chunk may go out under the rate limit.
        Clock::time_point nextSend = Clock::now();
        std::vector<char> buffer = std::vector<char>(kBlockSize);
    };
    // Shared because the provider is stored in a std::function, which may be copied; all copies
    // have to see the same state.
    auto transfer = std::make_shared<Transfer>(Transfer{content, start, fault});

    // The library calls this until `length` bytes are written. `offset` counts from the start of
    // the body, not of the file, and so does fault.after: a range from 1000 with `after` 500 is
    // cut at file byte 1500.
    res.set_content_provider(
        static_cast<std::size_t>(length), kOctetStream,
        [this, transfer](std::size_t offset, std::size_t remaining, httplib::DataSink &sink) {
            if (m_stopping)
                return false;
            Transfer &t = *transfer;
            std::size_t chunk = std::min(remaining, kBlockSize);
            const bool cuts = t.fault.kind == FileFault::Kind::Drop || t.fault.kind == FileFault::Kind::Stall;
            // Shortens the chunk so that exactly `after` bytes go out. With 100000 the calls send
            // 65536 and 34464, and the next one meets the fault.
            if (cuts && offset < t.fault.after)
                chunk = std::min<std::size_t>(chunk, t.fault.after - offset);
            // Returning false makes the library close the connection short of the stated length,
            // which a client sees as a broken transfer.
            if (t.fault.kind == FileFault::Kind::Drop && offset >= t.fault.after)
                return false;
            if (t.fault.kind == FileFault::Kind::Stall && offset >= t.fault.after && !t.stalled) {
                t.stalled = true;
                // At most 120 seconds, or fewer if maxSeconds is set lower, so a forgotten stall
                // gives its worker back.
                const int limit = m_options.maxSeconds > 0 ? std::min(m_options.maxSeconds, 120) : 120;
                const auto wake = sleepUntil(Clock::now() + std::chrono::seconds(limit), &t.fault.generation);
                // Cleared or changed: the response goes on; otherwise the connection is dropped.
                if (wake != Wake::FaultChanged)
                    return false;
            }
            // Read again for each chunk, so a new limit from /control also takes hold of transfers
            // under way.
            const std::uint64_t rate = m_rateLimit.load();
            if (rate > 0) {
                // About a twentieth of a second's worth, at least 1 KiB. At 100000 bytes a second
                // that is 5000 bytes and a 50 ms step; at 10000 it is 1024 bytes and 102.4 ms.
                chunk = std::min<std::size_t>(chunk, std::max<std::uint64_t>(1024, rate / 20));
                const auto now = Clock::now();
                if (t.nextSend + std::chrono::seconds(1) < now)
                    t.nextSend = now; // a long pause is not made up by a burst
                if (t.nextSend > now && sleepUntil(t.nextSend, nullptr) == Wake::Stopping)
                    return false;
                // Counted on from the planned time and not from now, so small delays do not add
                // up. A chunk is 64 KiB at most, so the product stays well within 64 bits.
                t.nextSend += std::chrono::nanoseconds(chunk * 1'000'000'000ull / rate);
            }
            // The body offset plus the start of the range gives the position in the file.
            if (!t.content->read(t.start + offset, t.buffer.data(), chunk))
                return false;
            if (!sink.write(t.buffer.data(), chunk))
                return false;
            m_bodyBytes += chunk;
            return true;
        });
}

// Hashes the bytes that /files/ serves for the plain name, disk file or generated, so a client can
// check its result. Faults and the rate limit do not apply here.
void DevService::handleSha256(const httplib::Request &req, httplib::Response &res) {
    const auto entry = m_catalogue.byTempName(req.matches[1]);
    if (!entry) {
        res.status = 404;
        res.set_content("unknown file\n", "text/plain");
        return;
    }
    const auto content = FileContent::open(*entry, m_options.filesDir);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1024 * 1024);
    for (std::uint64_t offset = 0; offset < content->size();) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), content->size() - offset));
        // A disk file that has shrunk since it was opened fails here; a digest of part of it would
        // mislead.
        if (!content->read(offset, buffer.data(), n)) {
            res.status = 500;
            res.set_content("read error\n", "text/plain");
            return;
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), n);
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &digestLength);
    std::string hex;
    // Two hex digits a byte, so SHA-256 gives 64 characters.
    for (unsigned i = 0; i < digestLength; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    res.set_content(hex + "\n", "text/plain");
}

// Builds the order text for the given filenos, or for the whole catalogue when the list is empty.
// Files keep the order of the list, and repeats stay in. Options that were not passed keep the
// defaults of OrderOptions.
void DevService::handleOrderBody(const httplib::Request &req, httplib::Response &res) {
    OrderOptions options;
    if (req.has_param("userid"))
        options.userid = req.get_param_value("userid");
    if (req.has_param("userpw"))
        options.userpw = req.get_param_value("userpw");
    if (req.has_param("code"))
        options.code = req.get_param_value("code");
    const bool allowUnknown = req.get_param_value("allow_unknown") == "1";

    std::vector<CatalogueEntry> files;
    const std::string list = req.get_param_value("filenos");
    if (list.empty()) {
        files = m_catalogue.all();
    } else {
        std::stringstream stream(list);
        std::string fileno;
        while (std::getline(stream, fileno, ',')) {
            // Skips the gaps in lists such as "1,,2".
            if (fileno.empty())
                continue;
            if (auto entry = m_catalogue.byFileno(fileno)) {
                files.push_back(std::move(*entry));
            } else if (allowUnknown) {
                // A made-up entry for a fileno the catalogue lacks. It goes into the order but not
                // into the catalogue, so a later lookup of it finds nothing.
                CatalogueEntry ghost;
                ghost.fileno = fileno;
                ghost.bbsHo = "0";
                ghost.realName = ghost.title = "없는 파일.bin";
                ghost.tempName = "missing_" + fileno;
                files.push_back(std::move(ghost));
            } else {
                res.status = 404;
                res.set_content("unknown fileno " + fileno + "\n", "text/plain; charset=utf-8");
                return;
            }
        }
    }
    const bool raw = req.get_param_value("raw") == "1";
    res.set_content(raw ? orderJsonText(files, options) : orderBridgeBody(files, options),
                    "text/plain; charset=utf-8");
}

// The lock is held from start to finish, so logs, counters and settings belong to one moment. The
// byte count is the exception: transfers raise it without the lock.
void DevService::handleStats(const httplib::Request &, httplib::Response &res) {
    ordered_json out;
    std::lock_guard lock(m_mutex);
    // The total since the last reset, whereas the lists below stop at the newest 50, oldest first.
    out["file_requests"] = m_fileRequests;
    out["ranges"] = ordered_json::array();
    out["file_log"] = ordered_json::array();
    for (const auto &entry : m_fileLog) {
        out["ranges"].push_back(entry.range);
        out["file_log"].push_back(ordered_json{{"method", entry.method},
                                               {"file", entry.file},
                                               {"range", entry.range},
                                               {"if_range", entry.ifRange},
                                               {"status", entry.status},
                                               {"fault", entry.fault}});
    }
    out["endpoints"] = ordered_json::object();
    for (const auto &[path, count] : m_endpointCounts)
        out["endpoints"][path] = count;
    out["lookups"] = ordered_json::object();
    // Both names are present in the answer even if a lookup has not been called yet.
    for (const char *endpoint : {"fileinfo", "download"}) {
        out["lookups"][endpoint] = ordered_json::array();
        const auto it = m_lookupBodies.find(endpoint);
        if (it != m_lookupBodies.end())
            for (const auto &body : it->second)
                out["lookups"][endpoint].push_back(body);
    }
    out["body_bytes_sent"] = m_bodyBytes.load();
    // Shows what is left: `remaining` goes down as requests use the fault up, and the kind turns
    // to "none" at the end.
    out["fault"] = ordered_json{{"kind", faultName(m_fileFault.kind)},
                                {"after", m_fileFault.after},
                                {"remaining", m_fileFault.remaining},
                                {"file", m_fileFault.file}};
    out["lookup_fault"] = ordered_json{{"kind", lookupFaultName(m_lookupFault.kind)},
                                       {"remaining", m_lookupFault.remaining},
                                       {"endpoint", m_lookupFault.endpoint}};
    out["versioning"] = ordered_json{{"validators", validatorsName(m_versioning.validators)},
                                     {"if_range", m_versioning.honourIfRange ? "honour" : "ignore"}};
    out["address"] = ordered_json{{"query", m_addressForm.query},
                                  {"encoded_slash", m_addressForm.encodedSlash},
                                  {"file_host", m_addressForm.fileHost}};
    out["rate_limit"] = m_rateLimit.load();
    res.set_content(out.dump(2) + "\n", "application/json");
}

// Works in two halves. Everything is parsed and checked first, and a mistake returns 400 with
// nothing changed; the second half applies the values and cannot refuse. A new field therefore
// needs its check above the first call of m_catalogue.add.
void DevService::handleControl(const httplib::Request &req, httplib::Response &res) {
    // A misspelt field is refused rather than ignored. A new field has to be listed here too.
    static const std::vector<std::string> known = {
        "fault",      "after",    "count",         "file",          "lookup_fault", "lookup_count",
        "endpoint",   "add",      "remove",        "swap",          "rate_limit",   "reset_stats",
        "validators", "if_range", "address_query", "encoded_slash", "file_host"};
    for (const auto &[key, value] : req.params)
        if (std::find(known.begin(), known.end(), key) == known.end())
            return badRequest(res, "unknown field \"" + key + "\"");

    // True when the field is absent, with `out` left unset, or when it is a valid number. False
    // therefore means present but malformed.
    auto number = [&](const char *key, std::optional<std::uint64_t> &out) {
        if (!req.has_param(key))
            return true;
        out = parseCount(req.get_param_value(key));
        return out.has_value();
    };
    std::optional<std::uint64_t> after, count, lookupCount, rate;
    if (!number("after", after) || !number("count", count) || !number("lookup_count", lookupCount) ||
        !number("rate_limit", rate))
        return badRequest(res, "after, count, lookup_count and rate_limit must be non-negative integers");

    std::optional<FileFault::Kind> fileFault;
    // The assignment inside the condition is meant: it runs when the field is present and leaves
    // the parsed kind for later.
    if (req.has_param("fault") && !(fileFault = parseFileFault(req.get_param_value("fault"))))
        return badRequest(res, "fault must be none, drop, status500, ignore-range, stall, page200, to-end, "
                               "short-close, short-chunked, changed-total, wrong-length, empty-end or "
                               "chunked-whole");
    std::optional<FileVersioning::Validators> validators;
    if (req.has_param("validators") && !(validators = parseValidators(req.get_param_value("validators"))))
        return badRequest(res, "validators must be etag, last-modified, weak-etag or none");
    std::optional<bool> honourIfRange;
    if (req.has_param("if_range")) {
        const std::string value = req.get_param_value("if_range");
        if (value != "honour" && value != "ignore")
            return badRequest(res, "if_range must be honour or ignore");
        honourIfRange = value == "honour";
    }
    std::optional<bool> addressQuery, encodedSlash;
    if ((req.has_param("address_query") &&
         !(addressQuery = parseSwitch(req.get_param_value("address_query")))) ||
        (req.has_param("encoded_slash") &&
         !(encodedSlash = parseSwitch(req.get_param_value("encoded_slash")))))
        return badRequest(res, "address_query and encoded_slash must be on or off");
    std::optional<std::string> fileHost;
    if (req.has_param("file_host")) {
        fileHost = req.get_param_value("file_host");
        const bool web = fileHost->rfind("http://", 0) == 0 || fileHost->rfind("https://", 0) == 0;
        // No slash at the end, because handleDownloadInfo appends "/files/". An empty value brings
        // back the service's own host and port.
        if (!fileHost->empty() && (!web || fileHost->back() == '/'))
            return badRequest(res, "file_host must be empty or http(s)://HOST[:PORT] without a path");
    }
    std::vector<CatalogueEntry> swaps;
    for (std::size_t i = 0; i < req.get_param_value_count("swap"); ++i) {
        auto entry = m_catalogue.byTempName(req.get_param_value("swap", i));
        if (!entry)
            return badRequest(res, "swap: no file \"" + req.get_param_value("swap", i) + "\"");
        // Another content of the same size, as a re-upload: the generated stream of another seed.
        entry->size = FileContent::open(*entry, m_options.filesDir)->size();
        // Swapping the same file again in a later request restores the earlier seed. With the
        // seed, the strong tag changes as well.
        entry->seed ^= kSwapSeed;
        swaps.push_back(std::move(*entry));
    }
    std::optional<LookupFault::Kind> lookupFault;
    if (req.has_param("lookup_fault") &&
        !(lookupFault = parseLookupFault(req.get_param_value("lookup_fault"))))
        return badRequest(res, "lookup_fault must be none, status500, bad-json, empty-fileinfo or oversized");
    // Checked even if no lookup_fault is given, although it takes effect only together with one.
    const std::string endpoint = req.has_param("endpoint") ? req.get_param_value("endpoint") : "all";
    if (endpoint != "all" && endpoint != "fileinfo" && endpoint != "download")
        return badRequest(res, "endpoint must be fileinfo, download or all");

    std::vector<CatalogueEntry> additions;
    for (std::size_t i = 0; i < req.get_param_value_count("add"); ++i) {
        const auto json = nlohmann::json::parse(req.get_param_value("add", i), nullptr, false);
        std::string why;
        auto entry = json.is_discarded() ? std::nullopt : CatalogueEntry::fromJson(json, why);
        if (!entry)
            return badRequest(res, "add: " + (json.is_discarded() ? std::string("not JSON") : why));
        additions.push_back(std::move(*entry));
    }
    // The order matters when one request names a file more than once: a swap overwrites an
    // addition with the same fileno, and a removal comes last and wins.
    for (auto &entry : additions)
        m_catalogue.add(std::move(entry));
    for (auto &entry : swaps)
        m_catalogue.add(std::move(entry));
    for (std::size_t i = 0; i < req.get_param_value_count("remove"); ++i)
        m_catalogue.remove(req.get_param_value("remove", i));
    // Set without the mutex, since the body providers read it without taking the lock.
    if (rate)
        m_rateLimit = *rate;

    {
        std::lock_guard lock(m_mutex);
        // after, count and file belong to `fault` and have no effect without it. The old fault is
        // replaced as a whole, so nothing of it carries over.
        if (fileFault) {
            m_fileFault = FileFault{};
            m_fileFault.kind = *fileFault;
            m_fileFault.after = after.value_or(0);
            // No count means without limit, and a count of 0 gives a fault that never strikes.
            m_fileFault.remaining = count ? static_cast<long long>(*count) : -1;
            m_fileFault.file = req.get_param_value("file");
            // Raised before the wake-up, so that sleeping stalls find a new number and go on.
            // Setting "none" counts as a change too, which is how a stall is released.
            ++m_faultGeneration;
            m_wake.notify_all();
        }
        if (validators)
            m_versioning.validators = *validators;
        if (honourIfRange)
            m_versioning.honourIfRange = *honourIfRange;
        if (addressQuery)
            m_addressForm.query = *addressQuery;
        if (encodedSlash)
            m_addressForm.encodedSlash = *encodedSlash;
        if (fileHost)
            m_addressForm.fileHost = *fileHost;
        if (lookupFault) {
            m_lookupFault = LookupFault{};
            m_lookupFault.kind = *lookupFault;
            // lookup_count comes first and count is the fallback. With both given, one request can
            // set a file fault and a lookup fault with different counts.
            const auto k = lookupCount ? lookupCount : count;
            m_lookupFault.remaining = k ? static_cast<long long>(*k) : -1;
            m_lookupFault.endpoint = endpoint;
        }
        // Clears logs and counters; faults, rate and address settings stay. As the last step, it
        // also removes this request's own entry from the endpoint counts.
        if (req.get_param_value("reset_stats") == "1") {
            m_fileRequests = 0;
            m_fileLog.clear();
            m_endpointCounts.clear();
            m_lookupBodies.clear();
            m_bodyBytes = 0;
        }
    }
    res.set_content("ok", "text/plain");
}

} // namespace devservice
