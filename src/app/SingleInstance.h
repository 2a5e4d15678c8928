#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace app {

// Hands a second launch over to the running application: the running one listens on a local socket
// named after its configuration folder, and a later launch asks it to come to the front.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString &configDir, QObject *parent = nullptr);

    // Starts listening for later launches.
    void listen();
    // Asks the running application to show itself; false when none answered.
    bool notifyRunning() const;

Q_SIGNALS:
    void raiseRequested();

private:
    QString m_name;
    QLocalServer *m_server = nullptr;
};

} // namespace app
