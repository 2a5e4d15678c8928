#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QUrl>

#include <httplib.h>

bool waitUntil(const std::function<bool()> &done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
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

QByteArray readFileBytes(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void writeFileBytes(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

QByteArray sha256Hex(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray sha256OfFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

DevService::DevService(const QStringList &extraArgs) : m_process(std::make_unique<QProcess>()) {
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral(TESSARINX_DEVSERVICE_BIN),
                     QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--quiet")} + extraArgs);
    if (!m_process->waitForStarted(10000))
        return;
    // The service announces itself with one line: "listening on http://127.0.0.1:PORT".
    QDeadlineTimer deadline(15000);
    QByteArray seen;
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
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
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
}

QString DevService::origin() const { return m_origin; }

QString DevService::host() const { return QUrl(m_origin).host(); }

bool DevService::control(const QString &query) {
    httplib::Client client(host().toStdString(), m_port);
    auto result = client.Post("/control", query.toStdString(), "application/x-www-form-urlencoded");
    return result && result->status == 200;
}

QString privateLoopbackAddress() {
    const qint64 pid = QCoreApplication::applicationPid();
    return QStringLiteral("127.77.%1.%2").arg((pid / 250) % 250).arg(pid % 250 + 2);
}
