/*
 * Adds to the test node's driver the commands and events that exercise the network manager's
 * message families. Signals from the network manager are turned into driver events, while each
 * command reads its JSON fields, calls the network manager or the ledger, and returns a JSON
 * object as the reply. Whatever peers send back is therefore seen as events, not in the reply to
 * the command that caused it. The log folder path is shared between the network manager's setup
 * and the command that writes log files. The founder has to be in the ledger before being logged
 * in.
 */
#include "familycommands.h"

#include "core/cryptomanager.h"
#include "identity/resettokenmatch.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "network/networkmanager.h"
#include "nodedriver.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Successful handlers in this file return an object without "ok", so "ok": false is what marks a
// refusal.
QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

// The four signals share one signature, so a table of event names and member pointers can drive a
// single connect. A further consensus message with the same arguments needs just one more row.
void reportConsensus(NetworkManager* network, NodeDriver& driver)
{
    using Signal = void (LedgerNetwork::*)(const QString&, const QJsonObject&);
    // The trailing underscore is needed because Qt defines signals as a macro.
    const QList<QPair<QString, Signal>> signals_ { { "blockProposal", &LedgerNetwork::blockProposalReceived },
        { "blockVote", &LedgerNetwork::blockVoteReceived },
        { "blockCommit", &LedgerNetwork::blockCommitReceived },
        { "validatorUpdate", &LedgerNetwork::validatorUpdateReceived } };
    for (const auto& [event, signal] : signals_) {
        // The name is copied into the lambda with an init-capture, since C++17 does not let a
        // lambda capture a structured binding directly, and the table itself is gone when this
        // function returns. Passing the driver as context ends the connection when the driver is
        // destroyed.
        QObject::connect(
            network, signal, &driver, [event = event](const QString& peerKey, const QJsonObject& body) {
                NodeDriver::emitEvent(event, { { "peerKey", peerKey }, { "body", body } });
            });
    }
}

// None of these handlers keeps state: each copies its signal's arguments into one event. Arguments
// left unnamed, such as the last one of adminKickReceived, are not reported.
void reportFamilies(NetworkManager* network, NodeDriver& driver)
{
    QObject::connect(network, &NetworkManager::adminAnnouncementReceived, &driver,
        [](const QString& text, const QString& priority, const QString& adminName, qint64 timestamp) {
            NodeDriver::emitEvent("adminAnnouncement",
                { { "text", text }, { "priority", priority }, { "adminName", adminName },
                    { "timestamp", double(timestamp) } });
        });
    QObject::connect(network, &NetworkManager::adminKickReceived, &driver, [](const QString& reason, qint64) {
        NodeDriver::emitEvent("adminKick", { { "reason", reason } });
    });
    QObject::connect(network, &NetworkManager::adminVerboseLoggingChanged, &driver,
        [](bool enabled, const QString& adminName, qint64) {
            NodeDriver::emitEvent(
                "adminVerboseLogging", { { "enabled", enabled }, { "adminName", adminName } });
        });
    QObject::connect(
        network, &NetworkManager::logUploadOfferChanged, &driver, [](const QString& peerId, bool available) {
            NodeDriver::emitEvent("logUploadOffer", { { "peerId", peerId }, { "available", available } });
        });
    QObject::connect(network, &NetworkManager::remoteLogsSaved, &driver,
        [](const QString& senderId, const QString& directory, int fileCount, const QString& requestId,
            const QString& error) {
            NodeDriver::emitEvent("remoteLogsSaved",
                { { "senderId", senderId }, { "directory", directory }, { "fileCount", fileCount },
                    { "requestId", requestId }, { "error", error } });
        });
    QObject::connect(network, &NetworkManager::textUpdateReceived, &driver,
        [](const QString& peerId, const QString& text) {
            NodeDriver::emitEvent("textUpdate", { { "peerId", peerId }, { "text", text } });
        });
    QObject::connect(
        network, &NetworkManager::peerTextReceived, &driver, [](const QString& peerId, const QString& text) {
            NodeDriver::emitEvent("peerText", { { "peerId", peerId }, { "text", text } });
        });
}

} // namespace

// The initialiser runs during static initialisation, so linking this file in is enough to add the
// command set and no other code has to name it. The variable exists just to carry that call.
static const bool registered = NodeDriver::addCommandSet(&FamilyCommands::registerOn);

// The handlers run long after this function has returned, so they capture the network manager and
// ledger pointers by value. Both objects must outlive the registered commands.
void FamilyCommands::registerOn(NodeDriver& driver)
{
    NetworkManager* network = driver.network();
    BlockchainStorage* ledger = driver.ledger();
    // As the main window does once its permission manager exists: administrators are who the
    // ledger says they are.
    network->setAdminVerifier(
        [ledger](const QString& userId) { return ledger->isLedgerAdministrator(userId); });
    // writeLog builds the same path, so the two must change together or the files it writes will
    // not be where the network manager looks.
    network->setLogFolder(QDir::homePath() + QStringLiteral("/logs"));
    reportConsensus(network, driver);
    reportFamilies(network, driver);

    // The network's founder (an administrator by birth) in this node's ledger.
    driver.registerCommand("seedFounder", [ledger](const QJsonObject&) {
        // An empty userId means the ledger does not know the founder yet. Returning early
        // otherwise makes the command repeatable: a second call succeeds without seeding again.
        if (!ledger->getIdentity(LedgerTestFixture::fixtureFounderUserId()).userId.isEmpty()) {
            return QJsonObject();
        }
        return LedgerTestFixture::seedFixtureFounder(ledger) ? QJsonObject()
                                                             : failure("the ledger refused the founder");
    });
    // Logs the founder in (after seedFounder).
    driver.registerCommand("loginFounder", [network](const QJsonObject&) {
        const QString userId = LedgerTestFixture::fixtureFounderUserId();
        // The user id and the key must belong to the same fixture account. A refusal returns
        // before the username is set, so a failed login leaves the name alone.
        if (!network->setAccountIdentity(userId, ZirovaTest::fixtureKeyPair("founder_test"))) {
            return failure("the network manager refused the founder's key");
        }
        network->setUsername(QStringLiteral("testfounder"));
        return QJsonObject { { "userId", userId } };
    });

    // {"kind": "proposal" | "vote" | "commit" | "validatorUpdate", "body": {...}, "target": id}
    driver.registerCommand("consensus", [network](const QJsonObject& command) {
        // A missing "kind" becomes an empty string and ends in the failure branch, while a missing
        // "body" is sent as an empty object. Only votes use "target"; the other kinds are
        // broadcast.
        const QString kind = command.value("kind").toString();
        const QJsonObject body = command.value("body").toObject();
        if (kind == "proposal") {
            network->broadcastBlockProposal(body);
        } else if (kind == "vote") {
            network->sendBlockVote(body, command.value("target").toString());
        } else if (kind == "commit") {
            network->broadcastBlockCommit(body);
        } else if (kind == "validatorUpdate") {
            network->broadcastValidatorUpdate(body);
        } else {
            return failure("unknown consensus message kind");
        }
        return QJsonObject();
    });

    // {"message": {...}, "account": "founder_test" | fixture name, "adminId": id, "peer": id}:
    // broadcasts the message (or sends it to the one peer) signed the way an administrator's
    // console signs it, with the account's key; the reply holds what was sent.
    driver.registerCommand("signedBroadcast", [network, &driver](const QJsonObject& command) {
        QJsonObject message = command.value("message").toObject();
        // The order matters: "adminId" goes in before the text is made, so the signature covers
        // it, and "signature" goes in afterwards, so it is not part of the signed text.
        // QJsonObject keeps its keys sorted, so {"type":"x"} with adminId "a" is signed as
        // {"adminId":"a","type":"x"}, whatever order the command used. "account" picks the key
        // independently of "adminId", so a test can claim one user and sign as another.
        message.insert("adminId", command.value("adminId").toString());
        const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
        const ZirovaCrypto::KeyPair key = ZirovaTest::fixtureKeyPair(command.value("account").toString());
        message.insert("signature", driver.crypto()->signString(text, key).signature);
        const QString peer = command.value("peer").toString();
        if (peer.isEmpty()) {
            network->broadcastMessage(message);
        } else if (!network->sendMessageToPeer(peer, message)) {
            // Only the send to a single peer can fail here; a broadcast reports no outcome.
            return failure("the message could not be sent");
        }
        return QJsonObject { { "message", message } };
    });
    // {"token": "RESET-...", "username": name}: whether a user could redeem that token here.
    driver.registerCommand("redeemable", [ledger](const QJsonObject& command) {
        // Found among the user's tokens by its key, as the user's node finds it.
        const BlockchainStorage::PasswordResetToken token
            = ResetTokenMatch::find(ledger->getPasswordResetTokensForUser(command.value("username").toString(),
                                        ResetTokenMatch::MaximumCandidates),
                command.value("token").toString())
                  .record;
        // All four conditions must hold, and expiry is strict, in seconds: a token expiring at
        // 1000 is redeemable at 999 but no longer at 1000. "stored" looks only at whether a match
        // was found, so a used or expired token gives stored true and redeemable false.
        const bool redeemable = !token.tokenHash.isEmpty()
            && token.username == command.value("username").toString() && !token.used
            && token.expiryTimestamp > QDateTime::currentSecsSinceEpoch();
        return QJsonObject { { "redeemable", redeemable }, { "stored", !token.tokenHash.isEmpty() } };
    });

    // {"enabled": true}
    driver.registerCommand("logOffer", [network](const QJsonObject& command) {
        network->setLogUploadOfferEnabled(command.value("enabled").toBool());
        return QJsonObject();
    });
    driver.registerCommand("requestLogs", [network](const QJsonObject&) {
        // The reply holds just the immediate return value of the request; logs saved later are
        // reported by remoteLogsSaved events.
        return QJsonObject { { "asked", network->requestLogUploadFromOptedInPeers() } };
    });
    // {"name": "debug_log_x.txt", "text": "..."}: a log file of this node.
    driver.registerCommand("writeLog", [](const QJsonObject& command) {
        const QString folder = QDir::homePath() + QStringLiteral("/logs");
        // Opening a file for writing does not create its folder, and mkpath also succeeds when the
        // folder already exists.
        QDir().mkpath(folder);
        QFile file(folder + QLatin1Char('/') + command.value("name").toString());
        if (!file.open(QIODevice::WriteOnly)) {
            return failure(file.errorString());
        }
        // An existing file of that name is replaced. The QFile destructor flushes and closes it as
        // the handler returns, before the reply can go out.
        file.write(command.value("text").toString().toUtf8());
        return QJsonObject();
    });
    // {"files": [...]}: this node turns hostile: it no longer answers log requests itself, but
    // answers every one with the files given, whatever they hold.
    driver.registerCommand("answerLogRequests", [network, &driver](const QJsonObject& command) {
        // With a verifier that refuses everyone, this node stops recognising administrators for
        // all purposes, not just log requests, and no command here puts the ledger check back.
        network->setAdminVerifier([](const QString&) { return false; });
        const QJsonArray files = command.value("files").toArray();
        network->registerMessageHandler(
            QStringLiteral("log_upload_request"), &driver, [network, files](const PeerMessage& message) {
                // The request's own id is echoed so the asker can match the answer, and the target
                // is the sender's verified id, not one claimed in the body. The files were copied
                // when the command ran, so each request gets the same set.
                network->sendMessage(message.socket,
                    QJsonObject { { "type", "log_upload_response" },
                        { "requestId", message.body.value("requestId").toString() },
                        { "senderId", network->getUserId() }, { "targetPeer", message.verifiedUserId },
                        { "timestamp", double(QDateTime::currentMSecsSinceEpoch()) }, { "files", files } });
            });
        return QJsonObject();
    });
    // {"text": "..."}
    driver.registerCommand("statusText", [network](const QJsonObject& command) {
        network->broadcastTextUpdate(command.value("text").toString());
        return QJsonObject();
    });
    driver.registerCommand("askText", [network](const QJsonObject& command) {
        network->requestPeerText(command.value("peer").toString());
        return QJsonObject();
    });
}
