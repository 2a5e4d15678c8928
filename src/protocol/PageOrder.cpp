#include "protocol/PageOrder.h"

#include "protocol/ServiceText.h"
#include "protocol/StrictJson.h"

#include <QMetaType>

namespace protocol {

std::optional<FireDownloadData> decodeOrder(const QString &text) {
    QString why;
    const std::optional<QJsonObject> top = strictjson::parseObject(text.toUtf8(), &why);
    if (!top)
        return std::nullopt;
    FireDownloadData order;
    QList<QJsonObject> entries;
    if (!strictjson::readString(*top, "userid", order.userid, &why) ||
        !strictjson::readString(*top, "userpw", order.userpw, &why) ||
        !strictjson::readObjectArray(*top, "fileinfo", entries, &why))
        return std::nullopt;
    order.fileinfo.reserve(entries.size());
    for (const QJsonObject &entry : entries) {
        FireDownloadDetailData d;
        const std::pair<const char *, QString *> fields[] = {
            {"path", &d.path},
            {"userid", &d.userid},
            {"fileno", &d.fileno},
            {"hash", &d.hash},
            {"downchk", &d.downchk},
            {"mureka_log", &d.mureka_log},
            {"bbs_ho", &d.bbs_ho},
            {"cooperation_idx", &d.cooperation_idx},
            {"price", &d.price},
            {"uploader", &d.uploader},
            {"chkadmin", &d.chkadmin},
            {"title", &d.title},
            {"code_cate2", &d.code_cate2},
            {"content_id", &d.content_id},
        };
        for (const auto &[key, target] : fields) {
            if (!strictjson::readString(entry, key, *target, &why))
                return std::nullopt;
        }
        order.fileinfo.append(std::move(d));
    }
    return order;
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
    // A text that is not JSON, or whose top level is an array, has no `code`.
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8());
    const QJsonValue code =
        document.isObject() ? document.object().value(QLatin1String("code")) : QJsonValue();
    if (!code.isString() || code.toString() != QLatin1String("REQ_DOWNLOAD"))
        return std::nullopt;
    return text;
}

} // namespace protocol
