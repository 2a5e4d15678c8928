/*
 * Replaces or sets aside files so that a crash leaves either the old content or the whole new one.
 * DurableFile takes all bytes at once, while CheckedFileWriter takes pieces and compares a digest
 * of the file read back with the digest of what it was given. Both write a fresh temporary file
 * beside the target, flush it, rename it and sync the folder, in that order. A CheckedFileWriter
 * goes through open, add, finish and commit, and its destructor removes a temporary file that was
 * not committed. System calls report through errno, which becomes a readable reason in `error`.
 */
#include "engine/DurableFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace engine {

namespace {

QString failure(const QString &what, const QString &path, int code) {
    // The three-argument form of arg fills all places in one pass, so a path that itself contains
    // "%3" stays as it is.
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(code)));
}

// Writes the bytes from `from` on at their own offsets after `base`; 0, or the errno that stopped it.
int writeFrom(int fd, QByteArrayView bytes, qsizetype from, qint64 base = 0) {
    for (qsizetype done = from; done < bytes.size();) {
        // pwrite may take fewer bytes than offered, so the loop goes on from `done`. With base 100
        // and 10 bytes, a first call that takes 4 is followed by one for 6 bytes at offset 104.
        const ssize_t n = ::pwrite(fd, bytes.data() + done, size_t(bytes.size() - done), off_t(base + done));
        if (n < 0 && errno != EINTR)
            return errno;
        if (n > 0)
            done += n;
    }
    return 0;
}

// Flushes and closes a file written so far with `code` (0 or an errno); a file that failed is removed,
// with the reason in `error`.
bool flushAndClose(int fd, int code, const QByteArray &name, const QString &shown, QString *error) {
    if (code == 0 && ::fdatasync(fd) != 0)
        code = errno;
    // The descriptor is closed even after an earlier error, and that first error is kept as the
    // reason. Close can itself report a failed write, so its result counts too.
    if (::close(fd) != 0 && code == 0)
        code = errno;
    if (code != 0) {
        ::unlink(name.constData());
        *error = failure(QStringLiteral("cannot write"), shown, code);
        return false;
    }
    return true;
}

// A new file readable by this user only, in place of whatever an earlier run left at that name (a FIFO
// or a link there is removed, never opened); the descriptor, or -1 with the reason.
int openNewFile(const QString &path, QString *error) {
    const QByteArray name = QFile::encodeName(path);
    // A missing file is the normal case and no failure.
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        *error = failure(QStringLiteral("cannot replace"), path, errno);
        return -1;
    }
    // O_EXCL makes the call fail if something appears at the name after the unlink. Reading is
    // allowed as well because CheckedFileWriter::finish reads back through this same descriptor.
    const int fd =
        ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        *error = failure(QStringLiteral("cannot create"), path, errno);
    return fd;
}

bool writeTemporary(const QString &temporary, const QByteArray &bytes, QString *error) {
    const int fd = openNewFile(temporary, error);
    if (fd < 0)
        return false;
    return flushAndClose(fd, writeFrom(fd, bytes, 0), QFile::encodeName(temporary), temporary, error);
}

bool syncFolderOf(const QString &path, QString *error) {
    const QString folder = QFileInfo(path).absolutePath();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The error number is taken before close below can overwrite it.
    const int code = fd < 0 ? errno : (::fsync(fd) == 0 ? 0 : errno);
    if (fd >= 0)
        ::close(fd);
    if (code != 0)
        *error = failure(QStringLiteral("cannot sync the folder"), folder, code);
    return code == 0;
}

// Renames `from` to `to` unless `to` exists; 0 or the error number.
int renameWithoutReplacing(const QString &from, const QString &to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL leads to the hard link below. Any other code goes back to the caller, and EEXIST,
    // which link gives too, makes renameAside try its next name.
    if (errno != EINVAL)
        return errno;
    // A file system without RENAME_NOREPLACE: a hard link is just as sure never to replace.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    ::unlink(source.constData());
    return 0;
}

// Gives `from` the first free aside name of `path`; the new name, or empty with the reason.
QString renameAside(const QString &from, const QString &path, const QString &tag, QString *error) {
    const QString stem =
        path + tag + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // The stamp counts whole seconds, so several files set aside in one second collide. The names
    // tried are the stem, then "-1" up to "-99".
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString aside = attempt == 0 ? stem : stem + QStringLiteral("-%1").arg(attempt);
        const int code = renameWithoutReplacing(from, aside);
        if (code == EEXIST)
            continue;
        if (code != 0) {
            *error = failure(QStringLiteral("cannot rename"), from, code);
            return {};
        }
        // The name is returned only after the folder sync; if that fails the result is empty
        // although the file already bears the new name.
        return syncFolderOf(aside, error) ? aside : QString();
    }
    *error = failure(QStringLiteral("no free name beside"), path, EEXIST);
    return {};
}

} // namespace

bool DurableFile::write(const QString &path, const QByteArray &bytes, QString *error) {
    // Being in the same folder, the temporary file can be renamed over `path` in one atomic step.
    // Every write to one path shares this name, so two must not overlap.
    const QString temporary = path + QStringLiteral(".tmp");
    if (!writeTemporary(temporary, bytes, error))
        return false;
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        *error = failure(QStringLiteral("cannot rename"), temporary, errno);
        ::unlink(QFile::encodeName(temporary).constData());
        return false;
    }
    // When this fails the new content is already at `path`; false then means that the rename may
    // not survive a crash.
    return syncFolderOf(path, error);
}

QString DurableFile::writeAside(const QString &path, const QString &tag, const QByteArray &bytes,
                                QString *error) {
    // A suffix of its own keeps this apart from the ".tmp" file that write and CheckedFileWriter
    // use for the same path.
    const QString temporary = path + QStringLiteral(".aside.tmp");
    if (!writeTemporary(temporary, bytes, error))
        return {};
    const QString aside = renameAside(temporary, path, tag, error);
    if (aside.isEmpty())
        ::unlink(QFile::encodeName(temporary).constData());
    return aside;
}

QString DurableFile::moveAside(const QString &path, const QString &tag, QString *error) {
    return renameAside(path, path, tag, error);
}

ContentDigest::ContentDigest() : m_context(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr);
}

ContentDigest::~ContentDigest() {
    EVP_MD_CTX_free(m_context);
}

void ContentDigest::add(QByteArrayView bytes) {
    EVP_DigestUpdate(m_context, bytes.data(), size_t(bytes.size()));
}

QByteArray ContentDigest::finish() {
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context, reinterpret_cast<unsigned char *>(digest.data()), &length);
    digest.truncate(length);
    // Ready for the next round: CheckedFileWriter::finish uses the same digest first for the bytes
    // handed over and then for those read back.
    EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr);
    return digest;
}

CheckedFileWriter::CheckedFileWriter(QString path)
    : m_path(std::move(path)), m_temporary(m_path + QStringLiteral(".tmp")) {}

CheckedFileWriter::~CheckedFileWriter() {
    if (m_fd >= 0)
        ::close(m_fd);
    // An open descriptor means finish was not reached, and m_finished means commit did not rename;
    // in both cases the temporary file is still this writer's. A writer that never opened touches
    // nothing at that name.
    if (m_fd >= 0 || m_finished)
        ::unlink(QFile::encodeName(m_temporary).constData());
}

bool CheckedFileWriter::open(QString *error) {
    const int fd = openNewFile(m_temporary, error);
    if (fd < 0)
        return false;
    m_fd = fd;
    return true;
}

bool CheckedFileWriter::add(QByteArrayView bytes) {
    // The first error sticks: later pieces are refused and finish reports it.
    if (m_code != 0)
        return false;
    m_digest.add(bytes);
    // m_size is the offset of the next piece, so pieces of 10 and 5 bytes land at 0 and 10.
    m_code = writeFrom(m_fd, bytes, 0, m_size);
    m_size += bytes.size();
    return m_code == 0;
}

QByteArray CheckedFileWriter::finish(QString *error) {
    // Taken before reading back, since this also resets the digest that the loop below fills
    // again.
    const QByteArray expected = m_digest.finish();
    int code = m_code;
    if (code == 0 && ::fdatasync(m_fd) != 0)
        code = errno;
    // Read back from the start: what is in the file is what takes the store's place.
    QByteArray got;
    if (code == 0) {
        std::vector<char> buffer(1 << 20);
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(m_fd, buffer.data(), buffer.size(), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                code = errno;
                break;
            }
            // Reading runs to the real end of the file, not to m_size, so extra bytes also change
            // the digest.
            if (n == 0)
                break;
            m_digest.add(QByteArrayView(buffer.data(), n));
            at += n;
        }
        got = m_digest.finish();
    }
    ::close(m_fd);
    m_fd = -1;
    // Set on failure as well, so that the destructor removes the temporary file.
    m_finished = true;
    if (code != 0) {
        *error = failure(QStringLiteral("cannot write"), m_temporary, code);
        return {};
    }
    if (got != expected) {
        *error = QStringLiteral("%1 did not read back as written").arg(m_temporary);
        return {};
    }
    return expected;
}

// Call this only after finish returned a digest; the result is not checked again here. If the
// rename fails, m_finished stays set and the destructor cleans up.
bool CheckedFileWriter::commit(QString *error) {
    if (::rename(QFile::encodeName(m_temporary).constData(), QFile::encodeName(m_path).constData()) != 0) {
        *error = failure(QStringLiteral("cannot rename"), m_temporary, errno);
        return false;
    }
    // From here the temporary name is no longer this writer's, so the destructor must leave it
    // alone, even when the sync fails.
    m_finished = false;
    return syncFolderOf(m_path, error);
}

} // namespace engine
