#pragma once

#include "ControlRecord.h"
#include "FileIo.h"
#include "StartRecord.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mgrid {

enum State : int {
    StateStopping = -1,
    StateIdle = 0,
    StatePreparing = 1,
    StateDownloading = 2,
    StateComplete = 3,
    StateStopped = 4,
    StateBadRecord = 5,
    StateNetwork = 6,
    StateLocalFile = 7,
    StateSizeMismatch = 8,
};

struct Options {
    int connections = 8;
    // Several segments per connection keep every connection busy to the end: an idle one takes the next
    // segment rather than waiting for a split.
    int segmentsPerConnection = 4;
    int64_t minSegment = 1 << 20;
    // Bounds a segment, so that on a big file a stalled connection holds up little of it.
    int64_t maxSegment = 64 << 20;
    // A busy segment is split for an idle connection only if both halves get at least this much.
    int64_t minSplitPiece = 256 << 10;
    // Received bytes are written in pieces of this size, one connection at a time: writes into one file
    // from many threads at once contend on the file's lock in the kernel, and small ones pay for it often.
    // Each connection holds one piece, the grid's main cost in memory; below about 7/8 MiB the extra
    // turns at the lock cost measurable time and CPU.
    size_t writeBatch = 896 << 10;
    // Attempts in a row without progress before the transfer fails.
    int maxFailures = 6;
};

// Connections from MGRID_CONNECTIONS when it holds 1 to 32, else the default.
Options optionsFromEnvironment();

struct Status {
    int state = StateIdle;
    int64_t filesize = 0;
    int64_t speed = 0;
    int64_t currentFileSize = 0;
    int64_t receiveSize = 0;
};

struct Segment;
struct Attempt;
class RangeConnection;

// One file fetched over several range connections. While the segments arrive, the save file keeps the
// prefix it had; every segment is written once, at its own offset, into one side file. Once all are
// there, the prefix is copied in front of them and that file takes the save file's place.
//
// Nothing a caller does waits for the disk: stop only asks the threads to end, and a transfer started
// while an earlier one still winds down (`predecessor`) lets it end, in its own thread, before it opens a
// file, so two transfers never write at once.
class Transfer {
public:
    Transfer(StartRecord record, Options options, std::unique_ptr<Transfer> predecessor);
    // Stops the transfer and waits for its threads.
    ~Transfer();
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    void start();
    // Asks the transfer to end and returns at once: the state is "stopping" until the threads have ended,
    // then 4 (or what the transfer had already come to).
    void stop();
    // True once every thread of this transfer and of its predecessors has ended, waiting up to `wait`.
    bool waitUntilEnded(std::chrono::milliseconds wait);
    Status status() const;

private:
    using Clock = std::chrono::steady_clock;
    enum class Mode { Probing, Ranged, Single };

    void run();
    bool prepare();
    void normalizeResume(ControlRecord &record, int64_t &prefix);
    void superviseLoop();
    void conclude();
    void checkComplete();
    // Completes the file only where the save path names it, the side file put in place first.
    void putFinishedFileInPlaceLocked();
    // Puts the complete side file in the save file's place.
    bool replaceSaveFileLocked(std::string *why);
    void sampleSpeed();

    void connectionMain(int id);
    // Runs the attempt as a libcurl transfer; its result code.
    int performWithCurl(Attempt &a, CURL *easy, CURLM *multi);
    // Runs a range attempt over a connection of our own, the body received straight into the write
    // batch; its result as a libcurl code, or nothing when the answer is one for libcurl's transfer.
    std::optional<int> receiveDirect(Attempt &a, RangeConnection &connection);
    std::optional<Attempt> acquire(int id);
    Segment *splitLargestLocked();
    bool acceptBody(Attempt &a);
    bool acceptProbeLocked(Attempt &a);
    // The size the file must have: the service's, or else the one a kept control record was made for.
    int64_t knownSizeLocked() const;
    // False when the connection should end.
    bool finishAttempt(Attempt &a, int curlResult);
    void countProbeFailureLocked(const std::string &reason, bool progressed);
    void decideRangeNotSatisfiableLocked(const Attempt &a);

    void failLocked(int state, const std::string &reason);
    // Fails the attempt and has the next start fetch the file from nothing: what is kept belongs to a
    // file the host no longer serves.
    void failAfreshLocked(const std::string &reason);
    // The If-Range value of every request: the validator the kept bytes and this transfer's ranges rest
    // on; empty before there is one.
    std::string ifRangeFor();
    // Whether the answer (judged already) shows that the file changed on its host since the validator
    // the transfer rests on was taken.
    bool changedOnItsHost(const Attempt &a) const;
    // For an answer that rereads the file from byte 0: false (the attempt rejected) when its bytes at
    // `offset` differ from those the file already holds there.
    bool rereadMatches(Attempt &a, const char *data, size_t len, int64_t offset);
    // Keeps the validator with the save file too, where the HTTP client looks for it, so that either
    // client resumes the other's prefix only while the file is unchanged.
    void keepValidatorWithSaveFileLocked(const std::string &value);
    // A first answer whose total is not the size the kept state was made for fails at once; that state
    // is dropped.
    void failOnChangedSizeLocked(const Attempt &a);
    // Discards the side state at the end of a transfer, and empties the save file when it starts afresh.
    void dropKeptStateLocked();
    void saveRecordLocked();
    // Removes the library's own files from the side folder, and the folder when nothing else is in it.
    void discardSideFolderLocked();
    bool ensureSideFolder(std::string *why);
    int64_t mainFileSize() const;
    std::chrono::milliseconds backoff(int failures) const;

    size_t writeBody(Attempt &a, const char *data, size_t len);
    // Takes the received bytes that continue the attempt's segment, `store(n)` keeping the first n of
    // them (false on a write error); how many were taken, 0 when the attempt must end.
    template <typename Store> size_t take(Attempt &a, const char *data, size_t len, Store store);
    // Adds received bytes to the attempt's batch, writing it each time it is full; false on a write error.
    bool gather(Attempt &a, const char *data, size_t len);
    // Writes the bytes an attempt has received and not yet written; false on a write error.
    bool flush(Attempt &a);
    // Counts n bytes written for the attempt's segment, or ends the attempt with the failed write's error.
    bool noteWrite(Attempt &a, bool ok, size_t n);

    static size_t curlWrite(char *data, size_t size, size_t n, void *user);
    static size_t curlHeader(char *data, size_t size, size_t n, void *user);

    const StartRecord record_;
    const Options options_;
    const std::string url_;
    int folderFd_ = -1;          // the folder holding the save file
    std::string saveName_;       // the save file's name in it
    std::string sideFolderName_; // the side folder's name in it
    // The side folder once it exists; changed under mu_ while no segment is being written.
    std::atomic<int> sideFd_{-1};
    int mainFd_ = -1;
    int dataFd_ = -1;       // the side file of the segments; set under mu_ before connections use it
    WriteTurns writeTurns_; // see Options::writeBatch

    mutable std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_.
    Mode mode_ = Mode::Probing;
    std::vector<std::unique_ptr<Segment>> segments_; // ordered by start; objects never move
    std::optional<ControlRecord> resumePlan_;
    int64_t segmentSize_ = 0;
    int probeFailures_ = 0;
    Clock::time_point probeRetryAt_{};
    bool dirty_ = false;
    int finalState_ = 0;
    bool spawned_ = false;
    // The validator of this transfer's first answer, or the one kept with the state it resumes.
    std::string validator_;
    bool startAfresh_ = false;   // the end discards the side state and empties the save file
    bool dropSideState_ = false; // the end discards the side state
    // One connection rereads the file from byte 0 up to here: those bytes are compared, not taken on
    // trust. Set with the first answer; read by that connection alone.
    int64_t rereadUntil_ = 0;

    std::atomic<bool> halt_{false};
    // Range attempts go over connections of our own until the host gives an answer only libcurl reads.
    std::atomic<bool> directRanges_{false};
    std::atomic<bool> userStop_{false};
    std::atomic<int> state_{StatePreparing};
    std::atomic<int64_t> total_{-1};
    std::atomic<int64_t> held_{0};
    std::atomic<int64_t> received_{0};
    std::atomic<int64_t> speed_{0};

    std::vector<std::pair<Clock::time_point, int64_t>> samples_; // supervisor thread only
    std::unique_ptr<Transfer> predecessor_;                      // supervisor thread only once started
    std::thread supervisor_;
    std::vector<std::thread> connections_; // supervisor thread only
    std::promise<void> ended_;
    std::shared_future<void> endedFuture_ = ended_.get_future().share();
};

} // namespace mgrid
