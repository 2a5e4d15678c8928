#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

struct evp_cipher_ctx_st;

namespace protocol {

// AES-256-CBC with PKCS#7 padding under an installation's key and IV, the cipher bytes carried as
// Base64 text. Holds no state beyond its key and IV; every call builds its cipher afresh.
class AES256Cryption {
public:
    // The key (64 hex characters) and IV (32 hex characters) of an installation.
    AES256Cryption(QString cipherKeyHex, QString cipherIvHex)
        : m_keyHex(std::move(cipherKeyHex)), m_ivHex(std::move(cipherIvHex)) {}
    const QString &keyHex() const { return m_keyHex; }
    const QString &ivHex() const { return m_ivHex; }

    // Whether this pair makes a cipher.
    static bool canMakeCipher(const QString &cipherKeyHex, const QString &cipherIvHex);

    // Two characters a byte from the start; stops at the first chunk that is not a hex byte.
    static QByteArray bytesFromHex(const QString &text);

    // UTF-8 plain text to standard Base64 (padded, no line breaks) of its cipher text; empty on failure
    // and for an empty text.
    QByteArray encrypt(const QByteArray &plainUtf8) const;

    // Strict Base64 to the deciphered UTF-8 text; empty when any step fails or the text is not UTF-8.
    QByteArray decrypt(const QByteArray &base64) const;

private:
    QString m_keyHex;
    QString m_ivHex;
};

// Deciphers strict Base64 of a cipher text that arrives in pieces of any length, so that neither the
// whole Base64 text nor the whole cipher text is ever held. The result is what AES256Cryption::decrypt
// gives for the whole text, short of its UTF-8 check: any byte outside the alphabet, padding anywhere
// but at the very end, a length that is not a multiple of 4, or a cipher text that is empty, not whole
// blocks or wrongly padded fails the whole text.
class AES256Decryption {
public:
    explicit AES256Decryption(const AES256Cryption &cipher);
    ~AES256Decryption();
    AES256Decryption(const AES256Decryption &) = delete;
    AES256Decryption &operator=(const AES256Decryption &) = delete;

    // Appends the plain bytes deciphered so far to `plain`; false (and false ever after) on a fault.
    bool add(QByteArrayView base64, QByteArray &plain);
    // Appends the last plain bytes; false when the text as a whole is not a valid cipher text.
    bool finish(QByteArray &plain);

private:
    bool decipher(const unsigned char *bytes, qsizetype size, QByteArray &plain);

    struct evp_cipher_ctx_st *m_context = nullptr;
    bool m_failed = false;
    bool m_padded = false; // the last group, which had padding, has been seen
    char m_partial[4] = {};
    int m_partialSize = 0;
    qsizetype m_cipherBytes = 0;
    QByteArray m_decoded;
};

// Enciphers a text that arrives in pieces of any length and hands its Base64 on in pieces, so that
// neither the whole text, nor its cipher text, nor its Base64 is ever held. The pieces handed on, put
// together, are what AES256Cryption::encrypt gives for the whole text.
class AES256StreamEncryption {
public:
    // Under `cipher`'s key and IV; `sink` takes each piece of Base64 as it is made, and a false answer
    // fails the text.
    AES256StreamEncryption(const AES256Cryption &cipher, std::function<bool(QByteArrayView base64)> sink);
    ~AES256StreamEncryption();
    AES256StreamEncryption(const AES256StreamEncryption &) = delete;
    AES256StreamEncryption &operator=(const AES256StreamEncryption &) = delete;

    // False (and false ever after) when there is no cipher or a piece could not be handed on.
    bool add(QByteArrayView plain);
    // Enciphers the last block; false on any failure. An empty text gives no Base64, as encrypt does.
    bool finish();

private:
    bool flush(bool last);

    std::function<bool(QByteArrayView)> m_sink;
    struct evp_cipher_ctx_st *m_context = nullptr;
    bool m_failed = false;
    bool m_empty = true;
    unsigned char *m_stage = nullptr;
    qsizetype m_staged = 0;
    QByteArray m_base64;
};

// Enciphers and deciphers short binary records, each on its own under an installation's key and IV
// (AES-256-CBC, PKCS#7 padding, as the stored queue), without Base64. The cipher contexts are kept from
// record to record, so that many small records cost little.
class AES256RecordCipher {
public:
    explicit AES256RecordCipher(const AES256Cryption &cipher);
    ~AES256RecordCipher();
    AES256RecordCipher(const AES256RecordCipher &) = delete;
    AES256RecordCipher &operator=(const AES256RecordCipher &) = delete;

    // The cipher bytes of `plain`; empty when there is no cipher (or `plain` is empty).
    QByteArray seal(QByteArrayView plain);
    // The plain bytes; nothing when the bytes are no cipher text under the key.
    std::optional<QByteArray> open(QByteArrayView cipher);

private:
    // Starts the chain of a new record again from the IV; false when there is no cipher.
    bool restart(struct evp_cipher_ctx_st *context, bool encrypting);

    struct evp_cipher_ctx_st *m_encrypt = nullptr;
    struct evp_cipher_ctx_st *m_decrypt = nullptr;
    QByteArray m_iv;
};

} // namespace protocol
