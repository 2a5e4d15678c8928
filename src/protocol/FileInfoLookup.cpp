/*
 * Posts a request for file details as JSON through the service client and decodes the reply into
 * file entries. A reply is read by the plain reader first and through the JSON tree when that
 * declines; both hand each entry to a sink as soon as it is complete. A caller either supplies its
 * own sink or lets the entries be gathered into one record. Since entries leave before the rest of
 * the reply has been checked, a second reading must be preceded by the restart call, and a failed
 * one leaves entries behind that no longer count.
 */
#include "protocol/FileInfoLookup.h"

#include "protocol/PlainJson.h"
#include "protocol/ServiceClient.h"
#include "protocol/StrictJson.h"

#include <algorithm>
#include <cstdint>

namespace protocol {

namespace {

// The answer's `code`, its entries handed to `take`, read through the JSON tree.
std::optional<QString> decodeResFileInfo(const QByteArray &json, const FileInfoEntrySink &take,
                                         QString *why) {
    const std::optional<QJsonObject> top = strictjson::parseObject(json, why);
    if (!top)
        return std::nullopt;
    QString code;
    QList<QJsonObject> entries;
    // Both top-level fields are settled before the first hand-over, so an answer lacking either
    // one fails with nothing taken.
    if (!strictjson::readString(*top, "code", code, why) ||
        !strictjson::readObjectArray(*top, "fileinfo", entries, why))
        return std::nullopt;
    for (const QJsonObject &entry : entries) {
        ResFileInfoDetail detail;
        // The first field that fails ends the reading, so no later call can overwrite `why`. With
        // a bad third entry, two have already reached `take` when this returns.
        if (!strictjson::readString(entry, "fileno", detail.fileno, why) ||
            !strictjson::readString(entry, "real_name", detail.real_name, why) ||
            !strictjson::readString(entry, "temp_name", detail.temp_name, why) ||
            !strictjson::readString(entry, "file_size", detail.file_size, why) ||
            !strictjson::readString(entry, "folder_name", detail.folder_name, why))
            return std::nullopt;
        take(std::move(detail));
    }
    return code;
}

// The same, read plainly: nothing when the plain reader declines.
std::optional<QString> readPlainEntries(QByteArrayView json, const FileInfoEntrySink &take);

// The plain reading, else the tree's; `restart` comes before the tree hands entries over again.
std::optional<QString> decodeAnswer(const QByteArray &json, const FileInfoEntrySink &take,
                                    const std::function<void()> &restart, QString *why) {
    // Only the tree reading is given `why`: a plain reading that declines is not a failure yet,
    // and the tree then decides and supplies the reason.
    return readPlainElseTree<ResFileInfoDetail>(
        [&](const FileInfoEntrySink &plainTake) { return readPlainEntries(json, plainTake); },
        [&](const FileInfoEntrySink &treeTake) { return decodeResFileInfo(json, treeTake, why); }, take,
        restart);
}

// A record gathered whole from one of the entry-by-entry readers, called with a sink and a restart.
template <typename Reader> std::optional<ResFileInfo> gatherAnswer(Reader &&read) {
    // The restart empties the list, or a second reading would double entries. If the plain reader
    // hands over three files and then meets an ignored value of 1.5, which it declines, the three
    // are cleared and the tree appends from the first again.
    ResFileInfo record;
    std::optional<QString> code =
        read([&record](ResFileInfoDetail &&entry) { record.fileinfo.append(std::move(entry)); },
             [&record] { record.fileinfo.clear(); });
    if (!code)
        return std::nullopt;
    // The code comes back only from a reading that succeeded to its end, so a partly filled list
    // never leaves this function.
    record.code = std::move(*code);
    return record;
}

std::optional<ResFileInfo> decodeWholeAnswer(const QByteArray &json, QString *why) {
    return gatherAnswer([&](const FileInfoEntrySink &take, const std::function<void()> &restart) {
        return decodeAnswer(json, take, restart, why);
    });
}

std::optional<QString> readPlainEntries(QByteArrayView json, const FileInfoEntrySink &take) {
    PlainJsonReader reader(json);
    QString code;
    // One bit for each key, as readObject wants; it records them in `seen` and declines a key
    // whose bit is already there. An unknown key gets 0 and may repeat.
    constexpr std::uint32_t Code = 1, FileInfo = 2;
    const auto topKey = [](QByteArrayView key) -> std::uint32_t {
        return key == "code" ? Code : key == "fileinfo" ? FileInfo : 0;
    };
    // All is the sum of the five bits, 1 + 2 + 4 + 8 + 16. An entry without `temp_name` ends with
    // 27 and is declined.
    constexpr std::uint32_t FileNo = 1, RealName = 2, TempName = 4, FileSize = 8, FolderName = 16, All = 31;
    const auto entryKey = [](QByteArrayView key) -> std::uint32_t {
        return key == "fileno"        ? FileNo
               : key == "real_name"   ? RealName
               : key == "temp_name"   ? TempName
               : key == "file_size"   ? FileSize
               : key == "folder_name" ? FolderName
                                      : 0;
    };
    // Entries of one folder share its text.
    PlainJsonReader::Repeat folders;
    // Reads one element of `fileinfo`. The keys may come in any order, because the check for
    // completeness waits until the object is closed.
    const auto readEntry = [&] {
        ResFileInfoDetail detail;
        std::uint32_t fields = 0;
        const bool read = reader.readObject(
            entryKey,
            [&](std::uint32_t bit) {
                switch (bit) {
                case FileNo:
                    return reader.readString(detail.fileno);
                case RealName:
                    return reader.readString(detail.real_name);
                case TempName:
                    return reader.readString(detail.temp_name);
                case FileSize:
                    return reader.readString(detail.file_size);
                case FolderName:
                    return reader.readString(detail.folder_name, &folders);
                default:
                    return reader.skipValue();
                }
            },
            fields);
        if (!read || fields != All)
            return false;
        // Moved out only after the check above, so the sink never sees an entry with a field
        // missing.
        take(std::move(detail));
        return true;
    };
    std::uint32_t seen = 0;
    const bool read = reader.readObject(
        topKey,
        [&](std::uint32_t bit) {
            switch (bit) {
            case Code:
                return reader.readString(code);
            case FileInfo:
                return reader.readArray(readEntry);
            default:
                return reader.skipValue();
            }
        },
        seen);
    // All three conditions matter: the object closed properly, both keys were present, and only
    // space follows. If `code` is missing or comes after the list, that shows only once the
    // entries have been handed over, which is why decodeAnswer needs a restart.
    if (!read || seen != (Code | FileInfo) || !reader.atEnd())
        return std::nullopt;
    return code;
}

// A JSON string as Qt's writer gives it. Plain printable ASCII, which numbers and most names are, is
// copied as it is; anything else goes through Qt so that the bytes stay the same.
void appendJsonString(QByteArray &out, const QString &text) {
    // Quote and backslash need escaping and so rule out the short way, as do control characters
    // and everything from 0x7F up. An empty text counts as plain and gives two quotes.
    const bool plain = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7F && c != QLatin1Char('"') && c != QLatin1Char('\\');
    });
    if (plain) {
        out.append('"');
        out.append(text.toLatin1());
        out.append('"');
        return;
    }
    // The text is wrapped in a one-element array to make a document of it, and the two brackets
    // are then cut off: a"b is written as ["a\"b"], and the bytes between the brackets are
    // appended.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    out.append(array.constData() + 1, array.size() - 2);
}

} // namespace

// Written straight into one buffer: an order may name 100,000 files, and a JSON tree of them costs far
// more than the text. The keys stand in the order Qt's writer puts them (sorted), as before.
QByteArray ReqFileInfo::toJson() const {
    QByteArray out;
    // An estimate, not a limit; the buffer grows when it is exceeded. An entry has 25 bytes of
    // fixed text, counting its comma and four quotes, which leaves 15 of the 40 for its two
    // numbers. A UTF-16 unit of `userid` takes up to three bytes in UTF-8.
    out.reserve(32 + userid.size() * 3 + fileinfo.size() * 40);
    out.append("{\"fileinfo\":[");
    for (qsizetype i = 0; i < fileinfo.size(); ++i) {
        if (i > 0)
            out.append(',');
        out.append("{\"bbsno\":");
        appendJsonString(out, fileinfo[i].bbsno);
        out.append(",\"fileno\":");
        appendJsonString(out, fileinfo[i].fileno);
        out.append('}');
    }
    out.append("],\"userid\":");
    appendJsonString(out, userid);
    out.append('}');
    return out;
}

std::optional<ResFileInfo> readPlainFileInfo(QByteArrayView json) {
    // The restart goes unused because there is just one reading; when it declines, gatherAnswer
    // drops the partial record.
    return gatherAnswer(
        [json](const FileInfoEntrySink &take, auto &&) { return readPlainEntries(json, take); });
}

std::optional<ResFileInfo> decodeFileInfoThroughTree(const QByteArray &json) {
    QString why;
    return gatherAnswer(
        [&](const FileInfoEntrySink &take, auto &&) { return decodeResFileInfo(json, take, &why); });
}

std::optional<ResFileInfo> ResFileInfo::fromJson(const QByteArray &json) {
    QString why;
    return decodeWholeAnswer(json, &why);
}

void lookupFileInfo(ServiceClient &service, const ReqFileInfo &request, QObject *context,
                    std::function<void(const FileInfoResult &)> completion, FileInfoEntries entries) {
    // Both functions are moved into the reply handler, so they live as long as it does. Whatever
    // the sink refers to must still exist when the reply arrives.
    service.postJson(
        service.endpoints().fileInfoUrl(), request.toJson(), context,
        [completion = std::move(completion), entries = std::move(entries)](const ServiceReply &reply) {
            FileInfoResult result;
            QString why;
            if (!reply.ok) {
                // A failed request keeps the service's own error text; the body is looked at only
                // when the request succeeded.
                result.error = reply.error;
            } else if (reply.body.isEmpty()) {
                result.error = QStringLiteral("invalid response: empty body");
            } else if (entries.take) {
                // The entries go to the caller's sink, so the result carries just the code and an
                // empty list. `restart` must be set along with `take`, since calling an empty
                // std::function throws.
                if (auto code = decodeAnswer(reply.body, entries.take, entries.restart, &why))
                    result.value = ResFileInfo{std::move(*code), {}};
                else
                    result.error = QStringLiteral("invalid response: ") + why;
            } else if (!(result.value = decodeWholeAnswer(reply.body, &why))) {
                result.error = QStringLiteral("invalid response: ") + why;
            }
            // Reached on success and on each failure above, so a caller that passed a completion
            // gets one call per reply.
            if (completion)
                completion(result);
        });
}

} // namespace protocol
