#include "ledgerkeys.h"

#include "fixtureaccounts.h"
#include "network/networkmanager.h"

void LedgerKeys::installOn(NetworkManager& manager)
{
    manager.setAccountKeyLookup([this](const QString& userId) {
        const auto it = m_keyAccounts.constFind(userId);
        if (it == m_keyAccounts.constEnd()) {
            return ZirovaTest::fixtureAccountPublicKey(userId);
        }
        return it->isEmpty() ? QString()
                             : ZirovaTest::fixtureAccountPublicKey(ZirovaTest::fixtureUserId(*it));
    });
}

void LedgerKeys::registerKey(const QString& userId, const QString& keyAccount)
{
    m_keyAccounts.insert(userId, keyAccount);
}
