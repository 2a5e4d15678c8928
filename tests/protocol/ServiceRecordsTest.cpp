/*
 * Checks the JSON records exchanged with the service, the addresses they go to, and the download
 * order that a web page sends in. An order comes from the page as escaped text:
 * orderTextFromPageMessage screens and unescapes it, then decodeOrder turns the text into a
 * record. Answers go through the fromJson functions, which yield either a whole record or nothing.
 * Orders and file answers each have two decoders, a plain reader and a JSON tree, and one large
 * test compares them over many altered texts. The tables of cases feed parameterized tests or
 * loops, and each case carries a name that appears in failures.
 */
#include "protocol/DownloadInfoLookup.h"
#include "protocol/FileInfoLookup.h"
#include "protocol/PageOrder.h"
#include "protocol/ServiceEndpoints.h"
#include "protocol/ServiceText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include <gtest/gtest.h>

using protocol::decodeFileInfoThroughTree;
using protocol::decodeOrder;
using protocol::decodeOrderThroughTree;
using protocol::decodeServiceText;
using protocol::encodeServiceText;
using protocol::FireDownloadDetailData;
using protocol::messageCodeThroughTree;
using protocol::orderTextFromPageMessage;
using protocol::pageMessageHandlerName;
using protocol::readPlainFileInfo;
using protocol::readPlainMessageCode;
using protocol::readPlainOrder;
using protocol::ReqDownloadInfo;
using protocol::ReqFileInfo;
using protocol::ResDownloadInfo;
using protocol::ResFileInfo;
using protocol::ResFileInfoDetail;
using protocol::ServiceEndpoints;

namespace {

// One input for a strict decoder and whether it must be taken. Both answer suites below share this
// type, so a change to its members touches both tables.
struct DecodeCase {
    const char *name;
    const char *json;
    bool decodes;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside
// DecodeCase. Without it a failing case would be printed as raw bytes of the struct instead of its
// name.
void PrintTo(const DecodeCase &c, std::ostream *os) {
    *os << c.name;
}

TEST(ServiceEndpoints, AddressesAreHostPlusPath) {
    // The two hosts differ on purpose: each address checked below starts with the second one, so a
    // mix-up of the constructor arguments would show at once.
    const ServiceEndpoints endpoints{QStringLiteral("https://root.example"),
                                     QStringLiteral("http://127.0.0.1:8123")};
    EXPECT_EQ(endpoints.fileInfoUrl().toString(),
              QStringLiteral("http://127.0.0.1:8123/mmsv/macdown_client.php"));
    EXPECT_EQ(endpoints.downloadInfoUrl().toString(),
              QStringLiteral("http://127.0.0.1:8123/mmsv/macdown_client_v2.php"));
    EXPECT_EQ(endpoints.top100Url().toString(),
              QStringLiteral("http://127.0.0.1:8123/contents/#tab=top100&tab2=BD_MV"));
    // Everything after "#" is the fragment, including the "&" that looks like a query separator.
    // Had the address been built with the "#" escaped, fragment() would come back empty.
    EXPECT_EQ(endpoints.top100Url().fragment(), QStringLiteral("tab=top100&tab2=BD_MV"));
    EXPECT_EQ(endpoints.zzimUrl().toString(), QStringLiteral("http://127.0.0.1:8123/my_contents/#tab=3"));
}

// Requests: compact, and every value a JSON string whatever it looks like.
TEST(ServiceRequests, EncodeCompactStringValues) {
    // The values look like numbers ("12", "-7", "0") but must travel as strings, and the user name
    // has Hangul and a space to prove that the text survives encoding.
    ReqFileInfo fileInfo{QString::fromUtf8("사용자 1"), {{"12", "345"}, {"-7", "0"}}};
    // The quote inside the user name has to be escaped by the encoder; otherwise the text would
    // not parse again below.
    ReqDownloadInfo downloadInfo{QStringLiteral("user\"x"), {{"12", "345"}}};
    const QByteArray texts[] = {fileInfo.toJson(), downloadInfo.toJson()};
    for (const QByteArray &text : texts) {
        // No value above contains a line feed or a colon followed by a space, so finding either
        // one could only mean indented output.
        EXPECT_FALSE(text.contains('\n'));
        EXPECT_FALSE(text.contains(": "));
        // The search includes the quotes around 12, so a bare JSON number, "bbsno":12, would not
        // match.
        EXPECT_TRUE(text.contains("\"bbsno\":\"12\""));
        EXPECT_TRUE(text.contains("\"fileno\":\"345\""));
    }
    const QJsonObject file = QJsonDocument::fromJson(fileInfo.toJson()).object();
    EXPECT_EQ(file.value("userid").toString(), QString::fromUtf8("사용자 1"));
    const QJsonArray entries = file.value("fileinfo").toArray();
    ASSERT_EQ(entries.size(), 2);
    // Comparing with a QJsonValue checks type as well as content: a JSON number -7 is not equal to
    // the string "-7", whereas comparing through toString() alone would be less direct.
    EXPECT_EQ(entries.at(1).toObject().value("bbsno"), QJsonValue(QStringLiteral("-7")));
    EXPECT_EQ(entries.at(1).toObject().value("fileno"), QJsonValue(QStringLiteral("0")));
    const QJsonObject download = QJsonDocument::fromJson(downloadInfo.toJson()).object();
    EXPECT_EQ(download.value("userid").toString(), QStringLiteral("user\"x"));
    EXPECT_EQ(download.value("fileinfo").toArray().size(), 1);
}

// Parameterized fixture without state. The plain TEST further down uses the same suite name
// without clashing, because the instantiated suite is registered with the prefix "Cases/".
class ResFileInfoDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(ResFileInfoDecoding, IsStrict) {
    // Only success or failure is compared here; the decoded values are checked in
    // KeepsValuesAndOrder.
    EXPECT_EQ(ResFileInfo::fromJson(GetParam().json).has_value(), GetParam().decodes);
}

// Joins adjacent string literals at compile time, so the argument must itself be a literal and not
// a variable. ENTRY("\"a\":\"b\"") gives {"code":"OK","fileinfo":[{"a":"b"}]}.
#define ENTRY(fields) "{\"code\":\"OK\",\"fileinfo\":[{" fields "}]}"
// A complete entry body without braces or a trailing comma, so a case can close it directly or
// append another member that brings its own comma.
#define ALL_FILE_FIELDS                                                                                      \
    "\"fileno\":\"1\",\"real_name\":\"a+b.mp4\",\"temp_name\":\"t1\",\"file_size\":\"10\",\"folder_name\":"  \
    "\"f/\""

// The rules pinned here: code may be any string, even "ERROR", but must be present and a string;
// fileinfo must be an array, though it may be empty; unknown keys are ignored. A missing, null or
// numeric field in an entry fails the decode, and one broken entry discards the good ones before
// it, as in secondEntryBroken. Text after the closing brace and empty input fail too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResFileInfoDecoding,
    testing::Values(
        DecodeCase{"complete", ENTRY(ALL_FILE_FIELDS), true},
        DecodeCase{"extraKeysIgnored",
                   "{\"code\":\"E\",\"x\":1,\"fileinfo\":[{" ALL_FILE_FIELDS ",\"y\":[]}]}", true},
        DecodeCase{"emptyListAnyCode", "{\"code\":\"ERROR\",\"fileinfo\":[]}", true},
        DecodeCase{"missingTempName",
                   ENTRY("\"fileno\":\"1\",\"real_name\":\"a\",\"file_size\":\"10\",\"folder_name\":\"f\""),
                   false},
        DecodeCase{"numericFileSize",
                   ENTRY("\"fileno\":\"1\",\"real_name\":\"a\",\"temp_name\":\"t\",\"file_size\":10,"
                         "\"folder_name\":\"f\""),
                   false},
        DecodeCase{"nullFolder",
                   ENTRY("\"fileno\":\"1\",\"real_name\":\"a\",\"temp_name\":\"t\",\"file_size\":\"10\","
                         "\"folder_name\":null"),
                   false},
        DecodeCase{"secondEntryBroken",
                   "{\"code\":\"OK\",\"fileinfo\":[{" ALL_FILE_FIELDS "},{\"fileno\":\"2\"}]}", false},
        DecodeCase{"numericCode", "{\"code\":0,\"fileinfo\":[]}", false},
        DecodeCase{"missingCode", "{\"fileinfo\":[]}", false},
        DecodeCase{"missingFileinfo", "{\"code\":\"OK\"}", false},
        DecodeCase{"fileinfoObject", "{\"code\":\"OK\",\"fileinfo\":{}}", false},
        DecodeCase{"entryNotObject", "{\"code\":\"OK\",\"fileinfo\":[\"x\"]}", false},
        DecodeCase{"topLevelArray", "[{\"code\":\"OK\",\"fileinfo\":[]}]", false},
        DecodeCase{"trailingGarbage", "{\"code\":\"OK\",\"fileinfo\":[]}x", false},
        DecodeCase{"notJson", "<html>error</html>", false}, DecodeCase{"empty", "", false}));

TEST(ResFileInfoDecoding, KeepsValuesAndOrder) {
    const auto decoded = ResFileInfo::fromJson("{\"code\":\"OK\",\"fileinfo\":[{" ALL_FILE_FIELDS "},"
                                               "{\"fileno\":\"2\",\"real_name\":\"%B0%A1.srt\",\"temp_name\":"
                                               "\"t2\",\"file_size\":\"-1\",\"folder_name\":\"\"}]}");
    // A failed ASSERT leaves the test here, before the empty optional would be dereferenced.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code, QStringLiteral("OK"));
    ASSERT_EQ(decoded->fileinfo.size(), 2);
    const ResFileInfoDetail &second = decoded->fileinfo.at(1);
    EXPECT_EQ(second.fileno, QStringLiteral("2"));
    // The escapes stay as they arrived. Decoding JSON and decoding service text are separate
    // steps, so a caller that wants the readable name must still pass this through
    // decodeServiceText.
    EXPECT_EQ(second.real_name, QStringLiteral("%B0%A1.srt"));
    EXPECT_EQ(second.temp_name, QStringLiteral("t2"));
    // The size is kept as text with no range check, so a negative one passes the record decoder
    // and has to be dealt with by whoever turns it into a number.
    EXPECT_EQ(second.file_size, QStringLiteral("-1"));
    // An empty folder name is a valid value, unlike the null folder refused in the table above.
    EXPECT_EQ(second.folder_name, QString());
    EXPECT_EQ(decoded->fileinfo.at(0).folder_name, QStringLiteral("f/"));
}

// Parameterized fixture without state for the download answer, with the same split between the
// table and a plain TEST of the same suite name.
class ResDownloadInfoDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(ResDownloadInfoDecoding, IsStrict) {
    EXPECT_EQ(ResDownloadInfo::fromJson(GetParam().json).has_value(), GetParam().decodes);
}

// An entry here needs only a string url. As with file answers, the code is not judged: "FAIL" with
// an entry decodes, so the caller has to look at the code itself. A second entry without url fails
// the whole answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResDownloadInfoDecoding,
    testing::Values(DecodeCase{"one", "{\"code\":\"OK\",\"fileinfo\":[{\"url\":\"http://h/a\"}]}", true},
                    DecodeCase{"errorLikeCode", "{\"code\":\"FAIL\",\"fileinfo\":[{\"url\":\"u\"}]}", true},
                    DecodeCase{"emptyList", "{\"code\":\"OK\",\"fileinfo\":[]}", true},
                    DecodeCase{"numericCode", "{\"code\":1,\"fileinfo\":[{\"url\":\"u\"}]}", false},
                    DecodeCase{"missingUrl", "{\"code\":\"OK\",\"fileinfo\":[{\"link\":\"u\"}]}", false},
                    DecodeCase{"numericUrl", "{\"code\":\"OK\",\"fileinfo\":[{\"url\":5}]}", false},
                    DecodeCase{"secondMissingUrl", "{\"code\":\"OK\",\"fileinfo\":[{\"url\":\"u\"},{}]}",
                               false},
                    DecodeCase{"fileinfoString", "{\"code\":\"OK\",\"fileinfo\":\"u\"}", false}));

TEST(ResDownloadInfoDecoding, FirstAddressDecodesInCodePage949) {
    const auto decoded =
        ResDownloadInfo::fromJson("{\"code\":\"OK\",\"fileinfo\":[{\"url\":\"http://127.0.0.1/"
                                  "%B0%A1.mp4\"},{\"url\":\"http://127.0.0.1/b\"}]}");
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->fileinfo.size(), 2);
    // The escapes %B0%A1 are one two-byte character in code page 949, 가. Reading them as UTF-8
    // would not give this name.
    EXPECT_EQ(decodeServiceText(decoded->fileinfo.first().url), QString::fromUtf8("http://127.0.0.1/가.mp4"));
    EXPECT_EQ(decodeServiceText(decoded->fileinfo.at(1).url), QStringLiteral("http://127.0.0.1/b"));
}

// An order of one file with every field; `priceField` stands in the place of the price.
QString orderText(const QString &priceField = QStringLiteral("\"price\":\"0\"")) {
    // The argument replaces the entire member, key included, so a case can rename the key as well
    // as change the value: passing "cost":"0" yields an order without any price. The rest of the
    // literal must hold no other numbered place marker, since arg() works on the lowest one it
    // finds.
    return QStringLiteral(
               "{\"code\":\"REQ_DOWNLOAD\",\"userid\":\"kim\",\"userpw\":\"pw\",\"fileinfo\":[{"
               "\"path\":\"p\",\"userid\":\"kim\",\"fileno\":\"0345\",\"hash\":\"h\",\"downchk\":\"d\","
               "\"mureka_log\":\"m\",\"bbs_ho\":\"12\",\"cooperation_idx\":\"c\",%1,\"uploader\":\"u\","
               "\"chkadmin\":\"n\",\"title\":\"제목\",\"code_cate2\":\"BD_MV\",\"content_id\":\"9\"}]}")
        .arg(priceField);
}

TEST(DecodeOrder, ReadsEveryField) {
    const auto order = decodeOrder(orderText());
    ASSERT_TRUE(order);
    EXPECT_EQ(order->userid, QStringLiteral("kim"));
    EXPECT_EQ(order->userpw, QStringLiteral("pw"));
    ASSERT_EQ(order->fileinfo.size(), 1);
    const FireDownloadDetailData &file = order->fileinfo.first();
    // The leading zero must survive, which it would not if the number were converted on the way:
    // "0345" would become 345.
    EXPECT_EQ(file.fileno, QStringLiteral("0345"));
    EXPECT_EQ(file.bbs_ho, QStringLiteral("12"));
    EXPECT_EQ(file.title, QString::fromUtf8("제목"));
    EXPECT_EQ(file.code_cate2, QStringLiteral("BD_MV"));
    EXPECT_EQ(file.content_id, QStringLiteral("9"));
    EXPECT_EQ(file.price, QStringLiteral("0"));
}

// Each text breaks a single rule, and the result must be no order at all rather than one with
// gaps.
TEST(DecodeOrder, AnyBreachFailsTheWholeOrder) {
    // The last replacement edits the finished text: dropping the quotes around 0345 makes a
    // number, and renaming the userpw key makes it missing while its value stays. The envelopeOnly
    // text is the one that the page message screening accepts further down, so passing the
    // screening does not mean that the order will decode.
    const struct {
        const char *name;
        QString text;
    } cases[] = {
        {"missingPrice", orderText(QStringLiteral("\"cost\":\"0\""))},
        {"numericPrice", orderText(QStringLiteral("\"price\":0"))},
        {"nullPrice", orderText(QStringLiteral("\"price\":null"))},
        {"numericFileno", QString(orderText()).replace(QStringLiteral("\"0345\""), QStringLiteral("345"))},
        {"missingUserpw",
         QString(orderText()).replace(QStringLiteral("\"userpw\""), QStringLiteral("\"pw\""))},
        {"fileinfoNotArray", QStringLiteral("{\"userid\":\"a\",\"userpw\":\"b\",\"fileinfo\":{}}")},
        {"envelopeOnly", QStringLiteral("{\"code\":\"REQ_DOWNLOAD\"}")},
        {"topLevelArray", QStringLiteral("[") + orderText() + QStringLiteral("]")},
        {"notJson", QStringLiteral("code=REQ_DOWNLOAD")},
    };
    // A plain loop gives no case name by itself, so it is streamed into the failure message.
    for (const auto &c : cases)
        EXPECT_FALSE(decodeOrder(c.text).has_value()) << c.name;
    // An empty list is a valid order, and no code member is needed: checking the code is left to
    // the screening of the page message.
    EXPECT_TRUE(
        decodeOrder(QStringLiteral("{\"userid\":\"a\",\"userpw\":\"b\",\"fileinfo\":[]}")).has_value());
}

// The plain readers skip the JSON tree; whatever they take, the tree must take with the same fields, and
// what they decline the tree decides. Each text is tried as an order (and its message code) and as an
// answer, with one entry member or one top-level member changed.
TEST(PlainReaders, AgreeWithTheJsonTree) {
    // Raw UTF-8 bytes, as the plain reader works on bytes. The body has no braces, so members can
    // be appended after the last field.
    const QByteArray orderFields =
        "\"path\":\"p\",\"userid\":\"kim\",\"fileno\":\"0345\",\"hash\":\"h\",\"downchk\":\"d\","
        "\"mureka_log\":\"m\",\"bbs_ho\":\"12\",\"cooperation_idx\":\"c\",\"price\":\"0\",\"uploader\":\"u\","
        "\"chkadmin\":\"n\",\"title\":\"\xec\xa0\x9c\xeb\xaa\xa9\",\"code_cate2\":\"BD_MV\",\"content_id\":"
        "\"9\"";
    // Shares the fileno key with the order fields, so the member that repeats fileno creates a
    // duplicate in both kinds of text.
    const QByteArray answerFields = "\"fileno\":\"0345\",\"real_name\":\"a+b.mp4\",\"temp_name\":\"t\","
                                    "\"file_size\":\"10\",\"folder_name\":\"f/\"";
    // A changed member: appended to an entry (it repeats or adds a key) or set before the top-level keys.
    const struct {
        // Starts with its own comma, because it is glued behind a complete list of fields. The
        // empty member leaves the entry unchanged.
        QByteArray member;
        bool plain; // the plain reader must take it
    } entryMembers[] = {
        {"", true},
        {",\"extra\":{\"a\":[1,-20,true,false,null,\"x\"],\"b\":{}}", true},
        {",\"extra\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e9\\ud55c\\ud83d\\ude00\"", true},
        {",\"extra\":\"\xed\x95\x9c\xea\xb8\x80 \x7f\"", true},
        {",\"title\":\"again\"", false}, // a known key twice: the tree keeps the last
        {",\"title\":7", false},         // ... and the last decides the type
        {",\"titl\\u0065\":\"escaped key\"", false},
        {",\"\xed\x95\x9c\":1", false},
        {",\"extra\":\"lone \\ud800 high\"", true},
        {",\"extra\":\"lone \\udc00 low\"", true},
        {",\"extra\":\"\\x unknown escape\"", false},
        {",\"extra\":\"\\u12\"", false},
        {",\"extra\":\"\\u12G4\"", false},
        {",\"extra\":\"tab\tinside\"", false},
        {QByteArray(",\"extra\":\"nul\0inside\"", 22), false},
        {",\"extra\":\"\xff\"", false},
        {",\"extra\":\"\xc0\xaf\"", false},         // overlong
        {",\"extra\":\"\xed\xa0\x80\"", false},     // an encoded surrogate
        {",\"extra\":\"\xf4\x90\x80\x80\"", false}, // above U+10FFFF
        {",\"extra\":\"\xef\xbf\xbf\"", false},     // a noncharacter
        {",\"extra\":\"\xed\x95\"", false},         // cut short
        {",\"extra\":1.5", false},
        {",\"extra\":1.", false},
        {",\"extra\":1e3", false},
        {",\"extra\":-", false},
        {",\"extra\":01", false},
        {",\"extra\":1234567890123456789012", false},
        {",\"extra\":tru", false},
        {",\"extra\":[1,]", false},
        {",\"extra\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
         false},
        {",\"extra\":{\"k\":1,\"k\":2}", false},
        {",", false},
        {",\"fileno\":\"1\"", false},
    };
    // Each one ends with a comma, as it is put directly before the regular keys. A key set here is
    // thus met first and, where the text repeats it, overridden by the later one in the tree:
    // "userid":1 comes before "userid":"kim". The second element is referred to by index below, so
    // keep its position.
    const QByteArray topMembers[] = {
        "",
        "\"code\":\"REQ_DOWNLOAD\",",
        "\"fileinfo\":5,",
        "\"userid\":1,",
        "\"code\":\"0000\",\"code\":1,",
        "\"fileinfo\":[{}],",
    };
    // Text set before and after the document. The NUL needs an explicit length, since building a
    // QByteArray from a C string stops at the first NUL and would give an empty suffix.
    const QByteArray wrappers[][2] = {
        {"", ""},  {" \r\n\t", " \n"},        {"\xef\xbb\xbf", ""}, {"", "x"},
        {"", "}"}, {"", QByteArray("\0", 1)}, {"[", "]"},           {"", ","},
    };
    // The changed member goes into the first entry, or into the last, which the plain reader meets after
    // it has handed over the first file.
    for (const auto &[member, plain] : entryMembers) {
        // Every member meets all 6 top-level changes, 8 wrappers and 2 positions, so one more row
        // in entryMembers adds 96 orders and 96 answers.
        for (const QByteArray &top : topMembers) {
            for (const auto &wrap : wrappers) {
                for (const bool inLast : {false, true}) {
                    // Only the first two wrappers count as plain: nothing, or JSON whitespace. The
                    // NUL suffix does not, because trimmed() leaves it in place.
                    const bool plainWrap = wrap[0].trimmed().isEmpty() && wrap[1].trimmed().isEmpty();
                    // The plain readers must accept a text only when all three parts are ordinary.
                    // In the other combinations they are free to decline, so "false" in the table
                    // is no demand for a refusal.
                    const bool plainForm = plain && top.isEmpty() && plainWrap;
                    const QByteArray first = inLast ? QByteArray() : member;
                    const QByteArray last = inLast ? member : QByteArray();
                    // With the member ,"extra":1.5 and inLast false, the first entry ends in
                    // "content_id":"9","extra":1.5} and the second is left as it was.
                    const QByteArray order =
                        wrap[0] + "{" + top + "\"userid\":\"kim\",\"userpw\":\"pw\",\"fileinfo\":[{" +
                        orderFields + first + "},{" + orderFields + last + "}]}" + wrap[1];
                    // The tree result is the reference that the plain result is measured against.
                    const auto treeOrder = decodeOrderThroughTree(order);
                    const auto plainOrder = readPlainOrder(order);
                    // An empty result means "declined", not "invalid", so it is not compared. A
                    // result that is present must equal the tree's; if the tree had refused the
                    // text, the comparison fails.
                    if (plainOrder) {
                        EXPECT_EQ(plainOrder, treeOrder) << order.toStdString();
                    }
                    // decodeOrder takes a QString, and invalid UTF-8 such as \xff turns into a
                    // replacement character on the way in. The reference therefore goes through
                    // the same conversion instead of reusing treeOrder, which saw the original
                    // bytes.
                    EXPECT_EQ(decodeOrder(QString::fromUtf8(order)),
                              decodeOrderThroughTree(QString::fromUtf8(order).toUtf8()))
                        << order.toStdString();
                    if (plainForm) {
                        EXPECT_TRUE(plainOrder.has_value()) << order.toStdString();
                    }
                    // The same order text is also read for its message code. With no top-level
                    // change it has no code at all, so the plain reader must not come up with one
                    // that the tree does not find.
                    const auto plainCode = readPlainMessageCode(order);
                    if (plainCode) {
                        EXPECT_EQ(plainCode, messageCodeThroughTree(order)) << order.toStdString();
                    }
                    // topMembers[1] is the change that adds a single string code. There the plain
                    // reader has to deliver it; a declined read would give an empty optional and
                    // fail the comparison.
                    if (plain && plainWrap && top == topMembers[1]) {
                        EXPECT_EQ(plainCode, QStringLiteral("REQ_DOWNLOAD")) << order.toStdString();
                    }

                    // The answer carries its own code after the top-level change, so the changes
                    // that set code produce a repeated key here, with "0000" as the last one.
                    const QByteArray answer = wrap[0] + "{" + top + "\"code\":\"0000\",\"fileinfo\":[{" +
                                              answerFields + first + "},{" + answerFields + last + "}]}" +
                                              wrap[1];
                    const auto treeAnswer = decodeFileInfoThroughTree(answer);
                    const auto plainAnswer = readPlainFileInfo(answer);
                    if (plainAnswer) {
                        EXPECT_EQ(plainAnswer, treeAnswer) << answer.toStdString();
                    }
                    // Holds for each combination, whether the plain reader took the text or
                    // declined it, so it also covers the fallback to the tree. fromJson takes the
                    // bytes as they are, so no conversion is needed as it was for orders.
                    EXPECT_EQ(ResFileInfo::fromJson(answer), treeAnswer) << answer.toStdString();
                    if (plainForm) {
                        EXPECT_TRUE(plainAnswer.has_value()) << answer.toStdString();
                    }
                }
            }
        }
    }
    // Escapes in a field the record keeps come out as the tree gives them.
    for (const QByteArray escaped :
         {"\\u0000", "\\ud83d\\ude00", "\\udc00\\ud800", "\\u00e9\\/\\\"", "\\b\\f\\t"}) {
        const QByteArray answer = "{\"code\":\"" + escaped +
                                  "\",\"fileinfo\":[{\"fileno\":\"1\",\"real_name\":\"a" + escaped +
                                  "\",\"temp_name\":\"t\",\"file_size\":\"1\",\"folder_name\":\"\"}]}";
        const auto plain = readPlainFileInfo(answer);
        // Declining is not allowed here: without a plain result the comparison below would prove
        // nothing about its unescaping.
        ASSERT_TRUE(plain) << answer.toStdString();
        EXPECT_EQ(plain, decodeFileInfoThroughTree(answer)) << answer.toStdString();
    }
    // Members out of the usual order and an empty list read plainly too.
    EXPECT_TRUE(readPlainFileInfo("{\"fileinfo\":[],\"code\":\"E\"}"));
    // An empty userpw is still a string and is accepted.
    EXPECT_TRUE(readPlainOrder("{\"fileinfo\":[],\"userpw\":\"\",\"userid\":\"a\"}"));
}

// One page message and the order text it must yield; an empty text means that the message is
// refused. The body is a QVariant because the cases include numbers, maps and byte arrays.
struct MessageCase {
    const char *name;
    QString handler;
    QVariant body;
    std::optional<QString> text;
};

// Prints the case name in failures; it must stay in the namespace of MessageCase to be found.
void PrintTo(const MessageCase &c, std::ostream *os) {
    *os << c.name;
}

// Parameterized fixture without state; the plain TEST at the end reuses its suite name.
class PageMessageScreening : public testing::TestWithParam<MessageCase> {};

TEST_P(PageMessageScreening, AcceptsOnlyDownloadOrders) {
    // Compares the optionals themselves, so a wrong refusal, a wrong acceptance and a wrong text
    // all fail.
    EXPECT_EQ(orderTextFromPageMessage(GetParam().handler, GetParam().body), GetParam().text);
}

const QString handler = QString::fromLatin1(pageMessageHandlerName);
// The smallest text that passes the screening. It lacks userid, userpw and fileinfo, which shows
// that the screening looks at the code and leaves the fields to decodeOrder.
const QString envelope = QStringLiteral("{\"code\":\"REQ_DOWNLOAD\"}");

// A message passes when it comes from the expected handler, its body is a string, the unescaped
// bytes are valid in code page 949, and the JSON object has the exact code REQ_DOWNLOAD. The
// returned text is the unescaped one: %7B and %7b both become "{", and literal line breaks vanish.
// A QByteArray holding the right text is refused, as is a body with %80, which has no reading in
// the code page, and a code in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageMessageScreening,
    testing::Values(
        MessageCase{"upperEscapes", handler, QStringLiteral("%7B%22code%22%3A%22REQ_DOWNLOAD%22%7D"),
                    envelope},
        MessageCase{"lowerEscapes", handler, QStringLiteral("%7b%22code%22%3a%22REQ_DOWNLOAD%22%7d"),
                    envelope},
        MessageCase{"plainText", handler, envelope, envelope},
        MessageCase{"hangulAsCodePage949", handler,
                    QStringLiteral("%7B%22code%22%3A%22REQ_DOWNLOAD%22%2C%22t%22%3A%22%B0%A1%22%7D"),
                    QString::fromUtf8("{\"code\":\"REQ_DOWNLOAD\",\"t\":\"가\"}")},
        MessageCase{"lineBreaksDropped", handler, QStringLiteral("{\"code\":\n\"REQ_DOWNLOAD\"}\r\n"),
                    envelope},
        MessageCase{"otherHandler", QStringLiteral("TessarinAction"), envelope, std::nullopt},
        MessageCase{"emptyHandler", QString(), envelope, std::nullopt},
        MessageCase{"numberBody", handler, QVariant(1), std::nullopt},
        MessageCase{"mapBody", handler,
                    QVariant(QVariantMap{{QStringLiteral("code"), QStringLiteral("REQ_DOWNLOAD")}}),
                    std::nullopt},
        MessageCase{"bytesBody", handler, QVariant(envelope.toUtf8()), std::nullopt},
        MessageCase{"emptyBody", handler, QVariant(), std::nullopt},
        MessageCase{"notCodePage949", handler,
                    QStringLiteral("%7B%22code%22%3A%22REQ_DOWNLOAD%22%2C%22t%22%3A%22%80%22%7D"),
                    std::nullopt},
        MessageCase{"numericCode", handler, QStringLiteral("{\"code\":1}"), std::nullopt},
        MessageCase{"lowerCaseValue", handler, QStringLiteral("{\"code\":\"req_download\"}"), std::nullopt},
        MessageCase{"missingCode", handler, QStringLiteral("{\"userid\":\"a\"}"), std::nullopt},
        MessageCase{"arrayTopLevel", handler, QStringLiteral("[{\"code\":\"REQ_DOWNLOAD\"}]"), std::nullopt},
        MessageCase{"notJson", handler, QStringLiteral("code=REQ_DOWNLOAD"), std::nullopt}));

TEST(PageMessageScreening, AcceptedTextDecodesAsOrder) {
    // Encode a full order as the page does: code page 949 bytes, every byte escaped.
    const QString order = orderText();
    // value() throws if the text cannot be written in code page 949, so a character outside it in
    // orderText() would end the test here.
    const QByteArray bytes = encodeServiceText(order).value();
    QString body;
    // The first "%" of "%%1" stays and "%1" is replaced, so the byte 0xB0 becomes "%b0". The cast
    // matters where char is signed, as 0xB0 would otherwise be formatted as a negative number; the
    // width of 2 with a "0" fill keeps small bytes at two digits.
    for (const char byte : bytes)
        body += QStringLiteral("%%1").arg(static_cast<unsigned char>(byte), 2, 16, QLatin1Char('0'));
    const auto text = orderTextFromPageMessage(handler, body);
    ASSERT_TRUE(text);
    // Escaping every byte must change nothing: the text comes back identical, and the next step
    // decodes it as a real caller would.
    EXPECT_EQ(*text, order);
    const auto decoded = decodeOrder(*text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->fileinfo.first().title, QString::fromUtf8("제목"));
}

} // namespace
