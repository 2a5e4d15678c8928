/*
 * Checks the cipher's whole-text calls against a published vector and a set of malformed inputs,
 * then uses them as the reference for the other classes. Piecewise decryption, streaming
 * encryption and the record cipher are each built from a cipher object and must give the same
 * bytes, or the same refusal, as encrypt and decrypt on the whole text. A refusal shows as an
 * empty array or a false result, depending on the call. The last tests cover how the key and IV
 * texts turn into bytes and which lengths make a working cipher.
 */
#include "protocol/AES256Cryption.h"

#include <QList>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using protocol::AES256Cryption;
using protocol::AES256Decryption;
using protocol::AES256RecordCipher;
using protocol::AES256StreamEncryption;

namespace {

// The AES-256 CBC example of NIST SP 800-38A (F.2.5).
const QString nistKey = QStringLiteral("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// Sixteen bytes, one AES block. The configuration test cuts it to 15 bytes and stretches it to 17,
// and both must leave no cipher.
const QString nistIv = QStringLiteral("000102030405060708090a0b0c0d0e0f");

class Cipher : public testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no test sees a cipher that another
    // one has used.
    AES256Cryption cipher{nistKey, nistIv};
};

TEST_F(Cipher, MatchesStandardAes256Cbc) {
    const QByteArray plain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172a");
    const QByteArray cipherBytes = QByteArray::fromBase64(cipher.encrypt(plain));
    ASSERT_EQ(cipherBytes.size(), 32); // the block and a whole block of padding
    // In CBC a block depends on the key, the IV and the text up to that block. The padding block
    // that follows therefore leaves the first 16 bytes equal to the published ones.
    EXPECT_EQ(cipherBytes.left(16).toHex(), QByteArray("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));
    // A correct cipher text whose plain bytes are not UTF-8 is still refused.
    EXPECT_EQ(cipher.decrypt(cipher.encrypt(plain)), QByteArray());
}

TEST_F(Cipher, CipherTextLengthFollowsBlocks) {
    // Padding adds 1 to 16 bytes, so n bytes become (n / 16 + 1) * 16, and Base64 writes 4
    // characters for every 3 bytes begun. 15 bytes give 16 and so 24 characters; 16 bytes give 32
    // and so 44; 32 bytes give 48 and so 64.
    const struct {
        int plainBytes;
        int base64Chars;
    } cases[] = {{1, 24}, {5, 24}, {15, 24}, {16, 44}, {17, 44}, {32, 64}};
    for (const auto &c : cases) {
        const QByteArray encrypted = cipher.encrypt(QByteArray(c.plainBytes, 'a'));
        EXPECT_EQ(encrypted.size(), c.base64Chars) << c.plainBytes;
        // The output must be one unbroken line, since decrypt refuses a text with a line break in
        // it.
        EXPECT_FALSE(encrypted.contains('\n'));
    }
}

TEST_F(Cipher, EmptyTextIsNotEnciphered) {
    // Padding alone would turn an empty text into one block. decrypt also answers a refused input
    // with an empty array, so an empty text could not be told from a failure by its result.
    EXPECT_EQ(cipher.encrypt(QByteArray()), QByteArray());
}

TEST_F(Cipher, RoundTripsAndIsDeterministic) {
    QByteArray large;
    // Grows to about 6 MB, with Korean text of three bytes a character falling across the block
    // borders.
    for (int i = 0; i < 200000; ++i)
        large += QStringLiteral("{\"n\":%1,\"t\":\"%2\"}").arg(i).arg(QString::fromUtf8("다운로드")).toUtf8();
    const QByteArray texts[] = {QByteArray("a"), QByteArray("0123456789abcdef"),
                                QString::fromUtf8("[{\"fileName\":\"가나다.mp4\"}] 😀").toUtf8(), large};
    for (const QByteArray &text : texts) {
        const QByteArray encrypted = cipher.encrypt(text);
        ASSERT_FALSE(encrypted.isEmpty());
        // The IV is fixed, so equal texts give equal bytes, and a call must leave nothing behind
        // that changes the next one.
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
    // The 12 bytes of text become one block of 16, whose Base64 ends in two '='. The assertion
    // after the loop makes sure there was padding to remove, or the case would test nothing.
    while (unpadded.endsWith('='))
        unpadded.chop(1);
    ASSERT_NE(unpadded, good);
    // Only the first key byte differs. CBC has no check of the key itself, so the refusal comes
    // from what the deciphered bytes look like; with fixed inputs the outcome is the same on each
    // run.
    const QByteArray otherKeyText =
        AES256Cryption(QString(nistKey).replace(0, 2, QStringLiteral("00")), nistIv).encrypt("hello, world");
    // Some inputs are correct Base64 and fail only later: twentyBytes decodes to 20 bytes and
    // truncatedBlock to 15, neither a whole number of 16-byte blocks.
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
    // The 59 bytes of text become 64 of cipher text, one more than a multiple of three, so the 88
    // Base64 characters end in two '='. The cases that tamper with the padding rely on this.
    ASSERT_TRUE(good.endsWith('='));
    QByteArray padInside = good;
    // Index 46 is the third character of a group in the middle of the text, so the '=' has
    // ordinary characters after it.
    padInside[good.size() / 2 + 2] = '=';
    QByteArray padThirdInLast = good;
    padThirdInLast[good.size() - 2] = '=';
    padThirdInLast[good.size() - 1] = 'A';
    const QByteArray cipherBytes = QByteArray::fromBase64(good);
    // truncatedLastBlock leaves 59 bytes, not whole blocks. lastBlockMissing leaves 48, which are
    // whole blocks, but the last deciphered byte belongs to the text and is no padding length.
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
        // Fixes which cases must fail. Without it the comparison below would also pass if both
        // ways refused the good text.
        EXPECT_EQ(whole.isEmpty(), std::strcmp(c.name, "good") != 0) << c.name;
        // Runs up to and including the size, so an empty first piece and an empty rest are tried
        // too.
        for (qsizetype first = 0; first <= c.input.size(); ++first) {
            // The first value leaves the third piece empty, which is the split in two. The other
            // makes a middle piece of up to five characters, long enough to cross a border between
            // Base64 groups of four.
            for (const qsizetype second : {c.input.size(), std::min(c.input.size(), first + 5)}) {
                AES256Decryption decryption(cipher);
                QByteArray out;
                const bool ok = decryption.add(c.input.left(first), out) &&
                                decryption.add(c.input.mid(first, second - first), out) &&
                                decryption.add(c.input.mid(second), out) && decryption.finish(out);
                // The output is compared only if every call returned true; what a failed run left
                // in it does not count.
                EXPECT_EQ(ok ? out : QByteArray(), whole)
                    << c.name << " split at " << first << ", " << second;
            }
        }
    }
}

// A text handed over in pieces comes out as the whole text's Base64, whatever its length (below, at and
// across the 48 KiB the cipher takes at a time) and the sizes of the pieces.
TEST_F(Cipher, StreamEncryptionAgreesWithTheWholeText) {
    // The seed wraps modulo 2^32 and its top byte picks a letter, so each run gets the same text.
    // From seed 2 the next value is 1017233273, its top byte 60, and 60 % 26 = 8 gives 'i'.
    const auto pseudoRandom = [](qsizetype size, quint32 seed) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char &c : bytes)
            c = char('a' + ((seed = seed * 1664525u + 1013904223u) >> 24) % 26);
        return bytes;
    };
    // 48 bytes are the shortest run that is both whole cipher blocks and whole Base64 groups, and
    // 49152 is 1024 such runs. Pieces of 5, 7 or 49153 bytes miss these borders. Size 0 makes no
    // call to add, so finish alone must leave the output empty, as encrypt does.
    const struct {
        qsizetype size;
        qsizetype piece;
    } cases[] = {{0, 1},        {1, 1},         {47, 5},     {48, 48},        {49152, 49152},
                 {49153, 4096}, {98304, 49153}, {200000, 7}, {200000, 200000}};
    quint32 seed = 1;
    for (const auto &c : cases) {
        const QByteArray text = pseudoRandom(c.size, ++seed);
        QByteArray base64;
        AES256StreamEncryption stream(cipher, [&base64](QByteArrayView piece) {
            base64.append(piece);
            return true;
        });
        for (qsizetype at = 0; at < text.size(); at += c.piece)
            ASSERT_TRUE(stream.add(QByteArrayView(text).sliced(at, std::min(c.piece, text.size() - at))));
        ASSERT_TRUE(stream.finish()) << c.size;
        EXPECT_EQ(base64, cipher.encrypt(text)) << c.size << " in pieces of " << c.piece;
    }
    // A sink that refuses a piece fails the text.
    AES256StreamEncryption refused(cipher, [](QByteArrayView) { return false; });
    // The refusal may surface in add or only in finish; either is accepted.
    EXPECT_FALSE(refused.add(pseudoRandom(100000, 9)) && refused.finish());
}

// Records are enciphered one by one from the IV, so each reads back on its own, and a record cut short,
// changed, or read under another key is refused.
TEST_F(Cipher, RecordsReadBackOnTheirOwn) {
    AES256RecordCipher records(cipher);
    const QByteArray texts[] = {"a", QByteArray(16, 'b'), QByteArray(1000, '\0'), "한국어"};
    QList<QByteArray> sealed;
    for (const QByteArray &text : texts) {
        sealed.append(records.seal(text));
        // For example, 16 bytes seal to 32 and 1000 bytes to 1008.
        EXPECT_EQ(sealed.last().size(), (text.size() / 16 + 1) * 16);
        EXPECT_EQ(sealed.last(), QByteArray::fromBase64(cipher.encrypt(text)))
            << "the store's key, IV and padding";
    }
    // Opening from the last record to the first shows that none needs the one before it. The index
    // is signed because the loop ends at -1.
    for (qsizetype i = qsizetype(std::size(texts)) - 1; i >= 0; --i)
        EXPECT_EQ(records.open(sealed[i]), texts[i]);
    EXPECT_TRUE(records.seal({}).isEmpty());
    // 32 bytes are whole blocks, but this record's text is all zero bytes, and zero is no padding
    // length.
    EXPECT_FALSE(records.open(sealed[2].left(32)));
    EXPECT_FALSE(records.open(sealed[1].left(20)));
    EXPECT_FALSE(records.open({}));
    AES256RecordCipher otherKey(AES256Cryption(QStringLiteral("00").repeated(32), nistIv));
    // Asks only for a different result, which covers both a refusal and wrong bytes.
    EXPECT_NE(otherKey.open(sealed[2]), texts[2]);
    EXPECT_EQ(otherKey.open(otherKey.seal(texts[3])), texts[3]);
    // Without a cipher nothing is sealed and nothing opens.
    AES256RecordCipher noCipher(AES256Cryption(nistKey.left(62), nistIv));
    // The key was cut to 62 digits, 31 bytes, which is no AES key length.
    EXPECT_TRUE(noCipher.seal(texts[0]).isEmpty());
    EXPECT_FALSE(noCipher.open(sealed[0]));
}

TEST(CipherConfiguration, KeyAndIvLengthsDecideWhetherThereIsACipher) {
    AES256Cryption cipher(nistKey, nistIv);
    // A key of 16 bytes works as well as one of 32. The pair "zz" ends the reading of the key
    // after 40 digits, which leaves 20 bytes and so no cipher. The IV must be exactly 16 bytes.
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
    // Pairs are read from the left up to the first that is not two hex digits, so "12zz34" gives
    // only 12. A single digit at the end counts as a byte, so "abc" gives ab 0c. Signs and spaces
    // are not skipped.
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
