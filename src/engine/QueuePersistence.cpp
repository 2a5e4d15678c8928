#include "engine/QueuePersistence.h"

#include "engine/DurableFile.h"
#include "engine/EngineLog.h"
#include "protocol/AES256Cryption.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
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

// QString's == reads both texts even when they share their bytes, as a cached record and the queue's
// item mostly do; a save compares every record, so shared texts are taken as equal unread.
bool sameText(const QString &a, const QString &b) {
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

// DownloadFileInfo's == with shared texts taken as equal unread.
bool sameRecord(const DownloadFileInfo &a, const DownloadFileInfo &b) {
    static_assert(sizeof(DownloadFileInfo) == 7 * sizeof(QString) + 7 * 8, "a field to compare here too");
    return a.fileIndex == b.fileIndex && a.size == b.size && a.currentSize == b.currentSize &&
           a.bbsIndex == b.bbsIndex && a.speed == b.speed && a.status == b.status &&
           a.reDownCount == b.reDownCount && sameText(a.fileName, b.fileName) &&
           sameText(a.fileDir, b.fileDir) && sameText(a.serverFileName, b.serverFileName) &&
           sameText(a.localSavePath, b.localSavePath) && sameText(a.userID, b.userID) &&
           sameText(a.userPW, b.userPW);
}

} // namespace

QueuePersistence::QueuePersistence(QString storePath)
    : m_storePath(std::move(storePath)), m_store(m_storePath) {}

QByteArray QueuePersistence::storedText() const {
    QFile file(m_storePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool QueuePersistence::writeStoredText(QByteArrayView text, qsizetype unchanged) {
    QString error;
    if (m_store.write(text, unchanged, &error))
        return true;
    qCWarning(engine::lcEngine, "error : the download queue could not be written : %s",
              qUtf8Printable(error));
    return false;
}

QByteArrayView QueuePersistence::encodeQueue(const QList<DownloadFileInfo> &queue) {
    // The text is the same as the last one up to `unchanged`: up to the first item that is not the last
    // save's item of that place.
    qsizetype unchanged = -1;
    qsizetype offset = 1; // "["
    const auto changedAt = [&](qsizetype i) {
        if (unchanged < 0)
            unchanged = i > 0 ? offset - 1 : offset;
    };
    bool samePlaces = qsizetype(m_encoded.size()) == queue.size();
    for (qsizetype i = 0; samePlaces && i < queue.size(); ++i)
        samePlaces = m_encoded[i].record.fileIndex == queue[i].fileIndex;
    if (samePlaces) {
        // Each file stays where it was: only the records that changed are encoded again, in place.
        for (qsizetype i = 0; i < queue.size(); ++i) {
            if (i > 0)
                ++offset; // ","
            EncodedItem &entry = m_encoded[i];
            if (!sameRecord(entry.record, queue[i])) {
                changedAt(i);
                entry.record = queue[i];
                entry.json = downloadItemJson(queue[i]);
            }
            offset += entry.json.size();
        }
    } else {
        // Items moved, came or went: each takes over its file's entry of the last save (the last one,
        // for twins of one file number) when the record is the same.
        QHash<qint64, qsizetype> lastPlace;
        lastPlace.reserve(qsizetype(m_encoded.size()));
        for (qsizetype i = 0; i < qsizetype(m_encoded.size()); ++i)
            lastPlace.insert(m_encoded[i].record.fileIndex, i);
        m_next.clear();
        m_next.reserve(queue.size());
        for (qsizetype i = 0; i < queue.size(); ++i) {
            const DownloadFileInfo &item = queue[i];
            if (i > 0)
                ++offset; // ","
            const auto found = lastPlace.constFind(item.fileIndex);
            EncodedItem *last = found != lastPlace.cend() ? &m_encoded[*found] : nullptr;
            if (last && !last->json.isNull() && sameRecord(last->record, item)) {
                if (*found != i)
                    changedAt(i);
                m_next.push_back(std::move(*last));
                last->json = QByteArray();
            } else {
                changedAt(i);
                m_next.push_back({item, downloadItemJson(item)});
            }
            offset += m_next.back().json.size();
        }
        std::swap(m_encoded, m_next);
        m_next.clear();
    }
    // Every item where it was: the whole text is the same, or, with items gone from the end, all but "]".
    if (unchanged < 0)
        unchanged = samePlaces ? offset + 1 : offset;

    // The text from the first byte the cipher does not keep.
    const qsizetype kept = m_cipher.begin(unchanged, offset + 1);
    if (kept < 0)
        return {};
    qsizetype at = 0;
    const auto add = [&](QByteArrayView piece) {
        const qsizetype end = at + piece.size();
        if (end > kept)
            m_cipher.add(piece.sliced(std::max<qsizetype>(kept - at, 0)));
        at = end;
    };
    add("[");
    for (qsizetype i = 0; i < queue.size(); ++i) {
        if (i > 0)
            add(",");
        add(m_encoded[i].json);
    }
    add("]");
    return m_cipher.finish();
}

void QueuePersistence::saveDownloadQueue(const QList<DownloadFileInfo> &queue) {
    if (!storeMayBeOverwritten())
        return;
    if (queue.isEmpty()) {
        m_encoded.clear();
        m_cipher.forget();
        writeStoredText({}, 0);
        return;
    }
    const QByteArrayView cipherText = encodeQueue(queue);
    // A queue that could not be enciphered is not stored as nothing: the last good queue stays.
    if (cipherText.isEmpty()) {
        qCWarning(engine::lcEngine,
                  "error : the download queue could not be enciphered; the stored queue is kept");
        return;
    }
    writeStoredText(cipherText, m_cipher.keptBase64());
}

QueuePersistence::StoreRead
QueuePersistence::readStorePieces(const std::function<void(QByteArrayView)> &consume) const {
    const QByteArray path = QFile::encodeName(m_storePath);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return {StoreRead::Unreadable, systemError(errno)};
    }
    StoreRead result{StoreRead::Read, {}};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result = {StoreRead::Unreadable, systemError(errno)};
    } else if (!S_ISREG(info.st_mode)) {
        result = {StoreRead::Unreadable, QStringLiteral("not a regular file")};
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
                result = {StoreRead::Unreadable, systemError(errno)};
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
    AES256Decryption decryption;
    DownloadListDecoder list;
    bool valid = true;
    QByteArray plain;
    const StoreRead read = readStorePieces([&](QByteArrayView piece) {
        plain.clear();
        valid = valid && decryption.add(piece, plain) && list.add(plain);
    });
    if (read.state == StoreRead::Unreadable)
        return {Restored::Unreadable, {}, read.reason};
    if (read.state == StoreRead::Missing || read.bytes == 0)
        return {};
    Restored result{Restored::Read, {}, {}};
    plain.clear();
    if (valid && decryption.finish(plain) && list.add(plain))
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
    for (DownloadFileInfo &item : *items) {
        if (item.status == DownloadStatus::ITEM_STATE_TRANS) {
            item.status = DownloadStatus::ITEM_STATE_WAIT;
            item.reDownCount = 0;
        }
    }
    queue.append(std::move(*items));
}

} // namespace engine
