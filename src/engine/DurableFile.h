#pragma once

#include <QByteArray>
#include <QString>

namespace engine {

// Files that a crash leaves whole: the bytes go to a temporary file readable by this user only, are
// flushed with fdatasync and renamed into place, and then the folder is synced so that the rename holds
// too. A failure comes back with its reason, ready for a console line.
class DurableFile {
public:
    // Writes `bytes` to `path`, replacing what is there.
    static bool write(const QString &path, const QByteArray &bytes, QString *error);

    // Keeps `bytes` in a new file beside `path`, named `path` + `tag` + a UTC time stamp (and "-N" when
    // that name is taken); an existing file is never replaced. The new file's path, or the empty text.
    static QString writeAside(const QString &path, const QString &tag, const QByteArray &bytes,
                              QString *error);

    // Renames the file at `path` to such a new name; its bytes and mode stay as they are. This works
    // for a file that cannot be read. The new path, or the empty text.
    static QString moveAside(const QString &path, const QString &tag, QString *error);
};

} // namespace engine
