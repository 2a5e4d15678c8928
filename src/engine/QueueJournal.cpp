/*
 * Keeps the changes of each save in a file that grows by frames, so that the whole store need not
 * be rewritten each time. A JournalRecord is encoded, enciphered and framed by append; replay
 * undoes these steps and applies the records in order, each to the queue the one before produced.
 * Replay comes before the first append if an existing journal is to be continued, because it sets
 * the size, head, last CRC and file identity that append checks. Clearing the size through forget
 * makes the next append start a new journal.
 */
#include "engine/QueueJournal.h"

#include "engine/DurableFile.h"
#include "engine/EngineLog.h"

#include <QFile>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

constexpr char journalMagic[4] = {'T', 'X', 'J', '1'};
// 1 GiB. Replay takes a greater length for damage before it makes room for the frame.
constexpr qint64 maxFrameBytes = qint64(1) << 30;

// One entry per byte value, computed at compile time: eight steps of the reflected CRC-32
// polynomial, one for each bit.
constexpr std::array<quint32, 256> crcTable = [] {
    std::array<quint32, 256> table{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

// The inversion on entry and exit cancels out between calls, so the result for one piece can be
// passed as `crc` to continue over the next. Zero starts afresh.
quint32 crc32(QByteArrayView bytes, quint32 crc = 0) {
    crc = ~crc;
    for (const char b : bytes)
        crc = crcTable[(crc ^ quint8(b)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Low byte first whatever the machine's own order: 0x0102 is written as 02 01 00 00.
void putU32(QByteArray &out, quint32 value) {
    for (int i = 0; i < 4; ++i)
        out.append(char(value >> (8 * i)));
}

quint32 getU32(const char *in) {
    quint32 value = 0;
    // The cast to quint8 matters where char is signed: a byte from 0x80 up would otherwise extend
    // its sign over the higher bytes.
    for (int i = 0; i < 4; ++i)
        value |= quint32(quint8(in[i])) << (8 * i);
    return value;
}

// Seven bits a byte, lowest first, with the top bit set while more follow. 300 becomes AC 02: its
// low seven bits are 2C, marked with 80, and the rest is 2.
void putVarint(QByteArray &out, quint64 value) {
    while (value >= 0x80) {
        out.append(char(value | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

// Folds the sign into the lowest bit, so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3.
void putSigned(QByteArray &out, qint64 value) {
    putVarint(out, (quint64(value) << 1) ^ quint64(value >> 63));
}

// Reads what the writer above wrote, failing at the end of the bytes or on an overlong number.
struct RecordReader {
    QByteArrayView bytes;
    qsizetype at = 0;
    // Once set it stays set, so a caller may read several values and check at the end.
    bool failed = false;

    quint64 varint() {
        quint64 value = 0;
        // Ten bytes at most, at shifts 0 to 63. Running out of bytes, or a tenth byte that still
        // announces another, ends in failure.
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= bytes.size())
                break;
            const quint8 b = quint8(bytes[at++]);
            value |= quint64(b & 0x7F) << shift;
            if (!(b & 0x80))
                return value;
        }
        failed = true;
        return 0;
    }
    qint64 signedVarint() {
        const quint64 z = varint();
        // Undoes putSigned: 3 gives 1 with all bits flipped, which is -2.
        return qint64(z >> 1) ^ -qint64(z & 1);
    }
    // A count or row: no more than the bytes could hold, so that a damaged count allocates nothing large.
    qsizetype count(quint64 limit) {
        const quint64 value = varint();
        if (value > limit)
            failed = true;
        // An earlier failure gives 0 too, so later counts start no loops.
        return failed ? 0 : qsizetype(value);
    }
    quint8 byte() {
        if (at >= bytes.size())
            return failed = true, 0;
        return quint8(bytes[at++]);
    }
    double real() {
        if (at + 8 > bytes.size())
            return failed = true, 0;
        quint64 bits = 0;
        for (int i = 0; i < 8; ++i)
            bits |= quint64(quint8(bytes[at++])) << (8 * i);
        return std::bit_cast<double>(bits);
    }
};

constexpr quint8 recordVersion = 1;
// No queue this program keeps comes near it; a damaged count stops at it.
constexpr quint64 maxRows = quint64(1) << 32;

} // namespace

// The order of the parts is the format, and decode must read the same one: version, row count,
// runs, patches, replaced rows, then a JSON array of the whole rows. `queue` must already be the
// new queue.
QByteArray JournalRecord::encode(const QList<DownloadFileInfo> &queue) const {
    QByteArray out;
    // An estimate that saves reallocations; the JSON is not counted and the array grows as needed.
    out.reserve(16 + 12 * qsizetype(runs.size() + replaced.size()) + 24 * qsizetype(patches.size()));
    out.append(char(recordVersion));
    putVarint(out, quint64(rows));
    putVarint(out, runs.size());
    for (const Run &run : runs) {
        putVarint(out, quint64(run.to));
        putVarint(out, quint64(run.from));
        putVarint(out, quint64(run.count));
    }
    putVarint(out, patches.size());
    for (const Patch &patch : patches) {
        putVarint(out, quint64(patch.row));
        // This byte tells the reader which values follow. They carry no tags, so the tests below
        // must stay in the order of those in decode.
        out.append(char(patch.fields));
        const DownloadFileInfo &v = patch.values;
        if (patch.fields & Patch::Size)
            putSigned(out, v.size);
        if (patch.fields & Patch::CurrentSize)
            putSigned(out, v.currentSize);
        if (patch.fields & Patch::BbsIndex)
            putSigned(out, v.bbsIndex);
        if (patch.fields & Patch::ReDownCount)
            putSigned(out, v.reDownCount);
        if (patch.fields & Patch::Status)
            putVarint(out, quint64(v.status));
        if (patch.fields & Patch::Speed) {
            // As the stored queue writes it: no infinity or NaN.
            const quint64 bits = std::bit_cast<quint64>(std::isfinite(v.speed) ? v.speed : 0.0);
            for (int i = 0; i < 8; ++i)
                out.append(char(bits >> (8 * i)));
        }
    }
    putVarint(out, replaced.size());
    for (const qsizetype row : replaced)
        putVarint(out, quint64(row));
    // The array runs to the end of the record and so needs no length. applyTo hands out its items
    // by position, so wholeRows must list the uncovered rows in order and then the replaced ones.
    out.append('[');
    for (std::size_t i = 0; i < wholeRows.size(); ++i) {
        if (i > 0)
            out.append(',');
        out.append(downloadItemJson(queue[wholeRows[i]]));
    }
    out.append(']');
    return out;
}

std::optional<JournalRecord> JournalRecord::decode(QByteArrayView bytes) {
    RecordReader in{bytes};
    // Empty input ends here as well, since a failed read gives 0.
    if (in.byte() != recordVersion)
        return std::nullopt;
    JournalRecord record;
    record.rows = in.count(maxRows);
    // Each run takes at least three bytes, so a count above the record's size cannot be true.
    const qsizetype runs = in.count(quint64(bytes.size()));
    for (qsizetype i = 0; i < runs && !in.failed; ++i) {
        Run run;
        run.to = in.count(maxRows);
        run.from = in.count(maxRows);
        run.count = in.count(maxRows);
        record.runs.push_back(run);
    }
    const qsizetype patches = in.count(quint64(bytes.size()));
    for (qsizetype i = 0; i < patches && !in.failed; ++i) {
        Patch patch;
        patch.row = in.count(maxRows);
        patch.fields = in.byte();
        DownloadFileInfo &v = patch.values;
        // 63 is the sum of the six field bits. With an unknown bit set, the place of the values
        // after it could not be told.
        if (patch.fields & ~quint8(63))
            in.failed = true;
        if (patch.fields & Patch::Size)
            v.size = in.signedVarint();
        if (patch.fields & Patch::CurrentSize)
            v.currentSize = in.signedVarint();
        if (patch.fields & Patch::BbsIndex)
            v.bbsIndex = in.signedVarint();
        if (patch.fields & Patch::ReDownCount)
            v.reDownCount = in.signedVarint();
        if (patch.fields & Patch::Status) {
            const auto status = downloadStatusFromRaw(qint64(in.count(7)));
            in.failed = in.failed || !status;
            // The waiting status only fills the gap in a record that has failed and is dropped
            // below.
            v.status = status.value_or(DownloadStatus::ITEM_STATE_WAIT);
        }
        if (patch.fields & Patch::Speed)
            v.speed = in.real();
        record.patches.push_back(patch);
    }
    const qsizetype replaced = in.count(quint64(bytes.size()));
    for (qsizetype i = 0; i < replaced && !in.failed; ++i)
        record.replaced.push_back(in.count(maxRows));
    if (in.failed)
        return std::nullopt;
    auto items = decodeDownloadList(bytes.sliced(in.at).toByteArray());
    if (!items)
        return std::nullopt;
    record.items = std::move(*items);
    return record;
}

bool JournalRecord::applyTo(QList<DownloadFileInfo> &queue) const {
    // Everything is checked before anything changes.
    qsizetype covered = 0;
    // First row of the new queue after the runs seen so far. Runs must ascend without overlap in
    // the new queue, but may take old rows in a different order: moving row 0 of three to the end
    // is {0, 1, 2} and {2, 0, 1}, as to, from, count.
    qsizetype end = 0;
    for (const Run &run : runs) {
        if (run.count <= 0 || run.to < end || run.to + run.count > rows ||
            run.from + run.count > queue.size())
            return false;
        end = run.to + run.count;
        covered += run.count;
    }
    // Rows that no run covers. With five rows, three of them covered, and one replaced row, items
    // must hold 2 + 1 = 3.
    const qsizetype fresh = rows - covered;
    if (items.size() != fresh + qsizetype(replaced.size()))
        return false;
    for (const Patch &patch : patches) {
        if (patch.row >= rows)
            return false;
    }
    for (const qsizetype row : replaced) {
        if (row >= rows)
            return false;
    }

    if (runs.size() == 1 && runs[0].to == 0 && runs[0].from == 0 && runs[0].count == queue.size()) {
        // The rows before stay where they were: only what changed is touched.
        queue.append(items.mid(0, fresh));
    } else {
        QList<DownloadFileInfo> next;
        next.reserve(rows);
        qsizetype nextFresh = 0;
        for (const Run &run : runs) {
            // The gap before a run is filled with the next fresh items.
            while (next.size() < run.to)
                next.append(items[nextFresh++]);
            next.append(queue.mid(run.from, run.count));
        }
        // Rows behind the last run; without runs the whole queue comes from items.
        while (next.size() < rows)
            next.append(items[nextFresh++]);
        queue = std::move(next);
    }
    // Patches name rows of the new queue, so they wait until the rows are in place.
    for (const Patch &patch : patches) {
        DownloadFileInfo &item = queue[patch.row];
        const DownloadFileInfo &v = patch.values;
        if (patch.fields & Patch::Size)
            item.size = v.size;
        if (patch.fields & Patch::CurrentSize)
            item.currentSize = v.currentSize;
        if (patch.fields & Patch::BbsIndex)
            item.bbsIndex = v.bbsIndex;
        if (patch.fields & Patch::ReDownCount)
            item.reDownCount = v.reDownCount;
        if (patch.fields & Patch::Status)
            item.status = v.status;
        if (patch.fields & Patch::Speed)
            item.speed = v.speed;
    }
    // The items behind the fresh ones belong to the replaced rows, in the same order. Coming last,
    // they also overwrite a patch to the same row.
    for (std::size_t i = 0; i < replaced.size(); ++i)
        queue[replaced[i]] = items[fresh + qsizetype(i)];
    return true;
}

QueueJournal::QueueJournal(QString storePath, const protocol::AES256Cryption &cipher)
    : m_path(std::move(storePath) + QStringLiteral(".journal")), m_cipher(cipher) {}

QueueJournal::~QueueJournal() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// Leaves m_ours alone: with a size of 0, append starts a new journal whatever it says.
void QueueJournal::forget() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_size = 0;
}

void QueueJournal::replay(const QByteArray &store, QList<DownloadFileInfo> &queue) {
    forget();
    // Stays false on the early returns below for a file that is not replayed, so that append
    // replaces the file instead of adding to it.
    m_ours = false;
    const QByteArray name = QFile::encodeName(m_path);
    // O_NOFOLLOW refuses a symbolic link at the name, and O_NONBLOCK keeps a FIFO there from
    // blocking the open until a writer comes.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        m_ours = code == ENOENT; // no journal is none of another store's
        if (code != ENOENT)
            qCWarning(engine::lcEngine,
                      "the download queue's journal %s cannot be read (%s); it is not replayed",
                      qUtf8Printable(m_path), std::strerror(code));
        return;
    }
    struct stat info {};
    // Asked of the open descriptor, not the name, so the answer is about the very file that is
    // read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        qCWarning(engine::lcEngine,
                  "the download queue's journal %s is not a regular file; it is not replayed",
                  qUtf8Printable(m_path));
        ::close(fd);
        return;
    }

    // Read a piece at a time; a frame is taken whole once all of its bytes are there.
    QByteArray buffer;
    qsizetype at = 0;
    bool atEnd = false;
    // Makes sure that `needed` bytes lie in the buffer from `at` on. It may move the buffer's
    // contents and set `at` back to 0, so pointers and views into the buffer must be taken after
    // the call.
    const auto have = [&](qsizetype needed) {
        while (buffer.size() - at < needed && !atEnd) {
            buffer.remove(0, at);
            at = 0;
            const qsizetype before = buffer.size();
            // Reads at least 1 MiB at a time, so that small frames do not cost a read each.
            const qsizetype want = std::max<qsizetype>(needed - before, 1 << 20);
            buffer.resize(before + want);
            ssize_t n;
            do
                n = ::read(fd, buffer.data() + before, size_t(want));
            while (n < 0 && errno == EINTR);
            buffer.resize(before + std::max<ssize_t>(n, 0));
            // A read error counts as the end of the file; frames already complete are kept.
            atEnd = n <= 0;
        }
        return buffer.size() - at >= needed;
    };

    qint64 valid = 0;
    quint32 lastCheck = 0;
    // The head is 4 bytes of magic, 32 of digest and, at 36, the CRC of those 36. Its length is
    // tested first because the other tests read that far.
    if (!have(headSize) || std::memcmp(buffer.constData(), journalMagic, 4) != 0 ||
        getU32(buffer.constData() + 36) != crc32(QByteArrayView(buffer.constData(), 36)) ||
        QByteArrayView(buffer.constData() + 4, 32) != QByteArrayView(store)) {
        // Another store's journal (or none that can be told): what it holds is not this store's.
        qCWarning(engine::lcEngine,
                  "the download queue's journal %s does not belong to the stored queue; it is "
                  "not replayed",
                  qUtf8Printable(m_path));
        ::close(fd);
        return;
    }
    m_head = buffer.first(headSize);
    // With no frame after it, the head's own CRC is what the journal ends with, and append will
    // look for that.
    lastCheck = getU32(buffer.constData() + 36);
    at = headSize;
    valid = headSize;
    QList<DownloadFileInfo> replayed = queue;
    while (have(4)) {
        const quint32 length = getU32(buffer.constData() + at);
        // Besides the cipher bytes a frame has 8 more, four of length and four of CRC.
        if (length == 0 || length > maxFrameBytes || !have(qsizetype(length) + 8))
            break;
        const QByteArrayView frame(buffer.constData() + at, qsizetype(length) + 4);
        const quint32 check = getU32(buffer.constData() + at + 4 + length);
        if (check != crc32(frame))
            break;
        const auto plain = m_cipher.open(frame.sliced(4));
        const auto record = plain ? JournalRecord::decode(*plain) : std::nullopt;
        // Each record builds on the queue of the one before, so after the first that fails none of
        // the later ones can be used.
        if (!record || !record->applyTo(replayed))
            break;
        at += qsizetype(length) + 8;
        // Counts bytes of the file, while `at` counts within the buffer. A frame with 48 cipher
        // bytes adds 56.
        valid += qint64(length) + 8;
        lastCheck = check;
    }
    ::close(fd);
    if (valid < info.st_size)
        qCWarning(engine::lcEngine,
                  "the last %lld bytes of the download queue's journal were cut short or "
                  "damaged; the queue is restored as of the save before them",
                  static_cast<long long>(info.st_size - valid));
    queue = std::move(replayed);
    // From here append knows where to write and which file to expect. The read-only descriptor is
    // closed, so the first append opens the file again.
    m_size = valid;
    m_lastCheck = lastCheck;
    m_device = info.st_dev;
    m_inode = info.st_ino;
    m_ours = true;
}

qint64 QueueJournal::frameSize(qsizetype recordBytes) const {
    // PKCS#7 always pads: one to sixteen bytes.
    const qint64 frame = 8 + (qint64(recordBytes) / 16 + 1) * 16;
    return m_ours && m_size > 0 ? frame : frame + headSize;
}

// Opens for writing the file that replay read or append created. Device and inode show whether the
// name still leads to it, and a file shorter than m_size has lost frames.
bool QueueJournal::reopen() {
    const int fd =
        ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    // A torn last frame that the replay dropped is cut off, so that new frames follow the last whole one.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != m_device ||
        info.st_ino != m_inode || info.st_size < m_size ||
        (info.st_size > m_size && ::ftruncate(fd, m_size) != 0)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

QueueJournal::Append QueueJournal::append(const QByteArray &store, QByteArrayView record, QString *error) {
    // Done before the file is touched, so a failure here leaves the journal and this object's
    // state as they were.
    const QByteArray sealed = m_cipher.seal(record);
    if (sealed.isEmpty()) {
        *error = QStringLiteral("the journal's record could not be enciphered");
        return Append::Failed;
    }
    QByteArray frame;
    frame.reserve(sealed.size() + 8);
    putU32(frame, quint32(sealed.size()));
    frame.append(sealed);
    // Covers the length as well as the cipher bytes, so a damaged length does not pass.
    const quint32 check = crc32(frame);
    putU32(frame, check);

    if (!m_ours || m_size == 0) {
        // A new journal: head and first frame written beside it, read back, and renamed into place.
        QByteArray head(journalMagic, 4);
        // The digest must be 32 bytes, since replay expects the CRC at byte 36.
        head.append(store);
        putU32(head, crc32(head));
        CheckedFileWriter writer(m_path);
        // The first step that fails ends the chain. The size is then 0, so the next append tries a
        // new journal again.
        if (!writer.open(error) || !writer.add(head) || !writer.add(frame) ||
            writer.finish(error).isEmpty() || !writer.commit(error)) {
            forget();
            return Append::Failed;
        }
        // The size stays 0 until the new file's identity is known, which is what makes the early
        // return below lead to a new journal.
        forget();
        m_ours = true;
        struct stat info {};
        if (::lstat(QFile::encodeName(m_path).constData(), &info) != 0)
            return Append::Done; // the next append starts a new journal
        m_head = head;
        m_device = info.st_dev;
        m_inode = info.st_ino;
        m_size = head.size() + frame.size();
        m_lastCheck = check;
        return Append::Done;
    }

    // The journal must still be the one this process left: the same file at its name, of the length it
    // wrote, beginning with its head and ending with its last frame.
    if (m_fd < 0 && !reopen()) {
        forget();
        return Append::Untrusted;
    }
    struct stat atName {};
    struct stat open {};
    char head[headSize];
    char last[4];
    // The descriptor keeps showing the old file after another has taken its name, so the name is
    // looked up too and both must agree. A link count other than 1 means that the file has a
    // further name or none.
    if (::fstat(m_fd, &open) != 0 || open.st_size != m_size ||
        ::lstat(QFile::encodeName(m_path).constData(), &atName) != 0 || atName.st_ino != open.st_ino ||
        atName.st_dev != open.st_dev || atName.st_nlink != 1 ||
        ::pread(m_fd, head, headSize, 0) != headSize ||
        QByteArrayView(head, headSize) != QByteArrayView(m_head) || ::pread(m_fd, last, 4, m_size - 4) != 4 ||
        getU32(last) != m_lastCheck) {
        forget();
        return Append::Untrusted;
    }
    // It holds the users' passwords.
    if ((open.st_mode & 07777) != 0600 && ::fchmod(m_fd, 0600) != 0) {
        forget();
        return Append::Untrusted;
    }
    // A write may take fewer bytes than asked, so it goes on from `done`; an interrupted one is
    // repeated. The offset is given outright and does not depend on the descriptor's position.
    for (qsizetype done = 0; done < frame.size();) {
        const ssize_t n =
            ::pwrite(m_fd, frame.constData() + done, size_t(frame.size() - done), m_size + done);
        if (n < 0 && errno != EINTR) {
            *error = QStringLiteral("cannot write %1: %2")
                         .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
            // What was written of the frame goes again, so that the next frame follows the last whole one
            // (when that fails too, the next append finds another length and does not trust the file).
            (void)::ftruncate(m_fd, m_size);
            return Append::Failed;
        }
        if (n > 0)
            done += n;
    }
    // The frame counts as saved only once it is flushed. If that fails it is cut off again, and
    // m_size still marks the end of the last good frame.
    if (::fdatasync(m_fd) != 0) {
        *error =
            QStringLiteral("cannot write %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
        (void)::ftruncate(m_fd, m_size);
        return Append::Failed;
    }
    // Moved on last, so that the size and CRC describe whole, flushed frames.
    m_size += frame.size();
    m_lastCheck = check;
    return Append::Done;
}

void QueueJournal::remove() {
    forget();
    // A journal that was already gone counts as removed. The size is 0 in either case, so the next
    // append starts a new one.
    m_ours = ::unlink(QFile::encodeName(m_path).constData()) == 0 || errno == ENOENT;
}

} // namespace engine
