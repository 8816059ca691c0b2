#include "identity/passwordresetadministration.h"

#include "core/clock.h"
#include "identity/adminmessagesigner.h"
#include "identity/globalidentitymanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/jsonfields.h"
#include "ledger/resettokenkey.h"

#include <QDateTime>
#include <QRandomGenerator>

namespace {

// Capital letters without I and O, then the digits 2 to 9: nothing to misread.
const char s_alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

const QString s_pending = QStringLiteral("pending");

} // namespace

PasswordResetAdministration::PasswordResetAdministration(GlobalIdentityManager* identities, BlockchainStorage* store)
    : m_identities(identities)
    , m_store(store)
{ }

QString PasswordResetAdministration::generateToken()
{
    QString token = QStringLiteral("RESET");
    QRandomGenerator* random = QRandomGenerator::system();
    for (int group = 0; group < 3; ++group) {
        token += QLatin1Char('-');
        for (int symbol = 0; symbol < 4; ++symbol) {
            token += QLatin1Char(s_alphabet[random->generate() % 32]);
        }
    }
    return token;
}

bool PasswordResetAdministration::administrator(QString* adminId, QString* adminName, Outcome* outcome) const
{
    if (!m_identities || !m_store) {
        outcome->error = QStringLiteral("Required services not available.");
        return false;
    }
    const GlobalIdentity admin = m_identities->hasValidIdentity() ? m_identities->getCurrentIdentity() : GlobalIdentity();
    if (admin.userId.isEmpty() || !m_identities->verifyAdminPrivileges(admin.userId)) {
        outcome->error = QStringLiteral("Only a signed-in ZirovaNet administrator can handle password resets.");
        return false;
    }
    *adminId = admin.userId;
    // The receivers compare this name with the signer's ledger identity.
    *adminName = admin.username.isEmpty() ? admin.userId : admin.username;
    return true;
}

QString PasswordResetAdministration::userIdOf(const QString& username) const
{
    for (const GlobalIdentity& identity : m_store->searchIdentities(username)) {
        if (identity.username == username) {
            return identity.userId;
        }
    }
    return QString();
}

PasswordResetAdministration::PreparedToken PasswordResetAdministration::prepareToken()
{
    PreparedToken prepared;
    prepared.token = generateToken();
    // The token's key comes out of a slow derivation under a salt of its own, and names the
    // token: nothing a peer sees tests a guessed token faster than that.
    prepared.salt = ResetTokenKey::newSalt();
    prepared.resetKey = ResetTokenKey::publicKeyOf(ResetTokenKey::secretOf(prepared.token, prepared.salt));
    return prepared;
}

bool PasswordResetAdministration::storeToken(const QString& username, const QString& requestId,
    const QString& adminId, const QString& adminName, const PreparedToken& prepared, Outcome* outcome)
{
    const QString& token = prepared.token;
    const QString& salt = prepared.salt;
    const QString& resetKey = prepared.resetKey;
    if (resetKey.isEmpty()) {
        outcome->error = QStringLiteral("The reset token's key could not be made. Try again.");
        return false;
    }
    const qint64 now = Clock::system().nowSecs();
    BlockchainStorage::PasswordResetToken record;
    record.tokenHash = ResetTokenKey::tokenHashOf(resetKey);
    record.username = username;
    record.generatedBy = adminName;
    record.createdTimestamp = now;
    record.expiryTimestamp = now + TokenLifetimeSeconds;
    record.requestId = requestId;

    // The user's own node finds the token by its key; the token never travels. The token's
    // public key lets the user's node prove it holds the token when it gives the account a new
    // key, and this signed notice is the approval every node checks then.
    QJsonObject notice { { QStringLiteral("type"), QStringLiteral("password_reset_token_generated") },
        { QStringLiteral("token_hash"), record.tokenHash }, { QStringLiteral("username"), username },
        { QStringLiteral("generated_by"), adminName }, { QStringLiteral("created_at"), now },
        { QStringLiteral("expires_at"), record.expiryTimestamp }, { QStringLiteral("timestamp"), now },
        { QStringLiteral("reset_key"), resetKey }, { QStringLiteral("reset_salt"), salt } };
    if (!requestId.isEmpty()) {
        notice.insert(QStringLiteral("request_id"), requestId);
    }
    const QString userId = userIdOf(username);
    if (!userId.isEmpty()) {
        notice.insert(QStringLiteral("user_id"), userId);
    }
    notice = AdminMessageSigner::sign(m_identities, notice, adminId);
    if (notice.isEmpty()) {
        outcome->error = QStringLiteral("Your signing key is not loaded, so the reset token could not be signed.");
        return false;
    }
    record.approval = QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(notice));
    if (!m_store->storePasswordResetToken(record)) {
        outcome->error = QStringLiteral("Failed to store reset token.");
        return false;
    }
    outcome->token = token;
    outcome->tokenHash = record.tokenHash;
    outcome->messages.append(notice);
    return true;
}

PasswordResetAdministration::Outcome PasswordResetAdministration::approve(
    const QString& requestId, const PreparedToken& prepared)
{
    Outcome outcome;
    QString adminId;
    QString adminName;
    if (!administrator(&adminId, &adminName, &outcome)) {
        return outcome;
    }
    const BlockchainStorage::PasswordResetRequest request = m_store->getPasswordResetRequest(requestId);
    if (request.requestId.isEmpty() || request.status != s_pending) {
        outcome.error = QStringLiteral("This request cannot be approved.");
        return outcome;
    }
    outcome.username = request.username;
    if (prepared.resetKey.isEmpty()) {
        outcome.error = QStringLiteral("The reset token's key could not be made. Try again.");
        return outcome;
    }
    const qint64 now = Clock::system().nowSecs();
    const QJsonObject approval = AdminMessageSigner::sign(m_identities,
        QJsonObject { { QStringLiteral("type"), QStringLiteral("password_reset_approval") },
            { QStringLiteral("request_id"), requestId }, { QStringLiteral("username"), request.username },
            { QStringLiteral("approving_admin"), adminName }, { QStringLiteral("timestamp"), now },
            { QStringLiteral("expiry"), now + TokenLifetimeSeconds } },
        adminId);
    if (approval.isEmpty()) {
        outcome.error = QStringLiteral("Your signing key is not loaded, so the approval could not be signed.");
        return outcome;
    }
    // The request moves forward once only; a request another administrator answered first
    // gets no token here.
    if (!m_store->updatePasswordResetRequestStatus(requestId, QStringLiteral("approved"), adminName, QString())) {
        outcome.error = QStringLiteral("This request cannot be approved.");
        return outcome;
    }
    outcome.messages.append(approval);
    if (!storeToken(request.username, requestId, adminId, adminName, prepared, &outcome)) {
        outcome.messages.clear();
        return outcome;
    }
    outcome.ok = true;
    return outcome;
}

PasswordResetAdministration::Outcome PasswordResetAdministration::deny(const QString& requestId, const QString& reason)
{
    Outcome outcome;
    QString adminId;
    QString adminName;
    if (!administrator(&adminId, &adminName, &outcome)) {
        return outcome;
    }
    if (reason.trimmed().isEmpty()) {
        outcome.error = QStringLiteral("A reason is required to deny a password reset.");
        return outcome;
    }
    const BlockchainStorage::PasswordResetRequest request = m_store->getPasswordResetRequest(requestId);
    if (request.requestId.isEmpty() || request.status != s_pending) {
        outcome.error = QStringLiteral("This request cannot be denied.");
        return outcome;
    }
    outcome.username = request.username;
    const QJsonObject denial = AdminMessageSigner::sign(m_identities,
        QJsonObject { { QStringLiteral("type"), QStringLiteral("password_reset_denial") },
            { QStringLiteral("request_id"), requestId }, { QStringLiteral("username"), request.username },
            { QStringLiteral("denying_admin"), adminName }, { QStringLiteral("reason"), reason },
            { QStringLiteral("timestamp"), Clock::system().nowSecs() } },
        adminId);
    if (denial.isEmpty()) {
        outcome.error = QStringLiteral("Your signing key is not loaded, so the denial could not be signed.");
        return outcome;
    }
    if (!m_store->updatePasswordResetRequestStatus(requestId, QStringLiteral("denied"), adminName, reason)) {
        outcome.error = QStringLiteral("This request cannot be denied.");
        return outcome;
    }
    outcome.messages.append(denial);
    outcome.ok = true;
    return outcome;
}

PasswordResetAdministration::Outcome PasswordResetAdministration::issueToken(
    const QString& username, const PreparedToken& prepared)
{
    Outcome outcome;
    QString adminId;
    QString adminName;
    if (!administrator(&adminId, &adminName, &outcome)) {
        return outcome;
    }
    // Only an account the ledger knows by exactly this name can be reset.
    if (username.isEmpty() || userIdOf(username).isEmpty()) {
        outcome.error = QStringLiteral("User '%1' not found in the system.").arg(username);
        return outcome;
    }
    outcome.username = username;
    outcome.ok = storeToken(username, QString(), adminId, adminName, prepared, &outcome);
    return outcome;
}
