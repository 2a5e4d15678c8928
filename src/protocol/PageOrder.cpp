/*
 * Recognises download orders among the messages a page sends and decodes their text. A message is
 * first checked by name, body type and `code`, which yields the decoded order text; that text is
 * then decoded separately, either file by file into a sink or gathered into one record. Both steps
 * try the plain reader and turn to Qt's JSON tree when it gives nothing. The two order readers
 * share one field table, so they require the same fields.
 */
#include "protocol/PageOrder.h"

#include "protocol/PlainJson.h"
#include "protocol/ServiceText.h"
#include "protocol/StrictJson.h"

#include <QMetaType>

#include <bit>
#include <cstdint>
#include <iterator>
#include <utility>

namespace protocol {

namespace {

// The fourteen fields of an ordered file, in one table for both readers.
using DetailField = std::pair<QByteArrayView, QString FireDownloadDetailData::*>;
// A field's position here is also its bit number in the plain reader, and the table order is the
// order in which keys are tried. A row added here becomes required in both readers; the 32-bit
// mask sets the limit on their number.
constexpr DetailField detailFields[] = {
    {"path", &FireDownloadDetailData::path},
    {"userid", &FireDownloadDetailData::userid},
    {"fileno", &FireDownloadDetailData::fileno},
    {"hash", &FireDownloadDetailData::hash},
    {"downchk", &FireDownloadDetailData::downchk},
    {"mureka_log", &FireDownloadDetailData::mureka_log},
    {"bbs_ho", &FireDownloadDetailData::bbs_ho},
    {"cooperation_idx", &FireDownloadDetailData::cooperation_idx},
    {"price", &FireDownloadDetailData::price},
    {"uploader", &FireDownloadDetailData::uploader},
    {"chkadmin", &FireDownloadDetailData::chkadmin},
    {"title", &FireDownloadDetailData::title},
    {"code_cate2", &FireDownloadDetailData::code_cate2},
    {"content_id", &FireDownloadDetailData::content_id},
};
// One bit for each row: fourteen rows give (1 << 14) - 1 = 16383.
constexpr std::uint32_t allDetailFields = (1u << std::size(detailFields)) - 1;

// The field a key names, or -1. Entries list their keys in one order, so the search starts after the
// field found last.
int detailFieldOf(QByteArrayView key, int &last) {
    constexpr int count = int(std::size(detailFields));
    for (int k = 1; k <= count; ++k) {
        // The search wraps round the table and tries the last found field at the end. With `last`
        // at -1 it begins at row 0, and after row 13 it begins at (13 + 1) % 14 = 0, so keys in
        // table order cost one comparison each, across entries too. An unknown key leaves `last`
        // as it was.
        const int f = (last + k) % count;
        if (key == detailFields[f].first) {
            last = f;
            return f;
        }
    }
    return -1;
}

// An order gathered whole from one of the file-by-file readers, called with a sink and a restart.
template <typename Reader> std::optional<FireDownloadData> gatherOrder(Reader &&read) {
    // The restart empties the list before the files come a second time; without it the order would
    // name the files of the first, broken-off reading twice.
    FireDownloadData order;
    const std::optional<OrderUser> user =
        read([&order](FireDownloadDetailData &&file) { order.fileinfo.append(std::move(file)); },
             [&order] { order.fileinfo.clear(); });
    if (!user)
        return std::nullopt;
    order.userid = user->userid;
    order.userpw = user->userpw;
    return order;
}

} // namespace

std::optional<OrderUser> readPlainOrder(QByteArrayView json, const OrderFileSink &file) {
    PlainJsonReader reader(json);
    OrderUser order;
    constexpr std::uint32_t UserId = 1, UserPw = 2, FileInfo = 4;
    std::uint32_t seen = 0;
    const auto topKey = [](QByteArrayView key) -> std::uint32_t {
        return key == "userid" ? UserId : key == "userpw" ? UserPw : key == "fileinfo" ? FileInfo : 0;
    };
    // Kept outside readEntry so that the search position and the last texts carry over from one
    // file to the next.
    int lastField = -1;
    // One for each field, as a text is compared with the same field of the file before. They hold
    // views into `json`, which stays in place throughout this call.
    PlainJsonReader::Repeat repeats[std::size(detailFields)];
    const auto readEntry = [&] {
        FireDownloadDetailData entry;
        std::uint32_t fields = 0;
        const bool read = reader.readObject(
            [&](QByteArrayView key) {
                const int f = detailFieldOf(key, lastField);
                // The row becomes a bit for readObject, and the member function below turns it
                // back: `fileno` is row 2, its bit is 4, and countr_zero(4) is 2 again.
                return f < 0 ? 0u : 1u << f;
            },
            [&](std::uint32_t bit) {
                if (bit == 0)
                    return reader.skipValue();
                const int f = std::countr_zero(bit);
                return reader.readString(entry.*detailFields[f].second, &repeats[f]);
            },
            fields);
        // An incomplete file stops the array and so declines the whole order; files before it have
        // already gone to the sink.
        if (!read || fields != allDetailFields)
            return false;
        file(std::move(entry));
        return true;
    };
    const bool read = reader.readObject(
        topKey,
        [&](std::uint32_t bit) {
            switch (bit) {
            case UserId:
                return reader.readString(order.userid);
            case UserPw:
                return reader.readString(order.userpw);
            case FileInfo:
                return reader.readArray(readEntry);
            default:
                return reader.skipValue();
            }
        },
        seen);
    // The bits must add up to 7, with nothing but space after the object. `userid` and `userpw`
    // may stand after the files, so their absence can show after every file was handed over.
    if (!read || seen != (UserId | UserPw | FileInfo) || !reader.atEnd())
        return std::nullopt;
    return order;
}

std::optional<OrderUser> decodeOrderThroughTree(const QByteArray &json, const OrderFileSink &file) {
    QString why;
    const std::optional<QJsonObject> top = strictjson::parseObject(json, &why);
    if (!top)
        return std::nullopt;
    OrderUser order;
    QList<QJsonObject> entries;
    // The user fields and the list are settled first, so a failure here comes before any file is
    // handed over.
    if (!strictjson::readString(*top, "userid", order.userid, &why) ||
        !strictjson::readString(*top, "userpw", order.userpw, &why) ||
        !strictjson::readObjectArray(*top, "fileinfo", entries, &why))
        return std::nullopt;
    for (const QJsonObject &entry : entries) {
        FireDownloadDetailData d;
        // Each row names a key and the member it fills. The first missing or mistyped field fails
        // the order, though earlier files have left already.
        for (const auto &[key, field] : detailFields) {
            if (!strictjson::readString(entry, key.data(), d.*field, &why))
                return std::nullopt;
        }
        file(std::move(d));
    }
    return order;
}

std::optional<FireDownloadData> readPlainOrder(QByteArrayView json) {
    return gatherOrder([json](const OrderFileSink &file, auto &&) { return readPlainOrder(json, file); });
}

std::optional<FireDownloadData> decodeOrderThroughTree(const QByteArray &json) {
    return gatherOrder(
        [&json](const OrderFileSink &file, auto &&) { return decodeOrderThroughTree(json, file); });
}

std::optional<OrderUser> decodeOrderFiles(const QString &text, const OrderFileSink &file,
                                          const std::function<void()> &restart) {
    // Held here because the plain reader works on views into these bytes, and the tree may need to
    // read them again.
    const QByteArray json = text.toUtf8();
    return readPlainElseTree<FireDownloadDetailData>(
        [&](const OrderFileSink &plainFile) { return readPlainOrder(json, plainFile); },
        [&](const OrderFileSink &treeFile) { return decodeOrderThroughTree(json, treeFile); }, file, restart);
}

std::optional<FireDownloadData> decodeOrder(const QString &text) {
    // The restart is passed on here, unlike in the two single readers above, because this path can
    // read the text twice.
    return gatherOrder([&text](const OrderFileSink &file, const std::function<void()> &restart) {
        return decodeOrderFiles(text, file, restart);
    });
}

std::optional<QString> readPlainMessageCode(QByteArrayView json) {
    PlainJsonReader reader(json);
    constexpr std::uint32_t Code = 1;
    QString code;
    std::uint32_t seen = 0;
    // Reading does not stop once `code` is found: a second `code` or broken JSON further on must
    // still make this decline. The rest, including a long file list, is skipped without building
    // any entries.
    const bool read = reader.readObject(
        [](QByteArrayView key) { return key == "code" ? Code : 0u; },
        [&](std::uint32_t bit) { return bit == Code ? reader.readString(code) : reader.skipValue(); }, seen);
    if (!read || seen != Code || !reader.atEnd())
        return std::nullopt;
    return code;
}

std::optional<QString> messageCodeThroughTree(const QByteArray &json) {
    // A text that is not JSON, or whose top level is an array, has no `code`.
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // A missing key gives an undefined value and a non-object a null one; neither is a string, so
    // both end in the same refusal.
    const QJsonValue code =
        document.isObject() ? document.object().value(QLatin1String("code")) : QJsonValue();
    if (!code.isString())
        return std::nullopt;
    return code.toString();
}

std::optional<QString> orderTextFromPageMessage(const QString &name, const QVariant &body) {
    if (name != QLatin1String(pageMessageHandlerName))
        return std::nullopt;
    // Only a text body counts; a number or an object that could be converted to text does not.
    if (body.metaType().id() != QMetaType::QString)
        return std::nullopt;
    const std::optional<QString> text = decodeServiceText(body.toString());
    if (!text)
        return std::nullopt;
    const QByteArray json = text->toUtf8();
    // An empty answer can mean declined or no usable `code`; the tree is asked in both cases and
    // its answer stands.
    std::optional<QString> code = readPlainMessageCode(json);
    if (!code)
        code = messageCodeThroughTree(json);
    if (!code || *code != QLatin1String("REQ_DOWNLOAD"))
        return std::nullopt;
    // The decoded text is returned, not the body, ready for decodeOrder. The order's own fields
    // are unchecked so far: {"code":"REQ_DOWNLOAD"} passes here and is refused there.
    return text;
}

} // namespace protocol
