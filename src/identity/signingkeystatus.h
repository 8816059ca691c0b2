#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class BlockchainStorage;
class GlobalIdentityManager;

// Why this node cannot sign, where it should. Whether it is a validator that cannot sign: the
// signed-in account signs blocks and administrative transactions for the ledger (an
// administrator or an active validator), but its signing key is not open here, so the node
// only forwards what it should sign. And whether the account's key was replaced on another
// computer while this one holds only the old key, so that it can read but no longer sign.
// Follows the identity manager (sign-in, sign-out, a key opened or dropped) and the ledger
// (validator changes, the account's key changing under a running sign-in), and says once per
// change; the main window shows both and offers the unlock.
class SigningKeyStatus : public QObject
{
    Q_OBJECT

public:
    explicit SigningKeyStatus(QObject* parent = nullptr);

    // Follows both from now on and takes over what holds already.
    void attach(GlobalIdentityManager* identityManager, BlockchainStorage* ledgerStore);

    bool needsUnlock() const { return m_needsUnlock; }
    // The message for the user; empty while the account's key is not replaced elsewhere.
    QString replacedKeyNotice() const { return m_replacedKeyNotice; }

public Q_SLOTS:
    // Asks again (also run by every change followed).
    void recheck();

Q_SIGNALS:
    void changed(bool needsUnlock);
    void replacedKeyNoticeChanged(const QString& notice);

private:
    QPointer<GlobalIdentityManager> m_identityManager;
    QPointer<BlockchainStorage> m_ledgerStore;
    bool m_needsUnlock = false;
    QString m_replacedKeyNotice;
};
