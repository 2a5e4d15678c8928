// Queue figures at 1x, 10x and 100x: a save after one item changed (100 to 10,000 items) and the first
// save after 100,000 items were queued behind 10,000, a restore
// (1,000 to 100,000 items, with its peak memory), the intake of an order of 1,000 to 100,000 files into
// a queue of 10,000, and 100 deletes in a 10,000-item queue saved one by one or gathered into one save;
// then the stored queue's disk writes: bytes per completed file and the CPU of a gathered save (1,000 to
// 100,000 queued), the first save after a restore, the time from an order to its first byte, and the
// peak memory an order adds. These last call only what the tree before the journal offers as well, so
// that the same source measures both.
// Prints one line per figure (median, min, max of the repetitions) beside its target. Not a test: it
// never fails on a slow figure.

#include "engine/DownloadManager.h"
#include "engine/OrderIntake.h"
#include "engine/QueuePersistence.h"
#include "engine/SettingsStore.h"
#include "protocol/AES256Cryption.h"
#include "protocol/FileInfoLookup.h"
#include "protocol/PageOrder.h"
#include "protocol/ServiceClient.h"
#include "protocol/ServiceText.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using engine::CompletionAlert;
using engine::DownloadFileInfo;
using engine::DownloadManager;
using engine::DownloadStatus;
using engine::encodeDownloadList;
using engine::OrderIntake;
using engine::QueuePersistence;
using engine::SettingsStore;
using protocol::AES256Cryption;
using protocol::encodeServiceText;
using protocol::ServiceClient;
using protocol::ServiceEndpoints;

namespace {

constexpr const char *keyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char *ivHex = "f0e0d0c0b0a090807060504030201000";

AES256Cryption benchCipher() {
    return {QLatin1String(keyHex), QLatin1String(ivHex)};
}

constexpr int queueItems = 10000;
// File numbers of the order lie apart from the queue's, so none is screened out as already queued.
constexpr qint64 orderFirstFileNo = 500000;

struct Figures {
    std::vector<double> ms;

    double median() const {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double min() const { return *std::min_element(ms.begin(), ms.end()); }
    double max() const { return *std::max_element(ms.begin(), ms.end()); }
};

// A target of 0 prints the figure alone.
void printFigure(const std::string &name, const Figures &f, double targetMs, const char *note) {
    std::printf("%-46s median %9.2f ms  (min %9.2f, max %9.2f, n=%zu)", name.c_str(), f.median(), f.min(),
                f.max(), f.ms.size());
    if (targetMs > 0)
        std::printf("  target <= %5.0f ms  %s", targetMs, f.median() <= targetMs ? "MET" : "MISSED");
    std::printf("  %s\n", note);
    std::fflush(stdout);
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Resident memory of this process from /proc (VmRSS or VmHWM), in KiB.
long procStatusKiB(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(static_cast<int>(std::strlen(field)) + 1).trimmed().split(' ').first().toLong();
    }
    return -1;
}

double msSince(const QElapsedTimer &timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// Words for names and folders of the kind the service lists: Hangul titles, episode marks, formats.
const char *const titles[] = {"우리들의 푸른 바다", "달빛 아래 작은 정원", "서울의 밤과 낮",
                              "기억의 조각들",      "바람이 머무는 마을",  "한여름의 약속",
                              "그해 겨울의 편지",   "별이 빛나는 도시",    "시간을 달리는 소년",
                              "마지막 기차를 타고", "하늘 정원 이야기",    "고양이와 나의 사계절"};
const char *const kinds[] = {"드라마", "영화", "예능", "다큐멘터리", "애니메이션"};
const char *const qualities[] = {"1080p 고화질", "720p", "HD 완결", "4K 원본"};
const char *const extensions[] = {"mp4", "mkv", "avi", "smi", "srt"};

QString u8(const char *text) {
    return QString::fromUtf8(text);
}

QString itemName(int i) {
    // e.g. "[드라마] 우리들의 푸른 바다 제12화 1080p 고화질.mp4" (about 30 characters)
    return QStringLiteral("[%1] %2 제%3화 %4.%5")
        .arg(u8(kinds[i % 5]), u8(titles[(i / 5) % 12]))
        .arg(i % 97 + 1)
        .arg(u8(qualities[(i / 7) % 4]), u8(extensions[i % 5]));
}

// The order: 500 videos, each followed by its subtitle of the same base name (500 .smi/.srt files).
QString orderName(int i) {
    static const char *const videoExtensions[] = {"mp4", "mkv", "avi"};
    static const char *const subtitleExtensions[] = {"smi", "srt"};
    const int pair = i / 2;
    return QStringLiteral("[%1] %2 제%3화 %4.%5")
        .arg(u8(kinds[pair % 5]), u8(titles[(pair / 5) % 12]))
        .arg(pair / 60 + 1)
        .arg(u8(qualities[pair % 4]), u8(i % 2 ? subtitleExtensions[pair % 2] : videoExtensions[pair % 3]));
}

QString itemFolder(int i) {
    return QStringLiteral("%1/%2/").arg(u8(kinds[i % 5]), u8(titles[(i / 5) % 12]));
}

QList<DownloadFileInfo> realisticQueue(const QString &basePath, int count = queueItems) {
    // Mostly finished work with some waiting, stopped, deferred and failed items.
    static const DownloadStatus statuses[] = {
        DownloadStatus::ITEM_STATE_COMPLETE, DownloadStatus::ITEM_STATE_COMPLETE,
        DownloadStatus::ITEM_STATE_COMPLETE, DownloadStatus::ITEM_STATE_WAIT,
        DownloadStatus::ITEM_STATE_STOP,     DownloadStatus::ITEM_STATE_DEFER,
        DownloadStatus::ITEM_STATE_ERROR,    DownloadStatus::ITEM_STATE_CANCEL,
        DownloadStatus::ITEM_STATE_WAIT,     DownloadStatus::ITEM_STATE_COMPLETE};
    QList<DownloadFileInfo> queue;
    queue.reserve(count);
    for (int i = 0; i < count; ++i) {
        DownloadFileInfo item;
        item.fileName = itemName(i);
        item.fileDir = itemFolder(i);
        item.serverFileName =
            QStringLiteral("%1_%2.dat").arg(20240000 + i).arg(qHash(i), 16, 16, QLatin1Char('0'));
        item.localSavePath = basePath + QLatin1Char('/') + item.fileDir + item.fileName;
        item.size = 50'000'000LL + static_cast<qint64>(i) * 7'919'113LL % 4'000'000'000LL;
        item.status = statuses[i % 10];
        item.currentSize = item.status == DownloadStatus::ITEM_STATE_COMPLETE ? item.size : item.size / 3;
        item.bbsIndex = 3'000'000 + i / 4;
        item.fileIndex = 10'000'000 + i;
        item.userID = QStringLiteral("bench_user");
        item.userPW = QStringLiteral("5f4dcc3b5aa765d61d8327deb882cf99");
        item.speed = item.status == DownloadStatus::ITEM_STATE_STOP ? 1234.5 : 0;
        item.reDownCount = item.status == DownloadStatus::ITEM_STATE_DEFER ? 2 : 0;
        queue.append(item);
    }
    return queue;
}

// CP949 bytes of the text, %XX escaped, "+" for a space: the service's form encoding.
std::string formEncode(const QString &text) {
    const auto bytes = encodeServiceText(text);
    if (!bytes) {
        std::fprintf(stderr, "no CP949 form for a bench name\n");
        std::exit(2);
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : *bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ')
            out += '+';
        else if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string fileInfoAnswer(int orderFiles) {
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < orderFiles; ++i) {
        entries.push_back({{"fileno", std::to_string(orderFirstFileNo + i)},
                           {"real_name", formEncode(orderName(i))},
                           {"temp_name", "stored_" + std::to_string(i) + ".dat"},
                           {"file_size", std::to_string(100'000'000LL + i * 1'000'003LL)},
                           // Apart from the queue's folders, so that no save path is taken already.
                           {"folder_name", formEncode(QStringLiteral("새 주문/") + itemFolder(i / 2))}});
    }
    return nlohmann::json{{"code", "0000"}, {"fileinfo", entries}}.dump();
}

// The service of an order's benchmark: `answer` describes the order's files, and every address lookup
// fails, so nothing is transferred.
void serveOrderLookups(httplib::Server &server, const std::string &answer) {
    // A content reader takes the body as it comes: the library's form parser refuses forms above 8 KiB.
    server.Post(ServiceEndpoints::fileInfoPath, [&answer](const httplib::Request &, httplib::Response &res,
                                                          const httplib::ContentReader &read) {
        read([](const char *, size_t) { return true; });
        // With a charset the library does not compress the answer.
        res.set_content(answer, "application/json; charset=UTF-8");
    });
    server.Post(ServiceEndpoints::downloadInfoPath, [](const httplib::Request &, httplib::Response &res) {
        res.status = 500;
        res.set_content("{}", "application/json");
    });
}

QString orderText(int orderFiles) {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < orderFiles; ++i) {
        nlohmann::json f;
        for (const char *key : {"path", "hash", "downchk", "mureka_log", "cooperation_idx", "price",
                                "uploader", "chkadmin", "title", "code_cate2", "content_id"})
            f[key] = "x";
        f["userid"] = "bench_user";
        f["fileno"] = std::to_string(orderFirstFileNo + i);
        f["bbs_ho"] = std::to_string(4'000'000 + i / 10);
        files.push_back(f);
    }
    const nlohmann::json order{
        {"code", "REQ_DOWNLOAD"}, {"userid", "bench_user"}, {"userpw", "x"}, {"fileinfo", files}};
    return QString::fromStdString(order.dump());
}

int repetitions(int argc, char **argv, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0)
            return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

bool wanted(int argc, char **argv, const char *figure) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--only") == 0)
            return std::strcmp(argv[i + 1], figure) == 0;
    }
    return true;
}

class NoAlert : public CompletionAlert {
public:
    void showDownloadsComplete(qsizetype) override {}
};

const char *thousands(int n) {
    static char text[4][32];
    static int next = 0;
    char *out = text[next++ % 4];
    if (n >= 1000)
        std::snprintf(out, 32, "%d,%03d", n / 1000, n % 1000);
    else
        std::snprintf(out, 32, "%d", n);
    return out;
}

// A save as the manager makes it after a notice: the queue was saved before and one item changed.
void benchSave(const QString &configDir, const QString &basePath, int reps) {
    for (const int count : {100, 1000, 10000}) {
        QueuePersistence persistence(configDir + QStringLiteral("/keep_data-save"), benchCipher());
        QList<DownloadFileInfo> queue = realisticQueue(basePath, count);
        Figures wall, cpu, cold;
        for (int r = 0; r < reps + 1; ++r) {
            QueuePersistence fresh(configDir + QStringLiteral("/keep_data-cold"), benchCipher());
            const double coldStart = threadCpuMs();
            fresh.saveDownloadQueue(queue);
            const double coldCpu = threadCpuMs() - coldStart;

            queue[(r * 7919) % count].currentSize += 1;
            QElapsedTimer t;
            t.start();
            const double cpuStart = threadCpuMs();
            persistence.saveDownloadQueue(queue);
            const double cpuMs = threadCpuMs() - cpuStart;
            if (r > 0) { // the first fills the store's record cache
                wall.ms.push_back(msSince(t));
                cpu.ms.push_back(cpuMs);
                cold.ms.push_back(coldCpu);
            }
        }
        const std::string name = std::string("save ") + thousands(count) + " items, one changed";
        printFigure(name + ": wall", wall, 0, "(encode changed + encipher + write + fdatasync)");
        printFigure(name + ": CPU", cpu, count == 10000 ? 10 : 0, "");
        printFigure(std::string("save ") + thousands(count) + " items, nothing reused: CPU", cold, 0,
                    "(every record encoded, as each save did before)");
    }
    // The first save after a large order was queued: 100,000 new records behind 10,000 saved before.
    const QList<DownloadFileInfo> saved = realisticQueue(basePath, 10000);
    const QList<DownloadFileInfo> grown = realisticQueue(basePath, 110000);
    Figures wall, cpu;
    for (int r = 0; r < reps; ++r) {
        QueuePersistence persistence(configDir + QStringLiteral("/keep_data-grown"), benchCipher());
        persistence.saveDownloadQueue(saved);
        QElapsedTimer t;
        t.start();
        const double cpuStart = threadCpuMs();
        persistence.saveDownloadQueue(grown);
        cpu.ms.push_back(threadCpuMs() - cpuStart);
        wall.ms.push_back(msSince(t));
    }
    printFigure("save 110,000 items, 100,000 new: wall", wall, 0, "(the first save after a large order)");
    printFigure("save 110,000 items, 100,000 new: CPU", cpu, 0, "");
}

// A stored queue of `count` finished items in the configuration folder `configDir` (XDG_CONFIG_HOME),
// enciphered with the bench's pair: a front-end given that pair starts with them and fetches none.
int writeFinishedStore(const QString &configDir, const QString &basePath, int count) {
    QList<DownloadFileInfo> queue = realisticQueue(basePath, count);
    for (DownloadFileInfo &item : queue) {
        item.status = DownloadStatus::ITEM_STATE_COMPLETE;
        item.currentSize = item.size;
    }
    SettingsStore settings(configDir + QStringLiteral("/TessarinX"));
    QueuePersistence(settings.queueFilePath(), benchCipher()).saveDownloadQueue(queue);
    return QFileInfo::exists(settings.queueFilePath()) ? 0 : 1;
}

// Restoring in a process of its own, so that its peak memory is the restore's alone.
int restoreChild(const QString &storePath, int expected) {
    const long baseline = procStatusKiB("VmRSS:");
    QueuePersistence persistence(storePath, benchCipher());
    QList<DownloadFileInfo> restored;
    QElapsedTimer t;
    t.start();
    persistence.restoreDownloadQueue(restored);
    const double ms = msSince(t);
    if (restored.size() != expected) {
        std::fprintf(stderr, "restore gave %lld items\n", static_cast<long long>(restored.size()));
        return 1;
    }
    std::printf("%.3f %ld %ld\n", ms, procStatusKiB("VmHWM:") - baseline, procStatusKiB("VmRSS:") - baseline);
    return 0;
}

void benchRestore(const QString &configDir, const QString &basePath, int reps, const char *self) {
    const QString storePath = configDir + QStringLiteral("/keep_data-restore");
    for (const int count : {1000, 10000, 100000}) {
        {
            QueuePersistence persistence(storePath, benchCipher());
            persistence.saveDownloadQueue(realisticQueue(basePath, count));
        }
        const qint64 stored = QFileInfo(storePath).size();
        Figures ms;
        std::vector<double> peak, held;
        for (int r = 0; r < std::min(reps, 11); ++r) {
            QProcess child;
            child.start(QString::fromLocal8Bit(self),
                        {QStringLiteral("--restore-child"), storePath, QString::number(count)});
            child.waitForFinished(120000);
            const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
            if (child.exitCode() != 0 || fields.size() != 3) {
                std::fprintf(stderr, "restore child failed: %s\n", child.readAllStandardError().constData());
                return;
            }
            ms.ms.push_back(fields[0].toDouble());
            peak.push_back(fields[1].toDouble() / 1024);
            held.push_back(fields[2].toDouble() / 1024);
        }
        std::sort(peak.begin(), peak.end());
        std::sort(held.begin(), held.end());
        const std::string name = std::string("restore ") + thousands(count) + " items";
        char note[160];
        std::snprintf(note, sizeof note, "peak +%.1f MiB (%.0f B/item), held +%.1f MiB; stored %.1f MB%s",
                      peak[peak.size() / 2], peak[peak.size() / 2] * 1048576 / count, held[held.size() / 2],
                      static_cast<double>(stored) / 1e6, count == 100000 ? "; target peak <= 100 MiB" : "");
        printFigure(name, ms, count == 100000 ? 500 : 0, note);
    }
}

void benchIntake(SettingsStore &settings, QueuePersistence &persistence, const QString &basePath,
                 const QList<DownloadFileInfo> &queue, int reps) {
    for (const int orderFiles : {1000, 10000, 100000}) {
        // The service: file information for the whole order; the address lookup fails, so nothing transfers.
        const std::string answer = fileInfoAnswer(orderFiles);
        httplib::Server server;
        serveOrderLookups(server, answer);
        const int port = server.bind_to_any_port("127.0.0.1");
        std::thread serverThread([&server] { server.listen_after_bind(); });
        const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);

        ServiceClient service(ServiceEndpoints{origin, origin});
        NoAlert alert;
        const QString order = orderText(orderFiles);
        const int runs = orderFiles >= 100000 ? std::min(reps, 5) : reps;

        Figures intake, longestTurn;
        bool allArrived = true;
        for (int r = 0; r < runs + 1; ++r) {
            DownloadManager manager(&service, &settings, &persistence, &alert);
            manager.setDefaultBaseDownloadPath(basePath);
            manager.restoreItems(queue);
            OrderIntake orderIntake(manager, service);
            QEventLoop loop;
            // Done when the items are queued and their save, at the end of that turn, is written.
            QObject::connect(&orderIntake, &OrderIntake::lookupFinished, &loop,
                             [&loop] { QTimer::singleShot(0, &loop, &QEventLoop::quit); });
            QTimer watchdog;
            watchdog.setSingleShot(true);
            QObject::connect(&watchdog, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
            watchdog.start(60000);
            // The longest the event loop is held up: a timer that should fire every 10 ms.
            double longest = 0;
            QElapsedTimer sinceTick;
            QTimer tick;
            QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
                longest = std::max(longest, msSince(sinceTick));
                sinceTick.restart();
            });

            QElapsedTimer t;
            t.start();
            sinceTick.start();
            tick.start(10);
            orderIntake.intakeOrder(order);
            longest = std::max(longest, msSince(sinceTick));
            sinceTick.restart();
            const int outcome = loop.exec();
            const double ms = msSince(t);
            manager.stopCurrentDownload();
            if (outcome != 0 || manager.downloadInfo.size() != queue.size() + orderFiles) {
                std::fprintf(stderr, "intake %d: %s, queue %lld items\n", r,
                             outcome ? "timed out" : "finished",
                             static_cast<long long>(manager.downloadInfo.size()));
                allArrived = false;
                break;
            }
            if (r > 0) { // the first opens the connection and warms caches
                intake.ms.push_back(ms);
                longestTurn.ms.push_back(longest);
            }
        }
        QEventLoop drain;
        QTimer::singleShot(200, &drain, &QEventLoop::quit);
        drain.exec();
        server.stop();
        serverThread.join();
        if (!allArrived)
            return;
        const std::string name = std::string("intake ") + thousands(orderFiles) + "-file order (10k queued)";
        printFigure(name, intake, orderFiles == 100000 ? 2000 : 0,
                    "(decode + lookup round trip + build + append + save)");
        printFigure("  longest event-loop turn meanwhile", longestTurn, 0, "");
    }
}

// 100 deletes of the first row of a 10,000-item queue: before, each one wrote the whole queue at once;
// now the deletes of one turn are one save at its end, and a delete per turn saves only what changed.
void benchDeletes(SettingsStore &settings, QueuePersistence &persistence, const QString &configDir,
                  const QList<DownloadFileInfo> &queue, int reps) {
    NoAlert alert;
    Figures before, oneTurn, perTurn;
    for (int r = 0; r < std::min(reps, 7); ++r) {
        {
            DownloadManager manager(nullptr, &settings, &persistence, &alert);
            manager.restoreItems(queue);
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < 100; ++i) {
                manager.deleteSelected({0});
                QueuePersistence(configDir + QStringLiteral("/keep_data-before"), benchCipher())
                    .saveDownloadQueue(manager.downloadInfo.items());
            }
            before.ms.push_back(msSince(t));
        }
        {
            DownloadManager manager(nullptr, &settings, &persistence, &alert);
            manager.restoreItems(queue);
            manager.saveDownloadQueueNow();
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < 100; ++i)
                manager.deleteSelected({0});
            QCoreApplication::processEvents();
            oneTurn.ms.push_back(msSince(t));
            if (manager.saveScheduled())
                std::fprintf(stderr, "the deletes' save did not run\n");
        }
        {
            DownloadManager manager(nullptr, &settings, &persistence, &alert);
            manager.restoreItems(queue);
            manager.saveDownloadQueueNow();
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < 100; ++i) {
                manager.deleteSelected({0});
                QCoreApplication::processEvents();
            }
            perTurn.ms.push_back(msSince(t));
        }
    }
    printFigure("100 deletes, 10,000 queued: before", before, 0, "(a whole save after each)");
    printFigure("100 deletes, 10,000 queued: one turn", oneTurn, 0, "(one save for the turn)");
    printFigure("100 deletes, 10,000 queued: a turn each", perTurn, 0, "(a save each, changed records only)");
}

// This process's counters of /proc/self/io: bytes handed to write calls (wchar) and bytes of the page
// cache it dirtied for a disk (write_bytes; none on tmpfs).
struct IoCounters {
    long long wchar = 0;
    long long writeBytes = 0;
};

IoCounters ioCounters() {
    IoCounters io;
    QFile file(QStringLiteral("/proc/self/io"));
    if (!file.open(QIODevice::ReadOnly))
        return io;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            io.wchar = line.mid(6).trimmed().toLongLong();
        else if (line.startsWith("write_bytes:"))
            io.writeBytes = line.mid(12).trimmed().toLongLong();
    }
    return io;
}

// Bytes written to a block device since boot (its stat file), or -1 without one.
long long deviceBytesWritten(const char *device) {
    if (!device)
        return -1;
    QFile file(QStringLiteral("/sys/block/%1/stat").arg(QString::fromLocal8Bit(device)));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    return fields.size() > 6 ? fields[6].toLongLong() * 512 : -1;
}

const char *argument(int argc, char **argv, const char *name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    return nullptr;
}

// Files completing in bursts while N items are queued: for each file the started, progress and
// completed notices, and a gathered save after every `perSave` files (the manager gathers notices over
// a second; a few files a second complete into one save). Bytes of the store's files per completed file,
// counted three ways, and the CPU of each gathered save. The store starts whole; up to `maxFiles`
// files or 60 s.
void benchBytesPerFile(const QString &configDir, const QString &basePath, int maxFiles, int perSave,
                       const char *device) {
    NoAlert alert;
    for (const int count : {1000, 10000, 100000}) {
        const QString folder = configDir + QStringLiteral("/bytes-%1").arg(count);
        SettingsStore settings(folder);
        QueuePersistence persistence(settings.queueFilePath(), benchCipher());
        DownloadManager manager(nullptr, &settings, &persistence, &alert);
        QList<DownloadFileInfo> queue = realisticQueue(basePath, count);
        for (DownloadFileInfo &item : queue)
            item.status = DownloadStatus::ITEM_STATE_WAIT, item.currentSize = 0;
        manager.restoreItems(queue);
        manager.saveDownloadQueueNow();
        ::sync();
        const IoCounters before = ioCounters();
        const long long deviceBefore = deviceBytesWritten(device);
        Figures saveCpu;
        QElapsedTimer clock;
        clock.start();
        int files = 0;
        // The run goes down the queue from its head, as the manager does.
        for (; files < maxFiles && clock.elapsed() < 60000; ++files) {
            const DownloadFileInfo &next = queue[files % count];
            manager.onDownloadStarted(next.fileIndex);
            // Each round down the queue leaves other sizes, so that every completion changes its item.
            manager.onDownloadProgress(next.fileIndex, next.size - 1 - files / count, 2048.5);
            manager.onDownloadCompleted(next.fileIndex);
            if ((files + 1) % perSave == 0) {
                manager.saveDownloadQueue();
                const double cpuStart = threadCpuMs();
                QCoreApplication::processEvents();
                saveCpu.ms.push_back(threadCpuMs() - cpuStart);
            }
        }
        ::sync();
        const IoCounters after = ioCounters();
        const long long deviceAfter = deviceBytesWritten(device);
        const double perFile = 1.0 / files;
        char note[200];
        std::snprintf(
            note, sizeof note,
            "%d files, %d a save: written %.0f B/file, page cache %.0f B/file, device %s B/file", files,
            perSave, double(after.wchar - before.wchar) * perFile,
            double(after.writeBytes - before.writeBytes) * perFile,
            deviceBefore < 0
                ? "-"
                : QByteArray::number(double(deviceAfter - deviceBefore) * perFile, 'f', 0).constData());
        printFigure(std::string("gathered save, ") + thousands(count) + " queued: CPU", saveCpu,
                    count == 100000 ? 1 : 0, note);
        std::printf("bytes per completed file, %s queued: %.0f written (target <= 4096 %s)\n",
                    thousands(count), double(after.wchar - before.wchar) * perFile,
                    double(after.wchar - before.wchar) * perFile <= 4096 ? "MET" : "MISSED");
        std::fflush(stdout);
        manager.stopCurrentDownload();
    }
}

// The first save after a restore: a stored queue of N items, restored by a new manager, one notice, then
// the gathered save.
void benchFirstSaveAfterRestore(const QString &configDir, const QString &basePath, int reps) {
    NoAlert alert;
    for (const int count : {1000, 10000, 100000}) {
        const QString folder = configDir + QStringLiteral("/first-save-%1").arg(count);
        SettingsStore settings(folder);
        QList<DownloadFileInfo> queue = realisticQueue(basePath, count);
        Figures cpu;
        for (int r = 0; r < std::min(reps, 7); ++r) {
            QueuePersistence(settings.queueFilePath(), benchCipher()).saveDownloadQueue(queue);
            QueuePersistence persistence(settings.queueFilePath(), benchCipher());
            DownloadManager manager(nullptr, &settings, &persistence, &alert);
            manager.restoreDownloadQueue();
            manager.onDownloadStarted(queue[3].fileIndex);
            manager.saveDownloadQueue();
            const double cpuStart = threadCpuMs();
            QCoreApplication::processEvents();
            cpu.ms.push_back(threadCpuMs() - cpuStart);
        }
        printFigure(std::string("first save after restoring ") + thousands(count) + ": CPU", cpu, 0,
                    "(one item changed)");
    }
}

// In a process of its own: N finished items stored, an order of one 64 KiB file; the time from the
// order to the first byte the file host sends, with the service and the host on loopback.
int firstByteChild(const QString &configDir, const QString &basePath, int stored) {
    const QByteArray body(65536, 'x');
    httplib::Server server;
    std::atomic<qint64> firstByteAt{0};
    QElapsedTimer clock;
    clock.start();
    const std::string answer = fileInfoAnswer(1);
    server.Post(ServiceEndpoints::fileInfoPath, [&answer](const httplib::Request &, httplib::Response &res,
                                                          const httplib::ContentReader &read) {
        read([](const char *, size_t) { return true; });
        res.set_content(answer, "application/json; charset=UTF-8");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/file";
    server.Post(ServiceEndpoints::downloadInfoPath,
                [&address](const httplib::Request &, httplib::Response &res) {
                    res.set_content(R"({"code":"0000","fileinfo":[{"url":")" + address + R"("}]})",
                                    "application/json; charset=UTF-8");
                });
    server.Get("/file", [&](const httplib::Request &, httplib::Response &res) {
        qint64 expected = 0;
        firstByteAt.compare_exchange_strong(expected, clock.nsecsElapsed());
        res.set_content(body.toStdString(), "application/octet-stream");
    });
    std::thread serverThread([&server] { server.listen_after_bind(); });
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);

    SettingsStore settings(configDir);
    QueuePersistence persistence(settings.queueFilePath(), benchCipher());
    ServiceClient service(ServiceEndpoints{origin, origin});
    NoAlert alert;
    DownloadManager manager(&service, &settings, &persistence, &alert);
    manager.setDefaultBaseDownloadPath(basePath);
    manager.restoreDownloadQueue();
    OrderIntake intake(manager, service);
    if (manager.downloadInfo.size() != stored) {
        std::fprintf(stderr, "restored %lld of %d\n", static_cast<long long>(manager.downloadInfo.size()),
                     stored);
        return 1;
    }
    const qint64 start = clock.nsecsElapsed();
    intake.intakeOrder(orderText(1));
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (firstByteAt.load() != 0 || clock.elapsed() > 30000)
            loop.quit();
    });
    poll.start(1);
    loop.exec();
    const qint64 at = firstByteAt.load();
    manager.stopCurrentDownload();
    server.stop();
    serverThread.join();
    if (at == 0)
        return 1;
    std::printf("%.3f\n", double(at - start) / 1e6);
    return 0;
}

void benchFirstByte(const QString &configDir, const QString &basePath, int reps, const char *self) {
    for (const int count : {1000, 10000, 100000}) {
        Figures ms;
        for (int r = 0; r < std::min(reps, 7); ++r) {
            const QString folder = configDir + QStringLiteral("/first-byte-%1-%2").arg(count).arg(r);
            QDir(folder).removeRecursively();
            if (writeFinishedStore(folder, basePath, count) != 0)
                return;
            QProcess child;
            child.start(QString::fromLocal8Bit(self),
                        {QStringLiteral("--first-byte-child"), folder + QStringLiteral("/TessarinX"),
                         basePath + QStringLiteral("-fb"), QString::number(count)});
            child.waitForFinished(120000);
            const QByteArray out = child.readAllStandardOutput().trimmed();
            if (child.exitCode() != 0 || out.isEmpty()) {
                std::fprintf(stderr, "first-byte child failed: %s\n",
                             child.readAllStandardError().constData());
                return;
            }
            ms.ms.push_back(out.toDouble());
            QDir(folder).removeRecursively();
        }
        printFigure(std::string("order to first byte, ") + thousands(count) + " stored", ms,
                    count == 100000 ? 200 : 0, "(one-file order; lookup, save, address, transfer start)");
    }
}

// In a process of its own: the peak resident memory an order of N files adds to a queue of 10,000,
// the service answering from a process of its own so that only the client's memory counts.
int intakeChild(const QString &configDir, const QString &basePath, int orderFiles) {
    int ready[2];
    if (::pipe(ready) != 0)
        return 1;
    const pid_t serverPid = ::fork();
    if (serverPid == 0) {
        ::close(ready[0]);
        const std::string answer = fileInfoAnswer(orderFiles);
        httplib::Server server;
        serveOrderLookups(server, answer);
        const int port = server.bind_to_any_port("127.0.0.1");
        if (::write(ready[1], &port, sizeof port) != sizeof port)
            ::_exit(1);
        // Ends with its parent, at the latest after two minutes.
        std::thread([&server] {
            for (int i = 0; i < 1200 && ::getppid() != 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            server.stop();
        }).detach();
        server.listen_after_bind();
        ::_exit(0);
    }
    ::close(ready[1]);
    int port = 0;
    if (::read(ready[0], &port, sizeof port) != sizeof port)
        return 1;
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);
    SettingsStore settings(configDir);
    QueuePersistence persistence(settings.queueFilePath(), benchCipher());
    ServiceClient service(ServiceEndpoints{origin, origin});
    NoAlert alert;
    DownloadManager manager(&service, &settings, &persistence, &alert);
    manager.setDefaultBaseDownloadPath(basePath);
    manager.restoreItems(realisticQueue(basePath, queueItems));
    manager.saveDownloadQueueNow();
    OrderIntake intake(manager, service);
    // Read as the page hands it over: no order was built in this process, so its heap holds none.
    QFile orderFile(configDir + QStringLiteral("-order.json"));
    if (!orderFile.open(QIODevice::ReadOnly))
        return 1;
    const QString order = QString::fromUtf8(orderFile.readAll());
    orderFile.close();
    // The order's text is the page's, held before the order is taken. The peak starts again from here.
    const long peakBefore = procStatusKiB("VmHWM:");
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
        return 1;
    clearRefs.close();
    const long baseline = procStatusKiB("VmRSS:");
    QEventLoop loop;
    QObject::connect(&intake, &OrderIntake::lookupFinished, &loop,
                     [&loop] { QTimer::singleShot(0, &loop, &QEventLoop::quit); });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    intake.intakeOrder(order);
    loop.exec();
    const long peak = procStatusKiB("VmHWM:");
    const qsizetype queued = manager.downloadInfo.size();
    manager.stopCurrentDownload();
    ::kill(serverPid, SIGTERM);
    ::waitpid(serverPid, nullptr, 0);
    if (queued != queueItems + orderFiles)
        return 1;
    std::printf("%ld %ld\n", peak - baseline, std::max(peak, peakBefore));
    return 0;
}

void benchIntakeMemory(const QString &configDir, const QString &basePath, int reps, const char *self) {
    for (const int orderFiles : {10000, 100000}) {
        std::vector<double> perItem, wholePeak;
        for (int r = 0; r < std::min(reps, 3); ++r) {
            const QString folder = configDir + QStringLiteral("/intake-memory-%1").arg(r);
            QFile orderFile(folder + QStringLiteral("-order.json"));
            if (!orderFile.open(QIODevice::WriteOnly) || orderFile.write(orderText(orderFiles).toUtf8()) < 0)
                return;
            orderFile.close();
            QDir(folder).removeRecursively();
            QProcess child;
            child.start(QString::fromLocal8Bit(self),
                        {QStringLiteral("--intake-child"), folder, basePath, QString::number(orderFiles)});
            child.waitForFinished(180000);
            const QByteArray out = child.readAllStandardOutput().trimmed();
            if (child.exitCode() != 0 || out.isEmpty()) {
                std::fprintf(stderr, "intake child failed: %s\n", child.readAllStandardError().constData());
                return;
            }
            const QList<QByteArray> fields = out.split(' ');
            perItem.push_back(fields.first().toDouble() * 1024 / orderFiles);
            wholePeak.push_back(fields.last().toDouble() * 1024 / (orderFiles + queueItems));
            QDir(folder).removeRecursively();
        }
        std::sort(perItem.begin(), perItem.end());
        std::sort(wholePeak.begin(), wholePeak.end());
        std::printf("intake %s-file order (10k queued): peak +%.0f B per new item (min %.0f, max %.0f); the "
                    "process's peak %.0f B per queued item%s\n",
                    thousands(orderFiles), perItem[perItem.size() / 2], perItem.front(), perItem.back(),
                    wholePeak[wholePeak.size() / 2],
                    orderFiles == 100000
                        ? (perItem[perItem.size() / 2] <= 1024 ? "  target <= 1024 B  MET"
                                                               : "  target <= 1024 B  MISSED")
                        : "");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--restore-child") == 0)
        return restoreChild(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "--first-byte-child") == 0)
        return firstByteChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                              std::atoi(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "--intake-child") == 0)
        return intakeChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                           std::atoi(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "--write-store") == 0)
        return writeFinishedStore(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                  std::atoi(argv[4]));

    // QTemporaryDir honours TMPDIR, so the store's disk can be chosen; the default is the system's temp
    // folder.
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 2;
    }
    const QString basePath = dir.path() + QStringLiteral("/downloads");
    const QString configDir = dir.path() + QStringLiteral("/config");
    SettingsStore settings(configDir);
    QueuePersistence persistence(settings.queueFilePath(), benchCipher());
    const QList<DownloadFileInfo> queue = realisticQueue(basePath);

    std::printf("queue: %d items, stored JSON %lld bytes; store at %s (folder of TMPDIR)\n", queueItems,
                static_cast<long long>(encodeDownloadList(queue).size()),
                qPrintable(QFileInfo(dir.path()).absolutePath()));
    const int reps = repetitions(argc, argv, 15);

    if (wanted(argc, argv, "save"))
        benchSave(configDir, basePath, reps);
    if (wanted(argc, argv, "restore"))
        benchRestore(configDir, basePath, reps, argv[0]);
    if (wanted(argc, argv, "intake"))
        benchIntake(settings, persistence, basePath, queue, reps);
    if (wanted(argc, argv, "deletes"))
        benchDeletes(settings, persistence, configDir, queue, reps);
    if (wanted(argc, argv, "bytes")) {
        const char *files = argument(argc, argv, "--files");
        const char *perSave = argument(argc, argv, "--per-save");
        benchBytesPerFile(configDir, basePath, files ? std::atoi(files) : 2000,
                          perSave ? std::atoi(perSave) : 4, argument(argc, argv, "--device"));
    }
    if (wanted(argc, argv, "first-save"))
        benchFirstSaveAfterRestore(configDir, basePath, reps);
    if (wanted(argc, argv, "first-byte"))
        benchFirstByte(configDir, basePath, reps, argv[0]);
    if (wanted(argc, argv, "intake-memory"))
        benchIntakeMemory(configDir, basePath, reps, argv[0]);
    return 0;
}
