#pragma once

#include <QByteArray>
#include <QString>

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

// Enciphers a text that begins like the one it enciphered last. In CBC a cipher block depends only on
// the blocks before it, so the Base64 of the unchanged beginning, cut at a multiple of 48 bytes (whole
// blocks and whole Base64 groups), is kept and only the rest is enciphered again. The rest arrives in
// pieces of any size and goes through a small buffer straight into the kept Base64, so that no copy of
// the text or of its cipher text is made. The result is always what AES256Cryption::encrypt gives for
// the same text.
class AES256IncrementalEncryption {
public:
    explicit AES256IncrementalEncryption(AES256Cryption cipher);
    ~AES256IncrementalEncryption();
    AES256IncrementalEncryption(const AES256IncrementalEncryption &) = delete;
    AES256IncrementalEncryption &operator=(const AES256IncrementalEncryption &) = delete;

    // Starts a text of `size` bytes that shares `unchanged` leading bytes with the last one. Gives how
    // many leading bytes are kept: add() takes the text from that byte on. -1 when there is no cipher.
    qsizetype begin(qsizetype unchanged, qsizetype size);
    void add(QByteArrayView plain);
    // The Base64 of the whole text's cipher text, valid until the next begin(); empty on failure, and
    // then nothing is kept for the next text.
    QByteArrayView finish();
    // How many leading Base64 characters the last finished text shares with the one before it.
    qsizetype keptBase64() const { return m_keptBase64; }
    void forget();

private:
    // Enciphers the staged bytes in place and appends their Base64; `last` adds the final block.
    bool flush(bool last);

    struct evp_cipher_ctx_st *m_context = nullptr;
    QByteArray m_base64; // of the last text, its capacity kept from text to text
    qsizetype m_base64Size = 0;
    qsizetype m_plainSize = 0;
    qsizetype m_keptBase64 = 0;
    qsizetype m_expected = 0; // bytes still to come through add()
    bool m_failed = false;
    unsigned char *m_stage = nullptr;
    qsizetype m_staged = 0;
    AES256Cryption m_cipher;
};

} // namespace protocol
