#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

struct evp_md_ctx_st;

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

// SHA-256 of bytes that arrive in pieces: what ties the journal to the store it belongs to, and what a
// file read back must give before it takes the store's place.
class ContentDigest {
public:
    ContentDigest();
    ~ContentDigest();
    ContentDigest(const ContentDigest &) = delete;
    ContentDigest &operator=(const ContentDigest &) = delete;

    void add(QByteArrayView bytes);
    // The 32 bytes of the digest; the digest starts afresh after it.
    QByteArray finish();

private:
    struct evp_md_ctx_st *m_context;
};

// A whole file written in pieces beside its place (`path` + ".tmp", a new file readable by this user
// only), flushed and read back: its bytes must have the digest of what was handed over, so that a file
// another program wrote into meanwhile never takes the place. commit() renames it into place and syncs
// the folder; a writer that is neither committed nor kept leaves nothing behind.
class CheckedFileWriter {
public:
    explicit CheckedFileWriter(QString path);
    ~CheckedFileWriter();
    CheckedFileWriter(const CheckedFileWriter &) = delete;
    CheckedFileWriter &operator=(const CheckedFileWriter &) = delete;

    bool open(QString *error);
    bool add(QByteArrayView bytes);
    // Flushes and reads back; the digest of the bytes, or empty with the reason.
    QByteArray finish(QString *error);
    bool commit(QString *error);
    qint64 size() const { return m_size; }

private:
    QString m_path;
    QString m_temporary;
    int m_fd = -1;
    int m_code = 0;
    qint64 m_size = 0;
    bool m_finished = false;
    ContentDigest m_digest;
};

} // namespace engine
