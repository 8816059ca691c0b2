#include "network/signedadmincommand.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>

namespace {

QString textOf(const QJsonObject& command, const char* member)
{
    const QJsonValue value = command.value(QLatin1String(member));
    return value.isString() ? value.toString() : QString();
}

} // namespace

SignedAdminCommand::SignedAdminCommand(int capacity)
    : m_capacity(capacity)
    , m_crypto(std::make_unique<ZirovaCrypto::CryptoManager>())
{ }

SignedAdminCommand::~SignedAdminCommand() = default;

bool SignedAdminCommand::verifies(const QJsonObject& command, const QString& adminId)
{
    const QString publicKey = m_keyLookup ? m_keyLookup(adminId) : QString();
    if (publicKey.isEmpty()) {
        return false;
    }
    QJsonObject signedPart = command;
    signedPart.remove(QStringLiteral("signature"));
    const QString text = QString::fromUtf8(QJsonDocument(signedPart).toJson(QJsonDocument::Compact));
    ZirovaCrypto::DigitalSignature signature;
    signature.signature = textOf(command, "signature");
    signature.publicKeyId = adminId;
    signature.algorithm = ZirovaCrypto::CryptoManager::SIGNATURE_ALGORITHM;
    signature.timestamp = Clock::system().nowUtc();
    signature.dataHash = m_crypto->sha256Hash(text);
    return m_crypto->verifyStringSignature(text, signature, publicKey);
}

QJsonObject SignedAdminCommand::sign(
    QJsonObject command, const QString& adminId, const ZirovaCrypto::KeyPair& key, qint64 nowMs)
{
    if (adminId.isEmpty()) {
        return {};
    }
    command.remove(QStringLiteral("signature"));
    command.insert(QStringLiteral("adminId"), adminId);
    command.insert(QStringLiteral("timestamp"), double(nowMs));
    command.insert(QStringLiteral("nonce"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString text = QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
    ZirovaCrypto::CryptoManager crypto;
    const QString signature = crypto.signString(text, key).signature;
    if (signature.isEmpty()) {
        return {};
    }
    command.insert(QStringLiteral("signature"), signature);
    return command;
}

bool SignedAdminCommand::admit(const QJsonObject& command, qint64 nowMs, QString* refusal)
{
    const QString adminId = textOf(command, "adminId");
    const QString nonce = textOf(command, "nonce");
    const QJsonValue time = command.value(QLatin1String("timestamp"));
    if (adminId.isEmpty() || nonce.isEmpty() || textOf(command, "signature").isEmpty() || !time.isDouble()) {
        *refusal = QStringLiteral("it is not signed by an administrator with a time and a nonce");
        return false;
    }
    const qint64 signedAt = qint64(time.toDouble());
    if (signedAt < nowMs - WindowMs || signedAt > nowMs + WindowMs) {
        *refusal = QStringLiteral("it was signed at a time too far from now");
        return false;
    }
    // Nonces older than the window are refused by their time already.
    while (!m_order.isEmpty() && m_taken.value(m_order.first()) < nowMs - WindowMs) {
        m_taken.remove(m_order.takeFirst());
    }
    const QString key = adminId + QLatin1Char('\n') + nonce;
    if (m_taken.contains(key)) {
        *refusal = QStringLiteral("it was received before");
        return false;
    }
    // Only a verified command is remembered, so a forger cannot use up a genuine nonce.
    if (!verifies(command, adminId)) {
        *refusal = QStringLiteral("its signature does not verify with the administrator's ledger key");
        return false;
    }
    m_taken.insert(key, signedAt);
    m_order.append(key);
    while (m_order.size() > m_capacity) {
        m_taken.remove(m_order.takeFirst());
    }
    return true;
}
