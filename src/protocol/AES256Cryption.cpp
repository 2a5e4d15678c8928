#include "protocol/AES256Cryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace protocol {

namespace {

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

// A cipher context set up for one pass in the given direction, or nothing when the key or IV cannot
// make one.
CipherContext makeCipher(const AES256Cryption &cipherKey, bool encrypting) {
    const QByteArray key = AES256Cryption::bytesFromHex(cipherKey.keyHex());
    const QByteArray iv = AES256Cryption::bytesFromHex(cipherKey.ivHex());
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

QByteArray AES256Cryption::encrypt(const QByteArray &plainUtf8) const {
    if (plainUtf8.isEmpty())
        return {};
    const CipherContext context = makeCipher(*this, true);
    if (!context)
        return {};
    const QByteArray cipherBytes = runCipher(context.get(), plainUtf8);
    if (cipherBytes.isEmpty())
        return {};
    return cipherBytes.toBase64();
}

QByteArray AES256Cryption::decrypt(const QByteArray &base64) const {
    AES256Decryption decryption(*this);
    QByteArray plain;
    plain.reserve(base64.size() / 4 * 3);
    if (!decryption.add(base64, plain) || !decryption.finish(plain) || !plain.isValidUtf8())
        return {};
    return plain;
}

namespace {

constexpr unsigned char notBase64 = 0xFF;
constexpr unsigned char base64Pad = 0xFE;

struct Base64Table {
    unsigned char value[256];
    constexpr Base64Table() : value{} {
        for (unsigned char &v : value)
            v = notBase64;
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (unsigned char i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = i;
        value[static_cast<unsigned char>('=')] = base64Pad;
    }
};
constexpr Base64Table base64Table;

// Decodes one group of four characters into `out`: 3, 2 or 1 bytes (the last two for "xx==" and
// "xxx="), or -1 when a character is outside the alphabet or the padding stands anywhere else.
int decodeGroup(const unsigned char *in, unsigned char *out) {
    const unsigned a = base64Table.value[in[0]];
    const unsigned b = base64Table.value[in[1]];
    const unsigned c = base64Table.value[in[2]];
    const unsigned d = base64Table.value[in[3]];
    if ((a | b | c | d) < 64) {
        const unsigned bits = a << 18 | b << 12 | c << 6 | d;
        out[0] = static_cast<unsigned char>(bits >> 16);
        out[1] = static_cast<unsigned char>(bits >> 8);
        out[2] = static_cast<unsigned char>(bits);
        return 3;
    }
    if (a >= 64 || b >= 64 || d != base64Pad)
        return -1;
    out[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
    if (c == base64Pad)
        return 1;
    if (c >= 64)
        return -1;
    out[1] = static_cast<unsigned char>((b << 4) | (c >> 2));
    return 2;
}

} // namespace

AES256Decryption::AES256Decryption(const AES256Cryption &cipher)
    : m_context(makeCipher(cipher, false).release()) {
    m_failed = !m_context;
}

AES256Decryption::~AES256Decryption() {
    EVP_CIPHER_CTX_free(m_context);
}

bool AES256Decryption::add(QByteArrayView base64, QByteArray &plain) {
    if (m_failed)
        return false;
    const auto *in = reinterpret_cast<const unsigned char *>(base64.data());
    qsizetype size = base64.size();
    if (size == 0)
        return true;
    // Padding ends the text: nothing may follow it.
    if (m_padded)
        return m_failed = true, false;
    m_decoded.resize((size + m_partialSize) / 4 * 3);
    auto *out = reinterpret_cast<unsigned char *>(m_decoded.data());
    qsizetype decoded = 0;
    // A group that the last piece began.
    if (m_partialSize > 0) {
        const int take = std::min<qsizetype>(4 - m_partialSize, size);
        std::memcpy(m_partial + m_partialSize, in, take);
        m_partialSize += take;
        in += take;
        size -= take;
        if (m_partialSize < 4)
            return true;
        const int n = decodeGroup(reinterpret_cast<const unsigned char *>(m_partial), out);
        if (n < 0)
            return m_failed = true, false;
        decoded += n;
        m_partialSize = 0;
        m_padded = n < 3;
    }
    const qsizetype whole = size / 4 * 4;
    for (qsizetype i = 0; i < whole; i += 4) {
        if (m_padded)
            return m_failed = true, false;
        const int n = decodeGroup(in + i, out + decoded);
        if (n < 0)
            return m_failed = true, false;
        decoded += n;
        m_padded = n < 3;
    }
    if (size > whole) {
        if (m_padded)
            return m_failed = true, false;
        m_partialSize = int(size - whole);
        std::memcpy(m_partial, in + whole, m_partialSize);
    }
    return decipher(out, decoded, plain);
}

bool AES256Decryption::decipher(const unsigned char *bytes, qsizetype size, QByteArray &plain) {
    m_cipherBytes += size;
    constexpr qsizetype maxPiece = std::numeric_limits<int>::max() - blockSize;
    for (qsizetype offset = 0; offset < size;) {
        const int piece = int(std::min(maxPiece, size - offset));
        const qsizetype before = plain.size();
        plain.resize(before + piece + blockSize);
        int length = 0;
        if (EVP_CipherUpdate(m_context, reinterpret_cast<unsigned char *>(plain.data()) + before, &length,
                             bytes + offset, piece) != 1) {
            plain.truncate(before);
            return m_failed = true, false;
        }
        plain.truncate(before + length);
        offset += piece;
    }
    return true;
}

bool AES256Decryption::finish(QByteArray &plain) {
    if (m_failed || m_partialSize != 0 || m_cipherBytes == 0 || m_cipherBytes % blockSize != 0)
        return m_failed = true, false;
    const qsizetype before = plain.size();
    plain.resize(before + blockSize);
    int length = 0;
    if (EVP_CipherFinal_ex(m_context, reinterpret_cast<unsigned char *>(plain.data()) + before, &length) !=
        1) {
        plain.truncate(before);
        return m_failed = true, false;
    }
    plain.truncate(before + length);
    m_failed = true; // one text per decryption
    return true;
}

namespace {

// Plain bytes enciphered and Base64-encoded at a time: a multiple of 48, so that every piece but the
// last gives whole cipher blocks and whole Base64 groups, and small enough to stay in the cache.
constexpr qsizetype stageBytes = 48 * 1024;

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits: one look-up for each half of a group of three bytes.
struct Base64Pairs {
    char value[4096][2];
    constexpr Base64Pairs() : value{} {
        for (int i = 0; i < 4096; ++i) {
            value[i][0] = base64Alphabet[i >> 6];
            value[i][1] = base64Alphabet[i & 63];
        }
    }
};
constexpr Base64Pairs base64Pairs;

// Standard Base64 of `size` bytes into `out`, padded; gives the number of characters.
qsizetype encodeBase64(const unsigned char *in, qsizetype size, char *out) {
    char *o = out;
    qsizetype i = 0;
    for (; i + 3 <= size; i += 3, o += 4) {
        const unsigned bits = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(o, base64Pairs.value[bits >> 12], 2);
        std::memcpy(o + 2, base64Pairs.value[bits & 0xFFF], 2);
    }
    if (i < size) {
        const bool two = i + 1 < size;
        const unsigned bits = unsigned(in[i]) << 16 | (two ? unsigned(in[i + 1]) << 8 : 0u);
        std::memcpy(o, base64Pairs.value[bits >> 12], 2);
        o[2] = two ? base64Alphabet[(bits >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
    }
    return o - out;
}

} // namespace

AES256StreamEncryption::AES256StreamEncryption(const AES256Cryption &cipher,
                                               std::function<bool(QByteArrayView)> sink)
    : m_sink(std::move(sink)), m_context(makeCipher(cipher, true).release()),
      m_stage(new unsigned char[stageBytes + blockSize]) {
    m_failed = !m_context;
    m_base64.resize((stageBytes + blockSize + 2) / 3 * 4);
}

AES256StreamEncryption::~AES256StreamEncryption() {
    EVP_CIPHER_CTX_free(m_context);
    delete[] m_stage;
}

bool AES256StreamEncryption::add(QByteArrayView plain) {
    if (m_failed)
        return false;
    if (!plain.isEmpty())
        m_empty = false;
    while (!plain.isEmpty()) {
        const qsizetype take = std::min(stageBytes - m_staged, plain.size());
        std::memcpy(m_stage + m_staged, plain.data(), size_t(take));
        m_staged += take;
        plain = plain.sliced(take);
        if (m_staged == stageBytes && !flush(false))
            return m_failed = true, false;
    }
    return true;
}

bool AES256StreamEncryption::flush(bool last) {
    // In place: the cipher writes each block over the plain block it came from.
    int length = 0;
    if (EVP_CipherUpdate(m_context, m_stage, &length, m_stage, int(m_staged)) != 1)
        return false;
    qsizetype cipherBytes = length;
    if (last) {
        int finalLength = 0;
        if (EVP_CipherFinal_ex(m_context, m_stage + cipherBytes, &finalLength) != 1)
            return false;
        cipherBytes += finalLength;
    }
    m_staged = 0;
    const qsizetype characters = encodeBase64(m_stage, cipherBytes, m_base64.data());
    return characters == 0 || m_sink(QByteArrayView(m_base64.constData(), characters));
}

bool AES256StreamEncryption::finish() {
    if (m_failed)
        return false;
    m_failed = true; // one text per encryption
    return m_empty || flush(true);
}

AES256RecordCipher::AES256RecordCipher(const AES256Cryption &cipher)
    : m_encrypt(makeCipher(cipher, true).release()), m_decrypt(makeCipher(cipher, false).release()),
      m_iv(AES256Cryption::bytesFromHex(cipher.ivHex())) {}

AES256RecordCipher::~AES256RecordCipher() {
    EVP_CIPHER_CTX_free(m_encrypt);
    EVP_CIPHER_CTX_free(m_decrypt);
}

bool AES256RecordCipher::restart(EVP_CIPHER_CTX *context, bool encrypting) {
    // The key schedule stays; only the chain starts again from the IV.
    return context && EVP_CipherInit_ex(context, nullptr, nullptr, nullptr,
                                        reinterpret_cast<const unsigned char *>(m_iv.constData()),
                                        encrypting ? 1 : 0) == 1;
}

QByteArray AES256RecordCipher::seal(QByteArrayView plain) {
    if (plain.isEmpty() || plain.size() > std::numeric_limits<int>::max() - blockSize ||
        !restart(m_encrypt, true))
        return {};
    QByteArray out(plain.size() + blockSize, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int length = 0;
    int finalLength = 0;
    if (EVP_CipherUpdate(m_encrypt, o, &length, reinterpret_cast<const unsigned char *>(plain.data()),
                         int(plain.size())) != 1 ||
        EVP_CipherFinal_ex(m_encrypt, o + length, &finalLength) != 1)
        return {};
    out.truncate(length + finalLength);
    return out;
}

std::optional<QByteArray> AES256RecordCipher::open(QByteArrayView cipher) {
    if (cipher.isEmpty() || cipher.size() % blockSize != 0 ||
        cipher.size() > std::numeric_limits<int>::max() - blockSize || !restart(m_decrypt, false))
        return std::nullopt;
    QByteArray out(cipher.size() + blockSize, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int length = 0;
    int finalLength = 0;
    if (EVP_CipherUpdate(m_decrypt, o, &length, reinterpret_cast<const unsigned char *>(cipher.data()),
                         int(cipher.size())) != 1 ||
        EVP_CipherFinal_ex(m_decrypt, o + length, &finalLength) != 1)
        return std::nullopt;
    out.truncate(length + finalLength);
    return out;
}

} // namespace protocol
