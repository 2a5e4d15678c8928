#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

namespace protocol {

// One ordered file. All fourteen fields are required strings; the client uses `fileno` and `bbs_ho`.
struct FireDownloadDetailData {
    QString path, userid, fileno, hash, downchk, mureka_log, bbs_ho, cooperation_idx, price, uploader,
        chkadmin, title, code_cate2, content_id;
};

// One download order from the page.
struct FireDownloadData {
    QString userid;
    QString userpw;
    QList<FireDownloadDetailData> fileinfo;
};

inline constexpr const char *pageMessageHandlerName = "tessarinAction";

// Strict decoding of an order text: a missing field or a value of another JSON type fails the order.
std::optional<FireDownloadData> decodeOrder(const QString &text);

// The order text carried by a page message, when it is one: the name must be "tessarinAction", the
// body a text that percent-decodes to valid CP949 JSON whose `code` is the string "REQ_DOWNLOAD".
std::optional<QString> orderTextFromPageMessage(const QString &name, const QVariant &body);

} // namespace protocol
