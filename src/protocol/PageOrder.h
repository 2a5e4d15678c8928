#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

// One ordered file. All fourteen fields are required strings; the client uses `fileno` and `bbs_ho`.
struct FireDownloadDetailData {
    QString path, userid, fileno, hash, downchk, mureka_log, bbs_ho, cooperation_idx, price, uploader,
        chkadmin, title, code_cate2, content_id;
    bool operator==(const FireDownloadDetailData &) const = default;
};

// One download order from the page.
struct FireDownloadData {
    QString userid;
    QString userpw;
    QList<FireDownloadDetailData> fileinfo;
    bool operator==(const FireDownloadData &) const = default;
};

inline constexpr const char *pageMessageHandlerName = "tessarinAction";

// Strict decoding of an order text: a missing field or a value of another JSON type fails the order.
std::optional<FireDownloadData> decodeOrder(const QString &text);

// The two readers behind decodeOrder. The plain one reads the usual form without a JSON tree and
// declines (nothing) the rest; the tree one decides everything, and so decides what the plain one
// declines. Whatever the plain one takes, the tree one takes with the same fields.
std::optional<FireDownloadData> readPlainOrder(QByteArrayView json);
std::optional<FireDownloadData> decodeOrderThroughTree(const QByteArray &json);

// The top-level `code` text of a page message, read the same two ways; nothing when the text is not a
// JSON object or its `code` is missing or not a string (and, for the plain one, when it declines).
std::optional<QString> readPlainMessageCode(QByteArrayView json);
std::optional<QString> messageCodeThroughTree(const QByteArray &json);

// The order text carried by a page message, when it is one: the name must be "tessarinAction", the
// body a text that percent-decodes to valid CP949 JSON whose `code` is the string "REQ_DOWNLOAD".
std::optional<QString> orderTextFromPageMessage(const QString &name, const QVariant &body);
