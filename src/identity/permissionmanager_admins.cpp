// Appointing and revoking network administrators: a signed type-2 "edit" transaction from the
// signed-in administrator, stored in the ledger (which applies it to the target's row and
// makes the chain of grants say so), then the audit row and the signals.

#include "identity/permissionmanager.h"

#include "core/clock.h"
#include "identity/globalidentitymanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/jsonfields.h"

#include <QDateTime>
#include <QDebug>

namespace {

const char* const s_grantAction = "grant_zirovanet_admin";
const char* const s_revokeAction = "revoke_zirovanet_admin";

} // namespace

bool PermissionManager::refuseActor(const QString& adminId, const QString& targetId, const char* action)
{
    // The transaction is signed with the signed-in user's key and names that user as the
    // acting administrator; a decision in anyone else's name is refused.
    const QString current = m_identityManager ? m_identityManager->getCurrentIdentity().userId : QString();
    if (!current.isEmpty() && current == adminId) {
        return false;
    }
    qWarning().noquote() << "[PermissionManager] User" << adminId << "is not the signed-in administrator;"
                         << "refusing" << QLatin1String(action) << "for" << targetId;
    Q_EMIT permissionDenied(adminId, QLatin1String(action),
        QStringLiteral("Only the signed-in administrator can act in their own name"));
    return true;
}

QJsonObject PermissionManager::adminEditData(
    const QString& adminId, const GlobalIdentity& changed, const QString& reason) const
{
    QJsonObject updatedFields = m_storage->identityToJson(changed);
    if (!changed.publicKey.isEmpty()) {
        updatedFields.insert(QStringLiteral("publicKey"), QString::fromLatin1(changed.publicKey.toBase64()));
    }
    return QJsonObject { { QStringLiteral("action"), QStringLiteral("edit") },
        { QStringLiteral("adminId"), adminId }, { QStringLiteral("reason"), reason },
        { QStringLiteral("updatedFields"), updatedFields },
        { QStringLiteral("timestamp"), Clock::system().nowUtc().toString(Qt::ISODate) } };
}

bool PermissionManager::grantZirovaNetAdmin(
    const QString& adminId, const QString& targetId, const QString& reason)
{
    if (!isZirovaNetAdmin(adminId)) {
        qWarning().noquote() << "[PermissionManager] User" << adminId << "attempted to grant admin to"
                             << targetId << "without permission";
        Q_EMIT permissionDenied(
            adminId, QLatin1String(s_grantAction), QStringLiteral("Requires ZirovaNet Admin privileges"));
        return false;
    }
    if (refuseActor(adminId, targetId, s_grantAction)) {
        return false;
    }
    // A reason made of blanks says nothing.
    if (reason.trimmed().isEmpty()) {
        qWarning() << "[PermissionManager] Cannot grant admin without reason";
        return false;
    }
    if (!m_identityManager) {
        qWarning() << "[PermissionManager] IdentityManager unavailable - cannot verify/administer keys";
        return false;
    }
    if (!m_identityManager->hasAdminPrivateKey()) {
        qWarning() << "[PermissionManager] Cannot grant admin - admin private key not loaded. Please "
                      "re-authenticate.";
        return false;
    }
    GlobalIdentity target = m_storage->getIdentity(targetId);
    if (target.userId.isEmpty()) {
        qWarning().noquote() << "[PermissionManager] Target user" << targetId << "not found";
        return false;
    }
    if (isZirovaNetAdmin(targetId)) {
        qDebug().noquote() << "[PermissionManager] User" << targetId << "is already ZirovaNet admin";
        return true;
    }
    target.isZirovaNetAdmin = true;
    if (!submitAdminEdit(adminId, target, reason, "grant")) {
        return false;
    }
    qDebug().noquote() << "[PermissionManager] Granted ZirovaNet admin to" << targetId << "by" << adminId
                       << "- Reason:" << reason;
    logAudit(adminId, targetId, QString(), QLatin1String(s_grantAction), reason,
        QJsonObject {
            { QStringLiteral("target_user_id"), targetId }, { QStringLiteral("granted_by"), adminId } });
    Q_EMIT auditLogEntry(
        adminId, QLatin1String(s_grantAction), QStringLiteral("Granted ZirovaNet admin to %1").arg(targetId));
    Q_EMIT permissionLevelChanged(targetId, PermissionLevel::NetworkAdmin);
    return true;
}

bool PermissionManager::revokeZirovaNetAdmin(
    const QString& adminId, const QString& targetId, const QString& reason)
{
    if (!isZirovaNetAdmin(adminId)) {
        qWarning().noquote() << "[PermissionManager] User" << adminId << "attempted to revoke admin from"
                             << targetId << "without permission";
        Q_EMIT permissionDenied(
            adminId, QLatin1String(s_revokeAction), QStringLiteral("Requires ZirovaNet Admin privileges"));
        return false;
    }
    if (refuseActor(adminId, targetId, s_revokeAction)) {
        return false;
    }
    // A reason made of blanks says nothing.
    if (reason.trimmed().isEmpty()) {
        qWarning() << "[PermissionManager] Cannot revoke admin without reason";
        return false;
    }
    // Revoking is as weighty as granting: it too needs the administrator's signing key.
    if (!m_identityManager) {
        qWarning() << "[PermissionManager] IdentityManager unavailable - cannot verify/administer keys";
        return false;
    }
    if (!m_identityManager->hasAdminPrivateKey()) {
        qWarning() << "[PermissionManager] Cannot revoke admin - admin private key not loaded. Please "
                      "re-authenticate.";
        return false;
    }
    if (targetId == adminId) {
        qWarning() << "[PermissionManager] Cannot demote yourself";
        Q_EMIT permissionDenied(adminId, QLatin1String(s_revokeAction),
            QStringLiteral("Cannot demote yourself - have another admin do it"));
        return false;
    }
    GlobalIdentity target = m_storage->getIdentity(targetId);
    if (target.userId.isEmpty()) {
        qWarning().noquote() << "[PermissionManager] Target user" << targetId << "not found";
        return false;
    }
    if (!isZirovaNetAdmin(targetId)) {
        qDebug().noquote() << "[PermissionManager] User" << targetId << "is not ZirovaNet admin";
        return true;
    }
    target.isZirovaNetAdmin = false;
    if (!submitAdminEdit(adminId, target, reason, "revoke")) {
        return false;
    }
    qDebug().noquote() << "[PermissionManager] Revoked ZirovaNet admin from" << targetId << "by" << adminId
                       << "- Reason:" << reason;
    logAudit(adminId, targetId, QString(), QLatin1String(s_revokeAction), reason,
        QJsonObject {
            { QStringLiteral("target_user_id"), targetId }, { QStringLiteral("revoked_by"), adminId } });
    Q_EMIT auditLogEntry(adminId, QLatin1String(s_revokeAction),
        QStringLiteral("Revoked ZirovaNet admin from %1").arg(targetId));
    const PermissionLevel level = getPermissionLevel(targetId);
    Q_EMIT permissionLevelChanged(targetId, level);
    // The founder's right comes from the pinned key, not from grants: it outlives any edit.
    return level != PermissionLevel::NetworkAdmin;
}

bool PermissionManager::submitAdminEdit(
    const QString& adminId, const GlobalIdentity& changed, const QString& reason, const char* verb)
{
    if (!m_identityManager) {
        qWarning() << "[PermissionManager] IdentityManager unavailable - cannot verify/administer keys";
        return false;
    }
    const ZirovaBlockchain::Transaction transaction = m_identityManager->createAdministrativeTransaction(
        changed.userId, ZirovaBlockchain::UserUpdate, adminEditData(adminId, changed, reason));
    if (transaction.signature.isEmpty()) {
        qWarning().noquote() << QStringLiteral("[PermissionManager] Failed to sign admin %1 transaction")
                                    .arg(QLatin1String(verb));
        return false;
    }
    // The stored transaction is what makes the change count, here and on every node that
    // receives it: the ledger applies it to the target's row itself.
    if (!m_storage->storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
        qWarning().noquote() << QStringLiteral("[PermissionManager] Failed to store admin %1 transaction")
                                    .arg(QLatin1String(verb));
        return false;
    }
    return true;
}

void PermissionManager::logAudit(const QString& adminId, const QString& targetId, const QString& communityId,
    const QString& action, const QString& reason, const QJsonObject& details)
{
    if (!m_storage) {
        qWarning() << "[PermissionManager] Cannot log audit - BlockchainStorage is null";
        return;
    }
    qDebug().noquote() << "[PermissionManager] AUDIT:" << action << "| Admin:" << adminId
                       << "| Target:" << targetId << "| Community:" << communityId << "| Reason:" << reason;
    const qint64 now = Clock::system().nowSecs();
    const QJsonObject entry { { QStringLiteral("timestamp"), now },
        { QStringLiteral("admin_user_id"), adminId }, { QStringLiteral("target_user_id"), targetId },
        { QStringLiteral("community_id"), communityId }, { QStringLiteral("action"), action },
        { QStringLiteral("reason"), reason }, { QStringLiteral("details"), details } };
    if (m_storage->writePermissionAuditLog(now, adminId, targetId, communityId, action, reason,
            QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(details)))) {
        qDebug().noquote() << "[PermissionManager] Audit entry saved to database:"
                           << QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(entry));
    } else {
        qWarning() << "[PermissionManager] Failed to write audit log";
    }
}
