// The C entry points: one transfer at a time behind a process-wide session.
#include "mgrid.h"

#include "StartRecord.h"
#include "Transfer.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace {

// How long the end of the process waits for a stopped transfer to save what it holds. A transfer still
// busy after that is left to the process's end, which its files survive as they survive a kill.
constexpr std::chrono::seconds kExitGrace{2};

// Every call holds `mu` only briefly: none of them waits for a transfer's threads.
struct Session {
    std::mutex mu;
    // The present or last transfer; a stopped one stays here, still ending, until the next start takes
    // it over as its predecessor.
    std::unique_ptr<mgrid::Transfer> transfer;
    bool badRecord = false; // the last start record was rejected
    std::string index;

    ~Session() {
        std::lock_guard lock(mu);
        if (!transfer)
            return;
        transfer->stop();
        // Destroying a transfer whose threads still run would pull their objects away from under them.
        if (!transfer->waitUntilEnded(kExitGrace))
            static_cast<void>(transfer.release());
    }
};

Session &session() {
    static Session s;
    return s;
}

std::string dumpJson(const nlohmann::json &doc) {
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

extern "C" const char *startDownload(const char *startRecordJson) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    thread_local std::string result;

    mgrid::StartRecordResult parsed = mgrid::parseStartRecord(startRecordJson);
    int error = 0;
    std::string localfile;
    Session &s = session();
    {
        std::lock_guard lock(s.mu);
        if (s.transfer)
            s.transfer->stop();
        s.index = parsed.index;
        s.badRecord = !parsed.record;
        if (parsed.record) {
            localfile = parsed.record->localfilename;
            // The new transfer lets the old one end before it touches a file.
            s.transfer = std::make_unique<mgrid::Transfer>(
                std::move(*parsed.record), mgrid::optionsFromEnvironment(), std::move(s.transfer));
            s.transfer->start();
        } else {
            error = mgrid::StateBadRecord;
        }
    }
    result = dumpJson({{"error", error}, {"localfile", localfile}, {"subtitle", ""}});
    return result.c_str();
}

extern "C" const char *getDownInfo(void) {
    thread_local std::string text;
    Session &s = session();
    mgrid::Status st;
    std::string index;
    {
        std::lock_guard lock(s.mu);
        if (s.badRecord)
            st.state = mgrid::StateBadRecord;
        else if (s.transfer)
            st = s.transfer->status();
        index = s.index;
    }
    text = dumpJson({{"state", st.state},
                     {"index", index},
                     {"filesize", st.filesize},
                     {"speed", st.speed},
                     {"current_file_size", st.currentFileSize},
                     {"receive_size", st.receiveSize}});
    return text.c_str();
}

extern "C" void stopDownload(void) {
    Session &s = session();
    std::lock_guard lock(s.mu);
    if (s.transfer)
        s.transfer->stop();
}
