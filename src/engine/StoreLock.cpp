#include "engine/StoreLock.h"

#include "engine/ConfigEntry.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace engine {

namespace {

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

StoreLock::StoreLock(QString path) : m_path(std::move(path)) {}

StoreLock::~StoreLock() {
    if (m_fd < 0)
        return;
    // Removed while still held, and only when the name is still this file, so that no later claim can
    // lock a file that has lost its name.
    const QByteArray name = QFile::encodeName(m_path);
    struct stat held {
    }, named{};
    if (::fstat(m_fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 && sameFile(held, named))
        ::unlink(name.constData());
    ::close(m_fd);
}

StoreLock::Claim StoreLock::fail(const QString &why) const {
    return {Claim::Failed,
            QStringLiteral("error : the lock file %1 of the download queue cannot be created: %2")
                .arg(m_path, why)};
}

StoreLock::Claim StoreLock::claim() {
    if (m_fd >= 0)
        return {Claim::Claimed, {}};
    const QByteArray name = QFile::encodeName(m_path);
    // A few rounds at most: each one either takes the lock, finds it held, or clears what was in the way.
    for (int round = 0; round < 4; ++round) {
        QString error;
        // The lock is never taken through a link: it could name a file of the user's.
        if (!moveAsideUnlessRegular(m_path, &error, ConfigEntry::LinksAreOther))
            return fail(error);
        // No link is followed, and nothing waits: a FIFO put in place meanwhile is refused below.
        const int fd =
            ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int code = errno;
            // A link or something else took the name since the look: clear it in the next round.
            if (code == ELOOP || code == EISDIR || code == ENXIO)
                continue;
            return fail(systemError(code));
        }
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            continue;
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            const int code = errno;
            ::close(fd);
            if (code == EAGAIN || code == EACCES)
                return {Claim::HeldElsewhere, {}};
            return fail(systemError(code));
        }
        // The owner before may have removed the name between our open and our lock.
        struct stat named {};
        if (::lstat(name.constData(), &named) != 0 || !sameFile(held, named)) {
            ::close(fd);
            continue;
        }
        // A folder with no room left cannot keep the queue this run would save. A file system that
        // gives no figures at all (no blocks) is not judged.
        struct statvfs space {};
        if (::fstatvfs(fd, &space) == 0 && space.f_blocks > 0 && space.f_bavail == 0) {
            ::close(fd);
            return fail(systemError(ENOSPC));
        }
        m_fd = fd;
        return {Claim::Claimed, {}};
    }
    return fail(QStringLiteral("its name keeps being taken by something other than a regular file"));
}

} // namespace engine
