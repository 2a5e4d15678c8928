#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

namespace protocol {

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

// Who placed an order: the top-level fields beside its files.
struct OrderUser {
    QString userid;
    QString userpw;
};

// Takes each ordered file as it is read. What it does not keep is gone when it returns, so an order of
// 100,000 files is never held whole.
using OrderFileSink = std::function<void(FireDownloadDetailData &&)>;

inline constexpr const char *pageMessageHandlerName = "tessarinAction";

// Strict decoding of an order text: a missing field or a value of another JSON type fails the order.
std::optional<FireDownloadData> decodeOrder(const QString &text);
// The same decoding, handing the files to `file` one by one. When the text turns out to need the JSON
// tree after some files were handed over, `restart` is called and the files come again from the first.
// On failure some files may have been handed over; the caller drops them.
std::optional<OrderUser> decodeOrderFiles(const QString &text, const OrderFileSink &file,
                                          const std::function<void()> &restart);

// The two readers behind decodeOrder. The plain one reads the usual form without a JSON tree and
// declines (nothing) the rest; the tree one decides everything, and so decides what the plain one
// declines. Whatever the plain one takes, the tree one takes with the same fields.
std::optional<OrderUser> readPlainOrder(QByteArrayView json, const OrderFileSink &file);
std::optional<OrderUser> decodeOrderThroughTree(const QByteArray &json, const OrderFileSink &file);
// Both, gathering the files into one record.
std::optional<FireDownloadData> readPlainOrder(QByteArrayView json);
std::optional<FireDownloadData> decodeOrderThroughTree(const QByteArray &json);

// The top-level `code` text of a page message, read the same two ways; nothing when the text is not a
// JSON object or its `code` is missing or not a string (and, for the plain one, when it declines).
std::optional<QString> readPlainMessageCode(QByteArrayView json);
std::optional<QString> messageCodeThroughTree(const QByteArray &json);

// The order text carried by a page message, when it is one: the name must be "tessarinAction", the
// body a text that percent-decodes to valid CP949 JSON whose `code` is the string "REQ_DOWNLOAD".
std::optional<QString> orderTextFromPageMessage(const QString &name, const QVariant &body);

} // namespace protocol
