#include "engine/OrderIntake.h"

#include "engine/DownloadManager.h"
#include "engine/EngineLog.h"
#include "protocol/ServiceText.h"
#include "transfer/SaveFileBelow.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <set>

namespace engine {

using protocol::decodeOrderFiles;
using protocol::decodeServiceBytes;
using protocol::FileInfoResult;
using protocol::FireDownloadData;
using protocol::FireDownloadDetailData;
using protocol::lookupFileInfo;
using protocol::parseDecimalInt64;
using protocol::percentDecode;
using protocol::ReqFileInfo;
using protocol::ReqFileInfoDetail;
using protocol::ResFileInfoDetail;
using protocol::ServiceClient;
namespace beneath = transfer::beneath;
using transfer::openSaveFileBelow;
using transfer::SizeProbeBelow;

namespace {

const QStringList videoExtensions = {QStringLiteral("avi"), QStringLiteral("asf"), QStringLiteral("wmv"),
                                     QStringLiteral("mkv"), QStringLiteral("mp4")};
const QStringList subtitleExtensions = {QStringLiteral("smi"), QStringLiteral("srt"), QStringLiteral("sub"),
                                        QStringLiteral("ssa")};

// Names and folders are form-encoded: "+" stands for a space.
QByteArray formTextBytes(QString text) {
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    return percentDecode(text);
}

std::optional<QString> decodeFormText(const QString &text) {
    return decodeServiceBytes(formTextBytes(text));
}

enum class NameKind { Other, Video, Subtitle };

struct NameParts {
    QString base;
    NameKind kind = NameKind::Other;
};

// The kind of a file by its extension, compared in lower case. An ASCII extension, as nearly every one
// is, is lowered in place; the rest take Qt's lowering as before.
NameKind kindOf(QStringView extension) {
    char lowered[8];
    const bool ascii =
        extension.size() <= qsizetype(sizeof lowered) &&
        std::all_of(extension.cbegin(), extension.cend(), [](QChar c) { return c.unicode() < 0x80; });
    const auto matches = [&](const QStringList &list) {
        if (!ascii)
            return list.contains(extension.toString().toLower());
        for (qsizetype i = 0; i < extension.size(); ++i) {
            const char c = char(extension[i].unicode());
            lowered[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        }
        const QLatin1StringView lower(lowered, extension.size());
        return std::any_of(list.cbegin(), list.cend(), [&](const QString &known) { return known == lower; });
    };
    if (matches(videoExtensions))
        return NameKind::Video;
    if (matches(subtitleExtensions))
        return NameKind::Subtitle;
    return NameKind::Other;
}

NameParts splitName(const QString &fileName) {
    const QStringView last = QStringView(fileName).mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {last.toString(), NameKind::Other};
    return {last.left(dot).toString(), kindOf(last.mid(dot + 1))};
}

} // namespace

bool isSafeRelativePath(const QString &relativePath) {
    // The control characters (Unicode's category Cc) are U+0000-001F and U+007F-009F, a set Unicode never
    // changes; testing the ranges spares a property lookup for every character of every path.
    for (const QChar c : relativePath) {
        if (c.unicode() <= 0x1F || (c.unicode() >= 0x7F && c.unicode() <= 0x9F))
            return false;
    }
    // An empty, "." or ".." component, or a name or path longer than the file system takes, is
    // refused with its reason; the rest of the order goes on.
    const std::string problem = beneath::relativePathProblem(QFile::encodeName(relativePath).toStdString());
    if (!problem.empty()) {
        // The line names at most the start of a hostile path.
        const QString shown =
            relativePath.size() > 120 ? relativePath.left(120) + QStringLiteral("...") : relativePath;
        qCWarning(engine::lcEngine, "error : %s: %s", qUtf8Printable(shown), problem.c_str());
    }
    return problem.empty();
}

namespace {

// A described file with nothing to fetch is complete at once; it must exist like any complete file. It
// is made (or found) below the download folder without following a link, like every save file.
bool createEmptyFile(const QString &basePath, const QString &path) {
    return bool(openSaveFileBelow(basePath, path, true).file);
}

// The file and board numbers of an ordered file.
struct OrderedNumbers {
    qint64 file;
    qint64 board;
};

// A described file as its answer entry is read: the item still without its name, and the name as the
// service's bytes. Decoding names is most of the work, so it waits for the slices that follow the answer.
struct DescribedFile {
    DownloadFileInfo item;
    QByteArray nameBytes;
};

// Describes the files of an answer as its entries are read. A folder text is decoded once for the files
// of that folder, which come together.
class ItemBuilder {
public:
    // `ordered` holds the numbers of the ordered file whose `fileno` text is the entry's.
    std::optional<DescribedFile> describe(const ResFileInfoDetail &entry, OrderedNumbers ordered,
                                          const QString &userid, const QString &userpw) {
        const std::optional<QString> &folder = decodedFolder(entry.folder_name);
        const auto size = parseDecimalInt64(entry.file_size);
        if (!folder || !size)
            return std::nullopt;
        DescribedFile described{{}, formTextBytes(entry.real_name)};
        described.nameBytes.squeeze();
        DownloadFileInfo &item = described.item;
        item.fileDir = *folder;
        item.serverFileName = entry.temp_name;
        item.size = *size;
        item.bbsIndex = ordered.board;
        item.fileIndex = ordered.file;
        item.userID = userid;
        item.userPW = userpw;
        return described;
    }

private:
    const std::optional<QString> &decodedFolder(const QString &text) {
        if (!m_folderDecoded || text != m_folderText) {
            m_folderText = text;
            m_folder = decodeFormText(text);
            m_folderDecoded = true;
        }
        return m_folder;
    }

    bool m_folderDecoded = false;
    QString m_folderText;
    std::optional<QString> m_folder;
};

// Names a described item and places it below the download folder: false when its name does not decode
// or is empty, or when the path would leave the folder. What is on disk there already decides where it
// starts. Only a regular file reached without a link counts; a folder or a link there is never complete.
bool placeItem(DownloadFileInfo &item, const QByteArray &nameBytes, const QString &basePath,
               SizeProbeBelow &sizes) {
    std::optional<QString> name = decodeServiceBytes(nameBytes);
    // Nothing from the service may place a file outside the download folder.
    if (!name || name->isEmpty() || !isSafeRelativePath(item.fileDir + *name))
        return false;
    item.fileName = std::move(*name);
    // Sized once: the path is kept for every queued file.
    item.localSavePath.reserve(basePath.size() + 1 + item.fileDir.size() + item.fileName.size());
    item.localSavePath.append(basePath).append(QLatin1Char('/')).append(item.fileDir).append(item.fileName);
    const auto existing = sizes.regularFileSize(item.localSavePath);
    item.currentSize = existing.value_or(0);
    const bool whole = existing ? *existing >= item.size : item.size <= 0;
    item.status = whole ? DownloadStatus::ITEM_STATE_COMPLETE : DownloadStatus::ITEM_STATE_WAIT;
    return true;
}

} // namespace

// What the items take from an order: its user, and the numbers of the first ordered file for each
// `fileno` text as the order wrote it; answers are matched by that text, not by the number. The rest of
// a large order is not held while the service answers.
struct OrderIntake::OrderedFiles {
    QString userid;
    QString userpw;
    QHash<QString, OrderedNumbers> byFileText;
};

// An answer turned into items: built as its entries are read, then placed in the download folder set
// when the answer came and looked up on disk, a slice per event-loop turn.
struct OrderIntake::Answer {
    std::shared_ptr<OrderedFiles> order;
    ItemBuilder builder;
    QString basePath;
    QList<DownloadFileInfo> items;
    QList<QByteArray> nameBytes; // of each item, until it is named
    qsizetype next = 0;          // the first item not yet named and placed
    qsizetype kept = 0;          // the items placed so far, moved up in front
};

OrderIntake::OrderIntake(DownloadManager &manager, ServiceClient &service, QObject *parent)
    : QObject(parent), m_manager(manager), m_service(service) {}

void OrderIntake::takePageMessage(const QString &name, const QVariant &body) {
    const auto orderText = protocol::orderTextFromPageMessage(name, body);
    if (orderText)
        intakeOrder(*orderText);
}

void OrderIntake::intakeOrder(const QString &orderText) {
    downloadItemAddSubject.publish(orderText);
    // Each file is screened as it is read, so that only its numbers are kept of a large order.
    auto ordered = std::make_shared<OrderedFiles>();
    ReqFileInfo request;
    // A file the order names twice is asked for once.
    QSet<qint64> asked;
    std::optional<std::pair<QString, QString>> malformed;
    const auto take = [&](FireDownloadDetailData &&file) {
        if (malformed)
            return;
        const auto fileno = parseDecimalInt64(file.fileno);
        const auto bbsno = parseDecimalInt64(file.bbs_ho);
        if (!fileno || !bbsno) {
            malformed.emplace(file.fileno, file.bbs_ho);
            return;
        }
        if (!ordered->byFileText.contains(file.fileno))
            ordered->byFileText.emplace(std::move(file.fileno), OrderedNumbers{*fileno, *bbsno});
        if (m_manager.downloadInfo.containsFile(*fileno) || asked.contains(*fileno))
            return;
        asked.insert(*fileno);
        request.fileinfo.append(ReqFileInfoDetail{QString::number(*bbsno), QString::number(*fileno)});
    };
    const auto restart = [&] {
        ordered->byFileText.clear();
        request.fileinfo.clear();
        asked.clear();
        malformed.reset();
    };
    const auto user = decodeOrderFiles(orderText, take, restart);
    if (!user) {
        orderFailed(QStringLiteral("a download order could not be read"));
        return;
    }
    // One malformed number drops the whole order.
    if (malformed) {
        orderFailed(QStringLiteral("a download order names a malformed file or board number (\"%1\", \"%2\")")
                        .arg(malformed->first, malformed->second));
        return;
    }
    asked = {};
    if (request.fileinfo.isEmpty()) {
        m_manager.queueOrderedItems({});
        return;
    }

    ordered->userid = user->userid;
    ordered->userpw = user->userpw;
    request.userid = user->userid;
    auto answer = std::make_shared<Answer>();
    answer->order = std::move(ordered);
    // Room for the queue too, which then moves in front of the new items rather than into a third array.
    answer->items.reserve(m_manager.downloadInfo.size() + request.fileinfo.size());
    ++m_outstandingLookups;
    lookupFileInfo(m_service, request, this,
                   [this, answer](const FileInfoResult &result) { onFileInfoAnswer(answer, result); },
                   {[this, answer](ResFileInfoDetail &&entry) { takeDescribedFile(*answer, entry); },
                    [answer] {
                        answer->items.clear();
                        answer->nameBytes.clear();
                    }});
}

void OrderIntake::takeDescribedFile(Answer &answer, const ResFileInfoDetail &entry) {
    const OrderedFiles &order = *answer.order;
    const auto ordered = order.byFileText.constFind(entry.fileno);
    if (ordered == order.byFileText.cend())
        return;
    if (auto described = answer.builder.describe(entry, *ordered, order.userid, order.userpw)) {
        answer.items.append(std::move(described->item));
        answer.nameBytes.append(std::move(described->nameBytes));
    }
}

std::optional<DownloadFileInfo> OrderIntake::buildItem(const ResFileInfoDetail &entry,
                                                       const FireDownloadData &order,
                                                       const QString &basePath) {
    // Matched by the text the order carried, not by its number.
    const auto ordered =
        std::find_if(order.fileinfo.cbegin(), order.fileinfo.cend(),
                     [&](const FireDownloadDetailData &file) { return file.fileno == entry.fileno; });
    if (ordered == order.fileinfo.cend())
        return std::nullopt;
    const auto fileIndex = parseDecimalInt64(ordered->fileno);
    const auto bbsIndex = parseDecimalInt64(ordered->bbs_ho);
    if (!fileIndex || !bbsIndex)
        return std::nullopt;
    auto described =
        ItemBuilder().describe(entry, OrderedNumbers{*fileIndex, *bbsIndex}, order.userid, order.userpw);
    SizeProbeBelow sizes(basePath);
    if (!described || !placeItem(described->item, described->nameBytes, basePath, sizes))
        return std::nullopt;
    return std::move(described->item);
}

void OrderIntake::arrangeSubtitles(QList<DownloadFileInfo> &items) {
    // Names are split once; for each base name the positions of its videos are kept in order, so the
    // first video of a subtitle is found without scanning the list (orders may hold thousands of files).
    QList<NameParts> parts;
    parts.reserve(items.size());
    QHash<QString, std::set<qsizetype>> videos;
    videos.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        parts.append(splitName(items[i].fileName));
        if (parts[i].kind == NameKind::Video)
            videos[parts[i].base].insert(i);
    }
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (parts[i].kind != NameKind::Subtitle)
            continue;
        const auto found = videos.find(parts[i].base);
        if (found == videos.end() || found->empty())
            continue;
        const qsizetype h = *found->begin();
        if (h >= i)
            continue;
        // The video takes the subtitle's place.
        found->erase(found->begin());
        found->insert(i);
        items.swapItemsAt(i, h);
        parts.swapItemsAt(i, h);
    }
}

void OrderIntake::onFileInfoAnswer(const std::shared_ptr<Answer> &answer, const FileInfoResult &result) {
    answer->order.reset();
    answer->basePath = m_manager.defaultBaseDownloadPath();
    if (!result.value) {
        orderFailed(QStringLiteral("the service could not be asked about the ordered files: ") +
                    result.error);
        finishLookup();
        return;
    }
    // From the next turn on, when the answer as it came is gone.
    QTimer::singleShot(0, this, [this, answer] { settleSlice(answer); });
}

void OrderIntake::settleSlice(const std::shared_ptr<Answer> &answer) {
    QList<DownloadFileInfo> &items = answer->items;
    const qsizetype end = std::min(items.size(), answer->next + settleSliceSize);
    // The download folder is opened once for a slice's probes.
    SizeProbeBelow sizes(answer->basePath);
    for (; answer->next < end; ++answer->next) {
        const QByteArray nameBytes = std::exchange(answer->nameBytes[answer->next], QByteArray());
        if (!placeItem(items[answer->next], nameBytes, answer->basePath, sizes))
            continue;
        if (answer->kept != answer->next)
            items[answer->kept] = std::move(items[answer->next]);
        ++answer->kept;
    }
    if (answer->next < items.size()) {
        QTimer::singleShot(0, this, [this, answer] { settleSlice(answer); });
        return;
    }
    items.resize(answer->kept);
    answer->nameBytes = {};
    if (answer->items.isEmpty())
        orderFailed(QStringLiteral("the service described none of the ordered files as one to queue"));
    else
        queueBuiltItems(std::move(answer->items), answer->basePath);
    finishLookup();
}

void OrderIntake::orderFailed(const QString &reason) {
    ++m_failedOrders;
    qCWarning(engine::lcEngine, "error : %s", qUtf8Printable(reason));
}

void OrderIntake::queueBuiltItems(QList<DownloadFileInfo> items, const QString &basePath) {
    // Screened against the queue as it is now: other orders may have queued files meanwhile.
    const DownloadQueue &queue = m_manager.downloadInfo;
    // The items taken are moved up in place, so that a large order is not held twice; the screening's
    // sets go before the items are queued.
    qsizetype taken = 0;
    QSet<qint64> files;
    QSet<QString> paths;
    files.reserve(items.size());
    paths.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        DownloadFileInfo &item = items[i];
        if (queue.containsFile(item.fileIndex) || files.contains(item.fileIndex))
            continue;
        const QString pathKey = DownloadQueue::savePathKey(item.localSavePath);
        if (queue.containsSavePathKey(pathKey) || paths.contains(pathKey)) {
            qCWarning(engine::lcEngine, "another queued file has this save path, not queued : %s",
                      qUtf8Printable(item.localSavePath));
            continue;
        }
        files.insert(item.fileIndex);
        paths.insert(pathKey);
        if (item.status == DownloadStatus::ITEM_STATE_COMPLETE && item.size <= 0 &&
            !createEmptyFile(basePath, item.localSavePath)) {
            qCWarning(engine::lcEngine, "error : cannot create %s", qUtf8Printable(item.localSavePath));
            item.status = DownloadStatus::ITEM_STATE_WAIT;
        }
        if (taken != i)
            items[taken] = std::move(item);
        ++taken;
    }
    items.resize(taken);
    files = {};
    paths = {};
    if (items.isEmpty())
        return;
    arrangeSubtitles(items);
    m_manager.queueOrderedItems(std::move(items));
}

void OrderIntake::finishLookup() {
    --m_outstandingLookups;
    Q_EMIT lookupFinished();
}

} // namespace engine
