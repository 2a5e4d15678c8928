#pragma once

#include <QString>

namespace engine {

// One process owns the stored queue at a time. Ownership is a lock the kernel holds on the open lock
// file (an open-file-description lock, released when its process dies), never what the file holds: an
// empty or garbled file, one a killed run left, is taken over at once. What is in the way and is not a
// regular file (a folder, a FIFO, a link, which is never written through) is moved aside first.
class StoreLock {
public:
    explicit StoreLock(QString path);
    ~StoreLock();

    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

    struct Claim {
        enum Outcome { Claimed, HeldElsewhere, Failed } outcome;
        QString reason; // when Failed: why the lock cannot be taken, for the console
    };
    Claim claim();

    const QString &path() const { return m_path; }

private:
    Claim fail(const QString &why) const;

    QString m_path;
    int m_fd = -1;
};

} // namespace engine
