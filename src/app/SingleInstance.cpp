/*
 * Lets a second launch ask the running one to come to the front, over a local socket whose name
 * both derive from the same user and folder; listen() is the receiving side and notifyRunning()
 * the sending one.
 */
#include "app/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace app {

SingleInstance::SingleInstance(const QString &configDir, QObject *parent) : QObject(parent) {
    // One name per user and configuration folder, so separate test runs never meet.
    const QByteArray folder = QDir(configDir).absolutePath().toUtf8();
    // Taking 16 hex digits of the hash keeps the name short however long the path is.
    m_name = QStringLiteral("tessarinx-%1-%2")
                 .arg(::getuid())
                 .arg(QString::fromLatin1(
                     QCryptographicHash::hash(folder, QCryptographicHash::Sha1).toHex().left(16)));
}

void SingleInstance::listen() {
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // The store lock is held, so a socket left by a crashed run is stale.
    QLocalServer::removeServer(m_name);
    m_server->listen(m_name);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the loop takes them all.
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains("raise"))
                    Q_EMIT raiseRequested();
                // Closing here ends the sender's waitForDisconnected().
                socket->disconnectFromServer();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

// True means a connection was made within 2 s, not that the window was raised.
bool SingleInstance::notifyRunning() const {
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(2000))
        return false;
    socket.write("raise\n");
    socket.waitForBytesWritten(2000);
    socket.waitForDisconnected(2000);
    return true;
}

} // namespace app
