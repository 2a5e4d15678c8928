#include "transfer/DownloadHttpClient.h"
#include "BeneathPath.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Bytes that differ from offset to offset, so a misplaced or repeated piece changes the file.
QByteArray makeContent(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 0x9e3779b9u;
    for (qsizetype i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

const QByteArray &content() {
    static const QByteArray bytes = makeContent(3 * MiB + 517);
    return bytes;
}

qint64 contentSize() {
    return content().size();
}

::testing::AssertionResult isPrefixOfContent(const QByteArray &bytes) {
    if (bytes.size() > contentSize())
        return ::testing::AssertionFailure() << bytes.size() << " bytes, more than the remote file";
    const auto mismatch = std::mismatch(bytes.begin(), bytes.end(), content().begin());
    if (mismatch.first != bytes.end())
        return ::testing::AssertionFailure() << "differs at byte " << (mismatch.first - bytes.begin());
    return ::testing::AssertionSuccess();
}

enum class Fault {
    None,          // honest ranges, 416 from the end of the file on
    IgnoreRange,   // 200 with the whole file
    NoLength,      // 200 with the whole file, chunked, without Content-Length
    ServerError,   // 500 with an error page
    Unsatisfiable, // 416 whatever was asked
    WrongStart,    // 206 that starts before the requested byte
    Encoded,       // 206 that claims a gzip body
    ShortRange,    // 206 that covers only `at` bytes although more remain
    DropAfter,     // connection closed after `at` body bytes
    StallAfter,    // silence after `at` body bytes until the server stops
};

// A file server on 127.0.0.1 with its own Range handling and faults chosen by the test.
class RangeServer {
public:
    RangeServer() {
        m_server.Get("/file",
                     [this](const httplib::Request &req, httplib::Response &res) { serve(req, res); });
        m_server.Get("/moved",
                     [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/file"); });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }

    ~RangeServer() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_server.stop();
        m_thread.join();
    }

    QString url(const char *path = "/file") const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(QLatin1String(path));
    }

    void setFault(Fault fault, qint64 at = 0) {
        std::lock_guard lock(m_mutex);
        m_fault = fault;
        m_faultAt = at;
    }

    // Sends the body in pieces with a pause after each, so that a transfer stays in flight.
    void setPacing(qint64 pieceBytes, int pauseMs) {
        std::lock_guard lock(m_mutex);
        m_pieceBytes = pieceBytes;
        m_pauseMs = pauseMs;
    }

    // The Range header of every request for the file, in order.
    std::vector<std::string> rangeHeaders() const {
        std::lock_guard lock(m_mutex);
        return m_ranges;
    }

private:
    static qint64 requestedStart(const std::string &range) {
        if (range.rfind("bytes=", 0) != 0 || range.back() != '-')
            return -1;
        return std::stoll(range.substr(6, range.size() - 7));
    }

    void serve(const httplib::Request &req, httplib::Response &res) {
        Fault fault;
        qint64 at;
        {
            std::lock_guard lock(m_mutex);
            m_ranges.push_back(req.get_header_value("Range"));
            fault = m_fault;
            at = m_faultAt;
        }
        // httplib cuts every answer to the request's Range by itself; this server answers ranges on its
        // own so that it can also answer them wrongly.
        const_cast<httplib::Request &>(req).ranges.clear();

        const qint64 size = contentSize();
        const auto unsatisfiable = [&] {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            res.set_content("<html>416 Range Not Satisfiable</html>", "text/html");
        };
        switch (fault) {
        case Fault::ServerError:
            res.status = 500;
            res.set_content("<html>500 Internal Server Error</html>", "text/html");
            return;
        case Fault::Unsatisfiable:
            unsatisfiable();
            return;
        case Fault::IgnoreRange:
            res.status = 200;
            provide(res, 0, size, fault, at);
            return;
        case Fault::NoLength:
            res.status = 200;
            res.set_chunked_content_provider("application/octet-stream", [this](size_t offset,
                                                                                httplib::DataSink &sink) {
                if (qint64(offset) >= contentSize()) {
                    sink.done();
                    return true;
                }
                return sendPiece(0, qint64(offset), contentSize() - qint64(offset), Fault::NoLength, 0, sink);
            });
            return;
        default:
            break;
        }

        const qint64 start = requestedStart(req.get_header_value("Range"));
        if (start < 0) {
            res.status = 200;
            provide(res, 0, size, fault, at);
            return;
        }
        if (start >= size) {
            unsatisfiable();
            return;
        }
        const qint64 first = fault == Fault::WrongStart ? start / 2 : start;
        const qint64 last = fault == Fault::ShortRange ? std::min(size - 1, start + at - 1) : size - 1;
        res.status = 206;
        if (fault == Fault::Encoded)
            res.set_header("Content-Encoding", "gzip");
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(size));
        provide(res, first, last - first + 1, fault, at);
    }

    void provide(httplib::Response &res, qint64 from, qint64 length, Fault fault, qint64 at) {
        res.set_content_provider(
            size_t(length), "application/octet-stream",
            [this, from, fault, at](size_t offset, size_t left, httplib::DataSink &sink) {
                return sendPiece(from, qint64(offset), qint64(left), fault, at, sink);
            });
    }

    // One piece of the body at `offset`; false ends the answer and closes the connection.
    bool sendPiece(qint64 from, qint64 offset, qint64 left, Fault fault, qint64 at, httplib::DataSink &sink) {
        qint64 piece;
        int pauseMs;
        {
            std::lock_guard lock(m_mutex);
            piece = std::min(left, m_pieceBytes);
            pauseMs = m_pauseMs;
        }
        const bool cut = fault == Fault::DropAfter || fault == Fault::StallAfter;
        if (cut && offset >= at) {
            if (fault == Fault::StallAfter)
                pause(std::chrono::seconds(30));
            return false;
        }
        if (cut)
            piece = std::min(piece, at - offset);
        if (!sink.write(content().constData() + from + offset, size_t(piece)))
            return false;
        return pauseMs == 0 || pause(std::chrono::milliseconds(pauseMs));
    }

    // Waits for `duration` or until the server stops; false when it stops.
    template <typename Duration> bool pause(Duration duration) {
        std::unique_lock lock(m_mutex);
        return !m_wake.wait_for(lock, duration, [this] { return m_stopping; });
    }

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    Fault m_fault = Fault::None;
    qint64 m_faultAt = 0;
    qint64 m_pieceBytes = 256 * 1024;
    int m_pauseMs = 0;
    std::vector<std::string> m_ranges;
};

struct Notice {
    enum Kind { Started, SizeChanged, Progress, Completed, Failed } kind;
    qint64 fileIdx;
    qint64 value = 0;
};

class RecordingDelegate : public DownloadClientActionDelegate {
public:
    void onDownloadStarted(qint64 fileIdx) override { notices.push_back({Notice::Started, fileIdx}); }
    void onDownloadSizeChanged(qint64 fileIdx, qint64 size) override {
        notices.push_back({Notice::SizeChanged, fileIdx, size});
    }
    void onDownloadProgress(qint64 fileIdx, qint64 currentSize, double) override {
        notices.push_back({Notice::Progress, fileIdx, currentSize});
    }
    void onDownloadCompleted(qint64 fileIdx) override { notices.push_back({Notice::Completed, fileIdx}); }
    void onDownloadFailed(qint64 fileIdx) override { notices.push_back({Notice::Failed, fileIdx}); }

    // The notices in order, each run of progress notices written once: "started progress completed".
    std::string sequence() const {
        static const char *const names[] = {"started", "size", "progress", "completed", "failed"};
        std::string text;
        for (size_t i = 0; i < notices.size(); ++i) {
            if (i > 0 && notices[i].kind == Notice::Progress && notices[i - 1].kind == Notice::Progress)
                continue;
            if (!text.empty())
                text += ' ';
            text += names[notices[i].kind];
        }
        return text;
    }

    std::vector<qint64> values(Notice::Kind kind) const {
        std::vector<qint64> found;
        for (const Notice &notice : notices)
            if (notice.kind == kind)
                found.push_back(notice.value);
        return found;
    }

    std::vector<Notice> notices;
};

class DownloadHttpClientTest : public ::testing::Test {
protected:
    DownloadHttpClientTest() { client.setActionDelegate(&delegate); }

    QString savePath() const { return dir.filePath(QStringLiteral("item.bin")); }

    // Runs one transfer to its end; false when it was refused or did not end.
    [[nodiscard]] bool transfer(const QString &url, qint64 size = contentSize(), const QString &path = {}) {
        if (!client.startTransfer(url, path.isEmpty() ? savePath() : path, dir.path(), fileIdx, size))
            return false;
        return waitUntil([this] { return !client.isTransferring(); });
    }

    static std::string rangeFrom(qint64 offset) { return "bytes=" + std::to_string(offset) + "-"; }

    static constexpr qint64 fileIdx = 4711;
    RangeServer server; // first in, last out: outlives the client's connections
    QTemporaryDir dir;
    RecordingDelegate delegate;
    DownloadHttpClient client;
};

enum class FileAfter { Whole, Untouched, Absent, LongerPrefix };

struct OutcomeCase {
    const char *name;
    Fault fault;
    qint64 faultAt;
    const char *path;
    qint64 presentBytes; // bytes of the remote file already at the save path; -1: no file
    const char *notices;
    FileAfter file;
};

const OutcomeCase outcomeCases[] = {
    {"FreshDownload", Fault::None, 0, "/file", -1, "started progress completed", FileAfter::Whole},
    {"ResumesPartialFile", Fault::None, 0, "/file", MiB + 123, "started progress completed",
     FileAfter::Whole},
    {"ResumesThroughRedirect", Fault::None, 0, "/moved", 1000, "started progress completed",
     FileAfter::Whole},
    {"BodyWithoutLength", Fault::NoLength, 0, "/file", -1, "started progress completed", FileAfter::Whole},
    {"IgnoredRangeRestartsFromZero", Fault::IgnoreRange, 0, "/file", MiB, "started progress completed",
     FileAfter::Whole},
    {"ServerErrorKeepsPartialFile", Fault::ServerError, 0, "/file", MiB, "progress failed",
     FileAfter::Untouched},
    {"ServerErrorCreatesNoFile", Fault::ServerError, 0, "/file", -1, "progress failed", FileAfter::Absent},
    {"UnsatisfiableOnCompleteFileCompletes", Fault::None, 0, "/file", contentSize(),
     "started progress completed", FileAfter::Untouched},
    {"UnsatisfiableOnShortFileFails", Fault::Unsatisfiable, 0, "/file", MiB, "progress failed",
     FileAfter::Untouched},
    {"MisplacedRangeFails", Fault::WrongStart, 0, "/file", MiB, "progress failed", FileAfter::Untouched},
    {"EncodedBodyFails", Fault::Encoded, 0, "/file", MiB, "progress failed", FileAfter::Untouched},
    {"RangeShortOfTotalIsNotCompletion", Fault::ShortRange, 4096, "/file", MiB, "started progress failed",
     FileAfter::LongerPrefix},
};

void PrintTo(const OutcomeCase &row, std::ostream *out) {
    *out << row.name;
}

class TransferOutcome : public DownloadHttpClientTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(TransferOutcome, KeepsTheFileACorrectPrefix) {
    const OutcomeCase &row = GetParam();
    server.setFault(row.fault, row.faultAt);
    const QByteArray before = content().left(std::max<qint64>(row.presentBytes, 0));
    if (row.presentBytes >= 0)
        writeFileBytes(savePath(), before);

    ASSERT_TRUE(transfer(server.url(row.path)));

    EXPECT_EQ(delegate.sequence(), row.notices);
    for (const Notice &notice : delegate.notices)
        EXPECT_EQ(notice.fileIdx, fileIdx);
    EXPECT_EQ(server.rangeHeaders(), std::vector<std::string>{rangeFrom(before.size())});

    const QByteArray after = readFileBytes(savePath());
    switch (row.file) {
    case FileAfter::Whole:
        EXPECT_EQ(sha256Hex(after), sha256Hex(content()));
        break;
    case FileAfter::Untouched:
        EXPECT_EQ(sha256Hex(after), sha256Hex(before));
        break;
    case FileAfter::Absent:
        EXPECT_FALSE(QFileInfo::exists(savePath()));
        break;
    case FileAfter::LongerPrefix:
        EXPECT_GT(after.size(), before.size());
        EXPECT_LT(after.size(), contentSize());
        EXPECT_TRUE(isPrefixOfContent(after));
        break;
    }

    // Progress counts the whole file, not just this transfer: it starts at the present size and ends at
    // the size on disk.
    const std::vector<qint64> progress = delegate.values(Notice::Progress);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), after.size());
    if (row.fault != Fault::IgnoreRange) {
        EXPECT_GE(progress.front(), before.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Responses, TransferOutcome, ::testing::ValuesIn(outcomeCases),
                         [](const auto &row) { return std::string(row.param.name); });

struct SizeCase {
    const char *name;
    Fault fault;
    qint64 presentBytes;
    qint64 itemSize;
    std::optional<qint64> reported;
};

const SizeCase sizeCases[] = {
    {"TotalEqualsItemSize", Fault::None, -1, contentSize(), std::nullopt},
    {"UnknownItemSize", Fault::None, -1, 0, contentSize()},
    {"PartialFileReportsWholeTotal", Fault::None, MiB, 0, contentSize()},
    {"PartialFileTotalEqualsItemSize", Fault::None, MiB, contentSize(), std::nullopt},
    {"IgnoredRangeReportsWholeLength", Fault::IgnoreRange, MiB, contentSize() - 1, contentSize()},
    {"UnknownLengthIsNotReported", Fault::NoLength, -1, 7, std::nullopt},
};

void PrintTo(const SizeCase &row, std::ostream *out) {
    *out << row.name;
}

class SizeReport : public DownloadHttpClientTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeReport, AnnouncesOnlyADifferentTotal) {
    const SizeCase &row = GetParam();
    server.setFault(row.fault);
    if (row.presentBytes >= 0)
        writeFileBytes(savePath(), content().left(row.presentBytes));

    ASSERT_TRUE(transfer(server.url(), row.itemSize));

    if (row.reported) {
        EXPECT_EQ(delegate.sequence(), "size started progress completed");
        EXPECT_EQ(delegate.values(Notice::SizeChanged), std::vector<qint64>{*row.reported});
    } else {
        EXPECT_EQ(delegate.sequence(), "started progress completed");
    }
    EXPECT_EQ(sha256OfFile(savePath()), sha256Hex(content()));
}

INSTANTIATE_TEST_SUITE_P(Totals, SizeReport, ::testing::ValuesIn(sizeCases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(DownloadHttpClientTest, DroppedConnectionFailsAndTheNextTransferResumes) {
    server.setFault(Fault::DropAfter, 700 * 1024);
    ASSERT_TRUE(transfer(server.url()));

    EXPECT_EQ(delegate.sequence(), "started progress failed");
    const QByteArray partial = readFileBytes(savePath());
    EXPECT_GT(partial.size(), 0);
    EXPECT_LT(partial.size(), contentSize());
    EXPECT_TRUE(isPrefixOfContent(partial));

    server.setFault(Fault::None);
    delegate.notices.clear();
    ASSERT_TRUE(transfer(server.url()));

    EXPECT_EQ(delegate.sequence(), "started progress completed");
    EXPECT_EQ(server.rangeHeaders().back(), rangeFrom(partial.size()));
    EXPECT_EQ(sha256OfFile(savePath()), sha256Hex(content()));
}

TEST_F(DownloadHttpClientTest, SilentServerFailsAfterTheIdleTimeout) {
    server.setFault(Fault::StallAfter, 300 * 1024);
    client.setIdleTimeout(300);
    ASSERT_TRUE(transfer(server.url()));

    EXPECT_EQ(delegate.sequence(), "started progress failed");
    const QByteArray partial = readFileBytes(savePath());
    EXPECT_GT(partial.size(), 0);
    EXPECT_TRUE(isPrefixOfContent(partial));
}

TEST_F(DownloadHttpClientTest, StopKeepsThePrefixAndTheNextTransferResumes) {
    server.setPacing(64 * 1024, 20);
    ASSERT_TRUE(client.startTransfer(server.url(), savePath(), dir.path(), fileIdx, contentSize()));
    ASSERT_TRUE(waitUntil([this] { return QFileInfo(savePath()).size() >= 256 * 1024; }));

    const size_t before = delegate.notices.size();
    client.stopTransfer();
    EXPECT_FALSE(client.isTransferring());
    pumpEvents(300); // late signals of the aborted reply would arrive here

    ASSERT_EQ(delegate.notices.size(), before + 1);
    const QByteArray partial = readFileBytes(savePath());
    EXPECT_EQ(delegate.notices.back().kind, Notice::Progress);
    EXPECT_EQ(delegate.notices.back().value, partial.size());
    EXPECT_LT(partial.size(), contentSize());
    EXPECT_TRUE(isPrefixOfContent(partial));

    server.setPacing(256 * 1024, 0);
    delegate.notices.clear();
    ASSERT_TRUE(transfer(server.url()));

    EXPECT_EQ(delegate.sequence(), "started progress completed");
    EXPECT_EQ(server.rangeHeaders().back(), rangeFrom(partial.size()));
    EXPECT_EQ(sha256OfFile(savePath()), sha256Hex(content()));
}

TEST_F(DownloadHttpClientTest, StopBeforeTheAnswerReportsOnlyTheFileSize) {
    writeFileBytes(savePath(), content().left(5000));
    ASSERT_TRUE(client.startTransfer(server.url(), savePath(), dir.path(), fileIdx, contentSize()));
    client.stopTransfer();
    pumpEvents(300);

    EXPECT_FALSE(client.isTransferring());
    EXPECT_EQ(delegate.sequence(), "progress");
    EXPECT_EQ(delegate.values(Notice::Progress), std::vector<qint64>{5000});
    EXPECT_EQ(readFileBytes(savePath()), content().left(5000));
}

TEST_F(DownloadHttpClientTest, RefusesAddressesOtherThanHttpWithAHost) {
    writeFileBytes(savePath(), content().left(100));
    const QString port = QString::number(QUrl(server.url()).port());
    const QString addresses[] = {
        QString(),
        QStringLiteral("not a url"),
        QStringLiteral("127.0.0.1:%1/file").arg(port),
        QStringLiteral("ftp://127.0.0.1:%1/file").arg(port),
        QStringLiteral("file://") + savePath(),
        QStringLiteral("data:application/octet-stream;base64,AAAA"),
        QStringLiteral("http://"),
        QStringLiteral("http:///file"),
        QStringLiteral("http://127.0.0.1:99999/file"),
    };
    for (const QString &address : addresses) {
        SCOPED_TRACE(address.toStdString());
        EXPECT_FALSE(client.startTransfer(address, savePath(), dir.path(), fileIdx, contentSize()));
        EXPECT_FALSE(client.isTransferring());
    }
    pumpEvents(200);

    EXPECT_TRUE(delegate.notices.empty());
    EXPECT_TRUE(server.rangeHeaders().empty());
    EXPECT_EQ(readFileBytes(savePath()), content().left(100));
}

// What lies at the save path or on the way to it, below the download folder; nothing may reach the
// folder beside it, whichever way the kernel resolves the path.
TEST_F(DownloadHttpClientTest, SavePathBelowTheDownloadFolder) {
    enum class Outcome { Refused, Completes };
    struct Row {
        const char *name;
        std::function<void(const QString &downloads, const QString &outside)> plant;
        const char *relative;
        Outcome outcome;
    };
    const QByteArray outsideBytes = content().left(1000);
    const std::string longName(256, 'n');
    const Row rows[] = {
        {"LinkAtTheFileToAMissingTarget",
         [](const QString &d, const QString &o) { QFile::link(o + "/new.bin", d + "/item.bin"); }, "item.bin",
         Outcome::Refused},
        {"LinkAtTheFileToAPrefix",
         [&](const QString &d, const QString &o) {
             writeFileBytes(o + "/prefix.bin", outsideBytes);
             QFile::link(o + "/prefix.bin", d + "/item.bin");
         },
         "item.bin", Outcome::Refused},
        {"LinkAtAFolder", [](const QString &d, const QString &o) { QFile::link(o, d + "/sub"); }, "sub/item.bin",
         Outcome::Refused},
        {"LinkAtADeeperFolder",
         [](const QString &d, const QString &o) {
             QDir(d).mkpath("a");
             QFile::link(o, d + "/a/b");
         },
         "a/b/c/item.bin", Outcome::Refused},
        {"FolderAtTheSavePath", [](const QString &d, const QString &) { QDir(d).mkpath("item.bin"); }, "item.bin",
         Outcome::Refused},
        {"NameLongerThanTheFileSystemTakes", [](const QString &, const QString &) {}, longName.c_str(),
         Outcome::Refused},
        {"MissingFoldersAreMade", [](const QString &, const QString &) {}, "a/b/item.bin", Outcome::Completes},
    };
    for (const bool walkOnly : {false, true}) {
        beneath::useWalkOnly(walkOnly);
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (walkOnly ? " (walk)" : " (openat2)"));
            QTemporaryDir root;
            const QString downloads = root.filePath("downloads");
            const QString outside = root.filePath("outside");
            QDir().mkpath(downloads);
            QDir().mkpath(outside);
            row.plant(downloads, outside);
            const QString path = downloads + '/' + QLatin1String(row.relative);
            delegate.notices.clear();

            const bool started = client.startTransfer(server.url(), path, downloads, fileIdx, contentSize());
            if (row.outcome == Outcome::Refused) {
                EXPECT_FALSE(started);
            } else {
                ASSERT_TRUE(started);
                ASSERT_TRUE(waitUntil([this] { return !client.isTransferring(); }));
                EXPECT_EQ(delegate.sequence(), "started progress completed");
                EXPECT_EQ(sha256OfFile(path), sha256Hex(content()));
            }
            QStringList outsideNow = QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
            EXPECT_TRUE(outsideNow.isEmpty() || outsideNow == QStringList{"prefix.bin"}) << outsideNow.join(' ').toStdString();
            if (outsideNow.contains("prefix.bin"))
                EXPECT_EQ(readFileBytes(outside + "/prefix.bin"), outsideBytes);
        }
    }
    beneath::useWalkOnly(false);
}

TEST_F(DownloadHttpClientTest, DownloadFolderMayBeALink) {
    QTemporaryDir root;
    QDir().mkpath(root.filePath("real"));
    ASSERT_TRUE(QFile::link(root.filePath("real"), root.filePath("downloads")));
    const QString path = root.filePath("downloads/sub/item.bin");
    ASSERT_TRUE(client.startTransfer(server.url(), path, root.filePath("downloads"), fileIdx, contentSize()));
    ASSERT_TRUE(waitUntil([this] { return !client.isTransferring(); }));
    EXPECT_EQ(delegate.sequence(), "started progress completed");
    EXPECT_EQ(sha256OfFile(root.filePath("real/sub/item.bin")), sha256Hex(content()));
}

TEST(DownloadHttpClientSpeed, AveragesKibibytesOverWholeSeconds) {
    const struct {
        qint64 bytes;
        qint64 seconds;
        double speed;
    } rows[] = {
        {10240, 2, 5.0}, {10240, 0, 0.0},      {0, 5, 0.0},
        {1536, 1, 1.5},  {3 * MiB, 3, 1024.0}, {10240, -1, 0.0}, // a clock set back gives no rate
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.bytes << " bytes over " << row.seconds << " s");
        EXPECT_DOUBLE_EQ(DownloadHttpClient::averageSpeed(row.bytes, row.seconds), row.speed);
    }
}

} // namespace
