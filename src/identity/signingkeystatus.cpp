#include "identity/signingkeystatus.h"

#include "identity/globalidentitymanager.h"
#include "ledger/blockchainstorage.h"

#include <QDebug>

SigningKeyStatus::SigningKeyStatus(QObject* parent)
    : QObject(parent)
{ }

void SigningKeyStatus::attach(GlobalIdentityManager* identityManager, BlockchainStorage* ledgerStore)
{
    if (m_identityManager) {
        disconnect(m_identityManager, nullptr, this, nullptr);
    }
    if (m_ledgerStore) {
        disconnect(m_ledgerStore, nullptr, this, nullptr);
    }
    m_identityManager = identityManager;
    m_ledgerStore = ledgerStore;
    if (identityManager) {
        connect(identityManager, &GlobalIdentityManager::identityChanged, this, &SigningKeyStatus::recheck);
        connect(identityManager, &GlobalIdentityManager::signedOut, this, &SigningKeyStatus::recheck);
        connect(identityManager, &GlobalIdentityManager::signingKeyChanged, this, &SigningKeyStatus::recheck);
    }
    if (ledgerStore) {
        // Appointing or retiring a validator makes the signed-in account one or not.
        connect(ledgerStore, &BlockchainStorage::validatorActivated, this, &SigningKeyStatus::recheck);
        connect(ledgerStore, &BlockchainStorage::validatorRevoked, this, &SigningKeyStatus::recheck);
        connect(ledgerStore, &BlockchainStorage::validatorKeyRotated, this, &SigningKeyStatus::recheck);
        connect(ledgerStore, &BlockchainStorage::ledgerReplaced, this, &SigningKeyStatus::recheck);
        // A reset elsewhere reaches this node as a change of the account's row.
        connect(ledgerStore, &BlockchainStorage::identityStored, this, [this](const QString& userId) {
            if (m_identityManager && userId == m_identityManager->getCurrentIdentity().userId) {
                recheck();
            }
        });
    }
    recheck();
}

void SigningKeyStatus::recheck()
{
    const QString notice = m_identityManager ? m_identityManager->replacedKeyNotice() : QString();
    if (notice != m_replacedKeyNotice) {
        m_replacedKeyNotice = notice;
        if (!notice.isEmpty()) {
            qWarning().noquote() << "[SigningKeyStatus]" << notice;
        }
        Q_EMIT replacedKeyNoticeChanged(notice);
    }
    const bool needsUnlock = m_identityManager && m_identityManager->needsSigningKey();
    if (needsUnlock == m_needsUnlock) {
        return;
    }
    m_needsUnlock = needsUnlock;
    qInfo().noquote() << "[SigningKeyStatus]"
                      << (needsUnlock
                                 ? QStringLiteral("This validator cannot sign: its signing key is locked")
                                 : QStringLiteral("Signing key available or not needed"));
    Q_EMIT changed(needsUnlock);
}
