// A stand-in for the fast-download library whose status records a test scripts, to drive the client
// through states the real library reaches only by accident.
#include <deque>
#include <string>

namespace {
std::string lastStart;
std::string startResult = "{\"error\":0}";
bool nullStartResult = false;
std::deque<std::string> statuses;
std::string current;
int stops = 0;
bool nullStatus = false;
} // namespace

extern "C" {

__attribute__((visibility("default"))) const char *startDownload(const char *record) {
    lastStart = record;
    return nullStartResult ? nullptr : startResult.c_str();
}

__attribute__((visibility("default"))) const char *getDownInfo() {
    if (nullStatus)
        return nullptr;
    if (!statuses.empty()) {
        current = statuses.front();
        // The last scripted record repeats, as a library's status does between changes.
        if (statuses.size() > 1)
            statuses.pop_front();
    }
    return current.c_str();
}

__attribute__((visibility("default"))) void stopDownload() {
    ++stops;
}

// Script controls, used by the tests only.
__attribute__((visibility("default"))) void scriptStatuses(const char *const *records, int count,
                                                           bool returnNull) {
    statuses.assign(records, records + count);
    current.clear();
    nullStatus = returnNull;
    stops = 0;
    lastStart.clear();
    startResult = "{\"error\":0}";
    nullStartResult = false;
}
// What the next starts return; NULL returns no text.
__attribute__((visibility("default"))) void scriptStartResult(const char *result) {
    nullStartResult = result == nullptr;
    startResult = result ? result : "";
}
__attribute__((visibility("default"))) const char *scriptedLastStart() {
    return lastStart.c_str();
}
__attribute__((visibility("default"))) int scriptedStops() {
    return stops;
}
}
