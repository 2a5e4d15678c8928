// libmgrid through its three C functions, against a real server on 127.0.0.1 and real files.
#include "FileIo.h"
#include "RangeServer.h"
#include "transfer/AnswerCases.h"

#include <mgrid.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both units are int64_t, so products such as 12 * MiB + 321 are computed in 64 bits and compare
// with file offsets without a sign or width mismatch.
constexpr int64_t KiB = 1 << 10;
constexpr int64_t MiB = 1 << 20;

// One decoded status. The default state -1 has the value of StateStopping, so a status that could
// not be read never looks like an end state: waitForEnd keeps polling until its deadline instead
// of taking the failure for a result.
struct Info {
    int64_t state = -1;
    std::string index;
    int64_t filesize = -1;
    int64_t speed = -1;
    int64_t current = -1;
    int64_t received = -1;
};

// Reads one status record and checks its shape: exactly the six members with their types.
Info readInfo() {
    // Parsing runs with exceptions off: text that is no JSON gives a discarded value, which fails
    // is_object() and is reported with the text itself. Both early returns leave the defaults of
    // Info in place, so callers always get a value to compare.
    const char *text = getDownInfo();
    Info info;
    if (text == nullptr) {
        ADD_FAILURE() << "getDownInfo returned NULL";
        return info;
    }
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        ADD_FAILURE() << "status is not an object: " << text;
        return info;
    }
    const std::set<std::string> ints{"state", "filesize", "speed", "current_file_size", "receive_size"};
    // The count and the loop work together: six members, each with a known name, and names in a
    // parsed object are unique, so no member can be missing or extra.
    EXPECT_EQ(doc.size(), 6u) << text;
    for (const auto &[key, value] : doc.items()) {
        if (key == "index") {
            EXPECT_TRUE(value.is_string()) << text;
        } else {
            EXPECT_TRUE(ints.count(key) && value.is_number_integer()) << key << " in " << text;
        }
    }
    // The default passed to value() also fixes the type read. With -1 the numbers come back as
    // int, so sizes read through here have to stay below 2 GiB; a test with a larger file would
    // need an int64_t default.
    info.state = doc.value("state", -1);
    info.index = doc.value("index", "?");
    info.filesize = doc.value("filesize", -1);
    info.speed = doc.value("speed", -1);
    info.current = doc.value("current_file_size", -1);
    info.received = doc.value("receive_size", -1);
    return info;
}

// A file that does not exist reads as an empty string, with no error. Callers rely on it: a
// missing control record fails to parse, and a missing save file counts as an empty prefix.
std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces whatever the file held. The stream closes at the end of the function, so the bytes are
// in the file before the caller starts a transfer on it.
void writeFile(const fs::path &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// The save file must always be a correct prefix of the remote file.
::testing::AssertionResult isCorrectPrefix(const fs::path &path, int64_t total) {
    std::string data = readFile(path);
    // Length comes first: a file longer than the remote one is no prefix even when all the shared
    // bytes agree. An empty file and one of exactly `total` bytes both pass.
    if (static_cast<int64_t>(data.size()) > total)
        return ::testing::AssertionFailure() << "file has " << data.size() << " bytes, remote " << total;
    // The cast is needed where char is signed: a byte 0xC8 would otherwise compare as -56 and not
    // as 200. The index is the remote offset, so a block of right bytes written at a wrong place
    // is found as well.
    for (size_t i = 0; i < data.size(); ++i)
        if (static_cast<unsigned char>(data[i]) != RangeServer::byteAt(static_cast<int64_t>(i)))
            return ::testing::AssertionFailure() << "wrong byte at " << i << " of " << data.size();
    return ::testing::AssertionSuccess();
}

// Appends to the name and does not descend into it: "file.bin" has its side folder
// "file.bin.mgrid" next to it. Joining with / would look inside the save file.
fs::path sideFolder(const fs::path &file) {
    return file.string() + ".mgrid";
}

// The bytes the control record says the side folder holds, each range checked against the remote file.
int64_t keptBytes(const fs::path &file) {
    // Reads the state as a later start would find it: control.json says how far each segment got,
    // and seg-0 holds the bytes. The sum leaves out the prefix in the save file, so callers add
    // that file's size to get everything held.
    const json control = json::parse(readFile(sideFolder(file) / "control.json"), nullptr, false);
    if (!control.is_object() || !control["segments"].is_array()) {
        ADD_FAILURE() << "no readable control record";
        return 0;
    }
    // One side file serves all segments, and an offset in it is the offset in the remote file. A
    // segment with start 3 MiB and done 1 MiB is therefore looked up at [3 MiB, 4 MiB) of seg-0.
    const std::string data = readFile(sideFolder(file) / "seg-0");
    int64_t sum = 0;
    for (const auto &s : control["segments"]) {
        const int64_t start = s.value("start", int64_t(0));
        const int64_t done = s.value("done", int64_t(0));
        // A segment that has nothing yet is skipped, since the side file may end before that
        // segment starts and the size check below would then fail without any byte being wrong.
        if (done == 0)
            continue;
        // The size is tested before the compare because compare() throws when its position lies
        // past the end of the string. A record that counts more than the side file holds thus
        // shows up as a failed expectation.
        EXPECT_TRUE(static_cast<int64_t>(data.size()) >= start + done &&
                    data.compare(static_cast<size_t>(start), static_cast<size_t>(done),
                                 RangeServer::bytes(start, done)) == 0)
            << "the record counts wrong bytes at " << start;
        sum += done;
    }
    return sum;
}

// Holds every write of the library back while shut, as a disk that does not answer would.
class WriteGate {
public:
    // Affects writes that reach the gate from now on; one that has already passed goes on. A test
    // that needs a blocked write therefore shuts the gate and then polls held() until it is above
    // zero.
    static void shut() {
        std::lock_guard lock(mu_);
        shut_ = true;
    }
    // The lock is released before the writers are woken, so they do not wake up just to wait for
    // it. All are notified, as several threads may stand at the gate.
    static void open() {
        {
            std::lock_guard lock(mu_);
            shut_ = false;
        }
        cv_.notify_all();
    }
    // Writers held at the gate now.
    static int held() {
        std::lock_guard lock(mu_);
        return held_;
    }
    // The hook itself, run in the thread that is about to write. The writer counts itself before
    // it waits, which is what makes a blocked write visible to the test. With the gate open the
    // wait returns without giving up the lock, so held() never sees a writer that merely passes.
    static void pass() {
        std::unique_lock lock(mu_);
        ++held_;
        cv_.wait(lock, [] { return !shut_; });
        --held_;
    }

private:
    // Static, because the hook is the address of a function and has no object to carry state. The
    // state thus outlives a test, and TearDown has to open the gate again for the next one.
    static inline std::mutex mu_;
    static inline std::condition_variable cv_;
    static inline bool shut_ = false;
    static inline int held_ = 0;
};

// Gives each test a folder of its own and drives the library through startDownload, getDownInfo
// and stopDownload. These calls take no handle, so one current transfer is shared by the whole
// process: a test must not leave one running for the next, and readInfo tells of the latest start.
class GridTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the six X of its argument, so it needs the
        // string's own buffer, and dir_ is taken from the string afterwards. The folder is new and
        // empty, so no state of an earlier run can be resumed by accident.
        std::string templ = (fs::temp_directory_path() / "mgrid-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        setConnections(4);
    }
    // The order matters. The gate opens first, because a thread held there could never end; then
    // the stop is asked for, and its end awaited for up to 600 polls of 50 ms, 30 seconds. Only
    // then are the hook and the folder removed. It also runs when an assertion left the test
    // early, possibly with a transfer under way.
    void TearDown() override {
        WriteGate::open();
        stopDownload();
        // The folder goes only once nothing writes into it any more.
        for (int i = 0; i < 600 && readInfo().state == MGRID_STATE_STOPPING; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mgrid::setWriteHook(nullptr);
        // The error_code form does not throw: a test may have removed or replaced parts of the
        // folder itself, and a failed clean-up should not hide the test's own result.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The library reads the count from the environment, and a value outside 1 to 32 would give its
    // default instead. Call this before start; the last argument replaces the value SetUp has set.
    static void setConnections(int n) { ::setenv("MGRID_CONNECTIONS", std::to_string(n).c_str(), 1); }

    // A complete, valid start record, of which tests change single members. The path and
    // user_params together form the request target, here /d/abc_file.bin?k=v, and the size travels
    // as a decimal string. No downloadfolder is named; tests that need one add it.
    json record(const RangeServer &server, const fs::path &file) const {
        return {{"site", "tessarin"},
                {"server", server.hostPort()},
                {"serverfilename", "/d/abc_file.bin"},
                {"index", "42"},
                {"hash", "abc"},
                {"filesize", std::to_string(server.size())},
                {"localfilename", file.string()},
                {"user_name", ""},
                {"user_pwd", ""},
                {"user_params", "k=v"}};
    }

    // Starts and checks the start result.
    void start(const json &rec) {
        const char *result = startDownload(rec.dump().c_str());
        ASSERT_NE(result, nullptr);
        json doc = json::parse(result, nullptr, false);
        // A fatal assertion leaves just this helper, not the test that called it. The test then
        // goes on to its wait, which ends with whatever state the library reports.
        ASSERT_TRUE(doc.is_object()) << result;
        EXPECT_EQ(doc.value("error", -1), 0) << result;
        EXPECT_EQ(doc.value("localfile", ""), rec["localfilename"].get<std::string>());
    }

    // Polls every 50 ms, checking the file at each poll, until `done` holds for a status.
    template <typename Pred>
    Info pollUntil(const fs::path &file, int64_t total, Pred done, bool checkPrefix = true) {
        // The deadline bounds a hanging transfer to 60 seconds. It is tested after `done`, so a
        // status that satisfies the caller counts even when it comes late, and on expiry the last
        // status is returned for the checks that follow.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (true) {
            Info info = readInfo();
            // Checking at each poll catches a save file that is wrong for a moment in the middle
            // of a transfer, not just at its end. Tests whose file is not expected to be a prefix
            // of RangeServer's bytes pass false.
            if (checkPrefix && fs::exists(file)) {
                EXPECT_TRUE(isCorrectPrefix(file, total));
            }
            // The speed is a passing value that may be back at zero when the transfer ends, so the
            // highest one seen is kept for a test to check later.
            maxSpeed_ = std::max(maxSpeed_, info.speed);
            if (done(info))
                return info;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no end state; last state " << info.state;
                return info;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The end states are 3 (complete) to 8 (size mismatch); stopping is -1, idle 0, preparing 1
    // and downloading 2. A failure ends the wait as well, so the caller has to check which state
    // it got.
    Info waitForEnd(const fs::path &file, int64_t total, bool checkPrefix = true) {
        return pollUntil(
            file, total, [](const Info &i) { return i.state >= 3; }, checkPrefix);
    }
    // Stops; the state is "stopping" until the transfer's threads have ended.
    Info stopAndWaitForEnd(const fs::path &file, int64_t total) {
        // The call returns before the threads have ended, so side files and record may still be
        // changing. Whoever wants to look at them must wait until the state has left "stopping",
        // as done here.
        stopDownload();
        return pollUntil(file, total, [](const Info &i) { return i.state != MGRID_STATE_STOPPING; });
    }

    fs::path dir_;
    int64_t maxSpeed_ = 0;
};

// ---------------------------------------------------------------------------------------------------------

struct CompleteCase {
    // The name becomes the end of the test's name, so within a suite it must be unique and made of
    // letters and digits.
    const char *name;
    int64_t size;
    int connections;
    int64_t prefix; // correct bytes already in the file
};

// The test framework finds this overload by the argument's type and prints the case name in
// failure messages, where it would otherwise dump the struct's raw bytes. The other case types
// have one for the same reason.
void PrintTo(const CompleteCase &c, std::ostream *out) {
    *out << c.name;
}

class CompleteDownload : public GridTest, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(CompleteDownload, FileIsByteIdenticalAndSideFolderGone) {
    const CompleteCase &c = GetParam();
    setConnections(c.connections);
    RangeServer server(c.size);
    fs::path file = dir_ / "file.bin";
    if (c.prefix > 0)
        writeFile(file, RangeServer::bytes(0, c.prefix));

    start(record(server, file));
    Info end = waitForEnd(file, c.size);

    EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
    EXPECT_EQ(end.index, "42");
    EXPECT_EQ(end.filesize, c.size);
    EXPECT_EQ(end.current, c.size);
    // Bytes the file already held are not counted as received. For ExistingPrefixKept that is 6
    // MiB + 12345 less 2 MiB + 77, or 4 MiB + 12268.
    EXPECT_EQ(end.received, c.size - c.prefix);
    EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, c.size));
    EXPECT_FALSE(fs::exists(sideFolder(file)));

    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The first request has no end, as the transfer does not yet know what the host will answer;
    // it begins where the file stops. A prefix of 2 MiB + 77 gives "bytes=2097229-".
    // FileAlreadyWhole expects such a request too, so a local file of the right size is still
    // checked with the host.
    EXPECT_EQ(requests.front().range, "bytes=" + std::to_string(c.prefix) + "-");
    // Distinct starts are counted, not requests, so that a retry at the same offset does not pass
    // for another segment.
    std::set<int64_t> starts;
    for (const auto &r : requests)
        starts.insert(r.start);
    // A segment has at least 1 MiB by default, so sharing can be demanded only where there is that
    // much for each connection. EightConnections has 9 MiB + 1 for eight and must show eight
    // starts; SmallerThanOneSegment, with about 100 KiB, is left out.
    if (c.size - c.prefix >= int64_t(c.connections) * MiB) {
        EXPECT_GE(starts.size(), size_t(c.connections)) << "connections did not share the file";
    }

    stopDownload(); // a finished transfer keeps its state
    EXPECT_EQ(readInfo().state, MGRID_STATE_COMPLETE);
}

// Most sizes end a few bytes past a round number, so that the last segment is uneven and an error
// of one byte at the end of the file shows. The empty and the already whole file are the two cases
// with nothing to fetch.
INSTANTIATE_TEST_SUITE_P(Cases, CompleteDownload,
                         ::testing::Values(CompleteCase{"EmptyFile", 0, 4, 0},
                                           CompleteCase{"SmallerThanOneSegment", 100 * KiB + 3, 8, 0},
                                           CompleteCase{"SeveralSegments", 6 * MiB + 12345, 4, 0},
                                           CompleteCase{"EightConnections", 9 * MiB + 1, 8, 0},
                                           CompleteCase{"OneConnection", 3 * MiB + 1, 1, 0},
                                           CompleteCase{"ExistingPrefixKept", 6 * MiB + 12345, 4,
                                                        2 * MiB + 77},
                                           CompleteCase{"FileAlreadyWhole", 2 * MiB, 4, 2 * MiB}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------------------

struct IgnoredRangesCase {
    const char *name;
    int64_t localBytes; // correct bytes already in the file, past the remote size when larger
};

void PrintTo(const IgnoredRangesCase &c, std::ostream *out) {
    *out << c.name;
}

class IgnoredRanges : public GridTest, public ::testing::WithParamInterface<IgnoredRangesCase> {};

TEST_P(IgnoredRanges, OneConnectionFetchesTheWholeFile) {
    // The host answers every request with the whole file, so segments are impossible and a single
    // connection has to read from byte 0, whatever the save file already holds.
    const int64_t size = 3 * MiB + 5;
    const int64_t local = GetParam().localBytes;
    RangeServer server(size);
    server.setPolicy([](const SeenRequest &) { return Reply{.ignoreRange = true}; });
    fs::path file = dir_ / "file.bin";
    if (local > 0)
        writeFile(file, RangeServer::bytes(0, local));

    start(record(server, file));
    // With 1000 bytes too many in the local file, the prefix check would fail from the first poll
    // on, so it is left out for that case. The comparison at the end still demands exactly the
    // remote bytes, hence a file cut to the remote size.
    Info end = waitForEnd(file, size, local <= size);

    EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
    EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, size));
    // Local bytes save nothing here: the answer starts at byte 0, so even with 1 MiB + 3 present
    // the full 3 MiB + 5 are received. The single request shows that the first answer itself is
    // used and not thrown away for a second one.
    EXPECT_EQ(end.received, size);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(sideFolder(file)));
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoredRanges,
                         ::testing::Values(IgnoredRangesCase{"EmptyFile", 0},
                                           IgnoredRangesCase{"NonEmptyFile", 1 * MiB + 3},
                                           IgnoredRangesCase{"FileLongerThanRemote", 3 * MiB + 5 + 1000}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(GridTest, IdleConnectionsTakeOverPartOfASlowSegment) {
    // Four connections with segments of at least 1 MiB cut this file at each MiB. At 128 KiB/s the
    // segment from 1 MiB to 2 MiB would keep one connection busy for 8 seconds, while the other
    // three soon have nothing left to do.
    const int64_t size = 4 * MiB;
    RangeServer server(size);
    // The second segment's answer crawls; without splitting, one connection would carry it alone.
    server.setPolicy([](const SeenRequest &r) { return Reply{.rate = r.start == 1 * MiB ? 128 * KiB : 0}; });
    fs::path file = dir_ / "file.bin";

    start(record(server, file));
    Info end = waitForEnd(file, size);

    EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
    EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, size));
    EXPECT_EQ(end.received, size);
    // A start strictly between 1 MiB and 2 MiB is no original cut, and no answer is dropped here
    // that would cause a retry from the middle, so such a request comes from a split. Both halves
    // of a split get at least 256 KiB.
    bool split = false;
    for (const auto &r : server.requests())
        split = split || (r.start > 1 * MiB && r.start < 2 * MiB);
    EXPECT_TRUE(split) << "no idle connection took over part of the slow segment";
}

// ---------------------------------------------------------------------------------------------------------

struct RetryCase {
    const char *name;
    std::set<int> dropped; // request numbers whose connection is closed after 100 KiB
};

void PrintTo(const RetryCase &c, std::ostream *out) {
    *out << c.name;
}

class Retries : public GridTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, DroppedConnectionsAreRetriedAndTheFileIsCorrect) {
    const int64_t size = 6 * MiB + 999;
    RangeServer server(size);
    std::set<int> dropped = GetParam().dropped;
    server.setPolicy([dropped](const SeenRequest &r) {
        Reply reply;
        // Numbers run over all requests of the server, starting with 0, and a retry gets a new
        // number. Dropping 1 to 7 therefore hits retries as well. Each dropped answer still brings
        // 100 KiB, and Options::maxFailures counts attempts in a row without progress.
        if (dropped.count(r.number))
            reply.dropAfter = 100 * KiB;
        return reply;
    });
    fs::path file = dir_ / "file.bin";

    start(record(server, file));
    Info end = waitForEnd(file, size);

    EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
    EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, size));
    EXPECT_EQ(end.received, size) << "retried bytes were counted twice";
    // Four connections need at least four requests, and each drop leaves a rest that has to be
    // asked for again: with seven drops that is at least 11.
    EXPECT_GE(server.requests().size(), 4 + dropped.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, Retries,
                         ::testing::Values(RetryCase{"FirstAnswerDropped", {0}},
                                           RetryCase{"SegmentAnswersDropped", {1, 2, 3}},
                                           RetryCase{"RetriesDroppedAgain", {1, 2, 3, 4, 5, 6, 7}}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(GridTest, ServerTurningAwayExtraConnectionsStillGetsTheFile) {
    // Two answers at a time are admitted and four connections ask. The rate makes answers last
    // long enough to overlap; without it, they could follow one another and the limit might never
    // be met.
    const int64_t size = 6 * MiB;
    RangeServer server(size);
    server.setRate(2 * MiB);
    server.setMaxInFlight(2);
    fs::path file = dir_ / "file.bin";

    start(record(server, file));
    Info end = waitForEnd(file, size);

    // Proves that connections really were turned away. Without this check the test would also pass
    // when the limit was never reached.
    EXPECT_GT(server.busyAnswers(), 0);
    EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
    EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, size));
}

// ---------------------------------------------------------------------------------------------------------
// How range answers are framed and whether they keep their connection: every way ends in the whole file,
// and a connection is asked again only when its answer allows it.

struct FramingCase {
    const char *name;
    std::function<Reply(const SeenRequest &)> rangeReply; // for every request after the first
    // Whether requests must share connections, must each have one of their own, or may do either.
    // The chunked and redirected answers are left unchecked: for them the whole file at the end is
    // what counts.
    enum { Reused, NeverReused, Unchecked } connections;
};

void PrintTo(const FramingCase &c, std::ostream *out) {
    *out << c.name;
}

class Framing : public GridTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, RangeAnswersEndInTheWholeFile) {
    const FramingCase &c = GetParam();
    // Segments of at least 1 MiB make about a dozen here, well above the four connections, so each
    // connection has reason to ask again and reuse can be observed.
    const int64_t size = 12 * MiB + 321;
    RangeServer server(size);
    // The first request always gets a plain answer, so that the transfer settles on ranges before
    // the framing under test begins. With it applied to request 0 as well, a case could end up
    // testing the first answer's handling instead.
    server.setPolicy([&c](const SeenRequest &r) { return r.number == 0 ? Reply{} : c.rangeReply(r); });
    fs::path file = dir_ / "file.bin";

    start(record(server, file));
    Info end = waitForEnd(file, size);

    EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
    EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, size));
    const auto requests = server.requests();
    // The client's port identifies a connection. Fewer ports than requests means that some
    // connection carried at least two; as many ports as requests means that none did.
    std::set<int> ports;
    for (const auto &r : requests)
        ports.insert(r.remotePort);
    if (c.connections == FramingCase::Reused) {
        EXPECT_LT(ports.size(), requests.size()) << "no connection was asked twice";
    } else if (c.connections == FramingCase::NeverReused) {
        EXPECT_EQ(ports.size(), requests.size()) << "a connection was asked again after it was closed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"LengthFramedAnswers", [](const SeenRequest &) { return Reply{}; }, FramingCase::Reused},
        FramingCase{"ConnectionClosedAfterEachAnswer",
                    [](const SeenRequest &) { return Reply{.close = true}; }, FramingCase::NeverReused},
        FramingCase{"ChunkedRangeAnswers", [](const SeenRequest &) { return Reply{.chunked = true}; },
                    FramingCase::Unchecked},
        FramingCase{"RangesRedirected",
                    [](const SeenRequest &r) {
                        // The redirect leads to the same target with a mark added, and a marked
                        // target is served normally, so each range is redirected once and not for
                        // ever. The mark can follow an ampersand because the target already has
                        // the query k=v.
                        return r.target.find("moved") != std::string::npos
                                   ? Reply{}
                                   : Reply{.status = 302, .location = r.target + "&moved=1"};
                    },
                    FramingCase::Unchecked}),
    [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------------------

struct FailureCase {
    // A policy that breaks answers, and the state in which the transfer must give up. A localExtra
    // of 0 would mean a complete local file, so -1 stands for no local file.
    const char *name;
    std::function<Reply(const SeenRequest &)> policy;
    int expectedState;
    int64_t localExtra = -1; // >= 0: the file already holds the whole remote file plus this many bytes
};

void PrintTo(const FailureCase &c, std::ostream *out) {
    *out << c.name;
}

class Failures : public GridTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, ReportFailureAndLeaveACorrectPrefix) {
    const FailureCase &c = GetParam();
    const int64_t size = 6 * MiB;
    RangeServer server(size);
    server.setPolicy(c.policy);
    fs::path file = dir_ / "file.bin";
    std::string before;
    if (c.localExtra >= 0) {
        // The added bytes are all 'x', so the local file is the whole remote file followed by
        // something foreign. It must come out unchanged: cutting it to size would destroy bytes
        // the library did not write.
        before = RangeServer::bytes(0, size) + std::string(static_cast<size_t>(c.localExtra), 'x');
        writeFile(file, before);
    }

    start(record(server, file));
    // The per-poll check is left out where the file is longer than the remote one from the start,
    // since it could never pass.
    Info end = waitForEnd(file, size, c.localExtra < 0);

    EXPECT_EQ(end.state, c.expectedState);
    if (c.localExtra >= 0) {
        EXPECT_TRUE(readFile(file) == before) << "a file that is not a prefix was changed";
    } else {
        EXPECT_TRUE(isCorrectPrefix(file, size));
        // A failed transfer must leave less than the whole file. With all the bytes in place, the
        // failure state would contradict the file.
        EXPECT_LT(fs::file_size(file), uintmax_t(size));
    }
}

// Leaves request 0 intact and applies the fault from request 1 on, so the transfer has begun to
// fetch ranges when the fault hits it.
Reply laterRequests(const SeenRequest &r, Reply fault) {
    return r.number > 0 ? fault : Reply{};
}

// Two cases, EveryAnswer500 and FirstAnswerShifted, break the first answer too and so test the
// start of a transfer; the others break the ranges that follow a good one. The last case has a
// faultless host and fails on the local file alone, with 100 bytes too many, hence another state.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    ::testing::Values(
        FailureCase{"EveryAnswer500", [](const SeenRequest &) { return Reply{.status = 500}; },
                    MGRID_STATE_NETWORK},
        FailureCase{"RangeAnswers500",
                    [](const SeenRequest &r) { return laterRequests(r, Reply{.status = 500}); },
                    MGRID_STATE_NETWORK},
        FailureCase{"RangeStartShifted",
                    [](const SeenRequest &r) { return laterRequests(r, Reply{.shiftStart = 1}); },
                    MGRID_STATE_NETWORK},
        FailureCase{"ContentRangeMissing",
                    [](const SeenRequest &r) { return laterRequests(r, Reply{.omitContentRange = true}); },
                    MGRID_STATE_NETWORK},
        FailureCase{"TotalChanged",
                    [](const SeenRequest &r) { return laterRequests(r, Reply{.shiftTotal = 1}); },
                    MGRID_STATE_NETWORK},
        FailureCase{"RangeAnsweredWithWholeFile",
                    [](const SeenRequest &r) { return laterRequests(r, Reply{.ignoreRange = true}); },
                    MGRID_STATE_NETWORK},
        FailureCase{"FirstAnswerShifted", [](const SeenRequest &) { return Reply{.shiftStart = 1}; },
                    MGRID_STATE_NETWORK},
        FailureCase{"LocalFileLargerThanRemote", [](const SeenRequest &) { return Reply{}; },
                    MGRID_STATE_SIZE_MISMATCH, 100}),
    [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------------------
// The answers table shared with the HTTP client, with the manager's six attempts: never a wrong file
// marked complete.

class AnswerTable : public GridTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTable, EndsWholeOrKeepsAPrefix) {
    const AnswerCase &row = GetParam();
    AnswerServer server(answerFileSize);
    server.setAnswer(row.answer, row.at);
    const fs::path file = dir_ / "file.bin";
    // A negative presentBytes means no file at all, while 0 means an existing empty one. The clamp
    // keeps the negative value out of substr, where it would turn into a huge length; `before` is
    // then empty in both cases.
    const std::string before = server.content().substr(0, size_t(std::max<int64_t>(row.presentBytes, 0)));
    if (row.presentBytes >= 0)
        writeFile(file, before);
    // Three meanings in one number: negative takes the true size, 0 sends an empty size as a
    // service that names none would, and a positive value is sent as it stands, right or wrong.
    const int64_t itemSize = row.itemSize < 0 ? answerFileSize : row.itemSize;
    const json rec = {{"site", "tessarin"},
                      {"server", "127.0.0.1:" + std::to_string(server.port())},
                      {"serverfilename", row.path},
                      {"index", "42"},
                      {"hash", "abc"},
                      {"filesize", itemSize > 0 ? std::to_string(itemSize) : ""},
                      {"localfilename", file.string()},
                      {"user_name", ""},
                      {"user_pwd", ""},
                      {"user_params", ""}};

    Info end;
    // The initial state of `end` is not "complete", so at least one start is made. Later starts go
    // on with whatever the one before left behind, so an error that builds up over several
    // attempts shows too. The first completion ends the loop.
    for (int attempt = 0; attempt < 6 && end.state != MGRID_STATE_COMPLETE; ++attempt) {
        start(rec);
        // The check at each poll compares with RangeServer's pattern, while this file comes from
        // AnswerServer, so it is switched off and the contents are compared after the loop.
        end = waitForEnd(file, answerFileSize, false);
    }

    const std::string after = readFile(file);
    if (row.grid == Outcome::Whole) {
        EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
        EXPECT_TRUE(after == server.content()) << after.size() << " bytes";
    } else if (row.grid == Outcome::Unchecked) {
        // For such a row the answers give the library nothing by which it could notice a wrong
        // byte: completion and length are demanded, the contents are not.
        EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
        EXPECT_EQ(int64_t(after.size()), answerFileSize);
    } else {
        EXPECT_NE(end.state, MGRID_STATE_COMPLETE);
        std::string why;
        EXPECT_TRUE(isPrefixOf(after, server.content(), int64_t(before.size()), &why)) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTable, ::testing::ValuesIn(answerCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A whole answer without a length is read over the bytes the file holds; one that differs from them is
// another file and changes nothing.
TEST_F(GridTest, WholeAnswerThatDiffersFromTheHeldBytesKeepsThem) {
    AnswerServer server(answerFileSize);
    server.setAnswer(Answer::WholeChunked);
    const fs::path file = dir_ / "file.bin";
    // The held MiB comes from the old content, so it has to differ from the current content
    // somewhere within that MiB; otherwise the comparison would find nothing to refuse and the
    // download would rightly complete.
    const std::string held = server.oldContent().substr(0, size_t(MiB));
    writeFile(file, held);
    const json rec = {{"site", "tessarin"},
                      {"server", "127.0.0.1:" + std::to_string(server.port())},
                      {"serverfilename", "/file"},
                      {"index", "42"},
                      {"hash", "abc"},
                      {"filesize", std::to_string(answerFileSize)},
                      {"localfilename", file.string()},
                      {"user_name", ""},
                      {"user_pwd", ""},
                      {"user_params", ""}};

    start(rec);
    const Info end = waitForEnd(file, answerFileSize, false);

    EXPECT_EQ(end.state, MGRID_STATE_NETWORK);
    EXPECT_TRUE(readFile(file) == held);
}

// ---------------------------------------------------------------------------------------------------------

TEST_F(GridTest, StopKeepsAPrefixAndAControlRecordAndARestartResumes) {
    const int64_t size = 8 * MiB;
    RangeServer server(size);
    // The rate keeps the 8 MiB under way long enough for the poll below to see 2 MiB held and stop
    // well before the end.
    server.setRate(1 * MiB);
    server.setPolicy([](const SeenRequest &) { return Reply{.etag = "\"v1\""}; });
    fs::path file = dir_ / "file.bin";
    json rec = record(server, file);

    start(rec);
    pollUntil(file, size, [](const Info &i) { return i.current >= 2 * MiB; });
    Info stopped = stopAndWaitForEnd(file, size);

    EXPECT_EQ(stopped.state, MGRID_STATE_STOPPED);
    EXPECT_GT(maxSpeed_, 0);
    EXPECT_TRUE(isCorrectPrefix(file, size));
    const int64_t prefix = static_cast<int64_t>(fs::file_size(file));
    // After a stop, the size in the status must equal what is really on disk: the prefix in the
    // save file plus the bytes the record vouches for. Bytes received but never written must not
    // be counted, or a restart would be promised more than it finds.
    EXPECT_EQ(stopped.current, prefix + keptBytes(file)) << "held bytes differ from what is kept";
    json control = json::parse(readFile(sideFolder(file) / "control.json"), nullptr, false);
    ASSERT_TRUE(control.is_object());
    EXPECT_EQ(control.value("total", int64_t(-1)), size);
    ASSERT_TRUE(control["segments"].is_array());
    EXPECT_FALSE(control["segments"].empty());
    EXPECT_EQ(control.value("validator", ""), "\"v1\"");
    EXPECT_EQ(readInfo().state, MGRID_STATE_STOPPED) << "state changed after the stop";
    // The record holds the address with its query: the side state is the user's alone.
    EXPECT_EQ(fs::status(sideFolder(file)).permissions() & fs::perms::all, fs::perms::owner_all);
    int segmentFiles = 0;
    for (const auto &entry : fs::directory_iterator(sideFolder(file))) {
        SCOPED_TRACE(entry.path().filename().string());
        // rfind with position 0 tests whether the name begins with "seg-" without searching
        // further; the resulting bool adds 0 or 1 to the count.
        segmentFiles += entry.path().filename().string().rfind("seg-", 0) == 0;
        EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_GT(segmentFiles, 0);

    server.setRate(0);
    // The server keeps its list across both transfers, so the count taken here is the index of the
    // first request of the resumed one.
    const size_t before = server.requests().size();
    start(rec);
    Info end = waitForEnd(file, size);

    EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
    EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, size));
    // The restart fetches exactly the rest: had the stop come at 2.5 MiB, 5.5 MiB would be
    // received. A larger number would mean that segments were thrown away.
    EXPECT_EQ(end.received, size - stopped.current) << "kept bytes were fetched again";
    EXPECT_FALSE(fs::exists(sideFolder(file)));
    auto requests = server.requests();
    ASSERT_GT(requests.size(), before);
    // Not necessarily equal: kept bytes that directly follow the save file's prefix need not be
    // fetched, so the first request may start further on, but never inside the prefix.
    EXPECT_GE(requests[before].start, prefix);
    EXPECT_EQ(requests[before].ifRange, "\"v1\"") << "the resume rests on the kept validator";
}

TEST_F(GridTest, StopReturnsWithStalledServers) {
    const int64_t size = 4 * MiB;
    RangeServer server(size);
    server.setRate(512 * KiB);
    // Request 0 is answered, slowly; every later one stalls. The transfer thus gets as far as
    // ranges and then has connections waiting for data that does not come.
    server.setPolicy([](const SeenRequest &r) { return Reply{.stall = r.number > 0}; });
    fs::path file = dir_ / "file.bin";

    start(record(server, file));
    // Four requests mean that all four connections have asked, so the stop below meets three that
    // are stalled and not just one that is reading.
    pollUntil(file, size, [&](const Info &i) { return i.current > 0 && server.requests().size() >= 4; });

    EXPECT_EQ(stopAndWaitForEnd(file, size).state, MGRID_STATE_STOPPED);
    EXPECT_TRUE(isCorrectPrefix(file, size));
    EXPECT_TRUE(fs::exists(sideFolder(file) / "control.json"));
    // A stop after the end is allowed and changes nothing: the state stays "stopped" and does not
    // fall back to "stopping".
    stopDownload();
    EXPECT_EQ(readInfo().state, MGRID_STATE_STOPPED);
}

TEST_F(GridTest, StartWhileRunningStopsTheFirstTransfer) {
    RangeServer stalled(4 * MiB);
    stalled.setPolicy([](const SeenRequest &) { return Reply{.stall = true}; });
    RangeServer normal(2 * MiB + 9);
    fs::path first = dir_ / "first.bin";
    fs::path second = dir_ / "second.bin";

    start(record(stalled, first));
    // Waits until the first transfer has reached its host, so that the second start meets a
    // connection waiting for data and not a transfer that has hardly begun.
    pollUntil(first, stalled.size(), [&](const Info &) { return !stalled.requests().empty(); });
    json rec = record(normal, second);
    // Another index makes the two transfers distinguishable in the status. From the second start
    // on, the status must be that of the new transfer, although the old one may still be ending.
    rec["index"] = "7";
    start(rec);
    Info end = waitForEnd(second, normal.size());

    EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
    EXPECT_EQ(end.index, "7");
    EXPECT_TRUE(readFile(second) == RangeServer::bytes(0, normal.size()));
    EXPECT_TRUE(isCorrectPrefix(first, stalled.size()));
}

// Writes taken in turn from many threads: each lands at its own offset, and each thread learns how its own
// write went, with its errno, though another thread may have made it. No call makes more than a bounded
// run of writes before its thread gets back to its own work. The hook slows every write, so that writes
// queue up behind the one under way, and counts the writes of each thread.
struct WriteMakers {
    static void note() {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        ++made;
    }
    // Counted per thread, because a write may be made by another thread than the one that asked
    // for it. The hook runs in the thread that makes the write, so the count tells who did the
    // work, not for whom.
    static inline thread_local int made = 0; // writes this thread has made
};

TEST_F(GridTest, WritesInTurnEachReportTheirOwnResult) {
    constexpr int kThreads = 6;
    constexpr int kWrites = 30;
    constexpr size_t kPiece = 64 * KiB;
    const fs::path path = dir_ / "turns.bin";
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // Writing to this device always fails with ENOSPC, which gives one thread a known error to
    // receive while the writes of the others succeed.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(file, 0);
    ASSERT_GE(full, 0);
    mgrid::setWriteHook(&WriteMakers::note);
    mgrid::WriteTurns turns;
    // 6 threads with 30 pieces of 64 KiB each make 180 pieces, 11.25 MiB. The buffer is shared and
    // just read, and each piece is taken from the offset at which it is written.
    const std::string bytes = RangeServer::bytes(0, kThreads * kWrites * int64_t(kPiece));
    // Each thread touches just its own element of these vectors, so they need no lock; the test
    // reads them after the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<int> wrongErrors(kThreads, 0);
    std::vector<int> mostInOneCall(kThreads, 0); // writes a thread made in one call of its own
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const bool toFull = t == 2; // one thread writes to a device that is always full
            for (int i = 0; i < kWrites; ++i) {
                // Pieces are dealt out in turn: thread t gets t, t + 6, t + 12 and so on. Thread 2
                // in its second round writes piece 8, at offset 524288. Neighbouring pieces thus
                // belong to different threads, and a mixed-up offset lands in another thread's
                // piece.
                const int64_t offset = (int64_t(i) * kThreads + t) * int64_t(kPiece);
                // Cleared first, so that an ENOSPC seen after a failed write was set by this call
                // and is not left over from an earlier one.
                errno = 0;
                // The difference across the call is the number of writes this thread made in it: 0
                // when another thread made its write, 1 for just its own, more when it took over
                // others that were queued.
                const int before = WriteMakers::made;
                const bool ok = turns.write(toFull ? full : file, bytes.data() + offset, kPiece, offset);
                mostInOneCall[t] = std::max(mostInOneCall[t], WriteMakers::made - before);
                failures[t] += ok ? 0 : 1;
                wrongErrors[t] += !ok && errno != ENOSPC ? 1 : 0;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    ::close(file);
    ::close(full);

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], t == 2 ? kWrites : 0) << "thread " << t;
        EXPECT_EQ(wrongErrors[t], 0) << "thread " << t;
    }
    const int longest = *std::max_element(mostInOneCall.begin(), mostInOneCall.end());
    EXPECT_LE(longest, mgrid::WriteTurns::kMostInARow);
    // With writes slowed to 300 microseconds and six threads, queues have to form. If no call made
    // more than one write, the handing over would not have been tested at all.
    EXPECT_GT(longest, 1) << "no write was handed over";
    const std::string written = readFile(path);
    // The file has its full length although one thread never writes to it: the last piece, 179,
    // belongs to thread 5, and writing it extends the file over the gaps.
    ASSERT_EQ(written.size(), bytes.size());
    for (int64_t at = 0; at < int64_t(written.size()); at += int64_t(kPiece)) {
        // Pieces 2, 8, 14 and so on went to the full device. In the file they are holes, which
        // read as zero bytes; anything else there would mean that a write went to the wrong
        // descriptor.
        const bool reachedTheFile = (at / int64_t(kPiece)) % kThreads != 2;
        const std::string piece = written.substr(size_t(at), kPiece);
        if (reachedTheFile)
            ASSERT_TRUE(piece == bytes.substr(size_t(at), kPiece)) << "at " << at;
        else
            ASSERT_TRUE(piece == std::string(kPiece, '\0')) << "at " << at;
    }
}

// A disk that stops answering: while a write of the library waits, stop, status and a new start (the
// user starting the file again, then closing the window) all return, and the new transfer does not touch
// the file before the old one has ended. Once the disk answers, the stop has left a prefix that the next
// start completes.
TEST_F(GridTest, CallsReturnWhileWritesAreHeldAndTheStoppedPrefixResumes) {
    const int64_t size = 8 * MiB;
    RangeServer server(size);
    server.setRate(1 * MiB);
    server.setPolicy([](const SeenRequest &) { return Reply{.etag = "\"v1\""}; });
    fs::path file = dir_ / "file.bin";
    json rec = record(server, file);
    // Set before the start, so that every write of the transfer passes the gate. It is open at
    // first, and the first MiB gets through.
    mgrid::setWriteHook(&WriteGate::pass);

    start(rec);
    pollUntil(file, size, [](const Info &i) { return i.current >= 1 * MiB; });
    WriteGate::shut();
    // A shut gate alone proves nothing until a thread stands at it. A connection writes when its
    // batch of 896 KiB is full, so it takes a moment until one arrives.
    pollUntil(file, size, [](const Info &) { return WriteGate::held() > 0; });
    // From here on no new request may go out until the third start. The number serves twice below:
    // to show that the second transfer asked for nothing, and as the index of the third one's
    // first request.
    const size_t requestsWhileHeld = server.requests().size();

    stopDownload();
    EXPECT_EQ(readInfo().state, MGRID_STATE_STOPPING);
    // The second transfer gets the first as its predecessor and waits for it in its own thread, so
    // this call returns although a write is still held. Its status is "preparing" with no bytes,
    // since it has not opened the file.
    start(rec);
    const Info waiting = readInfo();
    EXPECT_EQ(waiting.state, MGRID_STATE_PREPARING);
    EXPECT_EQ(waiting.current, 0) << "the new transfer took over the file while the old one still writes";
    stopDownload();
    // Still "stopping": the second transfer has not ended while the one before it is stuck at the
    // gate, so the state must not claim that the files are at rest.
    EXPECT_EQ(readInfo().state, MGRID_STATE_STOPPING);
    EXPECT_GT(WriteGate::held(), 0) << "the gate let a write through";
    EXPECT_TRUE(isCorrectPrefix(file, size));

    WriteGate::open();
    const Info stopped = pollUntil(file, size, [](const Info &i) { return i.state != MGRID_STATE_STOPPING; });
    EXPECT_EQ(stopped.state, MGRID_STATE_STOPPED);
    EXPECT_EQ(server.requests().size(), requestsWhileHeld) << "the stopped second transfer asked the server";
    EXPECT_TRUE(fs::exists(sideFolder(file) / "control.json"));
    // Prefix and side file together. The first MiB was held before the gate was shut, so at least
    // that much has to survive two stops and a blocked write.
    const int64_t kept = static_cast<int64_t>(fs::file_size(file)) + keptBytes(file);
    EXPECT_GE(kept, 1 * MiB);
    const json control = json::parse(readFile(sideFolder(file) / "control.json"), nullptr, false);
    EXPECT_EQ(control.value("validator", ""), "\"v1\"")
        << "the stop lost the validator the kept bytes rest on";

    server.setRate(0);
    start(rec);
    const Info end = waitForEnd(file, size);
    EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
    EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, size));
    // The third start must find what the first one kept, with the second, stopped before it did
    // anything, having changed nothing in between.
    EXPECT_EQ(end.received, size - kept) << "kept bytes were fetched again";
    ASSERT_GT(server.requests().size(), requestsWhileHeld);
    EXPECT_EQ(server.requests()[requestsWhileHeld].ifRange, "\"v1\"");
}

// ---------------------------------------------------------------------------------------------------------

// A side folder left by an earlier run (or damaged), and what a new start must take over from it. The
// side file holds each segment's bytes at their own offsets.
struct ResumeCase {
    // Segments are half-open ranges of the remote file, and `done` counts the bytes held from
    // `start` on: {3 MiB, 5 MiB, 1 MiB} has [3 MiB, 4 MiB) and lacks the rest.
    const char *name;
    int64_t prefix;
    struct Seg {
        int64_t start, end, done;
    };
    std::vector<Seg> segments;
    // What has to be fetched of the 8 MiB: all that neither the prefix nor a usable segment holds.
    // With a 1 MiB prefix and nothing usable that is 7 MiB. The unreadable record ends before this
    // number is compared.
    int64_t expectedReceived;
    // What is wrong with control.json, if anything. Matching leaves the record itself in order,
    // though its segments may still contradict one another or the side file.
    enum class Record { Matching, OtherPath, OtherSize, Unreadable, EarlierLayout } record;
    int64_t sideFileEnd = -1; // the side file cut short here (a run killed before its writes were kept)
};

void PrintTo(const ResumeCase &c, std::ostream *out) {
    *out << c.name;
}

class Resume : public GridTest, public ::testing::WithParamInterface<ResumeCase> {};
using R = ResumeCase::Record;

TEST_P(Resume, TakesOverValidSegmentsOnly) {
    const ResumeCase &c = GetParam();
    const int64_t size = 8 * MiB;
    RangeServer server(size);
    fs::path file = dir_ / "file.bin";
    writeFile(file, RangeServer::bytes(0, c.prefix));
    fs::create_directory(sideFolder(file));
    json segments = json::array();
    // Bytes nobody fetched are a pattern the server never sends, so taking them over shows.
    std::string data(static_cast<size_t>(size), '\x5a');
    for (const auto &s : c.segments) {
        segments.push_back({{"start", s.start}, {"end", s.end}, {"done", s.done}});
        // Limits the bytes laid down to the segment's own length. DoneBeyondItsSegment claims 1
        // MiB + 10 for a segment of 1 MiB; without the limit, 10 right bytes would spill into the
        // next segment, which is to hold none.
        const int64_t held = std::min(s.done, s.end - s.start);
        data.replace(static_cast<size_t>(s.start), static_cast<size_t>(held),
                     RangeServer::bytes(s.start, held));
        // The earlier layout kept each segment's bytes in a file of its own.
        if (c.record == R::EarlierLayout && held > 0)
            writeFile(sideFolder(file) / ("seg-" + std::to_string(s.start)),
                      RangeServer::bytes(s.start, held));
    }
    // The side file normally reaches to the end of the last segment. A case with sideFileEnd cuts
    // it, so that the record counts bytes which are not there.
    data.resize(static_cast<size_t>(c.sideFileEnd >= 0 ? c.sideFileEnd : c.segments.back().end));
    if (c.record != R::EarlierLayout)
        writeFile(sideFolder(file) / "seg-0", data);
    writeFile(sideFolder(file) / "seg-999", "stale");
    // The query differs on purpose: it carries per-request parameters, not the file's identity.
    json control = {{"version", c.record == R::EarlierLayout ? 1 : 2},
                    {"url", "http://" + server.hostPort() +
                                (c.record == R::OtherPath ? "/d/abc_other.bin" : "/d/abc_file.bin") +
                                "?k=other"},
                    {"total", c.record == R::OtherSize ? size + 1 : size},
                    {"segment_size", 2 * MiB},
                    {"segments", segments}};
    // The list of the library's own files exists in the newer layout alone. In the earlier one the
    // segments themselves tell the names, such as seg-3145728 for the one starting at 3 MiB, and
    // those files have to be gone at the end as well.
    if (c.record != R::EarlierLayout)
        control["files"] = {"control.json.tmp", "seg-0"};
    // The unreadable record breaks off in the middle, as one cut short while it was written would.
    writeFile(sideFolder(file) / "control.json", c.record == R::Unreadable ? "{\"url\": 3" : control.dump());

    start(record(server, file));
    Info end = waitForEnd(file, size);

    // Only what a readable record lists is the library's: seg-999 is no file of any record.
    EXPECT_EQ(readFile(sideFolder(file) / "seg-999"), "stale");
    if (c.record == R::Unreadable) {
        // Its side file is nobody's, so the transfer may not take its place.
        EXPECT_EQ(end.state, MGRID_STATE_LOCAL_FILE);
        EXPECT_TRUE(readFile(sideFolder(file) / "seg-0") == data);
        return;
    }
    EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
    EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, size));
    EXPECT_EQ(end.received, c.expectedReceived);
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(sideFolder(file)))
        left.push_back(entry.path().filename().string());
    // Exactly the foreign file is left, and the folder stays on its account. Any other name here
    // would be a file the library forgot to remove.
    EXPECT_EQ(left, std::vector<std::string>{"seg-999"});
}

// Plan used by most cases: [1M,3M) was the head, [3M,5M) holds 1M, [5M,8M) is complete.
const std::vector<ResumeCase::Seg> kPlan{
    {1 * MiB, 3 * MiB, 0}, {3 * MiB, 5 * MiB, 1 * MiB}, {5 * MiB, 8 * MiB, 3 * MiB}};

// Worked through in MiB: with a prefix of 1, the plan keeps 1 + 3, so 3 are fetched. A prefix of
// 3.5 leaves [4, 5) missing, so 1. A side file cut at 6 holds [3, 4) and [5, 6), so 5. The gap
// lacks [1, 3) and [4, 5), so 3. Where one segment overlaps another or counts beyond its end, the
// whole record is distrusted and all 7 are fetched, not just that segment.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resume,
    ::testing::Values(ResumeCase{"KeptSegmentsAreReused", 1 * MiB, kPlan, 3 * MiB, R::Matching},
                      ResumeCase{"PrefixGrewIntoASegment", 3 * MiB + MiB / 2, kPlan, 1 * MiB, R::Matching},
                      ResumeCase{"PrefixGrewPastSegments", 6 * MiB, kPlan, 0, R::Matching},
                      ResumeCase{"KeptBytesContinueThePrefix",
                                 1 * MiB,
                                 {{1 * MiB, 3 * MiB, 2 * MiB}, kPlan[1], kPlan[2]},
                                 1 * MiB,
                                 R::Matching},
                      ResumeCase{"GapInTheRecord", 1 * MiB, {kPlan[1], kPlan[2]}, 3 * MiB, R::Matching},
                      ResumeCase{"SideFileShorterThanTheRecord", 1 * MiB, kPlan, 5 * MiB, R::Matching,
                                 6 * MiB},
                      ResumeCase{"DoneBeyondItsSegment",
                                 1 * MiB,
                                 {kPlan[0], {3 * MiB, 4 * MiB, 1 * MiB + 10}, {4 * MiB, 8 * MiB, 0}},
                                 7 * MiB,
                                 R::Matching},
                      ResumeCase{"OverlappingSegments",
                                 1 * MiB,
                                 {kPlan[0], kPlan[1], {4 * MiB, 8 * MiB, 4 * MiB}},
                                 7 * MiB,
                                 R::Matching},
                      ResumeCase{"RecordForAnotherPath", 1 * MiB, kPlan, 7 * MiB, R::OtherPath},
                      ResumeCase{"RecordForAnotherSize", 1 * MiB, kPlan, 7 * MiB, R::OtherSize},
                      ResumeCase{"RecordOfTheEarlierLayout", 1 * MiB, kPlan, 7 * MiB, R::EarlierLayout},
                      ResumeCase{"UnreadableRecord", 1 * MiB, kPlan, 7 * MiB, R::Unreadable}),
    [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------------------

// The side folder's name may already be taken by a user's folder, or hold another queued file: only the
// library's own files go, and the folder only when nothing else is left in it.
TEST_F(GridTest, OnlyTheLibrarysOwnSideFilesAreRemoved) {
    // Each row puts a user's files into the folder the library wants to use. A name like seg-2
    // must not be enough to make a file the library's own, with or without a readable record
    // beside it.
    const struct {
        const char *name;
        bool ourRecord;
        const char *userFile; // a file of the user's named like one of the library's
        int64_t state;
    } cases[] = {{"usersFolder", false, "seg-2", MGRID_STATE_COMPLETE},
                 {"queuedFileInsideOurFolder", true, "seg-2", MGRID_STATE_COMPLETE},
                 // The side file's name is taken: the user's file wins.
                 {"usersSideFileNameInTheWay", false, "seg-0", MGRID_STATE_LOCAL_FILE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RangeServer server(3 * MiB);
        fs::path file = dir_ / (std::string(c.name) + ".bin");
        fs::create_directories(sideFolder(file) / "sub");
        writeFile(sideFolder(file) / "other.bin", "queued file");
        writeFile(sideFolder(file) / "sub" / "notes.txt", "user's notes");
        writeFile(sideFolder(file) / c.userFile, "user's bytes");
        // A readable record for another address, with no segments. It makes control.json the
        // library's own and thus removable, but it names no segment file, so seg-2 next to it
        // remains the user's.
        if (c.ourRecord)
            writeFile(sideFolder(file) / "control.json", json{{"version", 1},
                                                              {"url", "http://elsewhere/x"},
                                                              {"total", 9},
                                                              {"segment_size", 9},
                                                              {"segments", json::array()}}
                                                             .dump());

        start(record(server, file));
        Info end = waitForEnd(file, server.size());

        EXPECT_EQ(end.state, c.state);
        // When the side file's name is taken, the transfer ends with an error and the save file is
        // not compared; the user's three files must be intact either way.
        if (c.state == MGRID_STATE_COMPLETE) {
            EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, server.size()));
            EXPECT_FALSE(fs::exists(sideFolder(file) / "control.json"));
        }
        EXPECT_EQ(readFile(sideFolder(file) / "other.bin"), "queued file");
        EXPECT_EQ(readFile(sideFolder(file) / "sub" / "notes.txt"), "user's notes");
        EXPECT_EQ(readFile(sideFolder(file) / c.userFile), "user's bytes");
    }
}

// Every request after the first answer carries If-Range with that answer's validator.
TEST_F(GridTest, RangesRestOnTheFirstAnswersValidator) {
    const char *date = "Mon, 01 Jun 2026 10:00:00 GMT";
    // The ETag wins when it is strong. A weak one begins with W and not with a quote, so the date
    // is used in its place, and with neither the header value stays empty.
    const struct {
        const char *name;
        const char *etag;
        const char *lastModified;
        const char *ifRange;
    } cases[] = {
        {"strongETag", "\"v1\"", date, "\"v1\""},
        {"weakETagIsNone", "W/\"v1\"", date, date},
        {"noValidator", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RangeServer server(6 * MiB);
        server.setPolicy(
            [&](const SeenRequest &) { return Reply{.etag = c.etag, .lastModified = c.lastModified}; });
        const fs::path file = dir_ / (std::string(c.name) + ".bin");

        start(record(server, file));
        const Info end = waitForEnd(file, server.size());

        EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
        const auto requests = server.requests();
        // Four connections share 6 MiB, so at least four requests are due. Fewer would leave the
        // loop below with little or nothing to check.
        ASSERT_GE(requests.size(), 4u);
        // The file starts from nothing, so there are no kept bytes and no validator for the first
        // request to rest on.
        EXPECT_EQ(requests.front().ifRange, "");
        for (size_t i = 1; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].ifRange, c.ifRange) << "request " << i;
    }
}

// A file that changes on its host while its segments are fetched is never spliced: the attempt fails,
// nothing of the old file is kept, and the next start fetches the new file from its first byte.
TEST_F(GridTest, FileChangedDuringTheTransferStartsAfresh) {
    // In both rows the change comes with request 3, after three answers under "v1". RangeServer's
    // bytes depend on the offset alone and are the same under both tags, so the tag is the one
    // sign of the change; the test therefore checks what was kept and requested, not just the
    // contents.
    const struct {
        const char *name;
        std::function<Reply(const SeenRequest &)> policy;
    } cases[] = {
        {"anotherValidatorInARange",
         [](const SeenRequest &r) { return Reply{.etag = r.number < 3 ? "\"v1\"" : "\"v2\""}; }},
        // The host honours If-Range: the file it has now comes whole, under its new validator.
        {"wholeFileForARange",
         [](const SeenRequest &r) {
             return Reply{.ignoreRange = r.number >= 3, .etag = r.number < 3 ? "\"v1\"" : "\"v2\""};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RangeServer server(6 * MiB);
        server.setRate(2 * MiB);
        server.setPolicy(c.policy);
        const fs::path file = dir_ / (std::string(c.name) + ".bin");

        start(record(server, file));
        const Info failed = waitForEnd(file, server.size(), false);

        EXPECT_EQ(failed.state, MGRID_STATE_NETWORK);
        // Nothing may be left of the old file: the save file is emptied and the side folder gone.
        // Otherwise the next start would continue a prefix of one version with the bytes of
        // another.
        EXPECT_EQ(failed.current, 0);
        EXPECT_EQ(fs::file_size(file), 0u);
        EXPECT_FALSE(fs::exists(sideFolder(file)));

        server.setRate(0);
        server.setPolicy([](const SeenRequest &) { return Reply{.etag = "\"v2\""}; });
        const size_t before = server.requests().size();
        start(record(server, file));
        const Info end = waitForEnd(file, server.size());

        EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
        EXPECT_EQ(end.received, server.size());
        EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, server.size()));
        // The first request after the change starts at byte 0, which shows that the new file is
        // fetched whole and not from where the old one had stopped.
        EXPECT_EQ(server.requests()[before].range, "bytes=0-");
    }
}

// The host's file has another size than the kept state was cut for: the attempt fails at once, the side
// state goes, and the prefix stays (grown by no more than the kept bytes that continued it).
TEST_F(GridTest, HostFileOfAnotherSizeDropsTheSideState) {
    const int64_t size = 8 * MiB;
    RangeServer server(size);
    server.setRate(1 * MiB);
    const fs::path file = dir_ / "file.bin";
    start(record(server, file));
    pollUntil(file, size, [](const Info &i) { return i.current >= 2 * MiB; });
    const Info stopped = stopAndWaitForEnd(file, size);
    ASSERT_TRUE(fs::exists(sideFolder(file) / "control.json"));
    const int64_t prefix = static_cast<int64_t>(fs::file_size(file));

    server.setRate(0);
    // The start record still names 8 MiB and so does the kept control record, so the changed total
    // in the host's answer is what contradicts them.
    server.setPolicy([](const SeenRequest &) { return Reply{.shiftTotal = 1}; });
    start(record(server, file));
    const Info end = waitForEnd(file, size);

    EXPECT_EQ(end.state, MGRID_STATE_SIZE_MISMATCH);
    EXPECT_FALSE(fs::exists(sideFolder(file)));
    EXPECT_TRUE(isCorrectPrefix(file, size));
    const int64_t after = static_cast<int64_t>(fs::file_size(file));
    EXPECT_GE(after, prefix);
    EXPECT_LE(after, stopped.current);
}

// A save file that no path names any more when its last byte is written is no completion, and the next
// start begins afresh.
TEST_F(GridTest, SaveFileGoneWhileWrittenIsNoCompletion) {
    // Three ways for the path to lose the file while the library still has it open. Writing
    // through the open descriptor goes on working in each of them, so success of the writes alone
    // does not show that the user will find the file.
    const struct {
        const char *name;
        std::function<void(const fs::path &folder, const fs::path &file)> takeAway;
    } cases[] = {
        {"folderRemoved", [](const fs::path &folder, const fs::path &) { fs::remove_all(folder); }},
        {"fileMovedAway",
         [](const fs::path &folder, const fs::path &file) { fs::rename(file, folder / "moved.bin"); }},
        {"fileReplaced",
         [](const fs::path &, const fs::path &file) {
             // A file of the same name is there again, but it is another one. Testing merely
             // whether the name exists would take this for a completion.
             fs::remove(file);
             writeFile(file, "");
         }},
    };
    // One connection and a file of 512 KiB, less than a write batch of 896 KiB: the bytes gather
    // in memory, and there is about a second at this rate to take the file away before the last
    // one is written.
    setConnections(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RangeServer server(512 * KiB);
        server.setRate(512 * KiB);
        const fs::path downloads = dir_ / c.name;
        const fs::path folder = downloads / "sub";
        const fs::path file = folder / "file.bin";
        json rec = record(server, file);
        // With the download folder named, the library makes missing folders below it. The second
        // start needs this after the row that removes "sub".
        rec["downloadfolder"] = downloads.string();

        start(rec);
        // Bytes received, not yet all written: they are written in batches.
        pollUntil(file, server.size(), [](const Info &i) { return i.received > 0; });
        c.takeAway(folder, file);
        const Info end = waitForEnd(file, server.size(), false);

        EXPECT_EQ(end.state, MGRID_STATE_LOCAL_FILE);

        server.setRate(0);
        start(rec);
        const Info again = waitForEnd(file, server.size());
        EXPECT_EQ(again.state, MGRID_STATE_COMPLETE);
        // The second start must produce the file at its path from nothing, also where the first
        // one's bytes went into a file that was moved or deleted.
        EXPECT_TRUE(readFile(file) == RangeServer::bytes(0, server.size()));
    }
}

// The path and the query reach the host as the address writes them, in the first request and in the
// range requests; only bytes that cannot stand in a request line are escaped.
TEST_F(GridTest, PathAndQueryGoOutAsWritten) {
    // The first two rows hold escapes that must not be decoded or escaped again: %2F is no path
    // separator, and %41 stays as it is although it stands for a plain letter. In the third, a
    // space, #, ? and bytes beyond ASCII are raw in the path and get escaped; a raw ? would start
    // the query too early.
    const struct {
        const char *path;
        const char *query;
        const char *target;
    } cases[] = {
        {"/sub%2Fpart.bin", "k=v", "/sub%2Fpart.bin?k=v"},
        {"/d/%ED%95%9C%41.bin", "k=v&t=%41b", "/d/%ED%95%9C%41.bin?k=v&t=%41b"},
        {"/d/a b#c?e/\xED\x95\x9C.bin", "x=1", "/d/a%20b%23c%3Fe/%ED%95%9C.bin?x=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        RangeServer server(3 * MiB);
        fs::path file = dir_ / "file.bin";
        // All rows use the same save file. Left in place, it would already be whole for the next
        // row, which would then have no ranges to request.
        fs::remove(file);
        json rec = record(server, file);
        rec["serverfilename"] = c.path;
        rec["user_params"] = c.query;

        start(rec);
        Info end = waitForEnd(file, server.size());

        EXPECT_EQ(end.state, MGRID_STATE_COMPLETE);
        auto requests = server.requests();
        // At least one request besides the first is needed, since the target of range requests is
        // to be checked too and they may go over another kind of connection.
        ASSERT_GT(requests.size(), 1u);
        for (const auto &r : requests)
            EXPECT_EQ(r.target, c.target) << r.range;
    }
}

// No download folder is named in this record, so the library has no leave to create folders: the
// missing one is an error and is still missing afterwards.
TEST_F(GridTest, MissingSaveFolderIsALocalFileError) {
    RangeServer server(10 * KiB);
    fs::path file = dir_ / "missing" / "file.bin";

    start(record(server, file));
    Info end = waitForEnd(file, server.size());

    EXPECT_EQ(end.state, MGRID_STATE_LOCAL_FILE);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Links planted below the download folder, at the save file, a folder on its way or the side folder:
// the transfer fails with a local-file error or completes in a real file, and nothing outside changes.
TEST_F(GridTest, NoLinkBelowTheDownloadFolderIsFollowed) {
    RangeServer server(300 * KiB);
    // `relative` is the save path below the download folder and `plant` prepares the trap before
    // the start. Without withFolder the record does not name the download folder, and a link at
    // the file itself must be refused all the same.
    struct Row {
        const char *name;
        const char *relative;
        std::function<void(const fs::path &downloads, const fs::path &outside)> plant;
        bool withFolder;
        int64_t state;
    };
    // The links at the save file point to new.bin, which does not exist outside. An open that
    // followed such a link and created its target would leave that file behind, where the listing
    // at the end finds it.
    const Row rows[] = {
        {"link at the file", "item.bin",
         [](const fs::path &d, const fs::path &o) { fs::create_symlink(o / "new.bin", d / "item.bin"); },
         true, MGRID_STATE_LOCAL_FILE},
        {"link at the file, old record", "item.bin",
         [](const fs::path &d, const fs::path &o) { fs::create_symlink(o / "new.bin", d / "item.bin"); },
         false, MGRID_STATE_LOCAL_FILE},
        {"link at a folder", "sub/item.bin",
         [](const fs::path &d, const fs::path &o) { fs::create_symlink(o, d / "sub"); }, true,
         MGRID_STATE_LOCAL_FILE},
        {"folder at the save path", "item.bin",
         [](const fs::path &d, const fs::path &) { fs::create_directory(d / "item.bin"); }, true,
         MGRID_STATE_LOCAL_FILE},
        // Not the library's own folder, so it is neither followed nor removed.
        {"link at the side folder", "item.bin",
         [](const fs::path &d, const fs::path &o) { fs::create_directory_symlink(o, d / "item.bin.mgrid"); },
         true, MGRID_STATE_LOCAL_FILE},
        {"missing folders are made", "a/b/item.bin", [](const fs::path &, const fs::path &) {}, true,
         MGRID_STATE_COMPLETE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own pair of folders, so that a link or file of one row cannot
        // influence the next.
        const fs::path downloads = dir_ / row.name / "downloads";
        const fs::path outside = dir_ / row.name / "outside";
        fs::create_directories(downloads);
        fs::create_directories(outside);
        writeFile(outside / "keep.bin", "outside");
        row.plant(downloads, outside);
        const fs::path file = downloads / row.relative;
        json rec = record(server, file);
        if (row.withFolder)
            rec["downloadfolder"] = downloads.string();

        start(rec);
        const Info end = waitForEnd(file, server.size());
        EXPECT_EQ(end.state, row.state);
        if (row.state == MGRID_STATE_COMPLETE) {
            EXPECT_TRUE(isCorrectPrefix(file, server.size()) &&
                        fs::file_size(file) == uint64_t(server.size()));
        }
        std::vector<std::string> outsideNow;
        // The listing must hold exactly the file put there before the start: a new name would mean
        // that a link was followed, a missing one that the clean-up went through it. The contents
        // are compared as well, in case the file was overwritten in place.
        for (const auto &entry : fs::directory_iterator(outside))
            outsideNow.push_back(entry.path().filename().string());
        EXPECT_EQ(outsideNow, std::vector<std::string>{"keep.bin"});
        EXPECT_EQ(readFile(outside / "keep.bin"), "outside");
    }
}

TEST_F(GridTest, SavePathOutsideTheDownloadFolderIsABadRecord) {
    RangeServer server(10 * KiB);
    json rec = record(server, dir_ / "elsewhere" / "item.bin");
    rec["downloadfolder"] = (dir_ / "downloads").string();
    // The error comes in the start result itself, since the path can be judged from the record
    // alone, before any thread or connection is needed. No folder may have been made by then.
    const json result = json::parse(startDownload(rec.dump().c_str()));
    EXPECT_EQ(result.value("error", -1), MGRID_STATE_BAD_RECORD);
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(GridTest, BadStartRecordsFail) {
    fs::path file = dir_ / "never.bin";
    // A record with nothing missing, from which each case spoils one member, so that a refusal can
    // be put down to that member.
    json good = {{"site", "tessarin"},
                 {"server", "127.0.0.1:1"},
                 {"serverfilename", "/d/abc_x.bin"},
                 {"index", "42"},
                 {"hash", "abc"},
                 {"filesize", "10"},
                 {"localfilename", file.string()},
                 {"user_name", ""},
                 {"user_pwd", ""},
                 {"user_params", "k=v"}};
    // Both helpers work on a copy, so a change made for one case does not reach the next.
    auto with = [&](const char *key, json value) {
        json r = good;
        r[key] = std::move(value);
        return r.dump();
    };
    auto without = [&](const char *key) {
        json r = good;
        r.erase(key);
        return r.dump();
    };
    struct Case {
        const char *name;
        // Empty stands for a null pointer passed to startDownload, which is different from an
        // empty text.
        std::optional<std::string> text;
        // The index the status must show after the refusal. It is reported whenever it could be
        // read as a string, even if another member is bad, so that the caller can tell which item
        // failed; a numeric index or unreadable text gives an empty one.
        std::string index;
    };
    const Case cases[] = {
        {"null pointer", std::nullopt, ""},
        {"not JSON", "{site", ""},
        {"not an object", "[1,2]", ""},
        {"member missing", without("user_pwd"), "42"},
        {"index is a number", with("index", 42), ""},
        {"filesize is null", with("filesize", nullptr), "42"},
        {"filesize not decimal", with("filesize", "12x"), "42"},
        {"path without leading slash", with("serverfilename", "d/x.bin"), "42"},
        {"server with a path", with("server", "host/evil:80"), "42"},
        {"empty save path", with("localfilename", ""), "42"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *result = startDownload(c.text ? c.text->c_str() : nullptr);
        ASSERT_NE(result, nullptr);
        json doc = json::parse(result, nullptr, false);
        // The default is 0, the value for success, so a result without an error member fails the
        // check as well.
        EXPECT_EQ(doc.value("error", 0), MGRID_STATE_BAD_RECORD) << result;
        // A refused start also becomes the current status, so a caller that just polls learns of
        // it and does not go on seeing the state of an earlier transfer.
        Info info = readInfo();
        EXPECT_EQ(info.state, MGRID_STATE_BAD_RECORD);
        EXPECT_EQ(info.index, c.index);
        EXPECT_FALSE(fs::exists(file));
    }
}

} // namespace
