/*
 * Gives tests the things around the engine that they need: event-loop waits, file and hash
 * helpers, child processes and a small disk. The waits keep Qt events running on the calling
 * thread, so work that reports back through the event loop can finish meanwhile. The classes
 * acquire their resource in the constructor and release it in the destructor; a failed start
 * throws nothing and shows only in their state, which a test checks first.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QUrl>

#include <httplib.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0.
bool waitUntil(const std::function<bool()> &done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending; the short sleep keeps the loop
        // from spinning at full load.
        QThread::msleep(1);
    }
    return true;
}

void pumpEvents(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
}

// A file that cannot be opened reads as empty, just like an empty one.
QByteArray readFileBytes(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Replaces the old content; a failure to open is not reported.
void writeFileBytes(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

QByteArray sha256Hex(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Feeds the hash from the open file rather than from one large buffer. A missing file gives an
// empty result, whereas an empty file gives 64 hex digits.
QByteArray sha256OfFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

DevService::DevService(const QStringList &extraArgs) : m_process(std::make_unique<QProcess>()) {
    // Error output goes straight to the test's own, leaving standard output to be read for the
    // announcement.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral(TESSARINX_DEVSERVICE_BIN),
                     QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--quiet")} +
                         extraArgs);
    if (!m_process->waitForStarted(10000))
        return;
    // The service announces itself with one line: "listening on http://127.0.0.1:PORT".
    QDeadlineTimer deadline(15000);
    QByteArray seen;
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
        // The short wait lets the loop notice soon when the process has ended or the deadline has
        // passed.
        if (!m_process->canReadLine() && !m_process->waitForReadyRead(200))
            continue;
        while (m_process->canReadLine()) {
            const QByteArray line = m_process->readLine().trimmed();
            const int colon = line.lastIndexOf(':');
            if (line.startsWith("listening on ") && colon > 0) {
                m_origin = QString::fromLatin1(line.mid(13));
                m_port = static_cast<quint16>(line.mid(colon + 1).toUInt());
                return;
            }
        }
    }
}

DevService::~DevService() {
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // A process that ignores the polite request for 3 seconds is killed, so none outlives the
        // test.
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
}

QString DevService::origin() const {
    return m_origin;
}

QString DevService::host() const {
    return QUrl(m_origin).host();
}

bool DevService::control(const QString &query) {
    httplib::Client client(host().toStdString(), m_port);
    auto result = client.Post("/control", query.toStdString(), "application/x-www-form-urlencoded");
    // No answer at all counts as a refusal, like a status other than 200.
    return result && result->status == 200;
}

QString privateLoopbackAddress() {
    const qint64 pid = QCoreApplication::applicationPid();
    return QStringLiteral("127.77.%1.%2").arg((pid / 250) % 250).arg(pid % 250 + 2);
}

namespace {

QByteArray fillerPath(const QString &folder) {
    return QFile::encodeName(folder + QStringLiteral("/.filler"));
}

} // namespace

SmallTmpfs::SmallTmpfs(qint64 bytes) {
    if (::geteuid() != 0 || !m_dir.isValid())
        return;
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    const QByteArray target = QFile::encodeName(m_dir.path());
    m_mounted = ::mount("tmpfs", target.constData(), "tmpfs", 0, options.constData()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
    // The lazy unmount works even with files still open, and it runs before m_dir removes the
    // folder.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
}

bool SmallTmpfs::fill() {
    const int fd = ::open(fillerPath(path()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray chunk(4096, 'f');
    int code = 0;
    while (code == 0) {
        // A short write is no error; the loop goes on until a write fails, and only a full disk
        // counts as success.
        if (::write(fd, chunk.constData(), static_cast<size_t>(chunk.size())) < 0)
            code = errno;
    }
    ::close(fd);
    return code == ENOSPC;
}

// fill() has closed its file, so removing the name gives the space back.
void SmallTmpfs::freeUp() {
    ::unlink(fillerPath(path()).constData());
}

bool SmallTmpfs::setReadOnly(bool readOnly) {
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    return ::mount("tmpfs", QFile::encodeName(path()).constData(), "tmpfs", flags, nullptr) == 0;
}

bool makeDecimalCommaLocale(const QString &dir) {
    QProcess localedef;
    localedef.start(QStringLiteral("localedef"),
                    {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                     QStringLiteral("UTF-8"),
                     dir + QLatin1Char('/') + QLatin1String(decimalCommaLocaleName)});
    // The exit code means something only after a normal exit, so that is checked first; a missing
    // localedef ends in false as well.
    return localedef.waitForFinished(60000) && localedef.exitStatus() == QProcess::NormalExit &&
           localedef.exitCode() == 0;
}

PrivateBus::PrivateBus() {
    // Staying in the foreground keeps the daemon a child that the destructor can stop, and its
    // address arrives on standard output.
    m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--print-address=1"),
                                                   QStringLiteral("--address=unix:dir=") + m_dir.path()});
    if (m_daemon.waitForReadyRead(10000))
        address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    m_daemon.terminate();
    // Waits for the daemon to end before the members, among them the folder of its socket, are
    // destroyed.
    m_daemon.waitForFinished(5000);
}
