#include "engine/QueuePersistence.h"

#include "protocol/AES256Cryption.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

QueuePersistence::QueuePersistence(QString storePath) : m_storePath(std::move(storePath)) {}

QByteArray QueuePersistence::storedText() const {
    QFile file(m_storePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Temporary file, fdatasync, rename, then a sync of the folder: a crash leaves either the previous
// queue or this one, never a torn file.
bool QueuePersistence::writeStoredText(const QByteArray &text) {
    const QByteArray target = QFile::encodeName(m_storePath);
    const QByteArray temporary = target + ".tmp";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += n;
    }
    const bool ok = done == text.size() && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    const QByteArray folder = QFile::encodeName(QFileInfo(m_storePath).absolutePath());
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

QByteArray QueuePersistence::encodeQueue(const QList<DownloadFileInfo> &queue) {
    QByteArray plain;
    plain.reserve(std::max(m_lastPlainSize + 4096, queue.size() * 400 + 2));
    plain.append('[');
    for (const DownloadFileInfo &item : queue) {
        if (plain.size() > 1)
            plain.append(',');
        auto cached = m_encoded.find(item.fileIndex);
        if (cached == m_encoded.end())
            cached = m_encoded.insert(item.fileIndex, EncodedItem{});
        else if (cached->record == item) {
            plain.append(cached->json);
            continue;
        }
        cached->record = item;
        cached->json.clear();
        appendDownloadItemJson(cached->json, item);
        plain.append(cached->json);
    }
    plain.append(']');
    m_lastPlainSize = plain.size();
    // Items that left the queue leave the cache once they would make up a third of it.
    if (m_encoded.size() > queue.size() + queue.size() / 2 + 64) {
        QHash<qint64, EncodedItem> kept;
        kept.reserve(queue.size());
        for (const DownloadFileInfo &item : queue) {
            if (const auto found = m_encoded.constFind(item.fileIndex); found != m_encoded.cend())
                kept.insert(item.fileIndex, *found);
        }
        m_encoded = std::move(kept);
    }
    return plain;
}

void QueuePersistence::saveDownloadQueue(const QList<DownloadFileInfo> &queue) {
    if (queue.isEmpty()) {
        m_encoded.clear();
        writeStoredText({});
        return;
    }
    const QByteArray cipherText = AES256Cryption::encrypt(encodeQueue(queue));
    // A queue that could not be enciphered is not stored as nothing: the last good queue stays.
    if (cipherText.isEmpty()) {
        std::fputs("error : the download queue could not be enciphered; the stored queue is kept\n", stderr);
        return;
    }
    if (!writeStoredText(cipherText))
        std::fprintf(stderr, "error : the download queue could not be written to %s\n",
                     qPrintable(m_storePath));
}

void QueuePersistence::keepUnreadableAside(const QByteArray &text) {
    const QString aside = m_storePath + QStringLiteral(".unreadable-") +
                          QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QFile file(aside);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size() && file.flush())
        std::printf("stored download queue could not be read; kept as %s\n", qPrintable(aside));
    else
        std::printf("stored download queue could not be read, nor kept aside at %s\n", qPrintable(aside));
    std::fflush(stdout);
}

void QueuePersistence::restoreDownloadQueue(QList<DownloadFileInfo> &queue) {
    const QByteArray stored = storedText();
    if (stored.isEmpty())
        return;
    const QByteArray plain = AES256Cryption::decrypt(stored);
    auto items = plain.isEmpty() ? std::nullopt : decodeDownloadList(plain);
    if (!items) {
        keepUnreadableAside(stored);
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
