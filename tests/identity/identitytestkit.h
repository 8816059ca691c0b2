#pragma once

#include "core/keypair.h"
#include "ledger/transaction.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// Ledger transactions about identities for the identity tests: the kinds a registry writes,
// either marked as trusted (stored as given, no signature checked) or really signed with a
// fixture key the way the ledger checks them.
namespace IdentityTestKit {

// Fixed times, a minute apart, so a test's transactions come in a known order.
QDateTime minute(int minutes);

ZirovaBlockchain::Transaction trusted(ZirovaBlockchain::TransactionType type, const QString& from,
    const QString& to, const QJsonObject& data, int atMinute);

// A registration of userId under username with the fixture key keyName.
ZirovaBlockchain::Transaction trustedRegistration(
    const QString& userId, const QString& username, const QString& keyName, int atMinute);

// An administrator's edit that sets the target's administrator right; sent by signer and
// naming adminId as the administrator (they differ in a forgery).
ZirovaBlockchain::Transaction trustedGrant(
    const QString& signer, const QString& adminId, const QString& target, bool granted, int atMinute);

// The same, signed with the signer's key pair, as an administrator's node writes it.
ZirovaBlockchain::Transaction signedGrant(const ZirovaCrypto::KeyPair& signerKeys, const QString& signer,
    const QString& adminId, const QString& target, bool granted);

// A self-registration signed with the user's own key pair, as the registering node writes it.
ZirovaBlockchain::Transaction signedRegistration(
    const ZirovaCrypto::KeyPair& keyPair, const QString& userId, const QString& username);

// The salt of the reset tokens the tests make.
extern const QString TokenSalt;

// An administrator's signed notice of a reset token for the account userId ("carol" by name),
// as the user's node holds it: signed with the fixture key signerKey for signerId, valid for
// lifetime seconds from now.
QJsonObject resetApproval(const QString& signerKey, const QString& signerId, const QString& userId,
    const QString& token, qint64 lifetime = 86400);

// A key replacement of userId's key by the fixture key newKey under that approval, signed with
// newKey, its proof made with proofToken (the approval's token, or another in a forgery).
ZirovaBlockchain::Transaction keyReplacement(
    const QJsonObject& approval, const QString& newKey, const QString& proofToken, const QString& userId);

// from follows to, signed with the fixture key keyName, dated at.
ZirovaBlockchain::Transaction signedFollow(
    const QString& from, const QString& to, const QString& keyName, const QDateTime& at);

} // namespace IdentityTestKit
