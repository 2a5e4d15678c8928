#include "support/MiniService.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <functional>

#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>

// The command-line front-end against the stand-in service, as a user runs it: real processes, real
// files, a settings folder of its own.
namespace {

struct CatalogueFile {
    std::string fileno;
    std::string tempName;
    QString relativePath; // folder + name
    qint64 size;
};

std::vector<CatalogueFile> sampleCatalogue() {
    std::ifstream in(TESSARINX_SOURCE_DIR "/devservice/catalogue.json");
    const auto json = nlohmann::json::parse(in);
    std::vector<CatalogueFile> files;
    for (const auto &entry : json)
        files.push_back({entry["fileno"], entry["temp_name"],
                         QString::fromStdString(entry["folder_name"].get<std::string>() +
                                                entry["real_name"].get<std::string>()),
                         entry["size"].get<qint64>()});
    return files;
}

std::string urlPath(const std::string &name) {
    return QUrl::toPercentEncoding(QString::fromStdString(name)).toStdString();
}

class CliEndToEndTest : public ::testing::Test {
protected:
    virtual QStringList serviceArgs() const { return {}; }

    void SetUp() override {
        service = std::make_unique<DevService>(serviceArgs());
        ASSERT_TRUE(service->isRunning());
        downloadDir = home.path() + QStringLiteral("/받은 파일");
    }

    httplib::Client client() const { return httplib::Client(service->host().toStdString(), service->port()); }

    QByteArray orderBody(const std::string &filenos) {
        auto result = client().Get(("/order-body?filenos=" + filenos).c_str());
        return result && result->status == 200 ? QByteArray::fromStdString(result->body) : QByteArray();
    }

    QByteArray remoteSha(const CatalogueFile &file) {
        auto result = client().Get(("/files/" + urlPath(file.tempName)).c_str());
        return result && result->status == 200 ? sha256Hex(QByteArray::fromStdString(result->body))
                                               : QByteArray();
    }

    QByteArray remotePrefix(const CatalogueFile &file, qint64 bytes) {
        httplib::Headers headers{{"Range", "bytes=0-" + std::to_string(bytes - 1)}};
        auto result = client().Get(("/files/" + urlPath(file.tempName)).c_str(), headers);
        return result ? QByteArray::fromStdString(result->body) : QByteArray();
    }

    nlohmann::json stats() {
        auto result = client().Get("/stats");
        return result ? nlohmann::json::parse(result->body) : nlohmann::json();
    }

    bool control(const std::string &form) { return service->control(QString::fromStdString(form)); }

    QString localPath(const CatalogueFile &file) const {
        return downloadDir + QLatin1Char('/') + file.relativePath;
    }

    std::unique_ptr<QProcess> startCli(const QStringList &extra, const QByteArray &orders) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        env.insert(QStringLiteral("TESSARINX_IDLE_TIMEOUT"), QStringLiteral("2"));
        if (!loggingRules.isEmpty())
            env.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
        for (const auto &[name, value] : environment)
            env.insert(name, value);
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(separateStreams ? QProcess::SeparateChannels
                                                       : QProcess::MergedChannels);
        const QString origin = serviceOrigin.isEmpty() ? service->origin() : serviceOrigin;
        process->start(QStringLiteral(TESSARINX_CLI_BIN),
                       QStringList{QStringLiteral("--service-host"), origin, QStringLiteral("--service-root"),
                                   origin, QStringLiteral("--download-dir"), downloadDir,
                                   QStringLiteral("--fast-download"), fastDownload} +
                           extra);
        process->waitForStarted();
        process->write(orders);
        process->closeWriteChannel();
        return process;
    }

    struct Run {
        int exitCode = -1;
        QString output; // both streams, or standard output alone when they are kept apart
        QString errors; // standard error, when the streams are kept apart
    };

    Run finish(QProcess &process, int timeoutMs = 120000) {
        process.waitForFinished(timeoutMs);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()),
                separateStreams ? QString::fromUtf8(process.readAllStandardError()) : QString()};
    }

    Run runCli(const QByteArray &orders, const QStringList &extra = {}) {
        auto process = startCli(extra, orders);
        return finish(*process);
    }

    std::unique_ptr<DevService> service;
    QTemporaryDir home;
    QString configHome = home.path() + QStringLiteral("/config");
    QString downloadDir;
    QString fastDownload = QStringLiteral("off"); // these runs test the HTTP client
    QString serviceOrigin;                        // another service than the stand-in, when set
    bool separateStreams = false;
    QString loggingRules;                                 // QT_LOGGING_RULES of the runs, when set
    std::vector<std::pair<QString, QString>> environment; // more variables of the runs
};

TEST_F(CliEndToEndTest, OrderOfKoreanNamesInNestedFoldersEndsWithIdenticalFiles) {
    const auto catalogue = sampleCatalogue();
    const Run run = runCli(orderBody(""));
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("다운로드가 완료되었습니다.")));
    // The run ends with the queue's counts line, as the queue screen shows it.
    EXPECT_TRUE(run.output.split(QLatin1Char('\n'))
                    .contains(QStringLiteral("전체 %1 · 완료 %1").arg(catalogue.size())))
        << run.output.toStdString();
    for (const auto &file : catalogue)
        EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file)) << file.relativePath.toStdString();

    // A second run of the same order finds everything queued and complete.
    const Run again = runCli(orderBody(""));
    EXPECT_EQ(again.exitCode, 0);
    const Run list = runCli({}, {QStringLiteral("--list")});
    EXPECT_EQ(list.output.count(QStringLiteral("완료")), static_cast<qsizetype>(catalogue.size()))
        << list.output.toStdString();
}

// An order whose files could not be looked up queued nothing: the run failed, whatever the queue says.
TEST_F(CliEndToEndTest, OrderThatCouldNotBeLookedUpEndsTheRunWithOne) {
    const auto catalogue = sampleCatalogue();
    const struct {
        const char *name;
        const char *control; // the stand-in's fault, before the run
        bool nothingListens; // the service's address is a closed port
        bool secondOrder;    // a second order, one of the two being looked up and fetched
        bool malformed;      // the first order's file number is no number
        int exitCode;
        const char *reason;
        const char *notAnOrder = nullptr; // the only line of the orders, in place of an order
    } cases[] = {
        {"serviceAnswers500", "lookup_fault=status500&endpoint=fileinfo", false, false, false, 1,
         "HTTP status 500"},
        {"nothingListens", "", true, false, false, 1, "could not be asked"},
        {"oneOfTwoOrders", "lookup_fault=status500&endpoint=fileinfo&lookup_count=1", false, true, false, 1,
         "HTTP status 500"},
        {"malformedFileNumber", "", false, false, true, 1, "malformed file or board number"},
        {"lineThatIsNoOrder", "", false, false, false, 1, "is no download order", "garbage%%%"},
        {"lookedUp", "", false, false, false, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir config;
        configHome = config.path();
        ASSERT_TRUE(control("lookup_fault=none"));
        if (*c.control) {
            ASSERT_TRUE(control(c.control));
        }
        serviceOrigin = c.nothingListens ? QStringLiteral("http://127.0.0.1:1") : QString();
        QByteArray orders = orderBody(catalogue[0].fileno) + "\n";
        if (c.malformed)
            orders.replace("%22fileno%22%3A%22" + QByteArray::fromStdString(catalogue[0].fileno),
                           "%22fileno%22%3A%22x");
        if (c.secondOrder)
            orders += orderBody(catalogue[1].fileno) + "\n";
        if (c.notAnOrder)
            orders = QByteArray(c.notAnOrder) + "\n";
        const Run run = runCli(orders);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QLatin1String(c.reason))) << run.output.toStdString();
        if (c.exitCode != 0) {
            EXPECT_TRUE(run.output.contains(QLatin1String("could not be looked up or queued")));
        }
        // Whichever order's lookup failed, the other one's file was fetched.
        if (c.secondOrder) {
            EXPECT_TRUE(sha256OfFile(localPath(catalogue[0])) == remoteSha(catalogue[0]) ||
                        sha256OfFile(localPath(catalogue[1])) == remoteSha(catalogue[1]));
        }
    }
}

TEST_F(CliEndToEndTest, NumberTextsKeepThePointUnderADecimalCommaLocale) {
    QTemporaryDir locales;
    if (!makeDecimalCommaLocale(locales.path()))
        GTEST_SKIP() << "localedef cannot make a German locale here";
    environment = {{QStringLiteral("LOCPATH"), locales.path()},
                   {QStringLiteral("LC_ALL"), QLatin1String(decimalCommaLocaleName)}};
    const CatalogueFile file = sampleCatalogue().front();
    const Run run = runCli(orderBody(file.fileno));
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    const Run list = runCli({}, {QStringLiteral("--list")});
    for (const QString &output : {run.output, list.output}) {
        EXPECT_TRUE(output.contains(QRegularExpression(QStringLiteral("100\\.0%")))) << output.toStdString();
        EXPECT_TRUE(output.contains(QRegularExpression(QStringLiteral("\\d\\.\\d(Byte|KB|MB)"))));
        EXPECT_FALSE(output.contains(QRegularExpression(QStringLiteral("\\d,\\d")))) << output.toStdString();
    }
}

TEST_F(CliEndToEndTest, PartialFileResumesWithARangeRequest) {
    const CatalogueFile file = sampleCatalogue().front();
    const qint64 present = file.size / 3;
    QDir().mkpath(QFileInfo(localPath(file)).path());
    writeFileBytes(localPath(file), remotePrefix(file, present));

    const QByteArray order = orderBody(file.fileno);
    ASSERT_TRUE(control("reset_stats=1"));
    const Run run = runCli(order);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(stats()["ranges"], nlohmann::json::array({"bytes=" + std::to_string(present) + "-"}));
    EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file));
}

struct Fault {
    const char *name;
    const char *control;
    bool partialFirst;   // a third of the file is present before the run
    bool expectComplete; // otherwise the item ends in its error state
};
void PrintTo(const Fault &fault, std::ostream *out) {
    *out << fault.name;
}

class CliFaultTest : public CliEndToEndTest, public ::testing::WithParamInterface<Fault> {
protected:
    void endsWithTheRightFileOrAnError();
};

// Every fault ends with a correct file or an item in its error state, never a wrong file marked complete.
void CliFaultTest::endsWithTheRightFileOrAnError() {
    const CatalogueFile file = sampleCatalogue()[2]; // 8 MiB
    const QByteArray remote = remotePrefix(file, file.size);
    ASSERT_EQ(remote.size(), file.size);
    if (GetParam().partialFirst) {
        QDir().mkpath(QFileInfo(localPath(file)).path());
        writeFileBytes(localPath(file), remote.left(file.size / 3));
    }
    const QByteArray order = orderBody(file.fileno);
    ASSERT_TRUE(control(GetParam().control));

    const Run run = runCli(order);
    if (GetParam().expectComplete) {
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_EQ(sha256OfFile(localPath(file)), sha256Hex(remote));
    } else {
        EXPECT_NE(run.exitCode, 0);
        const Run list = runCli({}, {QStringLiteral("--list")});
        EXPECT_TRUE(list.output.contains(QStringLiteral("에러"))) << list.output.toStdString();
        EXPECT_FALSE(list.output.contains(QStringLiteral("완료")));
        // Whatever is on disk is still a correct beginning of the file.
        const QByteArray kept = readFileBytes(localPath(file));
        if (!kept.isEmpty()) {
            EXPECT_EQ(sha256Hex(kept), sha256Hex(remote.left(kept.size())));
        }
        if (GetParam().partialFirst) {
            EXPECT_GE(kept.size(), file.size / 3) << "the prefix that was there is kept";
        }
    }
}

TEST_P(CliFaultTest, EndsWithTheRightFileOrAnError) {
    endsWithTheRightFileOrAnError();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CliFaultTest,
    ::testing::Values(Fault{"dropOnce", "fault=drop&after=3000000&count=1", false, true},
                      Fault{"dropOnceWhileResuming", "fault=drop&after=1000000&count=1", true, true},
                      Fault{"status500Twice", "fault=status500&count=2", true, true},
                      Fault{"ignoreRangeRestartsFromZero", "fault=ignore-range&count=1", true, true},
                      Fault{"stallOnce", "fault=stall&after=1000000&count=1", false, true},
                      Fault{"status500Always", "fault=status500", true, false},
                      Fault{"dropAlways", "fault=drop&after=100000", false, false},
                      Fault{"addressLookupFails", "lookup_fault=status500&endpoint=download", false, false},
                      Fault{"oversizedAddressAnswer", "lookup_fault=oversized&endpoint=download", false,
                            false},
                      Fault{"portalPageOnce", "fault=page200&count=1", true, true},
                      Fault{"portalPageAlways", "fault=page200", true, false},
                      Fault{"lengthShortOfTheFile", "fault=wrong-length", false, false},
                      Fault{"chunkedBodyEndsEarly", "fault=short-chunked&after=4000000", false, false},
                      Fault{"bodyWithoutLengthClosedEarly", "fault=short-close&after=1000", false, false},
                      Fault{"remoteFileChanged", "fault=changed-total", true, false},
                      Fault{"rangesRunToTheEnd", "fault=to-end", true, true},
                      Fault{"chunkedWholeAnswersToARange", "fault=chunked-whole", true, true},
                      Fault{"encodedSlashInThePath", "encoded_slash=on", false, true},
                      Fault{"addressWithoutAQuery", "address_query=off", true, true}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// Fast download on, with the stand-in service on port 80 of an address of the test's own, since the
// fast-download library always connects to port 80.
template <class Fixture> class OnPort80 : public Fixture {
protected:
    QStringList serviceArgs() const override {
        return {QStringLiteral("--bind"), privateLoopbackAddress(), QStringLiteral("--port"),
                QStringLiteral("80")};
    }
    void SetUp() override {
        this->service = std::make_unique<DevService>(serviceArgs());
        if (!this->service->isRunning())
            GTEST_SKIP() << "cannot serve on port 80 here";
        this->downloadDir = this->home.path() + QStringLiteral("/받은 파일");
        this->fastDownload = QStringLiteral("on");
    }
};

// The same faults through the fast-download library.
class CliGridFaultTest : public OnPort80<CliFaultTest> {};

TEST_P(CliGridFaultTest, EndsWithTheRightFileOrAnError) {
    endsWithTheRightFileOrAnError();
}

INSTANTIATE_TEST_SUITE_P(GridFaults, CliGridFaultTest,
                         ::testing::Values(Fault{"dropOnceWhileResuming", "fault=drop&after=1000000&count=1",
                                                 true, true},
                                           Fault{"portalPageAlways", "fault=page200", true, false},
                                           Fault{"lengthShortOfTheFile", "fault=wrong-length", false, false},
                                           Fault{"remoteFileChanged", "fault=changed-total", true, false},
                                           Fault{"rangesRunToTheEnd", "fault=to-end", true, true}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

TEST_F(CliEndToEndTest, KilledMidTransferResumesAfterRestart) {
    const CatalogueFile file = sampleCatalogue()[4]; // 30 MiB
    ASSERT_TRUE(control("rate_limit=8000000"));
    auto process = startCli({}, orderBody(file.fileno));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(localPath(file)).size() > file.size / 4; }, 60000));
    ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
    process->waitForFinished();

    const qint64 kept = QFileInfo(localPath(file)).size();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, file.size);
    EXPECT_EQ(sha256OfFile(localPath(file)), sha256Hex(remotePrefix(file, kept)));

    // No new order: the restored queue runs on its own.
    ASSERT_TRUE(control("rate_limit=0"));
    const Run restarted = runCli({});
    EXPECT_EQ(restarted.exitCode, 0) << restarted.output.toStdString();
    EXPECT_EQ(stats()["ranges"].back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file));
}

// A run killed midway, then the file replaced on its host by another of the same size, then a new run:
// the file ends as the new one, whatever validator the host names.
struct Swap {
    const char *name;
    const char *hostControl;
};
void PrintTo(const Swap &swap, std::ostream *out) {
    *out << swap.name;
}

class CliSwapTest : public CliEndToEndTest, public ::testing::WithParamInterface<Swap> {
protected:
    // Kills a run of `file` once a quarter of it is on disk; the size kept.
    qint64 killMidTransfer(const CatalogueFile &file) {
        EXPECT_TRUE(control("rate_limit=4000000"));
        auto process = startCli({}, orderBody(file.fileno));
        EXPECT_TRUE(waitUntil([&] { return QFileInfo(localPath(file)).size() > file.size / 4; }, 60000));
        ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
        process->waitForFinished();
        EXPECT_TRUE(control("rate_limit=0"));
        return QFileInfo(localPath(file)).size();
    }
};

TEST_P(CliSwapTest, FileReplacedBetweenRunsEndsAsTheNewOne) {
    const CatalogueFile file = sampleCatalogue()[2]; // 8 MiB
    ASSERT_TRUE(control(GetParam().hostControl));
    const qint64 kept = killMidTransfer(file);
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, file.size);
    const QByteArray before = remotePrefix(file, file.size);

    ASSERT_TRUE(control("swap=" + file.tempName + "&reset_stats=1"));
    const Run restarted = runCli({});
    EXPECT_EQ(restarted.exitCode, 0) << restarted.output.toStdString();
    EXPECT_NE(stats()["file_log"].front()["if_range"], "") << "the resume names the file it continues";
    const QByteArray after = remotePrefix(file, file.size);
    ASSERT_NE(sha256Hex(after), sha256Hex(before));
    EXPECT_EQ(sha256OfFile(localPath(file)), sha256Hex(after));
    // Nothing kept for the resume stays beside the complete file.
    EXPECT_EQ(QDir(QFileInfo(localPath(file)).path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QFileInfo(localPath(file)).fileName()});
}

INSTANTIATE_TEST_SUITE_P(Hosts, CliSwapTest,
                         ::testing::Values(Swap{"strongETag", "validators=etag"},
                                           Swap{"onlyLastModified", "validators=last-modified"},
                                           Swap{"weakETagAndLastModified", "validators=weak-etag"},
                                           Swap{"hostIgnoringIfRange", "validators=etag&if_range=ignore"}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// Killed after the last byte reached the disk but before the item was marked complete: a host that
// answers the range at the end with an empty 206 completes it.
TEST_F(CliSwapTest, FileWholeOnDiskCompletesOnAnEmptyRangeAtItsEnd) {
    const CatalogueFile file = sampleCatalogue()[2];
    ASSERT_GT(killMidTransfer(file), 0);
    writeFileBytes(localPath(file), remotePrefix(file, file.size));
    ASSERT_TRUE(control("fault=empty-end"));

    ASSERT_TRUE(control("reset_stats=1"));
    const Run restarted = runCli({});
    EXPECT_EQ(restarted.exitCode, 0) << restarted.output.toStdString();
    EXPECT_EQ(stats()["file_log"].front()["status"], 206);
    EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file));
}

// The download folder removed while a file is written: that attempt fails with the reason, and the next
// one writes the file again where it belongs.
TEST_F(CliEndToEndTest, DownloadFolderRemovedMidTransferIsNotComplete) {
    const CatalogueFile file = sampleCatalogue()[2];
    ASSERT_TRUE(control("rate_limit=2000000"));
    auto process = startCli({}, orderBody(file.fileno));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(localPath(file)).size() > 1000000; }, 60000));
    ASSERT_TRUE(QDir(downloadDir).removeRecursively());
    ASSERT_TRUE(control("rate_limit=0"));

    const Run run = finish(*process);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("the file was removed while it was written")))
        << run.output.toStdString();
    EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file));
}

TEST_F(CliEndToEndTest, InterruptStopsTheItemAndSavesTheQueue) {
    const CatalogueFile file = sampleCatalogue()[4];
    ASSERT_TRUE(control("rate_limit=4000000"));
    auto process = startCli({}, orderBody(file.fileno));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(localPath(file)).size() > 0; }, 60000));
    ::kill(static_cast<pid_t>(process->processId()), SIGINT);
    const Run stopped = finish(*process, 20000);
    EXPECT_EQ(stopped.exitCode, 128 + SIGINT) << stopped.output.toStdString();

    const Run list = runCli({}, {QStringLiteral("--list")});
    EXPECT_TRUE(list.output.contains(QStringLiteral("중지"))) << list.output.toStdString();
    EXPECT_TRUE(list.output.contains(localPath(file)));
}

TEST_F(CliEndToEndTest, SecondProcessLeavesTheQueueToTheOneRunning) {
    const CatalogueFile file = sampleCatalogue()[4];
    ASSERT_TRUE(control("rate_limit=4000000"));
    auto first = startCli({}, orderBody(file.fileno));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(localPath(file)).size() > 0; }, 60000));

    // It claims the store before it touches the settings or the queue.
    const QString settingsFile = home.path() + QStringLiteral("/config/TessarinX/TessarinX.ini");
    const QByteArray settingsBefore = readFileBytes(settingsFile);
    const QString otherDir = home.path() + QStringLiteral("/other");
    const Run second =
        runCli(orderBody(sampleCatalogue()[0].fileno), {QStringLiteral("--download-dir"), otherDir});
    EXPECT_EQ(second.exitCode, 3) << second.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(localPath(sampleCatalogue()[0])));
    EXPECT_FALSE(QFileInfo::exists(otherDir));
    EXPECT_EQ(readFileBytes(settingsFile), settingsBefore);

    ::kill(static_cast<pid_t>(first->processId()), SIGINT);
    EXPECT_EQ(finish(*first, 20000).exitCode, 128 + SIGINT);
}

struct DiskTrouble {
    const char *name;
    bool readOnly;     // otherwise full
    bool folderExists; // the item's folder is there before the disk turns read-only
    const char *reason;
};
void PrintTo(const DiskTrouble &trouble, std::ostream *out) {
    *out << trouble.name;
}

class CliDiskTroubleTest : public CliEndToEndTest, public ::testing::WithParamInterface<DiskTrouble> {};

// The download folder on a small disk that is full or read-only: the item ends in error with the reason
// on the console, and what is on disk is still a correct beginning of the file.
TEST_P(CliDiskTroubleTest, TransferFailsWithTheReason) {
    SmallTmpfs disk(1024 * 1024);
    if (!disk.isMounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    downloadDir = disk.path() + QStringLiteral("/받은 파일");
    const CatalogueFile file = sampleCatalogue()[2]; // 8 MiB
    QDir().mkpath(GetParam().folderExists ? QFileInfo(localPath(file)).path() : downloadDir);
    const QByteArray order = orderBody(file.fileno);
    ASSERT_TRUE(GetParam().readOnly ? disk.setReadOnly(true) : true);

    const Run run = runCli(order);
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QLatin1String(GetParam().reason))) << run.output.toStdString();
    const Run list = runCli({}, {QStringLiteral("--list")});
    EXPECT_TRUE(list.output.contains(QStringLiteral("에러"))) << list.output.toStdString();
    const QByteArray kept = readFileBytes(localPath(file));
    EXPECT_LT(kept.size(), file.size);
    EXPECT_EQ(kept, remotePrefix(file, file.size).left(kept.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, CliDiskTroubleTest,
                         ::testing::Values(DiskTrouble{"full", false, true, "No space left on device"},
                                           DiskTrouble{"readOnly", true, true, "Read-only file system"},
                                           DiskTrouble{"readOnlyNewFolder", true, false,
                                                       "Read-only file system"}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// Whatever a damaged configuration folder holds in place of a file, the next start is not held up
// and not locked out: what is not a regular file is moved aside, a link is never written through,
// and a lock file's bytes say nothing about who owns the queue.
TEST_F(CliEndToEndTest, DamagedEntriesOfTheConfigurationFolderNeitherHangNorLockOut) {
    const CatalogueFile file = sampleCatalogue().front();
    const auto fifo = [](const QString &path) {
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    };
    const struct {
        const char *name;
        const char *entry;
        std::function<bool(const QString &path, const QString &userFile)> make;
    } cases[] = {
        {"emptyLock", "queue.lock",
         [](const QString &p, const QString &) { return QFile(p).open(QIODevice::WriteOnly); }},
        {"garbageLock", "queue.lock",
         [](const QString &p, const QString &) {
             writeFileBytes(p, "\x01\xff 99999 host\n");
             return true;
         }},
        {"folderLock", "queue.lock", [](const QString &p, const QString &) { return QDir().mkdir(p); }},
        {"linkToAUsersFile", "queue.lock",
         [](const QString &p, const QString &u) { return QFile::link(u, p); }},
        {"danglingLink", "queue.lock",
         [](const QString &p, const QString &u) { return QFile::link(u + QStringLiteral(".gone"), p); }},
        {"fifoLock", "queue.lock", [&](const QString &p, const QString &) { return fifo(p); }},
        {"fifoSettings", "TessarinX.ini", [&](const QString &p, const QString &) { return fifo(p); }},
        {"fifoCipherFile", "cipher.ini", [&](const QString &p, const QString &) { return fifo(p); }},
        {"fifoInstallation", "installation.ini", [&](const QString &p, const QString &) { return fifo(p); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir config;
        configHome = config.path();
        const QString folder = configHome + QStringLiteral("/TessarinX");
        QDir().mkpath(folder);
        const QString userFile = home.filePath(QStringLiteral("notes.txt"));
        writeFileBytes(userFile, "the user's own words");
        ASSERT_TRUE(c.make(folder + QLatin1Char('/') + QLatin1String(c.entry), userFile));
        QFile::remove(localPath(file));

        auto process = startCli({}, orderBody(file.fileno));
        const bool ended = process->waitForFinished(30000);
        if (!ended)
            process->kill();
        ASSERT_TRUE(ended) << "the start is held up";
        const QString output = QString::fromUtf8(process->readAllStandardOutput());
        EXPECT_EQ(process->exitCode(), 0) << output.toStdString();
        EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file));
        EXPECT_EQ(readFileBytes(userFile), QByteArray("the user's own words"));
        if (QLatin1String(c.entry) != QLatin1String("queue.lock")) {
            EXPECT_TRUE(output.contains(QStringLiteral("kept as"))) << output.toStdString();
        }
    }
}

TEST_F(CliEndToEndTest, LockOnAFullConfigurationFolderSaysWhatFailed) {
    SmallTmpfs disk(64 * 1024);
    if (!disk.isMounted())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    configHome = disk.path();
    ASSERT_EQ(runCli({}).exitCode, 0); // settings, cipher file and stored queue are in place
    // The lock file a killed run leaves behind.
    writeFileBytes(configHome + QStringLiteral("/TessarinX/queue.lock"), "4242\n");
    ASSERT_TRUE(disk.fill());

    const Run run = runCli(orderBody(sampleCatalogue()[0].fileno));
    EXPECT_EQ(run.exitCode, 2) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("queue.lock"))) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("No space left on device")));
    EXPECT_FALSE(run.output.contains(QStringLiteral("already running")));
}

// A layer's console line comes out whole and exactly as written, information on standard output and
// warnings on standard error; a logging rule silences its category and nothing else.
TEST_F(CliEndToEndTest, ConsoleLinesKeepTheirStreamAndTheirCategoryRules) {
    const QString store = configHome + QStringLiteral("/TessarinX/keep_data");
    QDir().mkpath(store + QStringLiteral("/inside")); // the engine warns that it cannot read it
    const CatalogueFile file = sampleCatalogue()[0];
    const QString transferLine = QStringLiteral("download file path : ") + localPath(file);
    const QString engineLine =
        QStringLiteral("error : the stored download queue %1 cannot be read (not a regular "
                       "file); it is left as it is and this run does not save the download "
                       "queue")
            .arg(store);
    const struct {
        const char *name;
        const char *rules;
        bool transferShown;
        bool engineShown;
    } cases[] = {
        {"noRules", "", true, true},
        {"transferInformationOff", "tessarinx.transfer.info=false", false, true},
        {"engineOff", "tessarinx.engine=false", true, false},
        {"everythingOff", "tessarinx.*=false", false, false},
    };
    separateStreams = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(localPath(file));
        loggingRules = QString::fromLatin1(c.rules);
        const Run run = runCli(orderBody(file.fileno));
        EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
        const QStringList out = run.output.split(QLatin1Char('\n'));
        const QStringList err = run.errors.split(QLatin1Char('\n'));
        EXPECT_EQ(out.contains(transferLine), c.transferShown) << run.output.toStdString();
        EXPECT_EQ(err.contains(engineLine), c.engineShown) << run.errors.toStdString();
        EXPECT_FALSE(run.errors.contains(transferLine)) << run.errors.toStdString();
        EXPECT_FALSE(run.output.contains(engineLine)) << run.output.toStdString();
        // The front-end's own output is no log line: no rule silences it.
        EXPECT_TRUE(out.contains(QStringLiteral("다운로드가 완료되었습니다."))) << run.output.toStdString();
        EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file));
    }
}

TEST_F(CliEndToEndTest, UnopenableStoredQueueIsSaidAndLeftAsItIs) {
    const QString store = configHome + QStringLiteral("/TessarinX/keep_data");
    QDir().mkpath(store + QStringLiteral("/inside"));
    const CatalogueFile file = sampleCatalogue()[0];

    const Run run = runCli(orderBody(file.fileno));
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("this run does not save the download queue")))
        << run.output.toStdString();
    EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file));
    EXPECT_TRUE(QFileInfo(store + QStringLiteral("/inside")).isDir());
}
// Many small files go by faster than the saves that gather their notices: a SIGKILL at any moment leaves a
// stored queue from which the next runs complete every file correctly.
class CliManySmallFilesTest : public CliEndToEndTest {
protected:
    static constexpr int fileCount = 300;
    QStringList serviceArgs() const override {
        nlohmann::json catalogue = nlohmann::json::array();
        for (int i = 0; i < fileCount; ++i)
            catalogue.push_back({{"fileno", std::to_string(5000 + i)},
                                 {"bbs_ho", "77"},
                                 {"real_name", "조각 " + std::to_string(i) + ".bin"},
                                 {"folder_name", "조각/"},
                                 {"temp_name", "piece" + std::to_string(i)},
                                 {"size", 2048 + i},
                                 {"seed", i}});
        const QString path = home.path() + QStringLiteral("/catalogue.json");
        writeFileBytes(path, QByteArray::fromStdString(catalogue.dump()));
        return {QStringLiteral("--catalogue"), path, QStringLiteral("--quiet")};
    }
    int filesOnDisk() const {
        return static_cast<int>(QDir(downloadDir + QStringLiteral("/조각")).entryList(QDir::Files).size());
    }
};

TEST_F(CliManySmallFilesTest, KilledDuringABurstOfSavesTheNextRunsCompleteEveryFile) {
    QByteArray orders = orderBody("");
    ASSERT_FALSE(orders.isEmpty());
    for (const int killAt : {fileCount / 3, 2 * fileCount / 3}) {
        auto process = startCli({}, orders);
        ASSERT_TRUE(waitUntil(
            [&] { return filesOnDisk() >= killAt || process->state() == QProcess::NotRunning; }, 60000));
        ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
        process->waitForFinished();
        orders.clear(); // the restarts run the stored queue alone
    }
    const Run last = runCli({});
    EXPECT_EQ(last.exitCode, 0) << last.output.toStdString();
    const Run list = runCli({}, {QStringLiteral("--list")});
    EXPECT_EQ(list.output.count(QStringLiteral("완료")), fileCount) << list.output.toStdString();
    for (int i = 0; i < fileCount; i += 7) {
        const CatalogueFile file{std::to_string(5000 + i), "piece" + std::to_string(i),
                                 QStringLiteral("조각/조각 %1.bin").arg(i), 2048 + i};
        EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file)) << i;
    }
}

// An order of 100,000 files: a SIGTERM while its answer is being taken in ends the front-end within a
// second, with a stored queue that reads back.
class CliLargeOrderTest : public CliEndToEndTest, public ::testing::WithParamInterface<int> {};

TEST_P(CliLargeOrderTest, TermDuringTheIntakeEndsWithinASecondWithTheQueueSaved) {
    constexpr int files = 100000;
    MiniService lookup;
    std::atomic<bool> answered{false};
    // The whole order described; the request is not read (its form is larger than the server parses).
    std::string described = R"({"code":"0000","fileinfo":[)";
    for (int i = 0; i < files; ++i) {
        const std::string fileno = std::to_string(1000000 + i);
        described += (i ? "," : "") + std::string(R"({"fileno":")") + fileno + R"(","real_name":"f)" +
                     fileno + R"(.bin","temp_name":"t","file_size":"10","folder_name":"big%2F"})";
    }
    described += "]}";
    lookup.onFileInfo([&answered, &described](const nlohmann::json &) {
        answered = true;
        return MiniService::Answer{200, described, 0};
    });
    lookup.onDownloadInfo([](const nlohmann::json &) { return MiniService::Answer{500, "", 0}; });
    serviceOrigin = QString::fromStdString(lookup.origin());

    nlohmann::json order{{"code", "REQ_DOWNLOAD"}, {"userid", "tester"}, {"userpw", "pw"}};
    order["fileinfo"] = nlohmann::json::array();
    for (int i = 0; i < files; ++i) {
        nlohmann::json file;
        for (const char *key : {"path", "userid", "hash", "downchk", "mureka_log", "cooperation_idx", "price",
                                "uploader", "chkadmin", "title", "code_cate2", "content_id"})
            file[key] = "x";
        file["fileno"] = std::to_string(1000000 + i);
        file["bbs_ho"] = "1";
        order["fileinfo"].push_back(file);
    }
    const QByteArray body = QUrl::toPercentEncoding(QString::fromStdString(order.dump())) + '\n';

    auto process = startCli({}, body);
    ASSERT_TRUE(
        waitUntil([&] { return answered.load() || process->state() == QProcess::NotRunning; }, 120000));
    ASSERT_TRUE(answered.load()) << process->readAll().left(2000).toStdString();
    pumpEvents(GetParam());
    QElapsedTimer sinceTerm;
    sinceTerm.start();
    ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
    ASSERT_TRUE(process->waitForFinished(10000));
    const qint64 ms = sinceTerm.elapsed();
    const QString output = QString::fromUtf8(process->readAll());
    EXPECT_EQ(process->exitCode(), 128 + SIGTERM) << output.toStdString();
    EXPECT_LE(ms, 1000) << "the front-end took " << ms << " ms to end";
    EXPECT_TRUE(output.contains(QStringLiteral("the queue is saved"))) << output.toStdString();

    const Run list = runCli({}, {QStringLiteral("--list")});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_FALSE(list.output.contains(QStringLiteral("could not be read")))
        << list.output.left(400).toStdString();
}

// Milliseconds after the answer left the service: while it is read and decoded, and while items are built.
INSTANTIATE_TEST_SUITE_P(Moments, CliLargeOrderTest, ::testing::Values(50, 600), [](const auto &testCase) {
    return "after" + std::to_string(testCase.param) + "ms";
});

// A fast download killed midway, then restarted.
struct GridRestart {
    const char *name;
    const char *nextAttempt; // --fast-download value of the restarted run
};
void PrintTo(const GridRestart &restart, std::ostream *out) {
    *out << restart.name;
}

class CliGridKillTest : public OnPort80<CliEndToEndTest>,
                        public ::testing::WithParamInterface<GridRestart> {};

TEST_P(CliGridKillTest, KilledMidTransferCompletesAfterRestart) {
    const CatalogueFile file = sampleCatalogue()[4]; // 30 MiB
    const QByteArray remote = remotePrefix(file, file.size);
    ASSERT_EQ(remote.size(), file.size);
    ASSERT_TRUE(control("rate_limit=1000000")); // per connection
    auto process = startCli({}, orderBody(file.fileno));
    const QString sideFolder = localPath(file) + QStringLiteral(".mgrid");
    // Wait until segments are on their way: the library holds them in its side folder until the file is
    // complete.
    ASSERT_TRUE(
        waitUntil([&] { return QFileInfo(sideFolder + QStringLiteral("/seg-0")).size() > 1000000; }, 60000));
    ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
    process->waitForFinished();

    const QByteArray kept = readFileBytes(localPath(file));
    ASSERT_LT(kept.size(), file.size);
    EXPECT_EQ(sha256Hex(kept), sha256Hex(remote.left(kept.size())));

    ASSERT_TRUE(control("rate_limit=0"));
    fastDownload = QString::fromLatin1(GetParam().nextAttempt);
    const Run restarted = runCli({});
    EXPECT_EQ(restarted.exitCode, 0) << restarted.output.toStdString();
    EXPECT_EQ(sha256OfFile(localPath(file)), sha256Hex(remote));
    EXPECT_FALSE(QFileInfo::exists(sideFolder)) << "segments are not left beside the complete file";
}

INSTANTIATE_TEST_SUITE_P(NextAttempt, CliGridKillTest,
                         ::testing::Values(GridRestart{"throughTheGrid", "on"},
                                           GridRestart{"overHttp", "off"}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// A fast download killed midway, then the file replaced on its host by another of the same size: the
// next run ends with the new file, never the old prefix under the new rest.
class CliGridSwapTest : public OnPort80<CliEndToEndTest>,
                        public ::testing::WithParamInterface<const char *> {};

TEST_P(CliGridSwapTest, FileSwappedBetweenRunsEndsAsTheNewFile) {
    const CatalogueFile file = sampleCatalogue()[2]; // 8 MiB
    ASSERT_TRUE(control(std::string("validators=") + GetParam()));
    const QByteArray old = remotePrefix(file, file.size);
    ASSERT_TRUE(control("rate_limit=500000")); // per connection
    auto process = startCli({}, orderBody(file.fileno));
    const QString sideFolder = localPath(file) + QStringLiteral(".mgrid");
    // The library holds what it received in its side folder until the file is complete.
    ASSERT_TRUE(
        waitUntil([&] { return QFileInfo(sideFolder + QStringLiteral("/seg-0")).size() > 1000000; }, 60000));
    ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
    process->waitForFinished();
    ASSERT_LT(QFileInfo(localPath(file)).size(), file.size);

    ASSERT_TRUE(control("rate_limit=0&swap=" + file.tempName));
    const QByteArray swapped = remotePrefix(file, file.size);
    ASSERT_NE(sha256Hex(swapped), sha256Hex(old));
    const Run restarted = runCli({});
    EXPECT_EQ(restarted.exitCode, 0) << restarted.output.toStdString();
    EXPECT_EQ(sha256OfFile(localPath(file)), sha256Hex(swapped));
    EXPECT_FALSE(QFileInfo::exists(sideFolder));
}

INSTANTIATE_TEST_SUITE_P(Validators, CliGridSwapTest, ::testing::Values("etag", "last-modified", "weak-etag"),
                         [](const auto &testCase) {
                             std::string name = testCase.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// Hosts whose addresses the grid once got wrong: every file completes with the bytes the address names.
struct GridHost {
    const char *name;
    const char *control;
    bool overHttp; // the grid client refuses the address: one plain request fetches it
};
void PrintTo(const GridHost &host, std::ostream *out) {
    *out << host.name;
}

class CliGridHostTest : public OnPort80<CliEndToEndTest>, public ::testing::WithParamInterface<GridHost> {};

TEST_P(CliGridHostTest, FileCompletesWithTheNamedBytes) {
    const CatalogueFile file = sampleCatalogue()[0]; // 3 MiB
    ASSERT_TRUE(control(GetParam().control));
    ASSERT_TRUE(control("reset_stats=1"));
    const Run run = runCli(orderBody(file.fileno));
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    const int requests = stats()["file_requests"].get<int>();
    // The decoded form of an escaped path serves other bytes of the same size.
    EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file));
    if (GetParam().overHttp) {
        EXPECT_EQ(requests, 1);
    } else {
        EXPECT_GT(requests, 1);
    }
    EXPECT_FALSE(QFileInfo::exists(localPath(file) + QStringLiteral(".mgrid")));
}

INSTANTIATE_TEST_SUITE_P(Hosts, CliGridHostTest,
                         ::testing::Values(GridHost{"escapedSlashInThePath", "encoded_slash=on", false},
                                           GridHost{"addressWithoutAQuery", "address_query=off", true}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// The file's folder removed while the file is written: that attempt is no completion, and whatever the
// run ends with, a complete item has its whole file at its save path.
// Which file: one too small to be split, which the library writes at its save path alone, and one with
// segments beside it.
class CliGridFolderTest : public OnPort80<CliEndToEndTest>, public ::testing::WithParamInterface<int> {};

TEST_P(CliGridFolderTest, FolderRemovedMidTransferIsNoCompletion) {
    const CatalogueFile file = sampleCatalogue()[std::size_t(GetParam())];
    ASSERT_TRUE(control(file.size < 100000 ? "rate_limit=3000" : "rate_limit=200000"));
    separateStreams = true;
    auto process = startCli({}, orderBody(file.fileno));
    const QString folder = QFileInfo(localPath(file)).path();
    // The transfer is under way once the library has written its control record: until the file is
    // complete the save file keeps its prefix (here none) and the bytes wait in the side folder.
    ASSERT_TRUE(waitUntil(
        [&] { return QFileInfo::exists(localPath(file) + QStringLiteral(".mgrid/control.json")); }, 60000));
    // The library may add a side file while the folder is emptied.
    for (int tries = 0; tries < 10 && QFileInfo::exists(folder); ++tries)
        QDir(folder).removeRecursively();
    ASSERT_FALSE(QFileInfo::exists(folder));
    ASSERT_TRUE(control("rate_limit=0"));
    const Run run = finish(*process);

    EXPECT_TRUE(run.errors.contains(QStringLiteral("fast download failed (state 7)")))
        << run.errors.toStdString();
    const Run list = runCli({}, {QStringLiteral("--list")});
    if (list.output.contains(QStringLiteral("완료"))) {
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(sha256OfFile(localPath(file)), remoteSha(file));
    } else {
        EXPECT_NE(run.exitCode, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CliGridFolderTest, ::testing::Values(1, 2), [](const auto &testCase) {
    return testCase.param == 1 ? std::string("oneSegment") : std::string("withSegments");
});

} // namespace
