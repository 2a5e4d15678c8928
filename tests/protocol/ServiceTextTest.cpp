/*
 * Checks the conversions between service text and Unicode, along with strict number parsing and
 * file size lookup. Service text is percent-escaped code page 949: percentDecode turns it into
 * bytes, decodeServiceBytes reads those bytes, and decodeServiceText does both in turn, while
 * encodeServiceText goes the other way. percentDecode yields bytes for any text and puts "?" for
 * what the code page lacks, whereas the other functions tested here answer an empty optional on
 * failure. Two tests guard against state carried over between calls or threads.
 */
#include "protocol/ServiceText.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using protocol::decodeServiceBytes;
using protocol::decodeServiceText;
using protocol::encodeServiceText;
using protocol::fileSizeAtPath;
using protocol::parseDecimalInt64;
using protocol::percentDecode;

namespace {

// Builds bytes from digits, so hex("b0a1") is two bytes. fromHex skips characters that are not hex
// digits, so a typo shortens the result instead of raising an error.
QByteArray hex(const char *digits) {
    return QByteArray::fromHex(digits);
}

// The expected bytes are not optional, because percentDecode has no failure result.
struct PercentCase {
    const char *name;
    QString text;
    QByteArray bytes;
};

void PrintTo(const PercentCase &c, std::ostream *os) {
    *os << c.name;
}

class PercentDecode : public testing::TestWithParam<PercentCase> {};

TEST_P(PercentDecode, YieldsBytes) {
    // Both sides are turned into hex so that a failure shows readable digits rather than
    // unprintable bytes.
    EXPECT_EQ(percentDecode(GetParam().text).toHex(), GetParam().bytes.toHex());
}

// A "%" without two hex digits after it stays as it is, and decoding makes a single pass: "%2541"
// gives "%41", not "A", while "%%41" gives "%A". A plus sign is not a space. Line terminators are
// dropped when they are literal, but an escaped one, %0A, is kept as data. In
// escapesAndLiteralsInOrder the expected literal is split because a C++ hex escape takes every hex
// digit that follows, so "\xa1" joined to "A" or "b" would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentDecode,
    testing::Values(PercentCase{"empty", QString(), QByteArray()},
                    PercentCase{"upperEscapes", QStringLiteral("%7B%22code%22%7D"), QByteArray("{\"code\"}")},
                    PercentCase{"lowerEscapes", QStringLiteral("%7b%22code%22%7d"), QByteArray("{\"code\"}")},
                    PercentCase{"escapedHangul", QStringLiteral("%B0%A1"), hex("b0a1")},
                    PercentCase{"literalHangul", QString::fromUtf8("가"), hex("b0a1")},
                    // A syllable only in the extended part of the code page, not in EUC-KR.
                    PercentCase{"extendedHangul", QString::fromUtf8("똠"), hex("8c63")},
                    PercentCase{"escapesAndLiteralsInOrder", QString::fromUtf8("a가%41%b0%a1b"),
                                QByteArray("a\xb0\xa1"
                                           "A\xb0\xa1"
                                           "b")},
                    PercentCase{"percentAtEnd", QStringLiteral("100%"), QByteArray("100%")},
                    PercentCase{"percentWithOneDigit", QStringLiteral("%4"), QByteArray("%4")},
                    PercentCase{"percentNotHex", QStringLiteral("%G1"), QByteArray("%G1")},
                    PercentCase{"percentBeforeEscape", QStringLiteral("%%41"), QByteArray("%A")},
                    PercentCase{"escapedPercent", QStringLiteral("%2541"), QByteArray("%41")},
                    PercentCase{"plusStays", QStringLiteral("a+b"), QByteArray("a+b")},
                    PercentCase{"asciiAddress", QStringLiteral("http://127.0.0.1:8080/f?a=1&b=2"),
                                QByteArray("http://127.0.0.1:8080/f?a=1&b=2")},
                    PercentCase{"lineTerminatorsDropped",
                                QStringLiteral("a\nb\rc\vd\fe") + QChar(0x85) + u'f' + QChar(0x2028) + u'g' +
                                    QChar(0x2029) + u'h',
                                QByteArray("abcdefgh")},
                    PercentCase{"escapedLineFeedKept", QStringLiteral("a%0Ab"), QByteArray("a\nb")},
                    PercentCase{"tabKept", QStringLiteral("a\tb"), QByteArray("a\tb")},
                    // The surrogate pair is one character, so one "?".
                    PercentCase{"emojiIsOneQuestionMark", QString::fromUtf8("x😀y"), QByteArray("x?y")},
                    PercentCase{"unmappableBetweenMappable", QString::fromUtf8("가😀가"), hex("b0a13fb0a1")},
                    PercentCase{"loneSurrogate", QStringLiteral("a") + QChar(0xD800) + u'b',
                                QByteArray("a?b")}));

TEST(PercentDecode, LongMixedTextMatchesPieceByPiece) {
    // Runs of converted characters cross the converter's internal buffer.
    QString text;
    QByteArray expected;
    // Each round adds two bytes for 가, one "?" (3f) for the emoji and one "A" (41) for the escape,
    // so the result is 20000 bytes long and any loss or shift at a buffer edge shows.
    for (int i = 0; i < 5000; ++i) {
        text += QString::fromUtf8("가😀%41");
        expected += hex("b0a13f41");
    }
    EXPECT_EQ(percentDecode(text), expected);
}

TEST(PercentDecode, SameResultsFromSeveralThreads) {
    const QString text = QString::fromUtf8("폴더%20이름/%B0%A1😀.mp4");
    // Computed before the threads start, as the single-threaded reference.
    const QByteArray expected = percentDecode(text);
    std::vector<std::thread> threads;
    // One counter per thread, sized in advance, so the threads never write to the same element and
    // need no lock.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread runs; the rest is
        // shared by reference and outlives the threads thanks to the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (percentDecode(text) != expected ||
                    decodeServiceBytes(expected) != decodeServiceText(text))
                    ++mismatches[t];
            }
        });
    }
    // Joining comes before the counters are read, and destroying a thread that is still joinable
    // would end the program.
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// An empty optional as text means that the bytes must be refused as a whole.
struct BytesCase {
    const char *name;
    QByteArray bytes;
    std::optional<QString> text;
};

void PrintTo(const BytesCase &c, std::ostream *os) {
    *os << c.name;
}

class DecodeServiceBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(DecodeServiceBytes, ReadsStrictly) {
    EXPECT_EQ(decodeServiceBytes(GetParam().bytes), GetParam().text);
}

// Empty input is a success with an empty string, not a failure. No partial result is given: "41ff"
// starts with a valid "A" and still yields nothing. The UTF-8 bytes of 가 (ea b0 80) fail because
// ea b0 can form a pair, which leaves 80 alone, and that is refused by itself in byte80.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeServiceBytes,
    testing::Values(BytesCase{"empty", QByteArray(), QString()},
                    BytesCase{"ascii", QByteArray("movie.mp4"), QStringLiteral("movie.mp4")},
                    BytesCase{"hangul", hex("b0a1b3aa"), QString::fromUtf8("가나")},
                    BytesCase{"extendedHangul", hex("8c63"), QString::fromUtf8("똠")},
                    BytesCase{"byte80", hex("80"), std::nullopt},
                    BytesCase{"byteFF", hex("41ff"), std::nullopt},
                    BytesCase{"truncatedPair", hex("b0a1b0"), std::nullopt},
                    BytesCase{"badTrailByte", hex("b020"), std::nullopt},
                    BytesCase{"utf8IsNotCp949", QByteArray("\xea\xb0\x80"), std::nullopt}));

TEST(ServiceText, DecodeAfterFailureStartsClean) {
    // A failed conversion must not leave state that spoils the next one on the same thread.
    EXPECT_EQ(decodeServiceBytes(hex("b0")), std::nullopt);
    // If the lone b0 from the call above were still pending, this input would be read as b0 b0 a1
    // and give another character or a failure.
    EXPECT_EQ(decodeServiceBytes(hex("b0a1")), QString::fromUtf8("가"));
}

TEST(ServiceText, DecodeServiceTextEscapesThenReads) {
    EXPECT_EQ(decodeServiceText(QStringLiteral("%B0%A1.txt")), QString::fromUtf8("가.txt"));
    // The escape itself is well formed; it is the single byte b0, half of a pair, that cannot be
    // read.
    EXPECT_EQ(decodeServiceText(QStringLiteral("%B0")), std::nullopt);
}

TEST(ServiceText, EncodeServiceText) {
    EXPECT_EQ(encodeServiceText(QString::fromUtf8("가 a")), std::optional<QByteArray>(hex("b0a12061")));
    EXPECT_EQ(encodeServiceText(QString()), std::optional<QByteArray>(QByteArray()));
    // Unlike percentDecode, which writes "?" here, encoding refuses text that it cannot represent,
    // so nothing is lost unnoticed.
    EXPECT_EQ(encodeServiceText(QString::fromUtf8("가😀")), std::nullopt);
    EXPECT_EQ(encodeServiceText(QStringLiteral("a") + QChar(0xDC00)), std::nullopt);
}

// Has no name member, so the test streams the text itself into the failure message.
struct DecimalCase {
    const char *text;
    std::optional<qint64> value;
};

class ParseDecimalInt64 : public testing::TestWithParam<DecimalCase> {};

TEST_P(ParseDecimalInt64, Parses) {
    EXPECT_EQ(parseDecimalInt64(QString::fromUtf8(GetParam().text)), GetParam().value) << GetParam().text;
}

// Accepts an optional sign and ASCII digits, nothing else: no spaces, fraction, exponent, hex
// prefix or digits of other scripts. Leading zeros are fine. Both ends of the 64-bit range are
// taken and one step beyond is refused rather than wrapped; the minimum has a magnitude one larger
// than the maximum, so it cannot be parsed as a positive number and then negated.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDecimalInt64,
    testing::Values(
        DecimalCase{"0", 0}, DecimalCase{"0012", 12}, DecimalCase{"+5", 5}, DecimalCase{"-12", -12},
        DecimalCase{"-0", 0}, DecimalCase{"9223372036854775807", std::numeric_limits<qint64>::max()},
        DecimalCase{"-9223372036854775808", std::numeric_limits<qint64>::min()},
        DecimalCase{"9223372036854775808", std::nullopt}, DecimalCase{"-9223372036854775809", std::nullopt},
        DecimalCase{"99999999999999999999", std::nullopt}, DecimalCase{"", std::nullopt},
        DecimalCase{"-", std::nullopt}, DecimalCase{"+", std::nullopt}, DecimalCase{"--1", std::nullopt},
        DecimalCase{" 1", std::nullopt}, DecimalCase{"1 ", std::nullopt}, DecimalCase{"1.0", std::nullopt},
        DecimalCase{"0x10", std::nullopt}, DecimalCase{"1e3", std::nullopt},
        DecimalCase{"١٢", std::nullopt}));

TEST(FileSizeAtPath, AnswersSizeOrNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString empty = dir.filePath(QStringLiteral("empty"));
    const QString korean = dir.filePath(QString::fromUtf8("가나 다.bin"));
    // Opening for writing creates the file, and the temporary QFile closes it at the end of the
    // statement.
    QFile(empty).open(QIODevice::WriteOnly);
    {
        // The inner block closes the file, which flushes buffered data, before its size is asked
        // for.
        QFile file(korean);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(70000, 'x'));
    }
    // Zero is a real answer and must stay distinct from the empty optional given for a missing
    // file.
    EXPECT_EQ(fileSizeAtPath(empty), std::optional<qint64>(0));
    EXPECT_EQ(fileSizeAtPath(korean), std::optional<qint64>(70000));
    EXPECT_EQ(fileSizeAtPath(dir.filePath(QStringLiteral("missing"))), std::nullopt);
    EXPECT_EQ(fileSizeAtPath(dir.filePath(QStringLiteral("missing/inner"))), std::nullopt);
    EXPECT_EQ(fileSizeAtPath(QString()), std::nullopt);
}

} // namespace
