/*
 * Adds commands to the node driver that start an identity manager, register a user through it,
 * read a user's identity back and send one peer a constructed announcement. A static initializer
 * hands registerOn to the driver, and the commands then share one manager held in a function-level
 * static. Registration needs identityStart first and fails without it. Reading an identity and
 * sending the announcement work straight on the ledger and the network, so a node that never
 * started a manager can run them too.
 */
#include "identitycommands.h"

#include "core/cryptomanager.h"
#include "identity/identitymessages.h"
#include "identitytestnode.h"
#include "ledger/blockchainstorage.h"
#include "ledger/signedmessage.h"
#include "network/networkmanager.h"
#include "nodedriver.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>

#include <memory>

namespace {

QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

QString fingerprintOf(const QByteArray& publicKeyPem)
{
    return publicKeyPem.isEmpty()
        ? QString()
        : ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(publicKeyPem));
}

// The node's identity manager, made by "identityStart" and gone before the services it uses.
std::unique_ptr<FixtureKeyIdentityManager>& identityManager()
{
    // Empty until identityStart fills it, so a null pointer is how the commands tell that no
    // manager runs.
    static std::unique_ptr<FixtureKeyIdentityManager> manager;
    return manager;
}

} // namespace

// The value is never read; initializing it is what registers the command set before main runs.
static const bool registered = NodeDriver::addCommandSet(&IdentityCommands::registerOn);

void IdentityCommands::registerOn(NodeDriver& driver)
{
    // A static would otherwise live until after main returns, so the manager is dropped while the
    // application is still quitting.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { identityManager().reset(); });

    driver.registerCommand("identityStart", [&driver](const QJsonObject&) {
        // A repeated start answers the same empty reply and keeps the manager, so the pointer
        // given to the driver below stays valid.
        if (identityManager()) {
            return QJsonObject();
        }
        identityManager() = std::make_unique<FixtureKeyIdentityManager>();
        identityManager()->initialize(driver.network(), driver.network()->secureSettings(), driver.ledger());
        driver.provide(QStringLiteral("identityManager"), identityManager().get());
        return QJsonObject();
    });
    // {"username", "password", "displayName", "keys": fixture key name}: the node's own registration.
    driver.registerCommand("identityRegister", [](const QJsonObject& command) {
        FixtureKeyIdentityManager* manager = identityManager().get();
        if (!manager) {
            return failure(QStringLiteral("the identity manager has not been started"));
        }
        manager->registrationKeys = { command.value("keys").toString() };
        QString reason;
        // The lambda writes to a local by reference, so the connection must not outlive this call:
        // it is cut before either return. The reason stays empty if no signal came during
        // registerUser.
        const QMetaObject::Connection refusal = QObject::connect(manager,
            &GlobalIdentityManager::registrationFailed, [&reason](const QString& text) { reason = text; });
        const bool registeredUser = manager->registerUser(command.value("username").toString(),
            command.value("password").toString(), command.value("displayName").toString(), -1, true, false);
        QObject::disconnect(refusal);
        if (!registeredUser) {
            return failure(reason);
        }
        return QJsonObject { { "userId", manager->getCurrentIdentity().userId } };
    });
    // {"userId"}: the ledger's row and what the identity manager answers for the user.
    driver.registerCommand("identity", [&driver](const QJsonObject& command) {
        const QString userId = command.value("userId").toString();
        const GlobalIdentity row = driver.ledger()->getIdentity(userId);
        // An unknown user is not a failure: the reply has "found" false, judged by the row's empty
        // userId.
        QJsonObject reply { { "found", !row.userId.isEmpty() }, { "username", row.username },
            { "displayName", row.displayName }, { "banned", row.isBanned },
            { "keyFingerprint", fingerprintOf(row.publicKey) },
            { "overlayAddresses", QJsonArray::fromStringList(row.overlayAddresses) } };
        // Without a manager the reply lacks this field altogether; an empty string means that the
        // manager resolved nobody, or an identity without a key.
        if (FixtureKeyIdentityManager* manager = identityManager().get()) {
            const std::optional<GlobalIdentity> resolved = manager->resolveUserIdentity(userId);
            reply.insert("resolvedKeyFingerprint", resolved ? fingerprintOf(resolved->publicKey) : QString());
        }
        return reply;
    });
    // {"userId", "username", "keys": fixture key name, "peer"}: announces the user, with the
    // fixture's key and signed with it, to one peer.
    driver.registerCommand("identityForgeAnnouncement", [&driver](const QJsonObject& command) {
        const ZirovaCrypto::KeyPair keys = ZirovaTest::fixtureKeyPair(command.value("keys").toString());
        GlobalIdentity forged;
        forged.userId = command.value("userId").toString();
        forged.username = command.value("username").toString();
        forged.displayName = forged.username;
        forged.publicKey = keys.publicKey.toUtf8();
        forged.overlayAddresses = { QStringLiteral("200::bad") };
        forged.overlayPort = 1;
        forged.overlayReachable = true;
        // The pair that signs is the one whose public half the announcement carries, so signature
        // and key agree whoever userId names.
        const QJsonObject announcement
            = SignedMessage::sign(IdentityMessages::announcement(forged, QDateTime::currentMSecsSinceEpoch()),
                *driver.crypto(), keys);
        // Reports what the send call returned, not what the peer made of the message; ask that
        // node with "identity".
        return QJsonObject { { "sent",
            driver.network()->sendMessageToPeer(command.value("peer").toString(), announcement) } };
    });
}
