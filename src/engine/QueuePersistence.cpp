#include "engine/QueuePersistence.h"

#include "engine/DurableFile.h"
#include "engine/EngineLog.h"
#include "protocol/AES256Cryption.h"

#include <QFile>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace engine {

using protocol::AES256Decryption;

namespace {

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

QueuePersistence::QueuePersistence(QString storePath, protocol::AES256Cryption key)
    : m_storePath(std::move(storePath)), m_key(std::move(key)), m_journal(m_storePath, m_key) {}

QueuePersistence::~QueuePersistence() = default;

QByteArray QueuePersistence::storedText() const {
    QByteArray text;
    readStorePieces([&text](QByteArrayView piece) { text.append(piece); });
    return text;
}

std::optional<std::pair<quint64, quint64>> QueuePersistence::storeFileNow() const {
    struct stat info {};
    if (::lstat(QFile::encodeName(m_storePath).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != m_storeBytes)
        return std::nullopt;
    return std::pair<quint64, quint64>(info.st_dev, info.st_ino);
}

QueuePersistence::StoredItem QueuePersistence::storedItem(const DownloadFileInfo &item) {
    // The failure reason is not stored, so it is not compared either.
    static_assert(sizeof(DownloadFileInfo) == 7 * sizeof(QString) + 7 * 8, "a field to compare here too");
    // The speed as the store writes it: no infinity or NaN.
    const double speed = std::isfinite(item.speed) ? item.speed : 0.0;
    return {item.fileIndex,
            qHashMulti(0, item.size, item.currentSize, item.bbsIndex, item.reDownCount, int(item.status),
                       std::bit_cast<quint64>(speed)),
            qHashMulti(0, item.fileName, item.fileDir, item.serverFileName, item.localSavePath, item.userID,
                       item.userPW)};
}

std::vector<QueuePersistence::StoredItem>
QueuePersistence::storedItems(const QList<DownloadFileInfo> &queue) {
    std::vector<StoredItem> items;
    items.reserve(size_t(queue.size()));
    for (const DownloadFileInfo &item : queue)
        items.push_back(storedItem(item));
    return items;
}

std::optional<JournalRecord> QueuePersistence::changesSinceStored(const QList<DownloadFileInfo> &queue,
                                                                  const QueueChanges &changes,
                                                                  std::vector<StoredItem> &after) const {
    using Patch = JournalRecord::Patch;
    const qsizetype before = qsizetype(m_stored.size());
    const qsizetype rows = queue.size();
    JournalRecord record;
    record.rows = rows;
    // A row that stands for the same stored item: changed number fields go as a patch of all six, a
    // changed text as the whole record.
    const auto compare = [&](qsizetype row, const StoredItem &was) {
        const StoredItem now = storedItem(queue[row]);
        if (now.fileIndex != was.fileIndex || now.texts != was.texts) {
            record.replaced.push_back(row);
            return;
        }
        if (now.numbers != was.numbers) {
            constexpr quint8 allNumbers = Patch::Size | Patch::CurrentSize | Patch::BbsIndex |
                                          Patch::ReDownCount | Patch::Status | Patch::Speed;
            record.patches.push_back({row, allNumbers, queue[row]});
        }
    };

    bool samePlaces = rows >= before;
    for (qsizetype i = 0; changes.anyRow && samePlaces && i < before; ++i)
        samePlaces = queue[i].fileIndex == m_stored[size_t(i)].fileIndex;
    if (samePlaces) {
        // Every stored row is where it was; rows after them are new.
        if (before > 0)
            record.runs.push_back({0, 0, before});
        if (changes.anyRow) {
            for (qsizetype row = 0; row < before; ++row)
                compare(row, m_stored[size_t(row)]);
        } else {
            QList<qsizetype> updated(changes.updatedRows.begin(), changes.updatedRows.end());
            std::sort(updated.begin(), updated.end());
            for (const qsizetype row : updated) {
                if (row < before)
                    compare(row, m_stored[size_t(row)]);
            }
        }
        for (qsizetype row = before; row < rows; ++row)
            record.wholeRows.push_back(row);
        if (rows == before && record.patches.empty() && record.replaced.empty())
            return std::nullopt;
        record.wholeRows.insert(record.wholeRows.end(), record.replaced.begin(), record.replaced.end());
        return record;
    }

    // Rows moved, came or went: each row takes the first stored row of its file number not yet taken,
    // and runs of rows that follow each other as before are named once.
    QHash<qint64, qsizetype> firstOf;
    firstOf.reserve(before);
    std::vector<qsizetype> nextOf(size_t(before), -1);
    for (qsizetype j = before - 1; j >= 0; --j) {
        const qint64 file = m_stored[size_t(j)].fileIndex;
        const auto found = firstOf.find(file);
        if (found != firstOf.end()) {
            nextOf[size_t(j)] = *found;
            *found = j;
        } else {
            firstOf.insert(file, j);
        }
    }
    after.clear();
    after.reserve(size_t(rows));
    for (qsizetype row = 0; row < rows; ++row) {
        const auto found = firstOf.find(queue[row].fileIndex);
        const qsizetype from = found != firstOf.end() ? *found : -1;
        if (from >= 0) {
            const qsizetype next = nextOf[size_t(from)];
            if (next >= 0)
                *found = next;
            else
                firstOf.erase(found);
            JournalRecord::Run *run = record.runs.empty() ? nullptr : &record.runs.back();
            if (run && run->to + run->count == row && run->from + run->count == from)
                ++run->count;
            else
                record.runs.push_back({row, from, 1});
            compare(row, m_stored[size_t(from)]);
        } else {
            record.wholeRows.push_back(row);
        }
        after.push_back(storedItem(queue[row]));
    }
    record.wholeRows.insert(record.wholeRows.end(), record.replaced.begin(), record.replaced.end());
    return record;
}

bool QueuePersistence::writeWholeStore(const QList<DownloadFileInfo> &queue) {
    // Left by an earlier way of saving: an older queue that nothing reads any more.
    ::unlink(QFile::encodeName(m_storePath + QStringLiteral(".spare")).constData());
    // A journal that may belong to another store must not outlive the store it could be replayed onto.
    if (!m_journal.mayBelongToStore())
        m_journal.remove();
    CheckedFileWriter writer(m_storePath);
    QString error;
    if (!writer.open(&error)) {
        qCWarning(engine::lcEngine, "error : the download queue could not be written : %s",
                  qUtf8Printable(error));
        return false;
    }
    bool written = true;
    protocol::AES256StreamEncryption cipher(
        m_key, [&](QByteArrayView base64) { return written = writer.add(base64); });
    bool enciphered = true;
    if (!queue.isEmpty()) {
        enciphered = cipher.add("[");
        for (qsizetype i = 0; enciphered && i < queue.size(); ++i)
            enciphered = (i == 0 || cipher.add(",")) && cipher.add(downloadItemJson(queue[i]));
        enciphered = enciphered && cipher.add("]") && cipher.finish();
    }
    // A queue that could not be enciphered is not stored as nothing: the last good queue stays.
    if (!enciphered && written) {
        qCWarning(engine::lcEngine,
                  "error : the download queue could not be enciphered; the stored queue is kept");
        return false;
    }
    const QByteArray digest = written ? writer.finish(&error) : QByteArray();
    if (digest.isEmpty()) {
        if (error.isEmpty())
            writer.finish(&error);
        qCWarning(engine::lcEngine, "error : the download queue could not be written : %s",
                  qUtf8Printable(error));
        return false;
    }
    // The same bytes as the store on disk need no rename; the journal goes all the same.
    if (!(m_storeDigest && *m_storeDigest == digest) && !writer.commit(&error)) {
        qCWarning(engine::lcEngine, "error : the download queue could not be written : %s",
                  qUtf8Printable(error));
        return false;
    }
    m_journal.remove();
    m_storeDigest = digest;
    m_storeBytes = writer.size();
    m_storeFile = storeFileNow();
    m_stored = storedItems(queue);
    m_storeAloneHoldsIt = true;
    m_unsaved = QueueChanges{{}, false};
    return true;
}

void QueuePersistence::saveDownloadQueue(const QList<DownloadFileInfo> &queue, const QueueChanges &changes,
                                         SaveKind kind) {
    m_unsaved.add(changes);
    if (!storeMayBeOverwritten())
        return;
    // Without a known store there is nothing to journal onto; an empty queue is the empty store.
    if (!m_storeDigest || queue.isEmpty()) {
        if (!(m_storeDigest && m_storeBytes == 0 && m_stored.empty() && !m_journal.holdsChanges()))
            writeWholeStore(queue);
        return;
    }
    std::vector<StoredItem> after;
    const std::optional<JournalRecord> record = changesSinceStored(queue, m_unsaved, after);
    if (!record) {
        m_unsaved = QueueChanges{{}, false};
        if (kind == SaveKind::Whole && m_journal.holdsChanges())
            writeWholeStore(queue);
        return;
    }
    if (kind == SaveKind::Whole) {
        writeWholeStore(queue);
        return;
    }
    // The journal is folded into the store at a quarter of the store's size: a save then costs what
    // changed plus at most four times that again for the next whole store, and a restore reads at most a
    // quarter more than the store. Small queues get some room of their own.
    const qint64 bound = std::max<qint64>(64 * 1024, m_storeBytes / 4);
    // A journal that was lost after it took changes cannot start again from the stored queue.
    const bool journalUsable = m_journal.size() > 0 || m_storeAloneHoldsIt;
    // A large order's items are not encoded for the journal only to be found past its bound.
    qint64 least = 0;
    for (const qsizetype row : record->wholeRows)
        least += queue[row].fileName.size() + queue[row].localSavePath.size() + 150;
    if (!journalUsable || m_journal.size() + least > bound || !m_storeFile || storeFileNow() != m_storeFile) {
        writeWholeStore(queue);
        return;
    }
    const QByteArray bytes = record->encode(queue);
    if (m_journal.size() + m_journal.frameSize(bytes.size()) > bound) {
        writeWholeStore(queue);
        return;
    }
    QString error;
    switch (m_journal.append(*m_storeDigest, bytes, &error)) {
    case QueueJournal::Append::Done:
        break;
    case QueueJournal::Append::Untrusted:
        qCWarning(engine::lcEngine, "the download queue's journal was changed by another program; the whole "
                                    "queue is stored again");
        writeWholeStore(queue);
        return;
    case QueueJournal::Append::Failed:
        qCWarning(engine::lcEngine, "error : the download queue's journal could not be written : %s",
                  qUtf8Printable(error));
        writeWholeStore(queue);
        return;
    }
    m_storeAloneHoldsIt = false;
    if (!after.empty()) {
        m_stored = std::move(after);
    } else {
        for (const JournalRecord::Patch &patch : record->patches)
            m_stored[size_t(patch.row)] = storedItem(queue[patch.row]);
        for (const qsizetype row : record->replaced)
            m_stored[size_t(row)] = storedItem(queue[row]);
        for (qsizetype row = qsizetype(m_stored.size()); row < queue.size(); ++row)
            m_stored.push_back(storedItem(queue[row]));
    }
    m_unsaved = QueueChanges{{}, false};
}

QueuePersistence::StoreRead
QueuePersistence::readStorePieces(const std::function<void(QByteArrayView)> &consume) const {
    const QByteArray path = QFile::encodeName(m_storePath);
    // Without blocking: a FIFO in the store's place must not hold the start.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return {StoreRead::Unreadable, systemError(errno), 0};
    }
    StoreRead result{StoreRead::Read, {}, 0};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result = {StoreRead::Unreadable, systemError(errno), 0};
    } else if (!S_ISREG(info.st_mode)) {
        result = {StoreRead::Unreadable, QStringLiteral("not a regular file"), 0};
    } else {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                result.bytes += n;
                consume(QByteArrayView(buffer.data(), n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                result = {StoreRead::Unreadable, systemError(errno), 0};
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

void QueuePersistence::refuseSaves(const QString &why) {
    m_savesRefused = true;
    qCWarning(engine::lcEngine, "%s; it is left as it is and this run does not save the download queue",
              qUtf8Printable(why));
}

void QueuePersistence::keepUnreadableAside(const QByteArray &text) {
    QString error;
    const QString aside = DurableFile::writeAside(m_storePath, QStringLiteral(".unreadable-"), text, &error);
    if (aside.isEmpty()) {
        refuseSaves(
            QStringLiteral("stored download queue could not be read, nor kept aside (%1)").arg(error));
        return;
    }
    qCWarning(engine::lcEngine, "stored download queue could not be read; kept as %s", qUtf8Printable(aside));
}

QueuePersistence::Restored QueuePersistence::readAndDecodeStore() const {
    // Read, deciphered and decoded a piece at a time: neither the stored text, nor its cipher text, nor
    // its plain text is ever held whole.
    AES256Decryption decryption(m_key);
    DownloadListDecoder list;
    ContentDigest digest;
    bool valid = true;
    QByteArray plain;
    const StoreRead read = readStorePieces([&](QByteArrayView piece) {
        digest.add(piece);
        plain.clear();
        valid = valid && decryption.add(piece, plain) && list.add(plain);
    });
    if (read.state == StoreRead::Unreadable)
        return {Restored::Unreadable, {}, read.reason, {}, 0};
    if (read.state == StoreRead::Missing)
        return {};
    Restored result{Restored::Read, {}, {}, digest.finish(), read.bytes};
    plain.clear();
    if (read.bytes == 0)
        result.items.emplace(); // the empty text: no queue stored
    else if (valid && decryption.finish(plain) && list.add(plain))
        result.items = list.finish();
    if (!result.items)
        result.state = Restored::Invalid;
    return result;
}

void QueuePersistence::restoreDownloadQueue(QList<DownloadFileInfo> &queue) {
    Restored stored = readAndDecodeStore();
    // Without its bytes the store cannot be copied aside, so nothing may replace it.
    if (stored.state == Restored::Unreadable) {
        refuseSaves(QStringLiteral("error : the stored download queue %1 cannot be read (%2)")
                        .arg(m_storePath, stored.reason));
        return;
    }
    if (stored.state == Restored::Missing)
        return;
    auto &items = stored.items;
    if (!items) {
        // Read once more, whole, to be kept aside as it is.
        QByteArray bytes;
        const StoreRead again = readStorePieces([&bytes](QByteArrayView piece) { bytes.append(piece); });
        if (again.state != StoreRead::Read) {
            refuseSaves(
                QStringLiteral("stored download queue could not be read, nor kept aside (%1)")
                    .arg(again.state == StoreRead::Unreadable ? again.reason : QStringLiteral("it is gone")));
            return;
        }
        keepUnreadableAside(bytes);
        return;
    }
    // The changes since the store was written; then the queue is as of the last save that was flushed.
    m_journal.replay(stored.digest, *items);
    m_storeDigest = stored.digest;
    m_storeBytes = stored.bytes;
    m_storeFile = storeFileNow();
    m_stored = storedItems(*items);
    m_storeAloneHoldsIt = !m_journal.holdsChanges();
    m_unsaved = QueueChanges{};
    for (DownloadFileInfo &item : *items) {
        if (item.status == DownloadStatus::ITEM_STATE_TRANS) {
            item.status = DownloadStatus::ITEM_STATE_WAIT;
            item.reDownCount = 0;
        }
    }
    queue.append(std::move(*items));
}

} // namespace engine
