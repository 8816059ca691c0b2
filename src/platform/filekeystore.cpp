/*
 * Keeps one 32-byte master key in a file, encrypted and authenticated with AES-256-GCM. Writing
 * checks the key, moves an existing file aside, seals the key and stores it as one line of Base64;
 * reading goes the other way and hands the key out only when the tag fits. seal() and open() share
 * one byte layout and must change together. The wrapping key is derived anew for each read or
 * write from the ids the object holds, and that copy is wiped after use, so no field keeps it.
 */
#include "platform/filekeystore.h"

#include "platform/machineidentity.h"
#include "platform/privatefile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace {

// The header takes 3 + 12 + 16 = 31 bytes and GCM adds no padding, so a sealed 32-byte key has 63
// bytes: 84 Base64 characters and a newline in the file. Changing any of these values makes
// existing files unreadable.
const QByteArray s_magic = QByteArrayLiteral("ZK1");
constexpr int s_ivSize = 12;
constexpr int s_tagSize = 16;
constexpr int s_keySize = 32;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// magic | iv | tag | ciphertext; the magic is authenticated as additional data.
QByteArray seal(const QByteArray& wrappingKey, const QByteArray& plaintext)
{
    QByteArray iv(s_ivSize, '\0');
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // Each seal draws a new random IV, because the wrapping key stays the same for a machine and
    // account, and GCM loses its protection when an IV repeats under one key.
    if (!context || RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), s_ivSize) != 1) {
        return {};
    }
    QByteArray ciphertext(plaintext.size() + 16, '\0');
    QByteArray tag(s_tagSize, '\0');
    int length = 0;
    int finalLength = 0;
    const auto* key = reinterpret_cast<const unsigned char*>(wrappingKey.constData());
    // The cipher is chosen first without key or IV, since the IV length must be set before the IV
    // is passed. The update without an output buffer feeds in the magic; the length it reports is
    // overwritten by the next update, so the final call continues right behind the ciphertext. The
    // tag can be fetched only after that final call.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, s_ivSize, nullptr) != 1
        || EVP_EncryptInit_ex(
               context.get(), nullptr, nullptr, key, reinterpret_cast<const unsigned char*>(iv.constData()))
            != 1
        || EVP_EncryptUpdate(context.get(), nullptr, &length,
               reinterpret_cast<const unsigned char*>(s_magic.constData()), int(s_magic.size()))
            != 1
        || EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(ciphertext.data()), &length,
               reinterpret_cast<const unsigned char*>(plaintext.constData()), int(plaintext.size()))
            != 1
        || EVP_EncryptFinal_ex(
               context.get(), reinterpret_cast<unsigned char*>(ciphertext.data()) + length, &finalLength)
            != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, s_tagSize, tag.data()) != 1) {
        return {};
    }
    ciphertext.resize(length + finalLength);
    return s_magic + iv + tag + ciphertext;
}

bool open(const QByteArray& wrappingKey, const QByteArray& sealed, QByteArray& plaintext)
{
    const int headerSize = int(s_magic.size()) + s_ivSize + s_tagSize;
    // With 31 bytes or fewer there is no ciphertext. Refusing here also keeps the slices below
    // inside the data.
    if (sealed.size() <= headerSize || !sealed.startsWith(s_magic)) {
        return false;
    }
    const QByteArray iv = sealed.mid(s_magic.size(), s_ivSize);
    QByteArray tag = sealed.mid(s_magic.size() + s_ivSize, s_tagSize);
    const QByteArray ciphertext = sealed.mid(headerSize);
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray output(ciphertext.size() + 16, '\0');
    int length = 0;
    int finalLength = 0;
    const auto* key = reinterpret_cast<const unsigned char*>(wrappingKey.constData());
    // The steps mirror seal(), except that the tag is set before the final call, which is the one
    // that compares it.
    const bool opened = context
        && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, s_ivSize, nullptr) == 1
        && EVP_DecryptInit_ex(
               context.get(), nullptr, nullptr, key, reinterpret_cast<const unsigned char*>(iv.constData()))
            == 1
        && EVP_DecryptUpdate(context.get(), nullptr, &length,
               reinterpret_cast<const unsigned char*>(s_magic.constData()), int(s_magic.size()))
            == 1
        && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(output.data()), &length,
               reinterpret_cast<const unsigned char*>(ciphertext.constData()), int(ciphertext.size()))
            == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, s_tagSize, tag.data()) == 1
        && EVP_DecryptFinal_ex(
               context.get(), reinterpret_cast<unsigned char*>(output.data()) + length, &finalLength)
            == 1;
    // Decrypted bytes are in output before the tag has been checked, so on failure they are wiped
    // and plaintext stays untouched.
    if (!opened) {
        OPENSSL_cleanse(output.data(), size_t(output.size()));
        return false;
    }
    output.resize(length + finalLength);
    plaintext = output;
    return true;
}

} // namespace

FileKeyStore::FileKeyStore(const QString& directory)
    : FileKeyStore(directory, MachineIdentity::machineId(), MachineIdentity::userId())
{ }

FileKeyStore::FileKeyStore(const QString& directory, const QByteArray& machineId, uint userId)
    : m_filePath(QDir(directory).filePath(QString::fromLatin1(FileName)))
    , m_machineId(machineId)
    , m_userId(userId)
{ }

QString FileKeyStore::filePath() const
{
    return m_filePath;
}

QString FileKeyStore::name() const
{
    return QString::fromLatin1(StoreName);
}

QByteArray FileKeyStore::wrappingKey() const
{
    // SHA-256 yields 32 bytes, just what AES-256 takes as a key. The text, the separators and the
    // order of the parts belong to the file format: with any of them changed, an existing file no
    // longer opens.
    return QCryptographicHash::hash(
        "ZirovaNet master key file|" + m_machineId + "|" + QByteArray::number(m_userId),
        QCryptographicHash::Sha256);
}

PlatformKeyStore::ReadResult FileKeyStore::readMasterKey(QByteArray& key, QString* errorText)
{
    QFile file(m_filePath);
    // A missing file is a result of its own and sets no error text. The caller's key changes only
    // when the result is Loaded.
    if (!file.exists()) {
        return ReadResult::Missing;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        if (errorText) {
            *errorText = file.errorString();
        }
        return ReadResult::Failed;
    }
    // A key file is a few dozen bytes; anything large is not ours.
    const QByteArray content = file.read(4096).trimmed();
    QByteArray wrapping = wrappingKey();
    QByteArray opened;
    const bool ok = open(wrapping, QByteArray::fromBase64(content), opened);
    OPENSSL_cleanse(wrapping.data(), size_t(wrapping.size()));
    // Content of another length can open correctly and still not be a master key, so it is
    // reported like a file that does not open.
    if (!ok || opened.size() != s_keySize) {
        OPENSSL_cleanse(opened.data(), size_t(opened.size()));
        if (errorText) {
            *errorText = QStringLiteral("the key file does not open for this machine and account");
        }
        return ReadResult::Unreadable;
    }
    key = opened;
    OPENSSL_cleanse(opened.data(), size_t(opened.size()));
    return ReadResult::Loaded;
}

bool FileKeyStore::writeMasterKey(const QByteArray& key, QString* errorText)
{
    // Checked before the existing file is moved, so a key of the wrong size leaves the old one in
    // place.
    if (key.size() != s_keySize) {
        if (errorText) {
            *errorText = QStringLiteral("a master key has 32 bytes");
        }
        return false;
    }
    // An empty result from setAside() ends the call before anything is written to the path.
    if (QFileInfo::exists(m_filePath) && PrivateFile::setAside(m_filePath, errorText).isEmpty()) {
        return false;
    }
    QByteArray wrapping = wrappingKey();
    const QByteArray sealed = seal(wrapping, key);
    OPENSSL_cleanse(wrapping.data(), size_t(wrapping.size()));
    if (sealed.isEmpty()) {
        if (errorText) {
            *errorText = QStringLiteral("sealing the key failed");
        }
        return false;
    }
    return PrivateFile::write(m_filePath, sealed.toBase64() + '\n', errorText);
}

bool FileKeyStore::deleteMasterKey(QString* errorText)
{
    QFile file(m_filePath);
    // A file that is already gone counts as deleted, so calling this twice succeeds.
    if (file.exists() && !file.remove()) {
        if (errorText) {
            *errorText = file.errorString();
        }
        return false;
    }
    return true;
}
