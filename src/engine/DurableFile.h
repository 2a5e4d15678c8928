#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

#include <sys/stat.h>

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

// One file written again and again, each time as DurableFile writes it, but with only the bytes that
// may have changed copied: the new bytes go into a spare file beside it (`path` + ".spare") that holds
// the text before the last one, from the first byte in which the two may differ, and once flushed the
// spare and the file trade places in one atomic rename. The file is always a whole earlier or the new
// text; the spare is whatever a write left, and is trusted only while it is the file this writer left
// there (same inode, size and time, one link). Where the names cannot be swapped, each write makes a
// whole new file and renames it into place.
class DurableRewriter {
public:
    explicit DurableRewriter(QString path);

    // Writes `bytes` to the path, replacing what is there; its first `unchanged` bytes are those of
    // the last write given to this writer.
    bool write(QByteArrayView bytes, qsizetype unchanged, QString *error);

private:
    // Writes the bytes from `from` on into the spare this writer left, or all of them into a new spare
    // when `from` is negative or the spare is not the one it left.
    bool writeSpare(QByteArrayView bytes, qsizetype from, QString *error);
    // Puts the spare in the file's place; whether the file went to the spare's name (or was none).
    bool putInPlace(bool *exchanged, QString *error);

    // A file as this writer left it; one that changed since (or has another name) is not trusted.
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long seconds = 0;
        long nanoseconds = 0;
        bool operator==(const Identity &) const = default;
    };
    static std::optional<Identity> identityOf(const struct stat &info);
    static std::optional<Identity> identityAt(const QByteArray &path);

    QString m_path;
    QString m_spare;
    bool m_canExchange = true;
    // The file as the last write left it, and what the spare then held: the text of the write before
    // the last, which shares `m_spareShared` leading bytes with the last.
    std::optional<Identity> m_fileIdentity;
    std::optional<Identity> m_spareIdentity;
    qsizetype m_spareShared = 0;
    qsizetype m_lastSize = 0;
};
