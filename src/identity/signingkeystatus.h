#pragma once

#include <QObject>
#include <QPointer>

class BlockchainStorage;
class GlobalIdentityManager;

// Whether this node is a validator that cannot sign: the signed-in account signs blocks and
// administrative transactions for the ledger (an administrator or an active validator), but
// its signing key is not open here, so the node only forwards what it should sign. Follows
// the identity manager (sign-in, sign-out, a key opened or dropped) and the ledger's
// validator changes, and says once per change; the main window shows it and offers the unlock.
class SigningKeyStatus : public QObject
{
    Q_OBJECT

public:
    explicit SigningKeyStatus(QObject* parent = nullptr);

    // Follows both from now on and takes over what holds already.
    void attach(GlobalIdentityManager* identityManager, BlockchainStorage* ledgerStore);

    bool needsUnlock() const { return m_needsUnlock; }

public Q_SLOTS:
    // Asks again (also run by every change followed).
    void recheck();

Q_SIGNALS:
    void changed(bool needsUnlock);

private:
    QPointer<GlobalIdentityManager> m_identityManager;
    QPointer<BlockchainStorage> m_ledgerStore;
    bool m_needsUnlock = false;
};
