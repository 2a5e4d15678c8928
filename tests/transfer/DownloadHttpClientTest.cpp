/*
 * Runs the HTTP download client against an in-process server and checks three things: the notices
 * it gives, the bytes it leaves on disk and the request headers it sends. A test usually picks the
 * server's answer, plants a partial file if it needs one, starts a transfer, waits until the
 * client is idle and then compares. The file at the save path carries the state from one transfer
 * to the next, since its size decides where the next request starts. The switches for the path
 * walk and the side record are set outside the client, so tests that turn them on turn them off
 * again at the end.
 */
#include "transfer/DownloadHttpClient.h"
#include "support/TestSupport.h"
#include "transfer/AnswerCases.h"
#include "transfer/common/BeneathPath.h"
#include "transfer/common/KeptValidator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using transfer::DownloadClientActionDelegate;
using transfer::DownloadHttpClient;
namespace beneath = transfer::beneath;
namespace kept = transfer::kept;

namespace {

constexpr qint64 MiB = 1024 * 1024;

// The shared size as qint64, which need not be the same type as std::int64_t and is what the Qt
// side of these tests compares with.
qint64 contentSize() {
    return answerFileSize;
}

// Copies by length, so zero bytes inside the content do not cut it short.
QByteArray bytesOf(const std::string &text) {
    return QByteArray(text.data(), qsizetype(text.size()));
}

// One call of the delegate. The value is the announced size for SizeChanged and the bytes so far
// for Progress; the other kinds leave it at 0.
struct Notice {
    // The order must match the names array in sequence(), which is indexed by kind.
    enum Kind { Started, SizeChanged, Progress, Completed, Failed } kind;
    qint64 fileIdx;
    qint64 value = 0;
};

// Records the calls in the order they come and does not act on them, so a test can check both
// their order and that none came too often.
class RecordingDelegate : public DownloadClientActionDelegate {
public:
    void onDownloadStarted(qint64 fileIdx) override { notices.push_back({Notice::Started, fileIdx}); }
    void onDownloadSizeChanged(qint64 fileIdx, qint64 size) override {
        notices.push_back({Notice::SizeChanged, fileIdx, size});
    }
    // The speed is dropped, since it depends on timing and could not be compared with a fixed
    // value.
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
            // Skips a progress notice just when the one before it is progress too: how many come
            // depends on how the data arrives. Progress, size, progress would still give three
            // words.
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

    // Grows over all transfers of a test, so a test that checks a second transfer by itself clears
    // it first.
    std::vector<Notice> notices;
};

// The member order matters: the client is declared last and so destroyed first, while the delegate
// it points to, the folder it writes in and the server still exist.
class DownloadHttpClientTest : public ::testing::Test {
protected:
    DownloadHttpClientTest() { client.setActionDelegate(&delegate); }

    QString savePath() const { return dir.filePath(QStringLiteral("item.bin")); }
    QString url(const char *path = "/file") const { return QString::fromStdString(server.url(path)); }
    const QByteArray &content() const { return m_content; }

    ::testing::AssertionResult isPrefixOfContent(const QByteArray &bytes, qint64 atLeast = 0) const {
        std::string why;
        if (isPrefixOf(bytes.toStdString(), server.content(), atLeast, &why))
            return ::testing::AssertionSuccess();
        // Passes on the reason that isPrefixOf wrote, so that a failed check tells how the bytes
        // differ.
        return ::testing::AssertionFailure() << why;
    }

    // Runs one transfer to its end; false when it was refused or did not end.
    [[nodiscard]] bool transfer(const QString &address, qint64 size = contentSize(),
                                const QString &path = {}) {
        // True says that the transfer ended, not that it succeeded: a failed one also leaves the
        // client idle. The tests read the result from the last notice.
        if (!client.startTransfer(address, path.isEmpty() ? savePath() : path, dir.path(), fileIdx, size))
            return false;
        return waitUntil([this] { return !client.isTransferring(); });
    }

    // Open-ended, and used for offset 0 too: a download without a partial file is expected to ask
    // for "bytes=0-".
    static std::string rangeFrom(qint64 offset) { return "bytes=" + std::to_string(offset) + "-"; }

    static constexpr qint64 fileIdx = 4711;
    AnswerServer server{answerFileSize}; // first in, last out: outlives the client's connections
    // Initialised from the server, so it has to stay declared after it.
    const QByteArray m_content = bytesOf(server.content());
    QTemporaryDir dir;
    RecordingDelegate delegate;
    DownloadHttpClient client;
};

// The shared table of answers, with the manager's six attempts: never a wrong file marked complete.
class AnswerTable : public DownloadHttpClientTest, public ::testing::WithParamInterface<AnswerCase> {};

// Nothing touches the save path between attempts, so what one attempt kept is where the next one
// starts. The loop ends at the first completed transfer or after the sixth attempt.
TEST_P(AnswerTable, EndsWholeOrKeepsAPrefix) {
    const AnswerCase &row = GetParam();
    server.setAnswer(row.answer, row.at);
    // No file (-1) gives an empty prefix, so before.size() serves below both as the first offset
    // asked for and as the least length that must be kept.
    const QByteArray before = content().left(std::max<qint64>(row.presentBytes, 0));
    // A row with 0 plants an empty file, which is not the same start as no file at all.
    if (row.presentBytes >= 0)
        writeFileBytes(savePath(), before);
    // -1 becomes the real size, while 0 is passed on and means that the size is unknown.
    const qint64 itemSize = row.itemSize < 0 ? contentSize() : row.itemSize;

    bool completed = false;
    for (int attempt = 0; attempt < 6 && !completed; ++attempt) {
        delegate.notices.clear();
        ASSERT_TRUE(transfer(url(row.path), itemSize));
        ASSERT_FALSE(delegate.notices.empty());
        completed = delegate.notices.back().kind == Notice::Completed;
        for (const Notice &notice : delegate.notices)
            EXPECT_EQ(notice.fileIdx, fileIdx);
        // The last progress is the size on disk, whatever the answer did.
        EXPECT_EQ(delegate.values(Notice::Progress).back(), QFileInfo(savePath()).size());
    }
    // Just the first request is checked, as later offsets depend on what the answer let the client
    // keep.
    EXPECT_EQ(server.rangeHeaders().front(), rangeFrom(before.size()));

    const QByteArray after = readFileBytes(savePath());
    if (row.http == Outcome::Whole) {
        EXPECT_TRUE(completed);
        // Comparing hashes keeps the message of a failed check short; the file itself is over 3
        // MiB.
        EXPECT_EQ(sha256Hex(after), sha256Hex(content()));
    } else if (row.http == Outcome::Unchecked) {
        EXPECT_TRUE(completed);
        // The size is all that can be checked here: the bytes may come from two files that nothing
        // in the answers tells apart.
        EXPECT_EQ(after.size(), contentSize());
    } else {
        EXPECT_FALSE(completed);
        EXPECT_TRUE(isPrefixOfContent(after, before.size()));
    }
}

// GoogleTest runs the generator when it is initialised, after the static objects are built, so the
// extern table is ready. The row names become parts of test names and must be unique, of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, AnswerTable, ::testing::ValuesIn(answerCases),
                         [](const auto &row) { return std::string(row.param.name); });

struct NoticeCase {
    const char *name;
    Answer answer;
    qint64 presentBytes; // -1: no file
    // The size handed to startTransfer; 0 means unknown, and then the client is expected to report
    // the one it learns.
    qint64 itemSize;
    // Written as sequence() gives it, with each run of progress as one word.
    const char *notices;
    // The value of the single size notice, or nullopt when there must be none.
    std::optional<qint64> reportedSize;
    bool fileExists;
};

// In KnownSizeWinsOverTheAnnouncedTotal the item has 3146244 bytes and the host announces 3146245,
// so the answer is refused before a file is made. In AcceptedRangeEndingShortFailsAfterTheStart
// the 206 fits the request but covers 4096 of the 2097669 bytes left, so the failure follows a
// started notice.
const NoticeCase noticeCases[] = {
    {"Completes", Answer::Honest, -1, contentSize(), "started progress completed", std::nullopt, true},
    {"UnknownSizeIsReported", Answer::Honest, -1, 0, "size started progress completed", contentSize(), true},
    {"PartialFileReportsTheWholeTotal", Answer::Honest, MiB, 0, "size started progress completed",
     contentSize(), true},
    {"UnknownLengthIsNotReported", Answer::WholeChunked, -1, 0, "started progress completed", std::nullopt,
     true},
    {"KnownSizeWinsOverTheAnnouncedTotal", Answer::Honest, -1, contentSize() - 1, "progress failed",
     std::nullopt, false},
    {"CompleteFileStartsAndCompletes", Answer::Honest, contentSize(), contentSize(),
     "started progress completed", std::nullopt, true},
    {"RefusedAnswerCreatesNoFile", Answer::ServerError, -1, contentSize(), "progress failed", std::nullopt,
     false},
    {"AcceptedRangeEndingShortFailsAfterTheStart", Answer::ShortRange, MiB, contentSize(),
     "started progress failed", std::nullopt, true},
};

void PrintTo(const NoticeCase &row, std::ostream *out) {
    *out << row.name;
}

class Notices : public DownloadHttpClientTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(Notices, ComeInOrderAndTellOnlyAnUnknownSize) {
    const NoticeCase &row = GetParam();
    // The 4096 matters to ShortRange; the other answers in this table take no parameter.
    server.setAnswer(row.answer, 4096);
    if (row.presentBytes >= 0)
        writeFileBytes(savePath(), content().left(row.presentBytes));

    ASSERT_TRUE(transfer(url(), row.itemSize));

    EXPECT_EQ(delegate.sequence(), row.notices);
    // Comparing the whole list also catches a size that is reported twice.
    EXPECT_EQ(delegate.values(Notice::SizeChanged),
              row.reportedSize ? std::vector<qint64>{*row.reportedSize} : std::vector<qint64>{});
    EXPECT_EQ(QFileInfo::exists(savePath()), row.fileExists);
    // Progress counts the whole file: it starts at the present size and ends at the size on disk.
    const std::vector<qint64> progress = delegate.values(Notice::Progress);
    ASSERT_FALSE(progress.empty());
    // Bounded from below only, as the first notice may already count received bytes; a resumed
    // file of 1 MiB must not start again from 0.
    EXPECT_GE(progress.front(), std::max<qint64>(row.presentBytes, 0));
    // QFileInfo gives 0 for a missing file, so the rows that create none must end with a progress
    // of 0.
    EXPECT_EQ(progress.back(), QFileInfo(savePath()).size());
}

INSTANTIATE_TEST_SUITE_P(Transfers, Notices, ::testing::ValuesIn(noticeCases),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(DownloadHttpClientTest, KeepsOneConnectionFromFileToFile) {
    for (int i = 0; i < 3; ++i) {
        const QString path = dir.filePath(QStringLiteral("file-%1.bin").arg(i));
        // The second file goes through the redirect, which leads back to the same server and so
        // must not cost a new connection either.
        ASSERT_TRUE(transfer(url(i == 1 ? "/moved" : "/file"), contentSize(), path));
        EXPECT_EQ(delegate.notices.back().kind, Notice::Completed);
        EXPECT_EQ(sha256OfFile(path), sha256Hex(content()));
    }
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(DownloadHttpClientTest, DroppedConnectionFailsAndTheNextTransferResumes) {
    server.setAnswer(Answer::DropAfter, 700 * 1024);
    // Capturing starts right before the transfer, so the last line on the console belongs to its
    // failure.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(transfer(url()));
    const std::string console = testing::internal::GetCapturedStderr();

    EXPECT_EQ(delegate.sequence(), "started progress failed");
    // The transport error's own description is the whole line.
    const std::string last = console.substr(console.rfind('\n', console.size() - 2) + 1);
    // The search for the line break starts before the final one. With a single line it finds
    // nothing, and npos + 1 wraps to 0, which takes the whole text. An empty console gives an
    // empty line and fails here.
    EXPECT_FALSE(last.empty()) << console;
    // rfind with position 0 looks just at the start of the line, so this says that the line does
    // not begin with "error : ".
    EXPECT_NE(last.rfind("error : ", 0), 0u) << console;
    const QByteArray partial = readFileBytes(savePath());
    EXPECT_GT(partial.size(), 0);
    EXPECT_LT(partial.size(), contentSize());
    EXPECT_TRUE(isPrefixOfContent(partial));

    server.setAnswer(Answer::Honest);
    delegate.notices.clear();
    ASSERT_TRUE(transfer(url()));

    EXPECT_EQ(delegate.sequence(), "started progress completed");
    // The second request must start right after the kept bytes: one byte off in either direction
    // would repeat or lose data, which the hash below would show.
    EXPECT_EQ(server.rangeHeaders().back(), rangeFrom(partial.size()));
    EXPECT_EQ(sha256OfFile(savePath()), sha256Hex(content()));
}

TEST_F(DownloadHttpClientTest, SilentServerFailsAfterTheIdleTimeout) {
    server.setAnswer(Answer::StallAfter, 300 * 1024);
    // The server stays silent with the connection open, so it is the client's own timeout that has
    // to end this transfer.
    client.setIdleTimeout(300);
    ASSERT_TRUE(transfer(url()));

    EXPECT_EQ(delegate.sequence(), "started progress failed");
    const QByteArray partial = readFileBytes(savePath());
    EXPECT_GT(partial.size(), 0);
    EXPECT_TRUE(isPrefixOfContent(partial));
}

TEST_F(DownloadHttpClientTest, StopKeepsThePrefixAndTheNextTransferResumes) {
    // The file makes 49 pieces of at most 64 KiB, so with 20 ms after each the transfer takes
    // about a second and is still running when it is stopped.
    server.setPacing(64 * 1024, 20);
    ASSERT_TRUE(client.startTransfer(url(), savePath(), dir.path(), fileIdx, contentSize()));
    // Waits for bytes on disk rather than for a notice, so there is a real prefix to keep.
    ASSERT_TRUE(waitUntil([this] { return QFileInfo(savePath()).size() >= 256 * 1024; }));

    const size_t before = delegate.notices.size();
    client.stopTransfer();
    EXPECT_FALSE(client.isTransferring());
    pumpEvents(300); // late signals of the aborted reply would arrive here

    // Stopping adds one notice, a progress with the final size, and neither completed nor failed.
    // A late signal that still reached the delegate would make the count wrong.
    ASSERT_EQ(delegate.notices.size(), before + 1);
    const QByteArray partial = readFileBytes(savePath());
    EXPECT_EQ(delegate.notices.back().kind, Notice::Progress);
    EXPECT_EQ(delegate.notices.back().value, partial.size());
    EXPECT_LT(partial.size(), contentSize());
    EXPECT_TRUE(isPrefixOfContent(partial));

    // Back to the server's initial pacing, so the rest comes without pauses.
    server.setPacing(256 * 1024, 0);
    delegate.notices.clear();
    ASSERT_TRUE(transfer(url()));

    EXPECT_EQ(delegate.sequence(), "started progress completed");
    EXPECT_EQ(server.rangeHeaders().back(), rangeFrom(partial.size()));
    EXPECT_EQ(sha256OfFile(savePath()), sha256Hex(content()));
}

// The manager may stop the transfer from inside a notice; the client must not be inside libcurl then.
TEST_F(DownloadHttpClientTest, StopFromTheStartedNoticeEndsAtOnceAndTheClientStaysUsable) {
    struct StoppingDelegate : RecordingDelegate {
        DownloadHttpClient *client = nullptr;
        void onDownloadStarted(qint64 fileIdx) override {
            // Recorded before the stop, since stopTransfer gives its own progress notice and the
            // sequence must show started first.
            RecordingDelegate::onDownloadStarted(fileIdx);
            client->stopTransfer();
        }
    } stopping;
    stopping.client = &client;
    client.setActionDelegate(&stopping);
    server.setPacing(64 * 1024, 20);
    ASSERT_TRUE(transfer(url()));
    // Leaves time for a late completed or failed notice, which would then spoil the sequence
    // below.
    pumpEvents(200);

    EXPECT_EQ(stopping.sequence(), "started progress");
    EXPECT_TRUE(isPrefixOfContent(readFileBytes(savePath())));

    // The local delegate is destroyed at the end of this test, before the fixture's client, so the
    // client must not keep pointing to it.
    client.setActionDelegate(&delegate);
    server.setPacing(256 * 1024, 0);
    ASSERT_TRUE(transfer(url()));
    EXPECT_EQ(delegate.sequence(), "started progress completed");
    EXPECT_EQ(sha256OfFile(savePath()), sha256Hex(content()));
}

TEST_F(DownloadHttpClientTest, StopBeforeTheAnswerReportsOnlyTheFileSize) {
    writeFileBytes(savePath(), content().left(5000));
    ASSERT_TRUE(client.startTransfer(url(), savePath(), dir.path(), fileIdx, contentSize()));
    // Called straight after the start, before the test waits for anything, so no answer has been
    // taken up: there is no started notice and the 5000 bytes stay as they are.
    client.stopTransfer();
    pumpEvents(300);

    EXPECT_FALSE(client.isTransferring());
    EXPECT_EQ(delegate.sequence(), "progress");
    EXPECT_EQ(delegate.values(Notice::Progress), std::vector<qint64>{5000});
    EXPECT_EQ(readFileBytes(savePath()), content().left(5000));
}

TEST_F(DownloadHttpClientTest, RefusesAddressesOtherThanHttpWithAHost) {
    writeFileBytes(savePath(), content().left(100));
    const QString port = QString::number(server.port());
    // The rows cover text without a scheme, schemes other than http, http without a host, and a
    // port above 65535. The file address names the partial file itself, which exists.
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

    // A refusal is told by the return value alone: no notice, no request to the server, and the
    // partial file is untouched.
    EXPECT_TRUE(delegate.notices.empty());
    EXPECT_TRUE(server.rangeHeaders().empty());
    EXPECT_EQ(readFileBytes(savePath()), content().left(100));
}

// What lies at the save path or on the way to it, below the download folder; nothing may reach the
// folder beside it, whichever way the kernel resolves the path.
TEST_F(DownloadHttpClientTest, SavePathBelowTheDownloadFolder) {
    // Hides the shared table's Outcome inside this test.
    enum class Outcome { Refused, Completes };
    struct Row {
        const char *name;
        // Runs after both folders are made and before the transfer starts.
        std::function<void(const QString &downloads, const QString &outside)> plant;
        const char *relative;
        Outcome outcome;
    };
    // A correct prefix of the remote file, so a client that followed the link would resume and
    // append to it, and the change would show.
    const QByteArray outsideBytes = content().left(1000);
    // One more than the 255 bytes that common Linux file systems allow in a name. It has to
    // outlive the rows, which hold its c_str().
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
        {"LinkAtAFolder", [](const QString &d, const QString &o) { QFile::link(o, d + "/sub"); },
         "sub/item.bin", Outcome::Refused},
        {"LinkAtADeeperFolder",
         [](const QString &d, const QString &o) {
             // The link sits one level down and c does not exist, so making the missing folders
             // through the link would leave a c in the outside folder.
             QDir(d).mkpath("a");
             QFile::link(o, d + "/a/b");
         },
         "a/b/c/item.bin", Outcome::Refused},
        {"FolderAtTheSavePath", [](const QString &d, const QString &) { QDir(d).mkpath("item.bin"); },
         "item.bin", Outcome::Refused},
        {"NameLongerThanTheFileSystemTakes", [](const QString &, const QString &) {}, longName.c_str(),
         Outcome::Refused},
        {"MissingFoldersAreMade", [](const QString &, const QString &) {}, "a/b/item.bin",
         Outcome::Completes},
    };
    // The whole table runs twice, because both ways of resolving a path must refuse and accept the
    // same rows.
    for (const bool walkOnly : {false, true}) {
        beneath::useWalkOnly(walkOnly);
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (walkOnly ? " (walk)" : " (openat2)"));
            // A new root for each row, so that a link or file planted by one row cannot decide the
            // next.
            QTemporaryDir root;
            const QString downloads = root.filePath("downloads");
            const QString outside = root.filePath("outside");
            QDir().mkpath(downloads);
            QDir().mkpath(outside);
            row.plant(downloads, outside);
            const QString path = downloads + '/' + QLatin1String(row.relative);
            delegate.notices.clear();

            const bool started = client.startTransfer(url(), path, downloads, fileIdx, contentSize());
            if (row.outcome == Outcome::Refused) {
                EXPECT_FALSE(started);
            } else {
                ASSERT_TRUE(started);
                ASSERT_TRUE(waitUntil([this] { return !client.isTransferring(); }));
                EXPECT_EQ(delegate.sequence(), "started progress completed");
                EXPECT_EQ(sha256OfFile(path), sha256Hex(content()));
            }
            // Only the planted prefix.bin may lie here; a new.bin, an item.bin or a folder c would
            // mean that a link was followed.
            QStringList outsideNow = QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
            EXPECT_TRUE(outsideNow.isEmpty() || outsideNow == QStringList{"prefix.bin"})
                << outsideNow.join(' ').toStdString();
            if (outsideNow.contains("prefix.bin")) {
                EXPECT_EQ(readFileBytes(outside + "/prefix.bin"), outsideBytes);
            }
        }
    }
    beneath::useWalkOnly(false);
}

TEST_F(DownloadHttpClientTest, DownloadFolderMayBeALink) {
    QTemporaryDir root;
    QDir().mkpath(root.filePath("real"));
    ASSERT_TRUE(QFile::link(root.filePath("real"), root.filePath("downloads")));
    const QString path = root.filePath("downloads/sub/item.bin");
    ASSERT_TRUE(client.startTransfer(url(), path, root.filePath("downloads"), fileIdx, contentSize()));
    ASSERT_TRUE(waitUntil([this] { return !client.isTransferring(); }));
    EXPECT_EQ(delegate.sequence(), "started progress completed");
    // Read through the real folder, to show that the file landed there: links are refused below
    // the download folder, not at the folder itself.
    EXPECT_EQ(sha256OfFile(root.filePath("real/sub/item.bin")), sha256Hex(content()));
}

// Hidden is needed to see the side record, whose name starts with a dot. QDir sorts by name unless
// told otherwise, which puts that record before item.bin.
QStringList entriesOf(const QString &folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool hasValidatorAttribute(const QString &path) {
    // With size 0 getxattr returns the length of the value without copying it, so an empty value
    // still counts as present. A missing attribute gives -1.
    return ::getxattr(QFile::encodeName(path).constData(), "user.tessarinx.validator", nullptr, 0) >= 0;
}

// The validator goes with the partial file, as an extended attribute or in a side record where there is
// none, is sent back in If-Range, and nothing of it stays beside the complete file.
TEST_F(DownloadHttpClientTest, PartialFileKeepsItsValidatorUntilItIsComplete) {
    for (const bool sideRecord : {false, true}) {
        SCOPED_TRACE(sideRecord ? "side record" : "extended attribute");
        kept::useSideRecordOnly(sideRecord);
        // The round before left a complete file, which would leave this one nothing to cut.
        QFile::remove(savePath());
        // The answer is cut once per server, and the recorded headers are compared as a whole, so
        // each round needs a server of its own.
        AnswerServer host(answerFileSize);
        host.setAnswer(Answer::ValidatedCutOnce, MiB);
        const QString address = QString::fromStdString(host.url());
        DownloadHttpClient own; // closes its connection before the host stops
        own.setActionDelegate(&delegate);
        // Hides the fixture's transfer(), which would use the shared client.
        const auto transfer = [&](const QString &to) {
            return own.startTransfer(to, savePath(), dir.path(), fileIdx, contentSize()) &&
                   waitUntil([&] { return !own.isTransferring(); });
        };

        ASSERT_TRUE(transfer(address));
        ASSERT_EQ(delegate.notices.back().kind, Notice::Failed);
        EXPECT_EQ(QFileInfo(savePath()).size(), MiB);
        // Where the attribute is expected, the file system of the temporary folder must support
        // user attributes, or this check fails.
        EXPECT_EQ(hasValidatorAttribute(savePath()), !sideRecord);
        const QStringList expected =
            sideRecord ? QStringList{".item.bin.validator", "item.bin"} : QStringList{"item.bin"};
        EXPECT_EQ(entriesOf(dir.path()), expected);

        ASSERT_TRUE(transfer(address));
        EXPECT_EQ(delegate.notices.back().kind, Notice::Completed);
        // The first request has nothing to send back; the second carries the ETag with its quotes,
        // as the host gave it.
        EXPECT_EQ(host.ifRangeHeaders(), (std::vector<std::string>{"", "\"second-2\""}));
        EXPECT_EQ(sha256OfFile(savePath()), sha256Hex(content()));
        EXPECT_FALSE(hasValidatorAttribute(savePath()));
        EXPECT_EQ(entriesOf(dir.path()), QStringList{"item.bin"});
    }
    kept::useSideRecordOnly(false);
}

// What is kept is sent to the host only when it belongs to this file and is fit for a header line.
TEST_F(DownloadHttpClientTest, ResumeSendsNoValidatorThatIsNotTheFiles) {
    const struct {
        const char *name;
        bool sideRecord;
        std::function<void(const QString &path)> plant;
    } rows[] = {
        {"AttributeWithALineBreak", false,
         [](const QString &path) {
             // Sent as it stands, the line break would end the If-Range line and turn the rest
             // into a header of its own.
             const std::string value = "\"a\"\r\nX-Injected: 1";
             ::setxattr(QFile::encodeName(path).constData(), "user.tessarinx.validator", value.data(),
                        value.size(), 0);
         }},
        {"SideRecordOfAnotherFile", true,
         [this](const QString &path) {
             // The validator itself is well formed; were this record accepted, If-Range would
             // carry "second-2".
             writeFileBytes(dir.filePath(".item.bin.validator"), "1\n\"second-2\"\n");
             Q_UNUSED(path);
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        kept::useSideRecordOnly(row.sideRecord);
        AnswerServer host(answerFileSize);
        DownloadHttpClient own; // closes its connection before the host stops
        own.setActionDelegate(&delegate);
        // Comes before the plant, as setxattr needs an existing file.
        writeFileBytes(savePath(), content().left(MiB));
        row.plant(savePath());

        ASSERT_TRUE(own.startTransfer(QString::fromStdString(host.url()), savePath(), dir.path(), fileIdx,
                                      contentSize()));
        ASSERT_TRUE(waitUntil([&] { return !own.isTransferring(); }));
        EXPECT_EQ(delegate.notices.back().kind, Notice::Completed);
        // One request, without If-Range: a validator that is turned down is left out and does not
        // stop the transfer.
        EXPECT_EQ(host.ifRangeHeaders(), std::vector<std::string>{""});
        EXPECT_EQ(sha256OfFile(savePath()), sha256Hex(content()));
        QFile::remove(dir.filePath(".item.bin.validator"));
    }
    kept::useSideRecordOnly(false);
}

// A file whose folder goes away while it is written exists nowhere: never complete, and the next attempt
// starts it again.
TEST_F(DownloadHttpClientTest, FileThatVanishesWhileWrittenIsNotComplete) {
    const QByteArray otherPrefix = content().left(1000);
    const struct {
        const char *name;
        std::function<void(const QString &downloads)> vanish;
        // The size of what lies at the path after the failure, and so the offset that the next
        // request must ask for.
        qint64 resumeFrom;
    } rows[] = {
        {"DownloadFolderRemoved", [](const QString &d) { QDir(d).removeRecursively(); }, 0},
        {"FilesFolderRemoved", [](const QString &d) { QDir(d + "/sub").removeRecursively(); }, 0},
        {"FileRemoved", [](const QString &d) { QFile::remove(d + "/sub/item.bin"); }, 0},
        {"FileMovedAwayAndAnotherPutInItsPlace",
         [&](const QString &d) {
             QFile::rename(d + "/sub/item.bin", d + "/moved.bin");
             writeFileBytes(d + "/sub/item.bin", otherPrefix);
         },
         1000},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir root;
        const QString downloads = root.filePath("downloads");
        const QString path = downloads + "/sub/item.bin";
        // Slow enough that the change below happens while the file is still being written.
        server.setPacing(64 * 1024, 20);
        delegate.notices.clear();
        ASSERT_TRUE(client.startTransfer(url(), path, downloads, fileIdx, contentSize()));
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(path).size() >= 256 * 1024; }));
        // An open file on Linux can still be written after it is removed or renamed, so the writes
        // alone do not show that the path no longer leads to it.
        row.vanish(downloads);
        server.setPacing(256 * 1024, 0);
        ASSERT_TRUE(waitUntil([this] { return !client.isTransferring(); }));
        EXPECT_EQ(delegate.notices.back().kind, Notice::Failed);

        delegate.notices.clear();
        ASSERT_TRUE(client.startTransfer(url(), path, downloads, fileIdx, contentSize()));
        ASSERT_TRUE(waitUntil([this] { return !client.isTransferring(); }));
        EXPECT_EQ(delegate.notices.back().kind, Notice::Completed);
        // 0 where nothing is left at the path, with missing folders made again. In the last row
        // the 1000 bytes put there are a correct prefix, so the request is "bytes=1000-" and the
        // hash still matches.
        EXPECT_EQ(server.rangeHeaders().back(), rangeFrom(row.resumeFrom));
        EXPECT_EQ(sha256OfFile(path), sha256Hex(content()));
    }
}

// The rate is bytes / 1024 / seconds: 10240 bytes over 2 s give 5.0. Zero seconds give 0.0 instead
// of a division by zero.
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
