/*
 * Builds and checks the signed statement for a tool package. signedText() is the shared base:
 * sign() signs it and stores its fields beside the signature, and verify() rebuilds it from the
 * fields it read before checking the signature.
 */
#include "toolpackagesignature.h"

#include "core/cryptomanager.h"

#include <QJsonDocument>
#include <QRegularExpression>

// QJsonObject keeps its keys sorted, so equal facts give equal text whatever the order they are
// listed in. Changing a key or the format makes earlier signatures fail.
QString ToolPackageSignature::signedText() const
{
    const QJsonObject facts { { QStringLiteral("toolId"), toolId }, { QStringLiteral("version"), version },
        { QStringLiteral("file"), file }, { QStringLiteral("sha256"), sha256 }, { QStringLiteral("size"), size } };
    return QString::fromUtf8(QJsonDocument(facts).toJson(QJsonDocument::Compact));
}

QByteArray ToolPackageSignature::sign(const ZirovaCrypto::KeyPair& releaseKeyPair) const
{
    ZirovaCrypto::CryptoManager crypto;
    const ZirovaCrypto::DigitalSignature signature = crypto.signString(signedText(), releaseKeyPair);
    QJsonObject document = QJsonDocument::fromJson(signedText().toUtf8()).object();
    document.insert(QStringLiteral("signature"), signature.toJson());
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

// Both facts and errorText may be null. facts is written on success only, so a failed check leaves
// the caller's object as it was.
bool ToolPackageSignature::verify(
    const QByteArray& document, const QString& publicKeyPem, ToolPackageSignature* facts, QString* errorText)
{
    const auto fail = [errorText](const QString& text) {
        if (errorText) {
            *errorText = text;
        }
        return false;
    };
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    if (error.error != QJsonParseError::NoError || !parsed.isObject()) {
        return fail(QObject::tr("the signature file is not a JSON object"));
    }
    const QJsonObject object = parsed.object();
    ToolPackageSignature read;
    read.toolId = object.value(QStringLiteral("toolId")).toString();
    read.version = object.value(QStringLiteral("version")).toString();
    read.file = object.value(QStringLiteral("file")).toString();
    read.sha256 = object.value(QStringLiteral("sha256")).toString();
    const QJsonValue size = object.value(QStringLiteral("size"));
    // A missing or non-numeric size becomes -1 and is refused below. A fraction is refused too:
    // 10.5 is cut to 10, which no longer equals the value read.
    read.size = size.isDouble() ? qint64(size.toDouble()) : -1;
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (read.toolId.isEmpty() || read.version.isEmpty() || read.file.isEmpty() || !hex.match(read.sha256).hasMatch()
        || read.size < 1 || double(read.size) != size.toDouble()) {
        return fail(QObject::tr("the signature file lacks the tool, version, file, SHA-256 or size"));
    }
    // A missing signature turns into an empty object here, to be caught by isValid().
    const ZirovaCrypto::DigitalSignature signature
        = ZirovaCrypto::DigitalSignature::fromJson(object.value(QStringLiteral("signature")).toObject());
    if (!signature.isValid()) {
        return fail(QObject::tr("the package is not signed"));
    }
    ZirovaCrypto::CryptoManager crypto;
    if (publicKeyPem.isEmpty()) {
        return fail(QObject::tr("this node trusts no release key, as the setting release/publicKeyPem holds none it "
                                "can use"));
    }
    // The text is rebuilt, not taken from the document, so its spacing, key order and added
    // signature entry do not affect the check.
    if (!crypto.verifyStringSignature(read.signedText(), signature, publicKeyPem)) {
        return fail(QObject::tr("the signature does not match the release key"));
    }
    if (facts) {
        *facts = read;
    }
    return true;
}
