/*
 * Runs the openssl program to make a fresh RSA key pair and to sign and check texts with it. The
 * constructor writes the private key into the object's directory and keeps the public key as text;
 * sign() and verify() then exchange data with openssl through files there. Those file names are
 * fixed, so calls of the same method on one object must not overlap.
 */
#include "opensslreleasekey.h"

#include "programrun.h"

#include <QFile>
#include <QStandardPaths>

namespace {

QString openssl()
{
    return QStandardPaths::findExecutable(QStringLiteral("openssl"));
}

// The file is closed, and so flushed, on return, before openssl opens it by name. A short write
// counts as failure.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

bool OpenSslReleaseKey::available()
{
    return !openssl().isEmpty();
}

OpenSslReleaseKey::OpenSslReleaseKey()
{
    // A failure here or below is not reported; it leaves the public key empty.
    if (!available() || !m_directory.isValid()) {
        return;
    }
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const ProgramRun generated = ProgramRun::run(openssl(),
        { QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"), QStringLiteral("-pkeyopt"),
            QStringLiteral("rsa_keygen_bits:2048"), QStringLiteral("-out"), privateKeyPath() },
        environment);
    if (generated.exitCode != 0) {
        return;
    }
    const ProgramRun publicKey = ProgramRun::run(openssl(),
        { QStringLiteral("pkey"), QStringLiteral("-in"), privateKeyPath(), QStringLiteral("-pubout") }, environment);
    if (publicKey.exitCode == 0) {
        m_publicKeyPem = publicKey.standardOutput.trimmed();
    }
}

// Returns the signature of the text's UTF-8 bytes in Base64, or an empty string on failure. A
// 2048-bit key gives 256 bytes, which is 344 characters.
QString OpenSslReleaseKey::sign(const QString& text) const
{
    const QString input = m_directory.filePath(QStringLiteral("to_sign.txt"));
    const QString output = m_directory.filePath(QStringLiteral("signature.bin"));
    if (!writeBytes(input, text.toUtf8())) {
        return QString();
    }
    const ProgramRun run = ProgramRun::run(openssl(),
        { QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"), privateKeyPath(),
            QStringLiteral("-out"), output, input },
        QProcessEnvironment::systemEnvironment());
    QFile signature(output);
    // The exit code is checked first, because the file may still hold the signature of an earlier
    // call.
    if (run.exitCode != 0 || !signature.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromLatin1(signature.readAll().toBase64());
}

bool OpenSslReleaseKey::verify(const QString& text, const QString& signatureBase64) const
{
    const QString input = m_directory.filePath(QStringLiteral("to_verify.txt"));
    const QString signature = m_directory.filePath(QStringLiteral("to_verify.sig"));
    const QString publicKey = m_directory.filePath(QStringLiteral("release_public.pem"));
    // openssl expects the raw signature, so the Base64 is decoded before it is written.
    if (!writeBytes(input, text.toUtf8()) || !writeBytes(signature, QByteArray::fromBase64(signatureBase64.toLatin1()))
        || !writeBytes(publicKey, m_publicKeyPem.toUtf8())) {
        return false;
    }
    const ProgramRun run = ProgramRun::run(openssl(),
        { QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-verify"), publicKey,
            QStringLiteral("-signature"), signature, input },
        QProcessEnvironment::systemEnvironment());
    return run.exitCode == 0 && run.standardOutput.contains(QLatin1String("Verified OK"));
}
