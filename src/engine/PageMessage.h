#pragma once

#include <QString>
#include <QVariant>

namespace engine {

class DownloadManager;

// Accepts a script message from the page when it is a download order and publishes the decoded order
// text on the manager's add channel; the subscriber runs before this returns. Ignores anything else.
void handlePageMessage(DownloadManager &manager, const QString &name, const QVariant &body);

} // namespace engine
