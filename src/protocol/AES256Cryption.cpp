#include "protocol/AES256Cryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

QString g_keyHex;
QString g_ivHex;

constexpr int blockSize = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const EVP_CIPHER *cbcCipherForKeyLength(qsizetype length) {
    switch (length) {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        return nullptr;
    }
}

int hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// A cipher context set up for one pass in the given direction, or nothing when the configured key or
// IV cannot make one.
CipherContext makeCipher(bool encrypting) {
    const QByteArray key = AES256Cryption::bytesFromHex(g_keyHex);
    const QByteArray iv = AES256Cryption::bytesFromHex(g_ivHex);
    const EVP_CIPHER *cipher = cbcCipherForKeyLength(key.size());
    if (!cipher || iv.size() != blockSize)
        return nullptr;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return nullptr;
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *ivBytes = reinterpret_cast<const unsigned char *>(iv.constData());
    // PKCS#7 padding is OpenSSL's default.
    if (EVP_CipherInit_ex(context.get(), cipher, nullptr, keyBytes, ivBytes, encrypting ? 1 : 0) != 1)
        return nullptr;
    return context;
}

// Runs the whole input through the context and its final block; empty on any failure.
QByteArray runCipher(EVP_CIPHER_CTX *context, const QByteArray &input) {
    QByteArray output(input.size() + blockSize, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(output.data());
    const auto *in = reinterpret_cast<const unsigned char *>(input.constData());
    qsizetype written = 0;
    // EVP takes int lengths; a larger text goes through in pieces.
    constexpr qsizetype maxPiece = std::numeric_limits<int>::max() - blockSize;
    for (qsizetype offset = 0; offset < input.size();) {
        const int piece = int(std::min(maxPiece, input.size() - offset));
        int length = 0;
        if (EVP_CipherUpdate(context, out + written, &length, in + offset, piece) != 1)
            return {};
        written += length;
        offset += piece;
    }
    int length = 0;
    if (EVP_CipherFinal_ex(context, out + written, &length) != 1)
        return {};
    written += length;
    output.truncate(written);
    return output;
}

} // namespace

void AES256Cryption::configure(const QString &cipherKeyHex, const QString &cipherIvHex) {
    g_keyHex = cipherKeyHex;
    g_ivHex = cipherIvHex;
}

bool AES256Cryption::canMakeCipher(const QString &cipherKeyHex, const QString &cipherIvHex) {
    return cbcCipherForKeyLength(bytesFromHex(cipherKeyHex).size()) &&
           bytesFromHex(cipherIvHex).size() == blockSize;
}

QByteArray AES256Cryption::bytesFromHex(const QString &text) {
    QByteArray bytes;
    bytes.reserve(text.size() / 2 + 1);
    for (qsizetype i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text.at(i).unicode());
        if (high < 0)
            break;
        if (i + 1 == text.size()) {
            // The odd last chunk is a number of one digit.
            bytes.append(char(high));
            break;
        }
        const int low = hexDigit(text.at(i + 1).unicode());
        if (low < 0)
            break;
        bytes.append(char(high * 16 + low));
    }
    return bytes;
}

QByteArray AES256Cryption::encrypt(const QByteArray &plainUtf8) {
    if (plainUtf8.isEmpty())
        return {};
    const CipherContext context = makeCipher(true);
    if (!context)
        return {};
    const QByteArray cipherBytes = runCipher(context.get(), plainUtf8);
    if (cipherBytes.isEmpty())
        return {};
    return cipherBytes.toBase64();
}

QByteArray AES256Cryption::decrypt(const QByteArray &base64) {
    // Qt accepts missing padding; strict Base64 does not.
    if (base64.isEmpty() || base64.size() % 4 != 0)
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::Base64Encoding |
                                                                    QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return {};
    const CipherContext context = makeCipher(false);
    if (!context)
        return {};
    if (decoded.decoded.isEmpty() || decoded.decoded.size() % blockSize != 0)
        return {};
    const QByteArray plain = runCipher(context.get(), decoded.decoded);
    if (!plain.isValidUtf8())
        return {};
    return plain;
}

qsizetype AES256IncrementalEncryption::keptBytes(qsizetype unchanged) const {
    // A key changed since the last text makes every block new.
    if (m_keyHex != g_keyHex || m_ivHex != g_ivHex)
        return 0;
    constexpr qsizetype groupBytes = 48;
    return std::min(unchanged, m_plainSize) / groupBytes * groupBytes;
}

QByteArray AES256IncrementalEncryption::encrypt(const QByteArray &textFrom, qsizetype from, qsizetype unchanged) {
    constexpr qsizetype groupBytes = 48;
    const qsizetype kept = keptBytes(unchanged);
    const CipherContext context = makeCipher(true);
    if (from > kept || kept - from > textFrom.size() || from + textFrom.size() == 0 || !context) {
        forget();
        return {};
    }
    m_keyHex = g_keyHex;
    m_ivHex = g_ivHex;
    const qsizetype keptBase64 = kept / 3 * 4;
    if (kept > 0) {
        // The chain goes on from the last kept cipher block.
        const QByteArray lastGroup = QByteArray::fromBase64(m_base64.mid(keptBase64 - 64, 64));
        const auto *iv = reinterpret_cast<const unsigned char *>(lastGroup.constData()) + groupBytes - blockSize;
        if (lastGroup.size() != groupBytes || EVP_CipherInit_ex(context.get(), nullptr, nullptr, nullptr, iv, 1) != 1) {
            forget();
            return {};
        }
    }
    const QByteArray tail = runCipher(context.get(), QByteArray::fromRawData(textFrom.constData() + (kept - from),
                                                                              textFrom.size() - (kept - from)));
    if (tail.isEmpty()) {
        forget();
        return {};
    }
    m_base64.truncate(keptBase64);
    const qsizetype tailBase64 = (tail.size() + 2) / 3 * 4;
    m_base64.resize(keptBase64 + tailBase64);
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(m_base64.data()) + keptBase64,
                    reinterpret_cast<const unsigned char *>(tail.constData()), static_cast<int>(tail.size()));
    m_plainSize = from + textFrom.size();
    return m_base64;
}

void AES256IncrementalEncryption::forget() {
    m_base64.clear();
    m_plainSize = 0;
}
