#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// Runs the Qt event loop until `done` holds or `timeoutMs` passes; returns whether it held.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 20000);

// Runs the Qt event loop for `ms` milliseconds.
void pumpEvents(int ms);

QByteArray readFileBytes(const QString &path);
void writeFileBytes(const QString &path, const QByteArray &bytes);
QByteArray sha256Hex(const QByteArray &bytes);
QByteArray sha256OfFile(const QString &path);

// A session bus of the test's own (dbus-daemon), stopped with the object; `address` is empty when it did
// not start.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    QString address;

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
};

// The stand-in service as a child process on an ephemeral loopback port; stopped with the object.
class DevService {
public:
    // `extraArgs` are passed on (for example "--catalogue", path).
    explicit DevService(const QStringList &extraArgs = {});
    ~DevService();

    bool isRunning() const { return m_port > 0; }
    quint16 port() const { return m_port; }
    QString origin() const; // http://ADDRESS:PORT, as the service announced it
    QString host() const;

    // POST /control with the given form fields (faults); true when the service accepted them.
    bool control(const QString &query);

private:
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_origin;
};

// A small tmpfs mounted over a temporary folder while the object lives, so that a test can fill a disk
// or make it read-only. Only root may mount; elsewhere isMounted() is false and the test skips.
class SmallTmpfs {
public:
    explicit SmallTmpfs(qint64 bytes);
    ~SmallTmpfs();

    bool isMounted() const { return m_mounted; }
    QString path() const { return m_dir.path(); }

    // Takes every free byte with a file of its own; true when the disk is then full.
    bool fill();
    void freeUp();
    bool setReadOnly(bool readOnly);

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

// A loopback address of this process's own, so that tests running side by side can each serve on
// port 80 (the port the fast-download library always uses).
QString privateLoopbackAddress();

// A locale whose decimal separator is a comma (German, UTF-8), compiled with localedef into `dir`, as
// LOCPATH finds it under decimalCommaLocaleName; false when it cannot be made here.
bool makeDecimalCommaLocale(const QString &dir);
inline constexpr const char *decimalCommaLocaleName = "de_DE.UTF-8";

#include <ostream>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}
