/*
 * Hands page script messages to the download manager as add orders: orderTextFromPageMessage
 * judges name and body, and an empty result publishes nothing.
 */
#include "engine/PageMessage.h"

#include "engine/DownloadManager.h"
#include "protocol/PageOrder.h"

namespace engine {

using protocol::orderTextFromPageMessage;

void handlePageMessage(DownloadManager &manager, const QString &name, const QVariant &body) {
    if (const auto orderText = orderTextFromPageMessage(name, body))
        manager.downloadItemAddSubject.publish(*orderText);
}

} // namespace engine
