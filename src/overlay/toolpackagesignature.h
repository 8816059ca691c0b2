#pragma once

#include "core/keypair.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The signed statement that makes a downloaded tool package installable: which tool, version
// and file it is, and the SHA-256 and size of that file, signed with the release key. It is
// published next to the package as "<package file name>.sig".
class ToolPackageSignature
{
public:
    static constexpr char FileSuffix[] = ".sig";

    QString toolId;
    QString version;
    QString file;
    QString sha256;
    qint64 size = 0;

    // The exact text that is signed: compact JSON of the five facts.
    QString signedText() const;
    // The ".sig" document, signed with the release key pair (the release tool and tests).
    QByteArray sign(const ZirovaCrypto::KeyPair& releaseKeyPair) const;
    // Reads and checks a ".sig" document against the release public key; false with a
    // sentence in errorText when it is malformed or the signature does not hold.
    static bool verify(const QByteArray& document, const QString& publicKeyPem, ToolPackageSignature* facts,
        QString* errorText);
};
