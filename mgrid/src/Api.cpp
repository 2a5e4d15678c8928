// The C entry points: one transfer at a time behind a process-wide session.
#include "mgrid.h"

#include "StartRecord.h"
#include "Transfer.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace {

struct Session {
    std::mutex control; // serialises start and stop
    std::mutex status;  // guards transfer (the pointer) and the fields below, held briefly
    std::unique_ptr<mgrid::Transfer> transfer;
    int stateWithoutTransfer = mgrid::StateIdle;
    std::string index;

    ~Session() {
        // A transfer still running at exit is stopped so that its threads end before the library does.
        std::lock_guard lock(control);
        if (transfer)
            transfer->stop();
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

    Session &s = session();
    std::lock_guard control(s.control);
    mgrid::Transfer *previous = nullptr;
    {
        std::lock_guard lock(s.status);
        previous = s.transfer.get();
    }
    // Stopping waits for the old transfer's threads; status reads meanwhile still describe it.
    if (previous)
        previous->stop();

    mgrid::StartRecordResult parsed = mgrid::parseStartRecord(startRecordJson);
    int error = 0;
    std::string localfile;
    {
        std::lock_guard lock(s.status);
        s.transfer.reset();
        s.index = parsed.index;
        if (parsed.record) {
            localfile = parsed.record->localfilename;
            s.transfer =
                std::make_unique<mgrid::Transfer>(std::move(*parsed.record), mgrid::optionsFromEnvironment());
            s.transfer->start();
        } else {
            s.stateWithoutTransfer = error = mgrid::StateBadRecord;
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
        std::lock_guard lock(s.status);
        if (s.transfer)
            st = s.transfer->status();
        else
            st.state = s.stateWithoutTransfer;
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
    std::lock_guard control(s.control);
    mgrid::Transfer *transfer = nullptr;
    {
        std::lock_guard lock(s.status);
        transfer = s.transfer.get();
    }
    // The pointer stays valid: only start, which holds the control lock too, replaces it.
    if (transfer)
        transfer->stop();
}
