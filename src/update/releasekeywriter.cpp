/*
 * Generates key pairs, encrypts the private halves and puts both halves into files as one
 * all-or-nothing step. generateAndWrite first makes all pairs, then prepares the folder, then
 * stages each file under a temporary name, and commits them at the end. A failure before the
 * commits therefore leaves no key file under its final name, and a failed commit removes those
 * already made. Result carries the outcome: ok stays false and error holds a sentence unless the
 * last step is reached.
 */
#include "update/releasekeywriter.h"

#include "core/cryptomanager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace {

// Overwrites the bytes before releasing them; OPENSSL_cleanse is used because a plain memset on
// memory about to be freed may be optimised away. The array must not be shared: data() would
// detach it, and the overwriting would hit the new copy.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty()) {
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    }
    bytes.clear();
}

const QFileDevice::Permissions s_ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

// The default source builds a CryptoManager for each call, so nothing is kept between pairs.
// setKeySource can replace it before generateAndWrite is called.
ReleaseKeyWriter::ReleaseKeyWriter()
    : m_keySource([] {
        ZirovaCrypto::CryptoManager crypto;
        return crypto.generateKeyPair();
    })
{ }

// A chain in which each step runs only if the one before gave a result, so any failure, or an
// empty passphrase, ends in an empty array. The unique_ptrs free whatever was created on each
// path.
QByteArray ReleaseKeyWriter::encryptedPkcs8(const QString& privateKeyPem, const QString& passphrase)
{
    QByteArray pem = privateKeyPem.toUtf8();
    QByteArray secret = passphrase.toUtf8();
    QByteArray result;
    // The BIO reads from pem's own memory without copying it, so pem must stay alive and unchanged
    // until the key has been parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.constData(), int(pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        key ? EVP_PKEY2PKCS8(key.get()) : nullptr, &PKCS8_PRIV_KEY_INFO_free);
    // With -1 the scheme is PBES2 with the cipher given, and the null salt of length 0 makes
    // OpenSSL generate a random one. Encrypting the same key twice therefore gives different text.
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sealed(info && !secret.isEmpty()
            ? PKCS8_encrypt(-1, EVP_aes_256_cbc(), secret.constData(), int(secret.size()), nullptr, 0,
                  Pbkdf2Iterations, info.get())
            : nullptr,
        &X509_SIG_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (sealed && out && PEM_write_bio_PKCS8(out.get(), sealed.get()) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(out.get(), &data);
        // The data still belongs to the BIO, so it is copied before the BIO is freed.
        result = QByteArray(data, int(length));
    }
    wipe(pem);
    wipe(secret);
    return result;
}

// An empty list of specs still creates the folder and succeeds with no keys.
ReleaseKeyWriter::Result ReleaseKeyWriter::generateAndWrite(
    const QString& folder, const QList<KeySpec>& specs, const QString& passphrase)
{
    Result result;
    result.folder = QDir(folder).absolutePath();
    if (passphrase.isEmpty()) {
        result.error = QStringLiteral("A passphrase is required to protect the private keys.");
        return result;
    }
    // All pairs are made before the disk is touched, so a failed generation does not even leave a
    // new folder. One pair is appended per spec, which lets the writing loop match them by index.
    QList<ZirovaCrypto::KeyPair> pairs;
    for (const KeySpec& spec : specs) {
        ZirovaCrypto::KeyPair pair = m_keySource();
        if (pair.publicKey.isEmpty() || pair.privateKey.isEmpty()) {
            result.error = QStringLiteral("The %1 key pair could not be generated.").arg(spec.label);
            return result;
        }
        pair.keyId = spec.keyId;
        pairs.append(pair);
    }

    QDir dir(result.folder);
    if (!dir.exists() && !QDir().mkpath(result.folder)) {
        result.error = QStringLiteral("The folder %1 could not be created.").arg(QDir::toNativeSeparators(result.folder));
        return result;
    }
    // Done before the first temporary file is created, and also for a folder that already existed.
    if (!QFile::setPermissions(result.folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        result.error = QStringLiteral("The folder %1 could not be made private.").arg(QDir::toNativeSeparators(result.folder));
        return result;
    }

    // Every file is written to its temporary name first; only when all are written do they
    // take their names.
    std::vector<std::unique_ptr<QSaveFile>> files;
    const QString generated = QDateTime::currentDateTime().toString(Qt::ISODate);
    // Narrows the permissions before writing, so the content is not in the file while others could
    // read it. A file that fails here is cancelled and destroyed, which removes its temporary
    // file.
    const auto stage = [&files, &dir, &result](const QString& name, const QByteArray& content) {
        auto file = std::make_unique<QSaveFile>(dir.filePath(name));
        if (!file->open(QIODevice::WriteOnly) || !file->setPermissions(s_ownerOnly) || file->write(content) != content.size()) {
            result.error = QStringLiteral("Failed to create %1 file").arg(name);
            file->cancelWriting();
            return false;
        }
        files.push_back(std::move(file));
        return true;
    };
    for (int index = 0; index < specs.size(); ++index) {
        const KeySpec& spec = specs.at(index);
        ZirovaCrypto::KeyPair& pair = pairs[index];
        QByteArray sealed = encryptedPkcs8(pair.privateKey, passphrase);
        // Blanked before the check below, so the failure path is covered too.
        pair.privateKey.fill(QChar(u'\0'));
        if (sealed.isEmpty()) {
            result.error = QStringLiteral("The %1 private key could not be encrypted.").arg(spec.label);
            return result;
        }
        // The readable lines stand before the PEM block, where PEM readers skip text up to the
        // BEGIN line, so the file can be loaded as it is.
        const QByteArray privateText = QStringLiteral("%1 PRIVATE KEY\nKey ID: %2\nGenerated: %3\n\n")
                                           .arg(spec.label, spec.keyId, generated)
                                           .toUtf8()
            + sealed;
        const QByteArray publicText
            = QStringLiteral("%1 PUBLIC KEY\nKey ID: %2\n\n%3").arg(spec.label, spec.keyId, pair.publicKey).toUtf8();
        const bool staged = stage(spec.fileStem + QStringLiteral("_private.key"), privateText)
            && stage(spec.fileStem + QStringLiteral("_public.key"), publicText);
        wipe(sealed);
        if (!staged) {
            return result; // the staged files are dropped unwritten
        }
        WrittenKey written;
        written.keyId = spec.keyId;
        written.label = spec.label;
        written.publicKey = pair.publicKey;
        written.privateKeyPath = dir.filePath(spec.fileStem + QStringLiteral("_private.key"));
        written.publicKeyPath = dir.filePath(spec.fileStem + QStringLiteral("_public.key"));
        result.keys.append(written);
    }
    QStringList committed;
    // With two specs there are four files. If the third commit fails, the first two are removed by
    // path, and the third and fourth vanish when their QSaveFile objects are destroyed.
    for (const std::unique_ptr<QSaveFile>& file : files) {
        if (!file->commit()) {
            result.error = QStringLiteral("Failed to create %1 file").arg(QFileInfo(file->fileName()).fileName());
            for (const QString& path : std::as_const(committed)) {
                QFile::remove(path);
            }
            result.keys.clear();
            return result;
        }
        QFile::setPermissions(file->fileName(), s_ownerOnly);
        committed.append(file->fileName());
    }
    result.ok = true;
    return result;
}
