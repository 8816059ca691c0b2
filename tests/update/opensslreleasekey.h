#pragma once

#include <QString>
#include <QTemporaryDir>

// A release key made by the openssl command-line program, as a release manager would make one,
// and signing and checking through that same program: a second implementation to hold the
// application's canonical text and signatures against.
class OpenSslReleaseKey
{
public:
    OpenSslReleaseKey();

    bool isValid() const { return !m_publicKeyPem.isEmpty(); }
    QString privateKeyPath() const { return m_directory.filePath(QStringLiteral("release_private.pem")); }
    QString publicKeyPem() const { return m_publicKeyPem; }

    // Base64 of openssl's RSA PKCS#1 v1.5 SHA-256 signature over the text's UTF-8 bytes; empty
    // when openssl failed.
    QString sign(const QString& text) const;
    // Whether openssl accepts the Base64 signature over the text's UTF-8 bytes.
    bool verify(const QString& text, const QString& signatureBase64) const;

    static bool available();

private:
    QTemporaryDir m_directory;
    QString m_publicKeyPem;
};
