/*
 * Turns a founder key pair into a JSON file with an encrypted private key, and back. On the way
 * out seal() checks and encrypts the pair in memory and save() writes it; on the way in load()
 * parses the file and unlock() decrypts it and checks that the parts match. isLoaded() guards both
 * directions: load(), unlock() and save() refuse a keystore that fails it. Failures come back as
 * false or an empty value, with the reason in the log or in errorText.
 */
#include "core/founderkeystore.h"

#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "core/timestamp.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// The first 16 hex digits (8 bytes) of the SHA-256 and "...", so that log lines can tell two
// sealed blobs apart without containing them.
QString shortHash(const QString& text)
{
    return QString::fromLatin1(
               QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(16))
        + QStringLiteral("...");
}

// Callers may pass null when they only need the result, so a null target is skipped.
void setError(QString* errorText, const QString& text)
{
    if (errorText) {
        *errorText = text;
    }
}

} // namespace

QString FounderKeystore::defaultPath(const QString& directory)
{
    QString base = directory;
    // Strips every trailing slash, so "data//" gives "data/founder_keystore.json" and "/" gives
    // "/founder_keystore.json".
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return base + QLatin1Char('/') + QLatin1String(FileName);
}

bool FounderKeystore::isLoaded() const
{
    // publicKeyPem and createdAt are not tested here, so load() accepts a file without them;
    // unlock() is where both are checked.
    return !userId.isEmpty() && !fingerprint.isEmpty() && !encryptedKey.isEmpty();
}

bool FounderKeystore::load(const QString& filePath, FounderKeystore& keystore)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug().noquote() << "[FounderKeystore] Keystore file not found:" << filePath;
        return false;
    }
    // Text that is not a JSON object yields an empty object, whose missing version counts as 0 and
    // is refused below. Versions above 1 pass that check.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    file.close();

    // A whole number of at least 1; a fraction or a number written as text is not a version.
    if (root.value(QStringLiteral("version")).toInteger(0) < 1) {
        qWarning().noquote() << "[FounderKeystore] Unrecognised keystore version";
        return false;
    }

    // Read aside and handed over whole: a refused file never leaves a half-filled keystore.
    FounderKeystore read;
    read.userId = root.value(QStringLiteral("userId")).toString();
    read.fingerprint = root.value(QStringLiteral("fingerprint")).toString();
    read.publicKeyPem = root.value(QStringLiteral("publicKeyPem")).toString();
    read.encryptedKey = root.value(QStringLiteral("encryptedKey")).toString();
    read.createdAt = root.value(QStringLiteral("createdAt")).toString();

    if (!read.isLoaded()) {
        qWarning().noquote() << "[FounderKeystore] Keystore file is missing required fields";
        return false;
    }
    keystore = read;

    // Computed for the log only: a fingerprint that differs from the file's does not fail the
    // load, it makes unlock() refuse.
    const QString computed = FirstAdminConfig::derFingerprint(keystore.publicKeyPem.toUtf8());
    qDebug().noquote() << "[FounderKeystore] Loaded keystore userId:" << keystore.userId
                       << "createdAt:" << keystore.createdAt;
    qDebug().noquote() << "[FounderKeystore]   file fingerprint:" << keystore.fingerprint.left(16) + "..."
                       << "computed:" << computed.left(16) + "...";
    qDebug().noquote() << "[FounderKeystore]   encryptedKey SHA256:" << shortHash(keystore.encryptedKey)
                       << QStringLiteral("(len=%1)").arg(keystore.encryptedKey.toUtf8().size());
    return true;
}

ZirovaCrypto::KeyPair FounderKeystore::unlock(const QString& passphrase) const
{
    if (!isLoaded()) {
        qWarning().noquote() << "[FounderKeystore] Cannot unlock — keystore not loaded";
        return {};
    }

    // Recomputed from the stored PEM, so an edit to either the key or the fingerprint member shows
    // up as a difference.
    const QString fileFingerprint = FirstAdminConfig::derFingerprint(publicKeyPem.toUtf8());
    const QDateTime created = Zirova::Timestamp::fromStringCanonical(createdAt);
    // These checks cost nothing, while the decryption below runs a deliberately slow key
    // derivation: a file that cannot pass is refused before it.
    if (fingerprint != fileFingerprint || !created.isValid()) {
        qWarning().noquote() << "[FounderKeystore] Keystore keypair or fingerprint mismatch";
        return {};
    }

    // An empty result is the only failure sign used here; the user sees a wrong passphrase as the
    // likely cause.
    ZirovaCrypto::CryptoManager crypto;
    const QString privateKeyPem = crypto.decryptPrivateKey(encryptedKey.toUtf8(), passphrase);
    if (privateKeyPem.isEmpty()) {
        qWarning().noquote() << "[FounderKeystore] Failed to decrypt private key — wrong passphrase?";
        qDebug().noquote() << "[FounderKeystore]   encryptedKey SHA256:" << shortHash(encryptedKey);
        return {};
    }

    // The derived key serves the log line alone; validateKeyPair() below decides whether the
    // private key fits the stored public key.
    const QString derivedPublicKey = crypto.derivePublicKeyFromPrivate(privateKeyPem);
    qDebug().noquote() << "[FounderKeystore] Derived public key fingerprint:"
                       << crypto.getPublicKeyFingerprint(derivedPublicKey).left(16) + "..."
                       << "file fingerprint:" << fileFingerprint.left(16) + "...";

    // The stored public key is used, not the derived one, and the id is the founder's user id.
    // created was parsed before decryption, so it is known to be valid here.
    ZirovaCrypto::KeyPair keyPair;
    keyPair.publicKey = publicKeyPem;
    keyPair.privateKey = privateKeyPem;
    keyPair.keyId = userId;
    keyPair.createdAt = created;
    if (!crypto.validateKeyPair(keyPair)) {
        qWarning().noquote() << "[FounderKeystore] Keystore keypair or fingerprint mismatch";
        return {};
    }
    return keyPair;
}

// Each check returns a default keystore, which isLoaded() reports as not loaded, so a failed seal
// cannot be saved by mistake.
FounderKeystore FounderKeystore::seal(const QString& userId, const ZirovaCrypto::KeyPair& keyPair,
    const QString& passphrase, QString* errorText)
{
    // validateKeyPair() receives the pair only and never sees this separate id, so it is checked
    // on its own.
    if (userId.isEmpty()) {
        setError(errorText, QStringLiteral("The founder user id is empty"));
        return {};
    }
    if (passphrase.isEmpty()) {
        setError(errorText, QStringLiteral("The passphrase is empty"));
        return {};
    }
    ZirovaCrypto::CryptoManager crypto;
    if (!crypto.validateKeyPair(keyPair)) {
        setError(errorText, QStringLiteral("The key pair is not usable: %1").arg(crypto.lastError()));
        return {};
    }
    const QByteArray sealed = crypto.encryptPrivateKey(keyPair.privateKey, passphrase);
    if (sealed.isEmpty()) {
        setError(errorText, QStringLiteral("Could not encrypt the private key: %1").arg(crypto.lastError()));
        return {};
    }
    // keyPair.keyId is not stored: after a round trip the pair carries userId as its id. The
    // fingerprint is taken from the same PEM text that is stored, which is what unlock() compares.
    FounderKeystore keystore;
    keystore.userId = userId;
    keystore.fingerprint = FirstAdminConfig::derFingerprint(keyPair.publicKey.toUtf8());
    keystore.publicKeyPem = keyPair.publicKey;
    keystore.encryptedKey = QString::fromLatin1(sealed);
    keystore.createdAt = Zirova::Timestamp::toStringCanonical(keyPair.createdAt);
    return keystore;
}

bool FounderKeystore::save(const QString& filePath, QString* errorText) const
{
    if (!isLoaded()) {
        setError(errorText, QStringLiteral("The keystore is incomplete"));
        return false;
    }
    // Checked before anything is opened, since commit() would put the new file in the place of an
    // old one.
    if (QFileInfo::exists(filePath)) {
        setError(errorText, QStringLiteral("%1 already exists; it is never replaced").arg(filePath));
        return false;
    }
    QJsonObject root;
    root.insert(QStringLiteral("version"), FormatVersion);
    root.insert(QStringLiteral("userId"), userId);
    root.insert(QStringLiteral("fingerprint"), fingerprint);
    root.insert(QStringLiteral("publicKeyPem"), publicKeyPem);
    root.insert(QStringLiteral("encryptedKey"), encryptedKey);
    root.insert(QStringLiteral("createdAt"), createdAt);

    // QSaveFile writes to a temporary file and renames it on commit(), so a failed save leaves no
    // partial keystore at filePath. The permissions are narrowed before the first byte is written,
    // so the sealed key is never in a file with wider access.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        setError(errorText, QStringLiteral("Cannot write %1: %2").arg(filePath, file.errorString()));
        return false;
    }
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    // The result of write() needs no check of its own: QSaveFile remembers a write error and
    // commit() then fails.
    if (!file.commit()) {
        setError(errorText, QStringLiteral("Cannot write %1: %2").arg(filePath, file.errorString()));
        return false;
    }
    return true;
}
