#include "engine/DurableFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

QString failure(const QString &what, const QString &path, int code) {
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(code)));
}

// Writes the bytes from `from` on at their own offsets; 0, or the errno that stopped it.
int writeFrom(int fd, QByteArrayView bytes, qsizetype from) {
    for (qsizetype done = from; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, size_t(bytes.size() - done), off_t(done));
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
    if (::close(fd) != 0 && code == 0)
        code = errno;
    if (code != 0) {
        ::unlink(name.constData());
        *error = failure(QStringLiteral("cannot write"), shown, code);
        return false;
    }
    return true;
}

bool writeTemporary(const QString &temporary, const QByteArray &bytes, QString *error) {
    const QByteArray name = QFile::encodeName(temporary);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = failure(QStringLiteral("cannot create"), temporary, errno);
        return false;
    }
    // A temporary file left by an earlier run keeps its mode through O_CREAT.
    int code = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (code == 0)
        code = writeFrom(fd, bytes, 0);
    return flushAndClose(fd, code, name, temporary, error);
}

bool syncFolderOf(const QString &path, QString *error) {
    const QString folder = QFileInfo(path).absolutePath();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString aside = attempt == 0 ? stem : stem + QStringLiteral("-%1").arg(attempt);
        const int code = renameWithoutReplacing(from, aside);
        if (code == EEXIST)
            continue;
        if (code != 0) {
            *error = failure(QStringLiteral("cannot rename"), from, code);
            return {};
        }
        return syncFolderOf(aside, error) ? aside : QString();
    }
    *error = failure(QStringLiteral("no free name beside"), path, EEXIST);
    return {};
}

} // namespace

bool DurableFile::write(const QString &path, const QByteArray &bytes, QString *error) {
    const QString temporary = path + QStringLiteral(".tmp");
    if (!writeTemporary(temporary, bytes, error))
        return false;
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        *error = failure(QStringLiteral("cannot rename"), temporary, errno);
        ::unlink(QFile::encodeName(temporary).constData());
        return false;
    }
    return syncFolderOf(path, error);
}

QString DurableFile::writeAside(const QString &path, const QString &tag, const QByteArray &bytes,
                                QString *error) {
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

DurableRewriter::DurableRewriter(QString path)
    : m_path(std::move(path)), m_spare(m_path + QStringLiteral(".spare")) {}

std::optional<DurableRewriter::Identity> DurableRewriter::identityOf(const struct stat &info) {
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1)
        return std::nullopt;
    return Identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

std::optional<DurableRewriter::Identity> DurableRewriter::identityAt(const QByteArray &path) {
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 ? identityOf(info) : std::nullopt;
}

bool DurableRewriter::write(QByteArrayView bytes, qsizetype unchanged, QString *error) {
    const QByteArray path = QFile::encodeName(m_path);
    // The spare shares bytes with the new ones when the file still holds the last write's bytes, and
    // so the spare those of the write before.
    const bool fileIsLast = m_fileIdentity && identityAt(path) == m_fileIdentity;
    const qsizetype shared = std::clamp<qsizetype>(unchanged, 0, std::min(m_lastSize, bytes.size()));
    const qsizetype from = fileIsLast && m_spareIdentity ? std::min(m_spareShared, shared) : -1;
    m_fileIdentity.reset();
    bool exchanged = false;
    if (!writeSpare(bytes, from, error) || !putInPlace(&exchanged, error)) {
        m_spareIdentity.reset();
        return false;
    }
    m_fileIdentity = identityAt(path);
    // The file that was in place is now the spare; what it shares is known when it was the last write.
    m_spareIdentity = exchanged ? identityAt(QFile::encodeName(m_spare)) : std::nullopt;
    m_spareShared = fileIsLast ? shared : 0;
    m_lastSize = bytes.size();
    return true;
}

bool DurableRewriter::writeSpare(QByteArrayView bytes, qsizetype from, QString *error) {
    const QByteArray name = QFile::encodeName(m_spare);
    int fd = -1;
    struct stat info {};
    if (from >= 0) {
        fd = ::open(name.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && !(m_spareIdentity && ::fstat(fd, &info) == 0 && identityOf(info) == m_spareIdentity)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        // A new file, never one that another name or a link leads to.
        from = 0;
        info.st_size = 0;
        if (::unlink(name.constData()) != 0 && errno != ENOENT) {
            *error = failure(QStringLiteral("cannot replace"), m_spare, errno);
            return false;
        }
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = failure(QStringLiteral("cannot create"), m_spare, errno);
            return false;
        }
    }
    // The spare was the file before, which may have had another mode.
    int code = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (code == 0)
        code = writeFrom(fd, bytes, from);
    if (code == 0 && info.st_size != off_t(bytes.size()) && ::ftruncate(fd, off_t(bytes.size())) != 0)
        code = errno;
    return flushAndClose(fd, code, name, m_spare, error);
}

bool DurableRewriter::putInPlace(bool *exchanged, QString *error) {
    const QByteArray spare = QFile::encodeName(m_spare);
    const QByteArray path = QFile::encodeName(m_path);
    *exchanged = false;
    if (m_canExchange) {
        if (::renameat2(AT_FDCWD, spare.constData(), AT_FDCWD, path.constData(), RENAME_EXCHANGE) == 0)
            *exchanged = true;
        else if (errno != ENOENT)  // no file yet is the one case where a plain rename is the same
            m_canExchange = false; // the file system cannot swap names: replace as a plain rename does
    }
    if (!*exchanged && ::rename(spare.constData(), path.constData()) != 0) {
        *error = failure(QStringLiteral("cannot rename"), m_spare, errno);
        ::unlink(spare.constData());
        return false;
    }
    return syncFolderOf(m_path, error);
}

} // namespace engine
