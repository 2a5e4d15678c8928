#include "Transfer.h"

#include "FileIo.h"
#include "RangeConnection.h"
#include "mgrid.h"
#include "protocol/common/Decimal.h"
#include "transfer/common/AnswerPolicy.h"
#include "transfer/common/ContentRange.h"
#include "transfer/common/KeptValidator.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace mgrid {

namespace beneath = transfer::beneath;

// A byte range [start, end) of the remote file. Bytes are taken from start on; those written lie at
// their own offsets in the side file (in the save file for the one segment of a server without ranges).
struct Segment {
    Segment(int64_t s, int64_t e) : start(s), end(e) {}
    const int64_t start;
    std::atomic<int64_t> end;       // only shrinks, written under m
    std::atomic<int64_t> done{0};   // bytes taken, written or not yet; only grows, written under m
    std::atomic<int64_t> stored{0}; // bytes written, at most done; written by the owner's connection
    std::mutex m;
    // Under Transfer::mu_.
    int owner = -1;
    int failures = 0;
    std::chrono::steady_clock::time_point retryAt{};

    int64_t remaining() const { return end.load() - start - done.load(); }
    bool complete() const { return remaining() <= 0; }
};

// The bytes a connection has taken and not yet written, in memory allocated once.
struct WriteBatch {
    explicit WriteBatch(size_t size) : bytes(new char[size]), capacity(size) {}
    std::unique_ptr<char[]> bytes;
    const size_t capacity;
    size_t fill = 0;

    char *end() { return bytes.get() + fill; }
    size_t room() const { return capacity - fill; }
};

// One request of one connection and what its answer said.
struct Attempt {
    Transfer *transfer = nullptr;
    CURL *easy = nullptr;
    int connection = 0;
    bool probe = false;
    Segment *segment = nullptr;  // null for a probe until its answer is accepted
    int fd = -1;                 // where the segment's bytes go, at their own offsets
    WriteBatch *batch = nullptr; // the connection's
    int64_t reqStart = 0;
    int64_t reqLast = -1; // -1: open end
    AnswerFields head;
    transfer::AnswerDecision decision;
    bool checked = false;
    bool rejected = false;
    bool localError = false;
    int64_t progress = 0;
    std::string reason;
};

Options optionsFromEnvironment() {
    Options options;
    if (const char *env = std::getenv("MGRID_CONNECTIONS")) {
        auto n = protocol::readDecimal(env);
        if (n && *n >= 1 && *n <= 32)
            options.connections = static_cast<int>(*n);
    }
    return options;
}

namespace {

constexpr int64_t kUnknownEnd = std::numeric_limits<int64_t>::max();
constexpr size_t kReceiveBuffer = 256 << 10;

constexpr const char *kControlName = MGRID_CONTROL_RECORD;
// The name the control record is written under before it replaces the record (see writeFileAtomically).
const std::string kControlTempName = std::string(kControlName) + ".tmp";
// Named as a segment file that starts at offset 0 is: bytes lie at their own offsets.
constexpr const char *kDataName = "seg-0";

transfer::AnswerHead headOf(const Attempt &a) {
    auto view = [](const std::optional<std::string> &v) {
        return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    return {a.head.status,
            view(a.head.contentRange),
            view(a.head.contentLength),
            view(a.head.contentEncoding),
            view(a.head.etag),
            view(a.head.lastModified)};
}

std::string resourceOf(const std::string &url) {
    // The query carries per-request parameters (tokens) that change between lookups of the same file.
    return url.substr(0, url.find('?'));
}

void logFailure(const std::string &file, const std::string &reason) {
    std::fprintf(stderr, "mgrid: %s: %s\n", file.c_str(), reason.c_str());
}

} // namespace

Transfer::Transfer(StartRecord record, Options options, std::unique_ptr<Transfer> predecessor)
    : record_(std::move(record)), options_(options), url_(buildUrl(record_)),
      predecessor_(std::move(predecessor)) {
    directRanges_ = RangeConnection::canCarry(url_);
}

Transfer::~Transfer() {
    stop();
    if (supervisor_.joinable())
        supervisor_.join();
    if (mainFd_ >= 0)
        ::close(mainFd_);
    if (sideFd_ >= 0)
        ::close(sideFd_);
    if (folderFd_ >= 0)
        ::close(folderFd_);
}

void Transfer::start() {
    supervisor_ = std::thread([this] { run(); });
}

void Transfer::stop() {
    // mu_ is not taken: its holders may be waiting for the disk. Without it a waiter can miss this
    // notification, but every wait in the transfer is bounded (at most a second) and checks halt_ again.
    userStop_ = true;
    halt_ = true;
    for (int running : {StatePreparing, StateDownloading}) {
        int expected = running;
        if (state_.compare_exchange_strong(expected, StateStopping))
            break;
    }
    cv_.notify_all();
}

bool Transfer::waitUntilEnded(std::chrono::milliseconds wait) {
    if (!supervisor_.joinable())
        return true;
    return endedFuture_.wait_for(wait) == std::future_status::ready;
}

Status Transfer::status() const {
    Status s;
    s.state = state_.load();
    int64_t total = total_.load();
    s.filesize = total >= 0 ? total : std::max<int64_t>(record_.expectedSize, 0);
    s.speed = speed_.load();
    s.currentFileSize = held_.load();
    s.receiveSize = received_.load();
    return s;
}

int64_t Transfer::mainFileSize() const {
    struct stat st {};
    return ::fstat(mainFd_, &st) == 0 ? st.st_size : -1;
}

std::chrono::milliseconds Transfer::backoff(int failures) const {
    return std::chrono::milliseconds(std::min(100 << std::min(failures - 1, 4), 2000));
}

void Transfer::failLocked(int state, const std::string &reason) {
    if (finalState_ != 0)
        return;
    finalState_ = state;
    halt_ = true;
    logFailure(record_.localfilename, reason);
    cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------------------
// Supervisor: opens the files, starts the connections, and puts the finished file in place.

void Transfer::run() {
    // The earlier transfer may still be writing the very same files.
    predecessor_.reset();
    if (!halt_ && prepare())
        superviseLoop();
    for (auto &t : connections_)
        t.join();
    conclude();
    ended_.set_value();
}

bool Transfer::prepare() {
    beneath::SaveFile save = openSaveFile(record_.downloadFolder, record_.localfilename);
    std::lock_guard lock(mu_);
    if (!save.file) {
        failLocked(StateLocalFile, "cannot open the save file: " + save.file.error);
        return false;
    }
    mainFd_ = save.file.fd.release();
    folderFd_ = save.folder.release();
    saveName_ = save.name;
    sideFolderName_ = save.name + MGRID_SIDE_FOLDER_SUFFIX;
    // The size to resume from is the size of the very file that is written.
    int64_t prefix = save.file.size;
    held_ = prefix;
    if (beneath::Opened side = openSideFolder(folderFd_, sideFolderName_, false))
        sideFd_ = side.fd.release();
    std::optional<ControlRecord> record;
    if (sideFd_ >= 0)
        record = loadControlRecord(sideFd_, kControlName);
    if (record) // a folder of ours made before its mode was kept tight
        ::fchmod(sideFd_, 0700);
    if (record && record->version == ControlRecord::kLayout && resourceOf(record->url) == resourceOf(url_) &&
        record->total > 0 && (record_.expectedSize < 0 || record_.expectedSize == record->total) &&
        prefix <= record->total) {
        validator_ = record->validator;
        normalizeResume(*record, prefix);
        if (finalState_ != 0)
            return false;
        if (record->segments.empty())
            record.reset();
    } else {
        record.reset();
    }
    if (record)
        resumePlan_ = std::move(record);
    else
        discardSideFolderLocked();
    // A prefix the HTTP client left rests on the validator it kept with the file.
    if (validator_.empty() && prefix > 0)
        validator_ = transfer::kept::readValidator(folderFd_, saveName_, mainFd_);
    return true;
}

// Takes over what a control record describes: drops what the prefix already covers, appends held bytes
// that continue the prefix (so that the first segment, which the first answer starts, holds nothing yet),
// keeps the rest and fills any gap with fresh segments.
void Transfer::normalizeResume(ControlRecord &record, int64_t &prefix) {
    std::vector<ControlRecord::Segment> segs = record.segments;
    std::sort(segs.begin(), segs.end(), [](const auto &a, const auto &b) { return a.start < b.start; });
    int64_t previousEnd = 0;
    for (const auto &s : segs) {
        if (s.start >= s.end || s.end > record.total || s.start < previousEnd || s.done > s.end - s.start) {
            record.segments.clear();
            record.total = 0;
            return;
        }
        previousEnd = s.end;
    }

    // Only the files the record lists are the library's; any other file of the folder is left alone. A
    // segment's bytes count as far as the record says and the side file reaches: the record is saved
    // after the bytes it counts were written, and bytes written since are fetched again.
    const std::set<std::string> listed(record.files.begin(), record.files.end());
    const int64_t dataSize = listed.count(kDataName) ? std::max<int64_t>(fileSize(sideFd_, kDataName), 0) : 0;
    std::vector<ControlRecord::Segment> kept;
    for (const auto &s : segs) {
        if (s.end <= prefix)
            continue;
        const int64_t from = std::max(s.start, prefix);
        const int64_t heldEnd = std::clamp<int64_t>(s.start + s.done, from, std::max(dataSize, from));
        if (from == prefix && heldEnd > prefix) {
            const int in = openForReading(sideFd_, kDataName);
            const bool ok = in >= 0 && copyFileRange(in, prefix, mainFd_, prefix, heldEnd - prefix);
            if (in >= 0)
                ::close(in);
            if (!ok) {
                failLocked(StateLocalFile, "cannot append kept bytes to the save file");
                return;
            }
            prefix = heldEnd;
            if (prefix < s.end)
                kept.push_back({prefix, s.end, 0});
            continue;
        }
        kept.push_back({from, s.end, heldEnd - from});
    }

    std::vector<ControlRecord::Segment> plan;
    int64_t cursor = prefix;
    for (const auto &k : kept) {
        if (k.start > cursor)
            plan.push_back({cursor, k.start, 0});
        plan.push_back(k);
        cursor = k.end;
    }
    if (cursor < record.total)
        plan.push_back({cursor, record.total, 0});
    record.segments = std::move(plan);

    int64_t sideBytes = 0;
    for (const auto &s : record.segments)
        sideBytes += s.done;
    for (const std::string &name : listed)
        if (name != kDataName)
            removeFile(sideFd_, name);
    held_ = prefix + sideBytes;
}

void Transfer::discardSideFolderLocked() {
    // A folder of that name without our record may be a user's, or hold other files being fetched.
    if (sideFd_ < 0)
        return;
    const std::optional<ControlRecord> record = loadControlRecord(sideFd_, kControlName);
    if (!record)
        return;
    for (const std::string &name : record->files)
        removeFile(sideFd_, name);
    removeFile(sideFd_, kControlName);
    ::close(sideFd_);
    sideFd_ = -1;
    removeFolderIfEmpty(folderFd_, sideFolderName_);
}

bool Transfer::ensureSideFolder(std::string *why) {
    if (sideFd_ >= 0)
        return true;
    beneath::Opened side = openSideFolder(folderFd_, sideFolderName_, true);
    if (!side) {
        *why = side.error;
        return false;
    }
    sideFd_ = side.fd.release();
    return true;
}

void Transfer::saveRecordLocked() {
    dirty_ = false;
    if (mode_ != Mode::Ranged)
        return;
    ControlRecord record;
    record.url = url_;
    record.total = total_.load();
    record.segmentSize = segmentSize_;
    for (const auto &s : segments_)
        record.segments.push_back({s->start, s->end.load(), s->stored.load()});
    record.validator = validator_;
    record.files = {kControlTempName, kDataName};
    // The bytes the record counts reach the disk before the record does, so that after a power cut it
    // claims none that are not there.
    const bool synced = dataFd_ < 0 || ::fdatasync(dataFd_) == 0;
    if ((!synced || sideFd_ < 0 || !saveControlRecord(sideFd_, kControlName, record)) && finalState_ == 0)
        failLocked(StateLocalFile, "cannot write the control record");
}

void Transfer::superviseLoop() {
    connections_.emplace_back([this] { connectionMain(0); });
    auto lastSave = Clock::now();
    int64_t heldAtSave = held_.load();
    std::unique_lock lock(mu_);
    while (finalState_ == 0 && !userStop_) {
        if (mode_ == Mode::Ranged && !spawned_) {
            spawned_ = true;
            for (int id = 1; id < options_.connections; ++id)
                connections_.emplace_back([this, id] { connectionMain(id); });
        }
        checkComplete();
        lock.unlock();
        sampleSpeed();
        lock.lock();
        // The record says how far each segment got, so it is saved once a second while bytes arrive.
        if ((dirty_ || held_.load() != heldAtSave) && Clock::now() - lastSave >= std::chrono::seconds(1)) {
            heldAtSave = held_.load();
            saveRecordLocked();
            lastSave = Clock::now();
        }
        if (finalState_ != 0 || userStop_)
            break;
        cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    halt_ = true;
    lock.unlock();
    cv_.notify_all();
}

// Every segment written means the file is complete. Called with mu_ held.
void Transfer::checkComplete() {
    if (mode_ != Mode::Ranged || finalState_ != 0)
        return;
    for (const auto &s : segments_)
        if (s->stored.load() < s->end.load() - s->start)
            return;
    finalState_ = StateComplete;
    halt_ = true;
    cv_.notify_all();
}

bool Transfer::replaceSaveFileLocked(std::string *why) {
    struct stat saveStat {};
    const int64_t prefix = mainFileSize();
    if (prefix < 0 || ::fstat(mainFd_, &saveStat) != 0) {
        *why = std::string("cannot read the save file: ") + std::strerror(errno);
        return false;
    }
    if (prefix > 0 && !copyFileRange(mainFd_, 0, dataFd_, 0, prefix)) {
        *why = std::string("cannot copy the prefix: ") + std::strerror(errno);
        return false;
    }
    // The file keeps the save file's permissions, not the side file's; its bytes are on the disk before
    // its name says it is complete.
    if (::fchmod(dataFd_, saveStat.st_mode & 07777) != 0 || ::fdatasync(dataFd_) != 0 ||
        ::renameat(sideFd_, kDataName, folderFd_, saveName_.c_str()) != 0) {
        *why = std::string("cannot put the file in place: ") + std::strerror(errno);
        return false;
    }
    ::close(mainFd_);
    mainFd_ = dataFd_;
    dataFd_ = -1;
    return true;
}

void Transfer::putFinishedFileInPlaceLocked() {
    // The file the save path names must be the one written: before the side file takes its place, so
    // that it never replaces a file someone else put there, and after.
    std::string problem = problemOfSaveFile(record_.downloadFolder, record_.localfilename, mainFd_);
    if (problem.empty() && mode_ == Mode::Ranged) {
        std::string why;
        if (!replaceSaveFileLocked(&why)) {
            finalState_ = 0;
            failLocked(StateLocalFile, why);
            return;
        }
        problem = problemOfSaveFile(record_.downloadFolder, record_.localfilename, mainFd_);
    }
    if (!problem.empty()) {
        // Written where no path leads any more (its folder removed, say): nothing the user can find is
        // complete, and what is kept beside it belongs to no file.
        finalState_ = 0;
        dropSideState_ = true;
        failLocked(StateLocalFile, problem);
    }
}

void Transfer::sampleSpeed() {
    auto now = Clock::now();
    int64_t received = received_.load();
    samples_.emplace_back(now, received);
    while (samples_.size() > 2 && now - samples_[1].first >= std::chrono::milliseconds(1500))
        samples_.erase(samples_.begin());
    double seconds = std::chrono::duration<double>(now - samples_.front().first).count();
    if (seconds > 0.05)
        speed_ =
            static_cast<int64_t>(static_cast<double>(received - samples_.front().second) / 1024.0 / seconds);
}

void Transfer::conclude() {
    std::lock_guard lock(mu_);
    speed_ = 0;
    if (finalState_ == StateComplete)
        putFinishedFileInPlaceLocked();
    if (finalState_ == StateComplete) {
        int64_t size = mainFileSize();
        int64_t want = total_.load() >= 0 ? total_.load() : record_.expectedSize;
        if (want >= 0 && size != want) {
            finalState_ = 0;
            failLocked(StateSizeMismatch, "finished file has " + std::to_string(size) + " bytes, expected " +
                                              std::to_string(want));
            saveRecordLocked();
        } else {
            if (total_.load() < 0)
                total_ = size;
            discardSideFolderLocked();
            transfer::kept::removeValidator(folderFd_, saveName_, mainFd_);
        }
        state_ = finalState_;
    } else {
        if (startAfresh_ || dropSideState_)
            dropKeptStateLocked();
        else if (finalState_ != StateLocalFile)
            saveRecordLocked();
        state_ = finalState_ != 0 ? finalState_ : StateStopped;
    }
    if (mainFd_ >= 0) {
        ::close(mainFd_);
        mainFd_ = -1;
    }
    if (dataFd_ >= 0) {
        ::close(dataFd_);
        dataFd_ = -1;
    }
}

void Transfer::dropKeptStateLocked() {
    discardSideFolderLocked();
    if (startAfresh_) {
        transfer::kept::removeValidator(folderFd_, saveName_, mainFd_);
        if (::ftruncate(mainFd_, 0) != 0)
            logFailure(record_.localfilename,
                       std::string("cannot empty the save file: ") + std::strerror(errno));
    }
    held_ = std::max<int64_t>(mainFileSize(), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Connections: each one runs its own easy handle in a private multi handle, so that a stop is seen within
// one poll interval even when the server sends nothing.

void Transfer::connectionMain(int id) {
    CURL *easy = curl_easy_init();
    CURLM *multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
        std::lock_guard lock(mu_);
        failLocked(StateNetwork, "cannot create a connection");
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PROXY, ""); // the plain HTTP client uses no proxy either
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "libmgrid/0.1");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::curlWrite);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::curlHeader);

    WriteBatch batch(options_.writeBatch);
    std::optional<RangeConnection> direct;
    while (std::optional<Attempt> job = acquire(id)) {
        Attempt &a = *job;
        a.transfer = this;
        a.easy = easy;
        a.connection = id;
        a.batch = &batch;
        std::optional<int> result;
        if (!directRanges_)
            direct.reset();
        else if (!a.probe) {
            if (!direct)
                direct.emplace(url_, options_.writeBatch, halt_);
            result = receiveDirect(a, *direct);
            if (!result) {
                // The host answers in ways read by libcurl's transfer alone (a redirect, say): from here on
                // every connection asks through it.
                directRanges_ = false;
                direct.reset();
            }
        }
        if (!result)
            result = performWithCurl(a, easy, multi);
        // What was received is written, also when the transfer is being stopped.
        flush(a);
        if (!finishAttempt(a, *result))
            break;
    }
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
}

int Transfer::performWithCurl(Attempt &a, CURL *easy, CURLM *multi) {
    std::string range = std::to_string(a.reqStart) + "-" + (a.reqLast >= 0 ? std::to_string(a.reqLast) : "");
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    const std::string ifRange = ifRangeFor();
    curl_slist *headers =
        ifRange.empty() ? nullptr : curl_slist_append(nullptr, ("If-Range: " + ifRange).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &a);

    int result = CURLE_ABORTED_BY_CALLBACK;
    curl_multi_add_handle(multi, easy);
    int running = 1;
    while (!halt_) {
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        int queued = 0;
        if (CURLMsg *msg = curl_multi_info_read(multi, &queued); msg && msg->msg == CURLMSG_DONE) {
            result = msg->data.result;
            break;
        }
        if (running == 0)
            break;
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return result;
}

std::optional<int> Transfer::receiveDirect(Attempt &a, RangeConnection &connection) {
    AnswerFields head;
    CURLcode error = CURLE_OK;
    switch (connection.ask(a.reqStart, a.reqLast, ifRangeFor(), head, error)) {
    case RangeConnection::Result::Unusual:
        return std::nullopt;
    case RangeConnection::Result::Failed:
        return error;
    case RangeConnection::Result::Ok:
        break;
    }
    a.head = std::move(head);
    a.checked = true;
    if (connection.bodyLeft() == 0) {
        // Nothing to take: a range answer without a body has failed.
        a.rejected = true;
        return CURLE_OK;
    }
    if (halt_ || !acceptBody(a)) {
        a.rejected = true;
        connection.close();
        return CURLE_WRITE_ERROR;
    }
    Segment &s = *a.segment;
    while (connection.bodyLeft() > 0) {
        if (halt_) {
            connection.close();
            return CURLE_ABORTED_BY_CALLBACK;
        }
        // The segment may shrink while bytes arrive (a split): what lies past its end is not taken.
        const int64_t room = std::max<int64_t>(s.remaining(), 0);
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(a.batch->room()), room));
        if (want == 0) {
            connection.close();
            return CURLE_WRITE_ERROR;
        }
        size_t n = 0;
        if (CURLcode rc = connection.read(a.batch->end(), want, &n); rc != CURLE_OK)
            return rc;
        const size_t taken = take(a, a.batch->end(), n, [&](size_t len) {
            a.batch->fill += len;
            return a.batch->room() > 0 || flush(a);
        });
        if (taken < n) {
            connection.close();
            return CURLE_WRITE_ERROR;
        }
    }
    return CURLE_OK;
}

std::optional<Attempt> Transfer::acquire(int id) {
    // Every path returns this one object, so it is never moved: GCC 12 takes the empty optionals of a moved
    // Attempt for uninitialised strings.
    std::optional<Attempt> job;
    std::unique_lock lock(mu_);
    while (!halt_ && finalState_ == 0) {
        auto now = Clock::now();
        auto wakeAt = now + std::chrono::seconds(1);
        if (mode_ == Mode::Probing) {
            if (id != 0)
                return job;
            if (now >= probeRetryAt_) {
                job.emplace();
                job->probe = true;
                job->reqStart = mainFileSize();
                return job;
            }
            wakeAt = probeRetryAt_;
        } else if (mode_ == Mode::Ranged) {
            Segment *pick = nullptr;
            for (auto &s : segments_) {
                if (s->owner >= 0 || s->complete())
                    continue;
                if (s->retryAt <= now) {
                    pick = s.get();
                    break;
                }
                wakeAt = std::min(wakeAt, s->retryAt);
            }
            if (pick == nullptr)
                pick = splitLargestLocked();
            if (pick != nullptr) {
                pick->owner = id;
                job.emplace();
                job->segment = pick;
                job->fd = dataFd_;
                job->reqStart = pick->start + pick->done.load();
                job->reqLast = pick->end.load() - 1;
                return job;
            }
        } else {
            return job;
        }
        cv_.wait_until(lock, wakeAt);
    }
    return job;
}

// Gives half of the busiest segment's remaining bytes to an idle connection, so that all connections
// stay busy to the end; the segment's own connection stops at the new end.
Segment *Transfer::splitLargestLocked() {
    Segment *victim = nullptr;
    int64_t best = 0;
    size_t at = 0;
    for (size_t i = 0; i < segments_.size(); ++i) {
        Segment *s = segments_[i].get();
        if (s->owner < 0)
            continue;
        int64_t rem = s->remaining();
        if (rem > best) {
            best = rem;
            victim = s;
            at = i;
        }
    }
    if (victim == nullptr || best < 2 * options_.minSplitPiece)
        return nullptr;
    int64_t mid = 0;
    int64_t end = 0;
    {
        std::lock_guard segLock(victim->m);
        int64_t rem = victim->remaining();
        if (rem < 2 * options_.minSplitPiece)
            return nullptr;
        end = victim->end.load();
        mid = victim->start + victim->done.load() + rem / 2;
        victim->end = mid;
    }
    auto piece = std::make_unique<Segment>(mid, end);
    Segment *result = piece.get();
    segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(at + 1), std::move(piece));
    dirty_ = true;
    return result;
}

size_t Transfer::curlHeader(char *data, size_t size, size_t n, void *user) {
    auto &a = *static_cast<Attempt *>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    auto startsWith = [&](std::string_view prefix) { return startsWithNoCase(line, prefix); };
    if (startsWith("http/")) {
        // A new answer (after a redirect or an interim answer): forget what the previous one said.
        a.head = AnswerFields{};
    } else if (startsWith("content-range:")) {
        a.head.contentRange = std::string(transfer::trimBlanks(line.substr(14)));
    } else if (startsWith("content-length:")) {
        a.head.contentLength = std::string(transfer::trimBlanks(line.substr(15)));
    } else if (startsWith("content-encoding:")) {
        a.head.contentEncoding = std::string(transfer::trimBlanks(line.substr(17)));
    } else if (startsWith("etag:")) {
        a.head.etag = std::string(transfer::trimBlanks(line.substr(5)));
    } else if (startsWith("last-modified:")) {
        a.head.lastModified = std::string(transfer::trimBlanks(line.substr(14)));
    }
    return len;
}

size_t Transfer::curlWrite(char *data, size_t size, size_t n, void *user) {
    auto &a = *static_cast<Attempt *>(user);
    return a.transfer->writeBody(a, data, size * n);
}

size_t Transfer::writeBody(Attempt &a, const char *data, size_t len) {
    if (halt_)
        return 0;
    if (!a.checked) {
        a.checked = true;
        curl_easy_getinfo(a.easy, CURLINFO_RESPONSE_CODE, &a.head.status);
        if (!acceptBody(a)) {
            a.rejected = true;
            return 0;
        }
    }
    const size_t taken = take(a, data, len, [&](size_t n) {
        if (a.batch != nullptr)
            return gather(a, data, n);
        const Segment &s = *a.segment;
        return noteWrite(a, writeAll(a.fd, data, n, s.start + s.stored.load()), n);
    });
    // Past the segment's end (it was split, it is the first answer's open range, or the answer runs past
    // what was asked): stop here.
    return taken == len ? len : 0;
}

template <typename Store> size_t Transfer::take(Attempt &a, const char *data, size_t len, Store store) {
    Segment &s = *a.segment;
    size_t taken = 0;
    bool segmentFull = false;
    bool overrun = false;
    {
        std::lock_guard segLock(s.m);
        int64_t room = std::max<int64_t>(s.remaining(), 0);
        const transfer::BodySlice slice =
            transfer::AnswerPolicy::sliceBody(a.decision, s.start + s.done.load(), static_cast<int64_t>(len));
        taken = static_cast<size_t>(std::min<int64_t>(slice.take, room));
        if (taken > 0 && !rereadMatches(a, data, taken, s.start + s.done.load()))
            return 0;
        s.done += static_cast<int64_t>(taken);
        segmentFull = s.complete();
        overrun = slice.rest == transfer::BodySlice::Rest::Overrun;
    }
    if (taken > 0 && !store(taken))
        return 0;
    if (taken > 0) {
        received_ += static_cast<int64_t>(taken);
        a.progress += static_cast<int64_t>(taken);
        int expected = StatePreparing;
        state_.compare_exchange_strong(expected, StateDownloading);
    }
    if (segmentFull && !flush(a))
        return 0;
    if (overrun) {
        a.rejected = true;
        a.reason = "the answer sent more bytes than it announced";
        return 0;
    }
    return taken;
}

bool Transfer::gather(Attempt &a, const char *data, size_t len) {
    // Filled to the brim before each write: every write but a segment's last is a whole batch, and the
    // batch never grows past its size, so its memory stays what was reserved.
    while (len > 0) {
        const size_t piece = std::min(len, a.batch->room());
        std::memcpy(a.batch->end(), data, piece);
        a.batch->fill += piece;
        data += piece;
        len -= piece;
        if (a.batch->room() == 0 && !flush(a))
            return false;
    }
    return true;
}

bool Transfer::flush(Attempt &a) {
    if (a.batch == nullptr || a.batch->fill == 0)
        return true;
    const Segment &s = *a.segment;
    const size_t n = a.batch->fill;
    a.batch->fill = 0;
    return noteWrite(a, writeTurns_.write(a.fd, a.batch->bytes.get(), n, s.start + s.stored.load()), n);
}

bool Transfer::noteWrite(Attempt &a, bool ok, size_t n) {
    if (!ok) {
        a.localError = true;
        a.reason = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    a.segment->stored += static_cast<int64_t>(n);
    held_ += static_cast<int64_t>(n);
    return true;
}

// Every answer is checked before a byte of it is written.
bool Transfer::acceptBody(Attempt &a) {
    if (a.probe) {
        std::lock_guard lock(mu_);
        return acceptProbeLocked(a);
    }
    a.decision =
        transfer::AnswerPolicy::judgeHead({a.reqStart, a.reqLast, total_.load(), validator_}, headOf(a));
    if (changedOnItsHost(a)) {
        a.reason = "the file changed on its host during the transfer";
        std::lock_guard lock(mu_);
        failAfreshLocked(a.reason);
        return false;
    }
    if (a.decision.action != transfer::AnswerAction::Append) {
        a.reason = a.decision.action == transfer::AnswerAction::Fail
                       ? "range answer: " + a.decision.reason
                       : "range answer has status " + std::to_string(a.head.status);
        return false;
    }
    return true;
}

int64_t Transfer::knownSizeLocked() const {
    if (record_.expectedSize > 0)
        return record_.expectedSize;
    return resumePlan_ ? resumePlan_->total : 0;
}

// The first answer tells the total size and whether ranges work, and its body starts the first segment.
bool Transfer::acceptProbeLocked(Attempt &a) {
    if (finalState_ != 0)
        return false;
    const int64_t prefix = a.reqStart;
    rereadUntil_ = 0;
    a.decision =
        transfer::AnswerPolicy::judgeHead({prefix, -1, knownSizeLocked(), validator_, true}, headOf(a));
    if (changedOnItsHost(a)) {
        a.reason = "the file changed on its host since the kept part was fetched";
        failAfreshLocked(a.reason);
        return false;
    }
    const transfer::AnswerAction action = a.decision.action;
    // The segments of this transfer rest on it; one connection from byte 0 needs none.
    if (validator_.empty() && action == transfer::AnswerAction::Append) {
        validator_ = a.decision.validator;
        keepValidatorWithSaveFileLocked(validator_);
    }
    if (action == transfer::AnswerAction::Append && a.decision.total > prefix) {
        const int64_t total = a.decision.total;
        std::string why;
        if (!ensureSideFolder(&why)) {
            failLocked(StateLocalFile, "cannot create the side folder: " + why);
            return false;
        }
        segments_.clear();
        const bool resumes = resumePlan_ && resumePlan_->total == total && !resumePlan_->segments.empty() &&
                             resumePlan_->segments.front().start == prefix;
        if (resumes) {
            segmentSize_ = resumePlan_->segmentSize;
            for (const auto &r : resumePlan_->segments) {
                auto s = std::make_unique<Segment>(r.start, r.end);
                s->done = r.done;
                s->stored = r.done;
                segments_.push_back(std::move(s));
            }
        } else {
            if (resumePlan_) {
                discardSideFolderLocked();
                if (!ensureSideFolder(&why)) {
                    failLocked(StateLocalFile, "cannot create the side folder: " + why);
                    return false;
                }
            }
            held_ = prefix;
            int64_t rest = total - prefix;
            int64_t n = int64_t(options_.connections) * options_.segmentsPerConnection;
            segmentSize_ = std::clamp((rest + n - 1) / n, options_.minSegment, options_.maxSegment);
            for (int64_t s = prefix; s < total; s += segmentSize_)
                segments_.push_back(std::make_unique<Segment>(s, std::min(s + segmentSize_, total)));
        }
        // The side file is the library's only where its record says so; one of that name that is not is
        // left alone, and the transfer cannot go on.
        const bool dataIsOurs = resumes && std::count(resumePlan_->files.begin(), resumePlan_->files.end(),
                                                      std::string(kDataName)) > 0;
        resumePlan_.reset();
        struct stat taken {};
        if (!dataIsOurs && ::fstatat(sideFd_, kDataName, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
            failLocked(StateLocalFile,
                       std::string("the side folder holds a file that is not the library's: ") + kDataName);
            return false;
        }
        Segment *head = segments_.front().get();
        head->owner = a.connection;
        a.segment = head;
        total_ = total;
        mode_ = Mode::Ranged;
        // The record names the side file before it can exist, so that a kill cannot leave a file of ours
        // that no record claims.
        if (dataFd_ >= 0) {
            ::close(dataFd_);
            dataFd_ = -1;
        }
        saveRecordLocked();
        if (finalState_ != 0)
            return false;
        dataFd_ = openSegmentFile(sideFd_, kDataName, !dataIsOurs);
        if (dataFd_ < 0) {
            failLocked(StateLocalFile, std::string("cannot open the side file: ") + std::strerror(errno));
            return false;
        }
        a.fd = dataFd_;
        cv_.notify_all();
        return true;
    }
    if (action == transfer::AnswerAction::Complete) {
        // An empty range at the end of a file that has all its bytes.
        total_ = prefix;
        finalState_ = StateComplete;
        halt_ = true;
        cv_.notify_all();
        return false;
    }
    if (action == transfer::AnswerAction::Restart || action == transfer::AnswerAction::Reread) {
        // Ranges ignored: the body starts at byte 0, so the file starts again from nothing, or, for a
        // body of no stated length, the bytes held must match it before it goes on past them.
        const bool reread = action == transfer::AnswerAction::Reread;
        if (reread)
            rereadUntil_ = prefix;
        if (!reread && prefix > 0 && ::ftruncate(mainFd_, 0) != 0) {
            failLocked(StateLocalFile, "cannot truncate the save file");
            return false;
        }
        discardSideFolderLocked();
        resumePlan_.reset();
        held_ = 0;
        segments_.clear();
        const int64_t end = a.decision.bodyEnd;
        segments_.push_back(std::make_unique<Segment>(0, end >= 0 ? end : kUnknownEnd));
        Segment *only = segments_.front().get();
        only->owner = a.connection;
        a.segment = only;
        a.fd = mainFd_;
        // One connection writing straight into the save file: nothing to take turns with, and nothing
        // held back to be written after a stop.
        a.batch = nullptr;
        keepValidatorWithSaveFileLocked(a.decision.validator);
        total_ = a.decision.total;
        mode_ = Mode::Single;
        return true;
    }
    if (action == transfer::AnswerAction::Fail) {
        a.reason = "first answer: " + a.decision.reason;
        failOnChangedSizeLocked(a);
    } else if (action == transfer::AnswerAction::Append)
        a.reason = "first answer does not tell the file's size";
    else
        a.reason = "first answer has status " + std::to_string(a.head.status);
    return false;
}

void Transfer::failOnChangedSizeLocked(const Attempt &a) {
    const auto range = transfer::readContentRange(a.head.contentRange.value_or(""));
    const int64_t known = knownSizeLocked();
    if (!range || range->total < 0 || known <= 0 || range->total == known)
        return;
    // Its segments were cut for the file the host no longer has; the prefix stays, as for any answer
    // that does not continue it.
    dropSideState_ = true;
    failLocked(StateSizeMismatch, "the file on its host has " + std::to_string(range->total) +
                                      " bytes now, not " + std::to_string(known));
}

std::string Transfer::ifRangeFor() {
    std::lock_guard lock(mu_);
    return validator_;
}

bool Transfer::changedOnItsHost(const Attempt &a) const {
    if (validator_.empty())
        return false;
    if (a.decision.outdated)
        return true; // a range that names another validator: the host ignores If-Range
    // With If-Range a host whose file changed answers 200 with all of it, under its new validator (a
    // 200 that is not the file, a portal's page, leaves everything as it is). From byte 0 only kept
    // segments rest on the validator: any other one the answer names disowns them.
    const bool other = a.decision.action != transfer::AnswerAction::Fail && !a.decision.validator.empty() &&
                       a.decision.validator != validator_;
    return other && (a.head.status == 200 || a.reqStart == 0);
}

bool Transfer::rereadMatches(Attempt &a, const char *data, size_t len, int64_t offset) {
    const int64_t held = std::min<int64_t>(rereadUntil_ - offset, static_cast<int64_t>(len));
    if (held <= 0)
        return true;
    std::string kept(static_cast<size_t>(held), '\0');
    if (::pread(mainFd_, kept.data(), kept.size(), offset) == held &&
        std::memcmp(kept.data(), data, kept.size()) == 0)
        return true;
    a.rejected = true;
    a.reason = "the whole answer differs from the bytes the file holds at " + std::to_string(offset);
    return false;
}

void Transfer::keepValidatorWithSaveFileLocked(const std::string &value) {
    std::string why;
    if (!transfer::kept::writeValidator(folderFd_, saveName_, mainFd_, value, &why))
        logFailure(record_.localfilename, "cannot keep the validator with the file: " + why);
}

void Transfer::failAfreshLocked(const std::string &reason) {
    // After a stop the save file is no longer this transfer's to empty: it keeps its prefix and
    // validator, and the next start finds the change again.
    if (finalState_ != 0 || userStop_)
        return;
    startAfresh_ = true;
    failLocked(StateNetwork, reason);
}

void Transfer::countProbeFailureLocked(const std::string &reason, bool progressed) {
    if (progressed)
        probeFailures_ = 0;
    if (++probeFailures_ >= options_.maxFailures) {
        failLocked(StateNetwork, reason);
        return;
    }
    probeRetryAt_ = Clock::now() + backoff(probeFailures_);
}

void Transfer::decideRangeNotSatisfiableLocked(const Attempt &a) {
    const int64_t prefix = a.reqStart;
    const auto decision = transfer::AnswerPolicy::judgeHead({prefix, -1, knownSizeLocked()}, headOf(a));
    const auto range = transfer::readContentRange(a.head.contentRange.value_or(""));
    const int64_t total = range ? range->total : -1;
    if (decision.action == transfer::AnswerAction::Complete) {
        total_ = prefix;
        finalState_ = StateComplete;
        halt_ = true;
        cv_.notify_all();
    } else if (total >= 0 && prefix > total) {
        failLocked(StateSizeMismatch, "save file is larger than the remote file");
    } else {
        failLocked(StateNetwork, "server refused the range of the first request");
    }
}

bool Transfer::finishAttempt(Attempt &a, int curlResult) {
    std::lock_guard lock(mu_);
    if (a.localError) {
        failLocked(StateLocalFile, a.reason);
        return true;
    }
    if (!a.checked && curlResult == CURLE_OK && !halt_) {
        // An answer without a body never reached the write check.
        curl_easy_getinfo(a.easy, CURLINFO_RESPONSE_CODE, &a.head.status);
        a.checked = true;
        if (a.probe && a.head.status != 416)
            a.rejected = !acceptProbeLocked(a);
        else
            a.rejected = true;
    }
    std::string reason = !a.reason.empty() ? a.reason
                                           : std::string("transfer error: ") +
                                                 curl_easy_strerror(static_cast<CURLcode>(curlResult));
    if (halt_ || finalState_ != 0) {
        if (a.segment != nullptr)
            a.segment->owner = -1;
        return true;
    }
    if (a.probe && a.segment == nullptr) {
        if (a.head.status == 416)
            decideRangeNotSatisfiableLocked(a);
        else
            countProbeFailureLocked(reason, false);
        return true;
    }
    Segment &s = *a.segment;
    s.owner = -1;
    if (mode_ == Mode::Single) {
        bool whole = curlResult == CURLE_OK && !a.rejected &&
                     transfer::AnswerPolicy::judgeEnd(a.decision, s.start + s.done.load(), nullptr) ==
                         transfer::BodyEnding::Complete;
        if (whole) {
            finalState_ = StateComplete;
            halt_ = true;
        } else {
            // Ask again from what the file now holds; the server may answer with a range or restart.
            // Bytes count as progress only when the file got past where this attempt started, so a
            // server that restarts from 0 and drops every time still fails in the end.
            bool progressed = s.done.load() > a.reqStart;
            segments_.clear();
            mode_ = Mode::Probing;
            countProbeFailureLocked(reason, progressed);
        }
        cv_.notify_all();
        return true;
    }
    cv_.notify_all();
    if (s.complete())
        return true;
    if (curlResult == CURLE_OK && !a.rejected && a.progress > 0)
        return true; // the server sent less than asked; the rest is asked for again
    if (a.progress > 0)
        s.failures = 0;
    if (++s.failures >= options_.maxFailures) {
        failLocked(StateNetwork, reason);
        return true;
    }
    s.retryAt = Clock::now() + backoff(s.failures);
    // A server that turns extra connections away gets fewer of them, while the others carry on.
    bool busyAnswer = a.head.status == 429 || a.head.status == 503;
    bool othersWorking =
        std::any_of(segments_.begin(), segments_.end(), [](const auto &seg) { return seg->owner >= 0; });
    if (busyAnswer && a.progress == 0 && othersWorking)
        return false;
    return true;
}

} // namespace mgrid
