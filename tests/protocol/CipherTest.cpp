#include "protocol/AES256Cryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using protocol::AES256Cryption;
using protocol::AES256Decryption;
using protocol::AES256IncrementalEncryption;

namespace {

// The AES-256 CBC example of NIST SP 800-38A (F.2.5).
const QString nistKey = QStringLiteral("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const QString nistIv = QStringLiteral("000102030405060708090a0b0c0d0e0f");

class Cipher : public testing::Test {
protected:
    AES256Cryption cipher{nistKey, nistIv};
};

TEST_F(Cipher, MatchesStandardAes256Cbc) {
    const QByteArray plain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172a");
    const QByteArray cipherBytes = QByteArray::fromBase64(cipher.encrypt(plain));
    ASSERT_EQ(cipherBytes.size(), 32); // the block and a whole block of padding
    EXPECT_EQ(cipherBytes.left(16).toHex(), QByteArray("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));
    // A correct cipher text whose plain bytes are not UTF-8 is still refused.
    EXPECT_EQ(cipher.decrypt(cipher.encrypt(plain)), QByteArray());
}

TEST_F(Cipher, CipherTextLengthFollowsBlocks) {
    const struct {
        int plainBytes;
        int base64Chars;
    } cases[] = {{1, 24}, {5, 24}, {15, 24}, {16, 44}, {17, 44}, {32, 64}};
    for (const auto &c : cases) {
        const QByteArray encrypted = cipher.encrypt(QByteArray(c.plainBytes, 'a'));
        EXPECT_EQ(encrypted.size(), c.base64Chars) << c.plainBytes;
        EXPECT_FALSE(encrypted.contains('\n'));
    }
}

TEST_F(Cipher, EmptyTextIsNotEnciphered) {
    EXPECT_EQ(cipher.encrypt(QByteArray()), QByteArray());
}

TEST_F(Cipher, RoundTripsAndIsDeterministic) {
    QByteArray large;
    for (int i = 0; i < 200000; ++i)
        large += QStringLiteral("{\"n\":%1,\"t\":\"%2\"}").arg(i).arg(QString::fromUtf8("다운로드")).toUtf8();
    const QByteArray texts[] = {QByteArray("a"), QByteArray("0123456789abcdef"),
                                QString::fromUtf8("[{\"fileName\":\"가나다.mp4\"}] 😀").toUtf8(), large};
    for (const QByteArray &text : texts) {
        const QByteArray encrypted = cipher.encrypt(text);
        ASSERT_FALSE(encrypted.isEmpty());
        EXPECT_EQ(cipher.encrypt(text), encrypted);
        EXPECT_EQ(cipher.decrypt(encrypted), text);
    }
}

TEST_F(Cipher, DecryptRefusesMalformedInput) {
    const QByteArray good = cipher.encrypt("hello, world");
    ASSERT_EQ(cipher.decrypt(good), QByteArray("hello, world"));
    QByteArray withLineBreak = good;
    withLineBreak.insert(8, '\n');
    QByteArray unpadded = good;
    while (unpadded.endsWith('='))
        unpadded.chop(1);
    ASSERT_NE(unpadded, good);
    const QByteArray otherKeyText =
        AES256Cryption(QString(nistKey).replace(0, 2, QStringLiteral("00")), nistIv).encrypt("hello, world");
    const struct {
        const char *name;
        QByteArray input;
    } cases[] = {
        {"empty", QByteArray()},
        {"lineBreak", withLineBreak},
        {"trailingLineBreak", good + '\n'},
        {"space", good.left(4) + ' ' + good.mid(4)},
        {"missingPadding", unpadded},
        {"twentyBytes", QByteArray(20, 'z').toBase64()},
        {"notBase64", QByteArray("not base64!!")},
        {"otherKey", otherKeyText},
        {"truncatedBlock", good.left(good.size() - 4)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cipher.decrypt(c.input), QByteArray()) << c.name;
}

// Split anywhere into two or three pieces, a text deciphers exactly as it does whole: the good text to
// its plain bytes, every faulty one to a failure of the whole.
TEST_F(Cipher, PiecewiseDecryptionAgreesWithTheWholeTextAtEverySplit) {
    const QByteArray plain = "a queue of some length, to give a few blocks: 파일 목록";
    const QByteArray good = cipher.encrypt(plain);
    ASSERT_TRUE(good.endsWith('='));
    QByteArray padInside = good;
    padInside[good.size() / 2 + 2] = '=';
    QByteArray padThirdInLast = good;
    padThirdInLast[good.size() - 2] = '=';
    padThirdInLast[good.size() - 1] = 'A';
    const QByteArray cipherBytes = QByteArray::fromBase64(good);
    const struct {
        const char *name;
        QByteArray input;
    } cases[] = {
        {"good", good},
        {"badByteInLastGroup", good.left(good.size() - 3) + '*' + good.right(2)},
        {"badByteFirst", '*' + good.mid(1)},
        {"padInside", padInside},
        {"padBeforeLastChar", padThirdInLast},
        {"textAfterPadding", good + "AAAA"},
        // Two padded texts joined: the bytes would make the right cipher text.
        {"paddingBetweenTwoTexts", cipherBytes.left(1).toBase64() + cipherBytes.mid(1).toBase64()},
        {"lengthNotFour", good.left(good.size() - 1)},
        {"truncatedLastBlock", cipherBytes.left(cipherBytes.size() - 5).toBase64()},
        {"lastBlockMissing", cipherBytes.left(cipherBytes.size() - 16).toBase64()},
    };
    for (const auto &c : cases) {
        const QByteArray whole = cipher.decrypt(c.input);
        EXPECT_EQ(whole.isEmpty(), std::strcmp(c.name, "good") != 0) << c.name;
        for (qsizetype first = 0; first <= c.input.size(); ++first) {
            for (const qsizetype second : {c.input.size(), std::min(c.input.size(), first + 5)}) {
                AES256Decryption decryption(cipher);
                QByteArray out;
                const bool ok = decryption.add(c.input.left(first), out) &&
                                decryption.add(c.input.mid(first, second - first), out) &&
                                decryption.add(c.input.mid(second), out) && decryption.finish(out);
                EXPECT_EQ(ok ? out : QByteArray(), whole)
                    << c.name << " split at " << first << ", " << second;
            }
        }
    }
}

// A text that changes from save to save, enciphered again only from the first changed byte, comes out as
// the whole text's Base64: whatever its length (below, at and across the 48 KiB the cipher takes at a
// time), the place of the change, the sizes of the pieces it is handed, and a key changed between texts.
TEST_F(Cipher, IncrementalEncryptionAgreesWithTheWholeText) {
    const auto pseudoRandom = [](qsizetype size, quint32 seed) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char &c : bytes)
            c = char('a' + ((seed = seed * 1664525u + 1013904223u) >> 24) % 26);
        return bytes;
    };
    const struct {
        const char *name;
        qsizetype size;     // the new text's length
        qsizetype changeAt; // its first byte that differs from the last text, or -1 for none
        qsizetype piece;    // the size of the pieces handed over
    } steps[] = {
        {"first", 200000, 0, 7},
        {"nothingChanged", 200000, -1, 65536},
        {"changeLate", 200000, 150001, 4096},
        {"changeEarly", 200000, 100, 200000},
        {"lastByte", 200000, 199999, 1},
        {"shorter", 120000, 119000, 333},
        {"exactlyTwoPieces", 98304, 98303, 49152},
        {"longer", 300000, 120000, 49153},
        {"insideTheFirstGroup", 300000, 47, 1000},
        {"small", 47, 3, 5},
    };
    AES256IncrementalEncryption incremental(cipher);
    QByteArray text;
    quint32 seed = 1;
    for (const auto &step : steps) {
        qsizetype unchanged = std::min(text.size(), step.size);
        const QByteArray fresh = pseudoRandom(step.size, ++seed);
        if (step.changeAt >= 0) {
            text.resize(step.size);
            text.replace(step.changeAt, step.size - step.changeAt, fresh.mid(step.changeAt));
            unchanged = std::min(unchanged, step.changeAt);
        }
        const qsizetype kept = incremental.begin(unchanged, text.size());
        ASSERT_GE(kept, 0) << step.name;
        EXPECT_LE(kept, unchanged) << step.name;
        EXPECT_EQ(kept % 48, 0) << step.name;
        for (qsizetype at = kept; at < text.size(); at += step.piece)
            incremental.add(QByteArrayView(text).sliced(at, std::min(step.piece, text.size() - at)));
        const QByteArray whole = cipher.encrypt(text);
        EXPECT_EQ(incremental.finish().toByteArray(), whole) << step.name;
        EXPECT_EQ(incremental.keptBase64(), kept / 3 * 4) << step.name;
        EXPECT_EQ(cipher.decrypt(whole), text) << step.name;
    }
    // A text handed over short of its announced length is a failure, and nothing of it is kept.
    ASSERT_EQ(incremental.begin(0, 100), 0);
    incremental.add(QByteArray(99, 'q'));
    EXPECT_TRUE(incremental.finish().isEmpty());
    EXPECT_EQ(incremental.begin(100, 100), 0);
}

TEST(CipherConfiguration, KeyAndIvLengthsDecideWhetherThereIsACipher) {
    AES256Cryption cipher(nistKey, nistIv);
    const struct {
        const char *name;
        QString key;
        QString iv;
        bool works;
    } cases[] = {
        {"aes256", nistKey, nistIv, true},
        {"aes128Key", nistKey.left(32), nistIv, true},
        {"nonHexPairShortensKey", nistKey.left(40) + QStringLiteral("zz") + nistKey.mid(42), nistIv, false},
        {"emptyKey", QString(), nistIv, false},
        {"shortIv", nistKey, nistIv.left(30), false},
        {"longIv", nistKey, nistIv + QStringLiteral("00"), false},
        {"emptyIv", nistKey, QString(), false},
    };
    for (const auto &c : cases) {
        cipher = AES256Cryption(c.key, c.iv);
        const QByteArray encrypted = cipher.encrypt("queue");
        EXPECT_EQ(!encrypted.isEmpty(), c.works) << c.name;
        if (c.works) {
            EXPECT_EQ(cipher.decrypt(encrypted), QByteArray("queue")) << c.name;
        }
    }
    // A text written under a working key cannot be read once the key no longer makes a cipher.
    cipher = AES256Cryption(nistKey, nistIv);
    const QByteArray stored = cipher.encrypt("queue");
    cipher = AES256Cryption(nistKey.left(62), nistIv);
    EXPECT_EQ(cipher.decrypt(stored), QByteArray());
}

TEST(CipherConfiguration, BytesFromHex) {
    const struct {
        const char *text;
        const char *bytesHex;
    } cases[] = {
        {"", ""},     {"00ff", "00ff"}, {"0aBc", "0abc"}, {"abc", "ab0c"}, {"12zz34", "12"},
        {"1z34", ""}, {"g0", ""},       {"+1ff", ""},     {"12 34", "12"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AES256Cryption::bytesFromHex(QString::fromLatin1(c.text)).toHex(), QByteArray(c.bytesHex))
            << c.text;
}

} // namespace
