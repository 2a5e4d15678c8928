// Queue figures: save and restore of a 10,000-item queue and the intake of a 1,000-file order into it.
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
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *keyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char *ivHex = "f0e0d0c0b0a090807060504030201000";

constexpr int queueItems = 10000;
constexpr int orderFiles = 1000;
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

void printFigure(const char *name, const Figures &f, double targetMs, const char *note) {
    std::printf("%-34s median %8.2f ms  (min %8.2f, max %8.2f, n=%zu)  target <= %4.0f ms  %s  %s\n", name,
                f.median(), f.min(), f.max(), f.ms.size(), targetMs,
                f.median() <= targetMs ? "MET" : "MISSED", note);
    std::fflush(stdout);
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

QList<DownloadFileInfo> realisticQueue(const QString &basePath) {
    // Mostly finished work with some waiting, stopped, deferred and failed items.
    static const DownloadStatus statuses[] = {
        DownloadStatus::ITEM_STATE_COMPLETE, DownloadStatus::ITEM_STATE_COMPLETE,
        DownloadStatus::ITEM_STATE_COMPLETE, DownloadStatus::ITEM_STATE_WAIT,
        DownloadStatus::ITEM_STATE_STOP,     DownloadStatus::ITEM_STATE_DEFER,
        DownloadStatus::ITEM_STATE_ERROR,    DownloadStatus::ITEM_STATE_CANCEL,
        DownloadStatus::ITEM_STATE_WAIT,     DownloadStatus::ITEM_STATE_COMPLETE};
    QList<DownloadFileInfo> queue;
    queue.reserve(queueItems);
    for (int i = 0; i < queueItems; ++i) {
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

std::string fileInfoAnswer() {
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < orderFiles; ++i) {
        entries.push_back({{"fileno", std::to_string(orderFirstFileNo + i)},
                           {"real_name", formEncode(orderName(i))},
                           {"temp_name", "stored_" + std::to_string(i) + ".dat"},
                           {"file_size", std::to_string(100'000'000LL + i * 1'000'003LL)},
                           {"folder_name", formEncode(itemFolder(i / 2))}});
    }
    return nlohmann::json{{"code", "0000"}, {"fileinfo", entries}}.dump();
}

QString orderText() {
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

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    AES256Cryption::configure(QLatin1String(keyHex), QLatin1String(ivHex));

    // QTemporaryDir honours TMPDIR, so the store's disk can be chosen; the default is the system's temp
    // folder.
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 2;
    }
    const QString basePath = dir.path() + QStringLiteral("/downloads");
    SettingsStore settings(dir.path() + QStringLiteral("/config"));
    QueuePersistence persistence(settings.queueFilePath());
    const QList<DownloadFileInfo> queue = realisticQueue(basePath);

    std::printf("queue: %d items, stored JSON %lld bytes; store at %s (folder of TMPDIR)\n", queueItems,
                static_cast<long long>(encodeDownloadList(queue).size()),
                qPrintable(QFileInfo(dir.path()).absolutePath()));

    const int reps = repetitions(argc, argv, 15);

    if (wanted(argc, argv, "save")) {
        Figures save;
        persistence.saveDownloadQueue(queue); // warm-up
        for (int r = 0; r < reps; ++r) {
            QElapsedTimer t;
            t.start();
            persistence.saveDownloadQueue(queue);
            save.ms.push_back(msSince(t));
        }
        printFigure("save 10,000 items", save, 50, "(encode + encipher + write + fdatasync)");
        // Where a save's time goes, from the same public steps the store uses.
        Figures encode, encipher;
        for (int r = 0; r < reps; ++r) {
            QElapsedTimer t;
            t.start();
            const QByteArray json = encodeDownloadList(queue);
            encode.ms.push_back(msSince(t));
            t.restart();
            const QByteArray cipher = AES256Cryption::encrypt(json);
            encipher.ms.push_back(msSince(t));
        }
        std::printf("  of which: encode JSON %.2f ms, encipher + Base64 %.2f ms, write + fdatasync + rename "
                    "the rest\n",
                    encode.median(), encipher.median());
    }

    if (wanted(argc, argv, "restore")) {
        persistence.saveDownloadQueue(queue);
        std::printf("stored queue: %lld bytes\n", static_cast<long long>(persistence.storedText().size()));
        Figures restore;
        for (int r = 0; r < reps + 1; ++r) {
            QList<DownloadFileInfo> restored;
            QElapsedTimer t;
            t.start();
            persistence.restoreDownloadQueue(restored);
            const double ms = msSince(t);
            if (restored.size() != queueItems) {
                std::fprintf(stderr, "restore gave %lld items\n", static_cast<long long>(restored.size()));
                return 1;
            }
            if (r > 0) // the first is a warm-up
                restore.ms.push_back(ms);
        }
        printFigure("restore 10,000 items", restore, 200, "(read + decipher + decode)");
    }

    if (wanted(argc, argv, "intake")) {
        // The service: file information for the whole order; the address lookup fails, so nothing transfers.
        const std::string answer = fileInfoAnswer();
        httplib::Server server;
        // A content reader takes the body as it comes: the library's form parser refuses forms above 8 KiB,
        // and a 1,000-file request is larger.
        server.Post(
            ServiceEndpoints::fileInfoPath,
            [&answer](const httplib::Request &, httplib::Response &res, const httplib::ContentReader &read) {
                read([](const char *, size_t) { return true; });
                // With a charset the library does not compress the answer; brotli on the server thread
                // is a cost of the stand-in, not of the client.
                res.set_content(answer, "application/json; charset=UTF-8");
            });
        server.Post(ServiceEndpoints::downloadInfoPath, [](const httplib::Request &, httplib::Response &res) {
            res.status = 500;
            res.set_content("{}", "application/json");
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        // Bound already, so connections made before the thread accepts wait in the backlog.
        std::thread serverThread([&server] { server.listen_after_bind(); });
        const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);

        QNetworkAccessManager network;
        ServiceClient service(&network, ServiceEndpoints{origin, origin});
        NoAlert alert;
        const QString order = orderText();

        Figures intake;
        bool allArrived = true;
        for (int r = 0; r < reps + 1; ++r) {
            DownloadManager manager(&service, &settings, &persistence, &alert);
            manager.setDefaultBaseDownloadPath(basePath);
            manager.downloadInfo.enqueue(queue);
            OrderIntake orderIntake(manager, service);
            QEventLoop loop;
            QObject::connect(&orderIntake, &OrderIntake::lookupFinished, &loop, &QEventLoop::quit);
            QTimer watchdog;
            watchdog.setSingleShot(true);
            QObject::connect(&watchdog, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
            watchdog.start(30000);

            QElapsedTimer t;
            t.start();
            orderIntake.intakeOrder(order);
            const int outcome = loop.exec();
            const double ms = msSince(t);
            // The run the intake started must not go on into the next repetition.
            manager.stopCurrentDownload();
            if (outcome != 0 || manager.downloadInfo.size() != queueItems + orderFiles) {
                std::fprintf(stderr, "intake %d: %s, queue %lld items\n", r,
                             outcome ? "timed out" : "finished",
                             static_cast<long long>(manager.downloadInfo.size()));
                allArrived = false;
                break;
            }
            if (r > 0) // the first opens the connection and warms caches
                intake.ms.push_back(ms);
        }
        // Drain the stopped address lookups before the server goes.
        QEventLoop drain;
        QTimer::singleShot(200, &drain, &QEventLoop::quit);
        drain.exec();
        server.stop();
        serverThread.join();
        if (!allArrived)
            return 1;
        printFigure("intake 1,000-file order (10k queued)", intake, 500,
                    "(lookup round trip + build + append + save 11,000)");

        // The intake's own steps, timed apart from the round trip.
        const auto described = ResFileInfo::fromJson(QByteArray::fromStdString(answer));
        const auto decoded = decodeOrder(order);
        if (!described || !decoded)
            return 1;
        Figures parse, build, arrange, saveAll;
        for (int r = 0; r < reps; ++r) {
            QElapsedTimer t;
            t.start();
            const auto again = ResFileInfo::fromJson(QByteArray::fromStdString(answer));
            parse.ms.push_back(msSince(t));
            t.restart();
            QList<DownloadFileInfo> items;
            for (const ResFileInfoDetail &entry : described->fileinfo) {
                if (auto item = OrderIntake::buildItem(entry, *decoded, basePath))
                    items.append(std::move(*item));
            }
            build.ms.push_back(msSince(t));
            t.restart();
            OrderIntake::arrangeSubtitles(items);
            arrange.ms.push_back(msSince(t));
            QList<DownloadFileInfo> all = queue;
            all.append(items);
            t.restart();
            persistence.saveDownloadQueue(all);
            saveAll.ms.push_back(msSince(t));
        }
        // The same arrangement when no subtitle has its video: every subtitle scans the whole list.
        Figures unmatched;
        for (int r = 0; r < reps; ++r) {
            QList<DownloadFileInfo> items = queue.mid(0, orderFiles);
            QElapsedTimer t;
            t.start();
            OrderIntake::arrangeSubtitles(items);
            unmatched.ms.push_back(msSince(t));
        }
        std::printf(
            "  of which: decode answer %.2f ms, build 1,000 items %.2f ms, arrange subtitles %.2f ms, "
            "save 11,000 items %.2f ms (medians)\n",
            parse.median(), build.median(), arrange.median(), saveAll.median());
        std::printf(
            "  arrange subtitles, 1,000 items of which 400 subtitles without a video: %.2f ms (median)\n",
            unmatched.median());
    }
    return 0;
}
