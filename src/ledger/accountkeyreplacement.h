#pragma once

#include "ledger/transaction.h"

#include <QJsonObject>
#include <QString>

// The transaction that gives an account a new signing key after a password reset. A user who
// lost the password lost the key sealed under it; an administrator's reset token lets the
// user's own node make a new key pair, and this transaction binds its public key to the
// account in the ledger, in place of the old one, which signs nothing for the account from its
// place on. Pages, memberships and everything else keyed by the user id stay the account's.
//
// The node that makes it signs it with the new key and carries:
// - "publicKey": the new public key (PEM);
// - "approval": the administrator's signed notice of the reset token, as it reached the
//   user's node ("password_reset_token_generated", naming the account by "user_id" and
//   "username", with the token's "token_hash", "reset_key", "reset_salt" and "expires_at");
// - "resetProof": the token key's signature over proofText(), which only the token's holder
//   can make and which names the new key, so no one who sees it can bind another key.
// The new private key stays on the node that made it: no copy of it, sealed or not, goes into
// the ledger, so the account signs on that computer. (Replacements of older versions carried
// "sealedKey" and "encryptedCredentials"; those members are ignored where such rows are read.)
// Whether the approval counts (its administrator held the right where the replacement stands,
// the founder approved it for an administrator's or validator's account, it had not expired by
// the time of the block that carries it, and no earlier replacement used its token) depends on
// the ledger and is the store's to judge; what the transaction says of itself is judged here.
class AccountKeyReplacement
{
public:
    AccountKeyReplacement() = delete;

    static QString publicKeyOf(const ZirovaBlockchain::Transaction& transaction);
    static QJsonObject approvalOf(const ZirovaBlockchain::Transaction& transaction);
    // The approval's "expires_at" in seconds since the epoch; 0 when it states none.
    static qint64 expiryOf(const ZirovaBlockchain::Transaction& transaction);

    // "account_key_replacement|<user id>|<fingerprint of the new key>|<token hash>"
    static QString proofText(const QString& userId, const QString& publicKeyPem, const QString& tokenHash);

    // Why the transaction cannot replace any key, in words; empty when it is well made.
    static QString refusalOf(const ZirovaBlockchain::Transaction& transaction);

    // The transaction, time-bound and with its id, not yet signed: the caller signs
    // TransactionSigning::administrativeText with the new key. tokenSecret is
    // ResetTokenKey::secretOf the token under the approval's "reset_salt".
    static ZirovaBlockchain::Transaction make(const QString& userId, const QString& publicKeyPem,
        const QJsonObject& approval, const QByteArray& tokenSecret);
};
