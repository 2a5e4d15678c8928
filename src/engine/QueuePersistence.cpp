#include "engine/QueuePersistence.h"

#include "engine/DurableFile.h"
#include "engine/EngineLog.h"
#include "protocol/AES256Cryption.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <algorithm>
#include <vector>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

} // namespace

QueuePersistence::QueuePersistence(QString storePath) : m_storePath(std::move(storePath)) {}

QByteArray QueuePersistence::storedText() const {
    QFile file(m_storePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool QueuePersistence::writeStoredText(const QByteArray &text) {
    QString error;
    if (DurableFile::write(m_storePath, text, &error))
        return true;
    qCWarning(engine::lcEngine, "error : the download queue could not be written : %s", qUtf8Printable(error));
    return false;
}

QByteArray QueuePersistence::encodeQueue(const QList<DownloadFileInfo> &queue) {
    const quint64 last = m_saves++;
    // Where each item's bytes start; the text is the same as the last one up to `unchanged`.
    // Each item's bytes, held apart from the cache: twins of one file number share a cache entry.
    std::vector<QByteArray> bytes(queue.size());
    std::vector<qsizetype> starts(queue.size());
    qsizetype unchanged = -1;
    qsizetype offset = 1; // "["
    for (qsizetype i = 0; i < queue.size(); ++i) {
        const DownloadFileInfo &item = queue[i];
        if (i > 0)
            ++offset; // ","
        starts[i] = offset;
        auto cached = m_encoded.find(item.fileIndex);
        const bool reused = cached != m_encoded.end() && cached->record == item;
        // The text is the same up to here while each item stands where the last text had its bytes.
        if (unchanged < 0 && !(reused && cached->save == last && cached->position == i))
            unchanged = i > 0 ? offset - 1 : offset;
        if (!reused) {
            if (cached == m_encoded.end())
                cached = m_encoded.insert(item.fileIndex, EncodedItem{});
            cached->record = item;
            cached->json.clear();
            appendDownloadItemJson(cached->json, item);
        }
        bytes[i] = cached->json;
        offset += bytes[i].size();
    }
    if (unchanged < 0)
        unchanged = queue.size() == m_lastCount ? offset + 1 : offset;
    // Positions are stamped after the whole pass, so that a twin's earlier place is not taken as reused.
    for (qsizetype i = 0; i < queue.size(); ++i) {
        EncodedItem &slot = m_encoded[queue[i].fileIndex];
        slot.position = i;
        slot.save = m_saves;
    }
    m_lastCount = queue.size();

    // The text from the first item that holds a byte the cipher does not keep.
    const qsizetype kept = m_cipher.keptBytes(unchanged);
    const qsizetype first = std::upper_bound(starts.begin(), starts.end(), kept) - starts.begin() - 1;
    const qsizetype from = first < 0 ? 0 : starts[first] - (first > 0 ? 1 : 0);
    QByteArray text;
    text.reserve(offset + 1 - from);
    if (first < 0)
        text.append('[');
    for (qsizetype i = std::max<qsizetype>(first, 0); i < queue.size(); ++i) {
        if (i > 0)
            text.append(',');
        text.append(bytes[i]);
    }
    text.append(']');

    // Items that left the queue leave the cache once they would make up a third of it.
    if (m_encoded.size() > queue.size() + queue.size() / 2 + 64) {
        QHash<qint64, EncodedItem> keptItems;
        keptItems.reserve(queue.size());
        for (const DownloadFileInfo &item : queue) {
            if (const auto found = m_encoded.constFind(item.fileIndex); found != m_encoded.cend())
                keptItems.insert(item.fileIndex, *found);
        }
        m_encoded = std::move(keptItems);
    }
    return m_cipher.encrypt(text, from, unchanged);
}

void QueuePersistence::saveDownloadQueue(const QList<DownloadFileInfo> &queue) {
    if (!storeMayBeOverwritten())
        return;
    if (queue.isEmpty()) {
        m_encoded.clear();
        m_lastCount = 0;
        m_cipher.forget();
        writeStoredText({});
        return;
    }
    const QByteArray cipherText = encodeQueue(queue);
    // A queue that could not be enciphered is not stored as nothing: the last good queue stays.
    if (cipherText.isEmpty()) {
        qCWarning(engine::lcEngine, "error : the download queue could not be enciphered; the stored queue is kept");
        return;
    }
    writeStoredText(cipherText);
}

QueuePersistence::StoreRead QueuePersistence::readStorePieces(
    const std::function<void(QByteArrayView)> &consume) const {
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
            refuseSaves(QStringLiteral("stored download queue could not be read, nor kept aside (%1)")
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
