#include "signingkeyfile.h"

#include "core/cryptomanager.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <termios.h>
#include <unistd.h>

namespace {

const char s_passphraseVariable[] = "ZIROVA_RELEASE_KEY_PASSPHRASE";

void wipe(QByteArray& bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

// The plain PEM of an encrypted PKCS#8 key, or empty when the passphrase does not open it.
QByteArray openSealedKey(const QByteArray& sealed, const QByteArray& passphrase)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(sealed.constData(), int(sealed.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(in
            ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, const_cast<char*>(passphrase.constData()))
            : nullptr,
        &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    QByteArray pem;
    if (key && out && PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(out.get(), &data);
        pem = QByteArray(data, int(length));
        OPENSSL_cleanse(data, size_t(length));
    }
    return pem;
}

} // namespace

bool readSecretLine(const QString& prompt, QString* line)
{
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved {};
    if (terminal) {
        std::fputs(prompt.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &silent);
    }
    QByteArray bytes;
    int character = 0;
    while ((character = std::fgetc(stdin)) != EOF && character != '\n') {
        bytes.append(static_cast<char>(character));
    }
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fputs("\n", stderr);
    }
    if (bytes.endsWith('\r')) {
        bytes.chop(1);
    }
    *line = QString::fromUtf8(bytes);
    wipe(bytes);
    return character != EOF || !line->isEmpty();
}

ZirovaCrypto::KeyPair readSigningKeyFile(const QString& path, const QString& keyId, QString* errorText)
{
    ZirovaCrypto::KeyPair keyPair;
    QFile keyFile(path);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("Cannot read the key file %1.").arg(path);
        return keyPair;
    }
    QByteArray text = keyFile.readAll();
    if (text.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----")) {
        QByteArray passphrase = qgetenv(s_passphraseVariable);
        if (passphrase.isEmpty()) {
            QString typed;
            readSecretLine(QStringLiteral("Passphrase of the release key: "), &typed);
            passphrase = typed.toUtf8();
            typed.fill(QChar(u'\0'));
        }
        QByteArray opened = passphrase.isEmpty() ? QByteArray() : openSealedKey(text, passphrase);
        wipe(passphrase);
        wipe(text);
        if (opened.isEmpty()) {
            *errorText = QStringLiteral("The key file is encrypted and the passphrase does not open it. Give the "
                                        "passphrase in %1 or on standard input.")
                             .arg(QString::fromLatin1(s_passphraseVariable));
            return keyPair;
        }
        text = opened;
        wipe(opened);
    }
    ZirovaCrypto::CryptoManager crypto;
    keyPair.privateKey = QString::fromUtf8(text);
    wipe(text);
    keyPair.publicKey = crypto.derivePublicKeyFromPrivate(keyPair.privateKey);
    keyPair.keyId = keyId;
    keyPair.createdAt = QDateTime::currentDateTimeUtc();
    if (keyPair.publicKey.isEmpty()) {
        *errorText = QStringLiteral("The key file does not hold a usable RSA private key.");
        keyPair.privateKey.clear();
    }
    return keyPair;
}
