/*
 * Sorts what a path holds into missing, regular or other, and renames an entry of the last kind so
 * that the path becomes free. The check opens the path and asks the descriptor for its type; lstat
 * steps in for links and for paths that do not open. The move acts on that answer and puts its
 * text into the error or the warning.
 */
#include "engine/ConfigEntry.h"

#include "engine/DurableFile.h"
#include "engine/EngineLog.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

QString kindText(mode_t mode) {
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

} // namespace

ConfigEntry ConfigEntry::at(const QString &path, Links links) {
    const QByteArray name = QFile::encodeName(path);
    if (links == LinksAreOther) {
        struct stat link {};
        if (::lstat(name.constData(), &link) == 0 && S_ISLNK(link.st_mode))
            return {Other, QStringLiteral("a link")};
    }
    // O_NONBLOCK lets a read-only open of a FIFO return without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because the lstat below may overwrite errno.
        const int code = errno;
        struct stat link {};
        if (::lstat(name.constData(), &link) != 0)
            return {Missing, {}};
        if (S_ISLNK(link.st_mode) && code == ENOENT)
            return {Other, QStringLiteral("a dangling link")};
        // Sockets end up here, since open fails on them.
        if (!S_ISREG(link.st_mode) && !S_ISLNK(link.st_mode))
            return {Other, kindText(link.st_mode)};
        // A regular file this user cannot open is its readers' to report.
        return {Regular, {}};
    }
    struct stat info {};
    // fstat asks about the opened object, so a link is judged by its target.
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular ? ConfigEntry{Regular, {}} : ConfigEntry{Other, kindText(info.st_mode)};
}

bool moveAsideUnlessRegular(const QString &path, QString *error, ConfigEntry::Links links) {
    const ConfigEntry entry = ConfigEntry::at(path, links);
    if (entry.kind != ConfigEntry::Other)
        return true;
    const QString aside = DurableFile::moveAside(path, QStringLiteral(".unusable-"), error);
    if (aside.isEmpty()) {
        *error = QStringLiteral("%1 is %2 and cannot be moved aside: %3").arg(path, entry.what, *error);
        return false;
    }
    qCWarning(engine::lcEngine, "%s was %s, not a regular file; it is kept as %s", qUtf8Printable(path),
              qUtf8Printable(entry.what), qUtf8Printable(aside));
    return true;
}

} // namespace engine
