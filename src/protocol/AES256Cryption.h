#pragma once

#include <QByteArray>
#include <QString>

// AES-256-CBC with PKCS#7 padding under the installation's key and IV, the cipher bytes carried as
// Base64 text. Holds no state beyond the configured key and IV; every call builds its cipher afresh.
class AES256Cryption {
public:
    // The key (64 hex characters) and IV (32 hex characters) of this installation.
    static void configure(const QString &cipherKeyHex, const QString &cipherIvHex);
    // Whether this pair, once configured, makes a cipher.
    static bool canMakeCipher(const QString &cipherKeyHex, const QString &cipherIvHex);

    // Two characters a byte from the start; stops at the first chunk that is not a hex byte.
    static QByteArray bytesFromHex(const QString &text);

    // UTF-8 plain text to standard Base64 (padded, no line breaks) of its cipher text; empty on failure
    // and for an empty text.
    static QByteArray encrypt(const QByteArray &plainUtf8);

    // Strict Base64 to the deciphered UTF-8 text; empty when any step fails or the text is not UTF-8.
    static QByteArray decrypt(const QByteArray &base64);
};
