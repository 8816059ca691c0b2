/*
 * Adds the "register" and "login" commands to the node driver. Both go through one step that
 * checks the account name, asks the ledger for its identity and stores a signed registration when
 * there is none, so a login needs no earlier "register". A login then hands the user id and key
 * pair to the network manager.
 */
#include "accountcommands.h"

#include "core/cryptomanager.h"
#include "fixtureaccounts.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transaction.h"
#include "network/networkmanager.h"
#include "nodedriver.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QTimeZone>

namespace {

QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

// The account's registration, signed with its key. Every field is fixed, so every node that
// stores it stores the same transaction.
ZirovaBlockchain::Transaction registrationOf(const QString& account, ZirovaCrypto::CryptoManager& crypto)
{
    const ZirovaCrypto::KeyPair key = ZirovaTest::fixtureKeyPair(account);
    const QString userId = ZirovaTest::fixtureUserId(account);
    ZirovaBlockchain::Transaction registration;
    registration.fromUserId = userId;
    registration.toUserId = userId;
    registration.transactionType = ZirovaBlockchain::UserRegistration;
    registration.timestamp = QDateTime(QDate(2025, 1, 2), QTime(0, 0), QTimeZone::utc());
    registration.data
        = QJsonObject { { "username", account }, { "displayName", account }, { "publicKey", key.publicKey } };
    // Computed once the fields above are set, so a change to them has to come before this line.
    registration.transactionId = registration.calculateTransactionId();
    // What is signed is a text, not the transaction or its id: for alice it is registration_alice_
    // followed by her public key.
    ZirovaCrypto::DigitalSignature signature
        = crypto.signString(QStringLiteral("registration_%1_%2").arg(account, key.publicKey), key);
    // Puts the fixed time in place of the one the signature came with, before it is written out as
    // JSON.
    signature.timestamp = registration.timestamp;
    registration.signature
        = QString::fromUtf8(QJsonDocument(signature.toJson()).toJson(QJsonDocument::Compact));
    return registration;
}

bool ensureRegistered(NodeDriver& driver, const QString& account, QString& error)
{
    // The name must lead to a user id and that id back to the same name, so a name that merely
    // shares another account's id is turned down too.
    if (ZirovaTest::fixtureUserId(account).isEmpty()
        || ZirovaTest::fixtureNameOf(ZirovaTest::fixtureUserId(account)) != account) {
        error = QStringLiteral("\"%1\" is not a fixture account").arg(account);
        return false;
    }
    BlockchainStorage* ledger = driver.ledger();
    // An identity already on the ledger ends the work here, so repeating a command does not store
    // a second registration.
    if (!ledger->getIdentity(ZirovaTest::fixtureUserId(account)).userId.isEmpty()) {
        return true;
    }
    if (!ledger->storeTransaction(
            registrationOf(account, *driver.crypto()), BlockchainStorage::ValidateAndEnqueue)) {
        error = QStringLiteral("the ledger refused the registration of %1").arg(account);
        return false;
    }
    return true;
}

} // namespace

static const bool registered = NodeDriver::addCommandSet(&AccountCommands::registerOn);

void AccountCommands::registerOn(NodeDriver& driver)
{
    // {"account": "alice"}
    driver.registerCommand("register", [&driver](const QJsonObject& command) {
        const QString account = command.value("account").toString();
        QString error;
        if (!ensureRegistered(driver, account, error)) {
            return failure(error);
        }
        return QJsonObject { { "userId", ZirovaTest::fixtureUserId(account) } };
    });
    // {"account": "alice"}
    driver.registerCommand("login", [&driver](const QJsonObject& command) {
        const QString account = command.value("account").toString();
        QString error;
        if (!ensureRegistered(driver, account, error)) {
            return failure(error);
        }
        const QString userId = ZirovaTest::fixtureUserId(account);
        // A refusal returns before the username is set, but a registration stored above stays on
        // the ledger.
        if (!driver.network()->setAccountIdentity(userId, ZirovaTest::fixtureKeyPair(account))) {
            return failure(QStringLiteral("the network manager refused the account key"));
        }
        driver.network()->setUsername(account);
        return QJsonObject { { "userId", userId } };
    });
}
