/*
 * Drives three real nodes at a time through JSON commands and checks, from the events they report,
 * which peer messages take effect and which are ignored. Every test builds its own network with
 * startAroundTheMiddle, which makes the account at index 1 the node that both others dial, and
 * then works on node references taken by index. Results come back either in a command's reply or
 * as events, which waitForEvent waits for and countEvents tallies. To show that something did not
 * happen, tests send a plain test note after the suspect message, wait for the note to arrive and
 * only then count, which relies on the messages between two nodes being handled in order.
 */
#include "harnessnetwork.h"
#include "ledger/resettokenkey.h"
#include "zirovatest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>

namespace {

// Three nodes: the first and the last dial the middle one, and every one holds the others
// verified (the middle one introduces them to each other). Every node reports test notes.
bool startAroundTheMiddle(HarnessNetwork& network, const QStringList& accounts, QString* error)
{
    if (!network.start(accounts, error)) {
        return false;
    }
    // The subscription is made before the first dial, so no note can reach a node that does not
    // report notes yet.
    for (int index = 0; index < accounts.size(); ++index) {
        network.node(index).command("listen", { { "type", "test_note" } });
    }
    // The indexes 0, 1 and 2 are fixed from here on, so accounts has to name three users although
    // the loop above takes a list of any length. With { "alice", "bob", "carol" } Bob is the
    // middle and Alice and Carol dial him.
    HarnessNode& middle = network.node(1);
    for (int index : { 0, 2 }) {
        HarnessNode& node = network.node(index);
        if (!network.connect(node, accounts.at(index), middle, accounts.at(1))) {
            *error = node.diagnostics() + middle.diagnostics();
            return false;
        }
    }
    // Nothing here makes the outer nodes dial each other, so this wait ends well only through the
    // middle node's introduction. Both sides are asked because each node keeps its own record of
    // the other.
    if (!network.waitForVerifiedPeer(network.node(0), accounts.at(2))
        || !network.waitForVerifiedPeer(network.node(2), accounts.at(0))) {
        *error = QStringLiteral("the outer nodes did not meet");
        return false;
    }
    return true;
}

// Builds a predicate for waitForEvent that accepts an event of the given name from the given user.
// Only the part of peerKey before the first "::" is compared, so "u1::d1" matches user "u1" but
// not user "u"; a key without the separator is compared whole. Both strings are captured by value,
// so the predicate does not depend on the caller's arguments staying alive.
HarnessNode::EventMatch eventFromPeer(const QString& event, const QString& userId)
{
    return [event, userId](const QJsonObject& candidate) {
        return candidate.value("event").toString() == event
            && candidate.value("peerKey").toString().section("::", 0, 0) == userId;
    };
}

// Counts what the node has reported up to this moment and does not wait. A count of zero therefore
// means something only after a later message is known to have arrived. An empty type matches
// events of every type, including those that have no type member.
int countEvents(const HarnessNode& node, const QString& event, const QString& type = QString())
{
    int count = 0;
    for (const QJsonObject& candidate : node.events()) {
        if (candidate.value("event").toString() == event
            && (type.isEmpty() || candidate.value("type").toString() == type)) {
            ++count;
        }
    }
    return count;
}

// One entry of a log response: Qt's compressed form of content, with the length in front
// replaced by claimedLength when that is not negative.
QJsonObject logEntry(const QString& name, const QByteArray& content, qint64 claimedLength = -1)
{
    QByteArray compressed = qCompress(content, 6);
    if (claimedLength >= 0) {
        // qCompress puts the uncompressed length in the first four bytes, most significant byte
        // first, and qUncompress reads it as the expected size. Only these bytes change, while the
        // compressed data behind them stays as it was. A claim of 1 << 30 becomes 40 00 00 00 in
        // hexadecimal, and a claim of 1000 becomes 00 00 03 e8.
        compressed[0] = char((claimedLength >> 24) & 0xff);
        compressed[1] = char((claimedLength >> 16) & 0xff);
        compressed[2] = char((claimedLength >> 8) & 0xff);
        compressed[3] = char(claimedLength & 0xff);
    }
    // originalSize keeps the true length even when the length in front of the data was replaced,
    // so the two can contradict each other. compressedSize counts the bytes before base64,
    // including the four length bytes.
    return QJsonObject { { "name", name }, { "originalSize", double(content.size()) },
        { "compressedSize", double(compressed.size()) },
        { "data", QString::fromLatin1(compressed.toBase64()) } };
}

} // namespace

// The message families of the peer layer between real nodes, each in a network namespace.
class TestMessageFamilies : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the test functions, and a skip here skips all of them, so a machine
    // that cannot create the network namespaces reports a skip with its reason instead of
    // failures.
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
    }

    // Follows one block round from proposal to vote to commit and then the status texts. Each step
    // waits for the event of the one before, so a failure points at the first message that went
    // astray.
    void consensusAndStatusCrossThreeNodes()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(startAroundTheMiddle(network, { "alice", "bob", "carol" }, &error), qPrintable(error));
        HarnessNode& alice = network.node(0);
        HarnessNode& bob = network.node(1);
        HarnessNode& carol = network.node(2);
        const QString aliceId = network.userIdOf("alice");
        const QString bobId = network.userIdOf("bob");

        // A proposal reaches both others as Alice's, with the envelope members the sender's
        // node sets whatever the body said.
        alice.command("consensus",
            { { "kind", "proposal" },
                { "body",
                    QJsonObject {
                        { "proposalId", "p1" }, { "senderId", "someone" }, { "timestamp", 5 } } } });
        for (HarnessNode* node : { &bob, &carol }) {
            QJsonObject proposal;
            QVERIFY2(node->waitForEvent(eventFromPeer("blockProposal", aliceId), 10000, &proposal),
                qPrintable(node->diagnostics()));
            const QJsonObject body = proposal.value("body").toObject();
            QCOMPARE(body.value("proposalId").toString(), QString("p1"));
            QCOMPARE(body.value("senderId").toString(), aliceId);
            // The body was sent with a timestamp of 5, which would miss this window by more than a
            // billion seconds, so passing shows that the value was replaced. The 120 seconds only
            // leave room for a slow run.
            QVERIFY(qAbs(body.value("timestamp").toDouble() - QDateTime::currentSecsSinceEpoch()) < 120);
        }

        // Bob's vote goes to Alice only; Alice commits to everyone.
        bob.command("consensus",
            { { "kind", "vote" }, { "target", aliceId },
                { "body", QJsonObject { { "proposalId", "p1" }, { "validatorId", bobId } } } });
        QVERIFY(alice.waitForEvent(eventFromPeer("blockVote", bobId)));
        alice.command(
            "consensus", { { "kind", "commit" }, { "body", QJsonObject { { "blockHash", "h1" } } } });
        QVERIFY(bob.waitForEvent(eventFromPeer("blockCommit", aliceId)));
        QVERIFY(carol.waitForEvent(eventFromPeer("blockCommit", aliceId)));
        // Read only after the commit has reached Carol, and Alice sent that once she had Bob's
        // vote. Counting straight after Bob's command would pass before anything had travelled.
        QCOMPARE(countEvents(carol, "blockVote"), 0);

        // A status text counts for the connection it came on, whatever id it names.
        alice.command("statusText", { { "text", "at lunch" } });
        QVERIFY(bob.waitForEvent([&](const QJsonObject& event) {
            return event.value("event").toString() == "textUpdate"
                && event.value("text").toString() == "at lunch"
                && event.value("peerId").toString().startsWith(aliceId);
        }));
        // The message goes out through the general send command, so its userId can name Carol
        // although the connection is Alice's.
        alice.command("send",
            { { "peer", bobId },
                { "message",
                    QJsonObject { { "type", "text_update" }, { "userId", network.userIdOf("carol") },
                        { "text", "carol says hi" } } } });
        QJsonObject update;
        // The predicate looks at the text alone. If Bob credited the text to Carol, the wait would
        // still succeed and the comparison below would show the wrong id, instead of a timeout
        // that explains nothing.
        QVERIFY(bob.waitForEvent(
            [](const QJsonObject& event) { return event.value("text").toString() == "carol says hi"; }, 10000,
            &update));
        QVERIFY(update.value("peerId").toString().startsWith(aliceId));

        // Carol asks around for Alice's text; Alice answers with her own.
        carol.command("askText", { { "peer", aliceId } });
        // The expected answer is the text set through statusText at the start, not the "carol says
        // hi" that Alice sent as a bare message, so sending a text on behalf of another id must
        // not change her own.
        QVERIFY(carol.waitForEvent([&](const QJsonObject& event) {
            return event.value("event").toString() == "peerText"
                && event.value("text").toString() == "at lunch"
                && event.value("peerId").toString().startsWith(aliceId);
        }));
    }

    // Sends Bob administrator commands that each lack something, then properly signed ones, then
    // spoiled copies of those. Bob's event counts at the end cover the whole test, so one wrongly
    // accepted command anywhere makes a count exceed one.
    void administratorCommandsNeedAProvenAdministrator()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(
            startAroundTheMiddle(network, { "founder_test", "bob", "alice" }, &error), qPrintable(error));
        HarnessNode& founder = network.node(0);
        HarnessNode& bob = network.node(1);
        HarnessNode& alice = network.node(2);
        const QString founderId = network.userIdOf("founder_test");
        const QString bobId = network.userIdOf("bob");

        // An ordinary user claims to be the administrator: nothing happens.
        for (const QJsonObject& forged : { QJsonObject { { "type", "admin_announcement" },
                                               { "message", "forged" }, { "adminId", founderId } },
                 QJsonObject { { "type", "admin_announcement" }, { "message", "forged too" } },
                 QJsonObject { { "type", "admin_kick" }, { "reason", "forged" }, { "adminId", founderId } },
                 QJsonObject { { "type", "admin_verbose_logging" }, { "enabled", true } } }) {
            // The reply has to confirm the sending. Otherwise a forged command that never left
            // Alice would look the same as one that Bob ignored.
            QVERIFY(
                alice.command("send", { { "peer", bobId }, { "message", forged } }).value("sent").toBool());
        }
        alice.command("send", { { "peer", bobId }, { "message", HarnessNetwork::note("alice is done") } });
        // This note was sent after the four forged commands, so once it is here Bob has had them
        // all.
        QVERIFY(bob.waitForEvent(HarnessNetwork::noteWithText("alice is done")));

        // The administrator's own connection is not enough: unsigned commands do nothing.
        founder.command("send",
            { { "peer", bobId },
                { "message",
                    QJsonObject { { "type", "admin_announcement" }, { "message", "unsigned" },
                        { "priority", "high" }, { "adminId", founderId } } } });
        founder.command("send",
            { { "peer", bobId },
                { "message", QJsonObject { { "type", "admin_kick" }, { "reason", "unsigned" } } } });
        // This command names the right administrator and carries a current time. What it lacks
        // compared with the accepted one further down is the nonce and the signature.
        founder.command("send",
            { { "peer", bobId },
                { "message",
                    QJsonObject { { "type", "admin_verbose_logging" }, { "enabled", true },
                        { "adminId", founderId },
                        { "timestamp", double(QDateTime::currentMSecsSinceEpoch()) } } } });
        // Nor does a command an ordinary user signed in the administrator's name.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // account chooses whose key signs and adminId is the identity the message claims, so the
        // two can disagree. Time and nonce are in order here, which leaves the signer as the
        // reason for refusal.
        alice.command("signedBroadcast",
            { { "peer", bobId }, { "account", "alice" }, { "adminId", founderId },
                { "message",
                    QJsonObject { { "type", "admin_kick" }, { "reason", "alice signed" },
                        { "timestamp", double(now) }, { "nonce", "alice-1" } } } });
        alice.command("send", { { "peer", bobId }, { "message", HarnessNetwork::note("alice signed") } });
        QVERIFY(bob.waitForEvent(HarnessNetwork::noteWithText("alice signed")));

        // Signed by the administrator with a time and a nonce, each is heard once.
        const auto signedBy = [&founder, &bobId, &founderId](const QJsonObject& message) {
            // One call both sends the signed message to Bob and returns it from the reply,
            // signature included. The returned object is what allows the test to send the very
            // same command a second time or to alter it after signing.
            return founder
                .command("signedBroadcast",
                    { { "peer", bobId }, { "account", "founder_test" }, { "adminId", founderId },
                        { "message", message } })
                .value("message")
                .toObject();
        };
        // Each signed command gets a nonce of its own: founder-1, founder-2 and founder-6 are used
        // by the three that must be heard, the others by the ones that must be dropped. A refusal
        // further down can then not be put down to a nonce used before, except in the deliberate
        // repeats.
        const QJsonObject announcement = signedBy(QJsonObject { { "type", "admin_announcement" },
            { "message", "maintenance tonight" }, { "priority", "high" }, { "adminName", "testfounder" },
            { "timestamp", double(now) }, { "nonce", "founder-1" } });
        const QJsonObject kick = signedBy(QJsonObject { { "type", "admin_kick" }, { "reason", "spam" },
            { "targetPeer", bobId }, { "timestamp", double(now) }, { "nonce", "founder-2" } });
        const QJsonObject verbose
            = signedBy(QJsonObject { { "type", "admin_verbose_logging" }, { "enabled", true },
                { "adminName", "testfounder" }, { "timestamp", double(now) }, { "nonce", "founder-6" } });
        // Without this check an empty reply would turn the repeats below into sending empty
        // objects, and they would prove nothing.
        QVERIFY(!announcement.value("signature").toString().isEmpty() && !kick.isEmpty());
        // The same kick again, the announcement altered after signing, a kick signed an hour
        // ago and one addressed to somebody else change nothing.
        founder.command("send", { { "peer", bobId }, { "message", kick } });
        founder.command("send", { { "peer", bobId }, { "message", verbose } });
        // The copy still holds the signature made over "maintenance tonight". Its nonce is changed
        // as well, so it cannot be dropped as a mere repeat and the signature that no longer fits
        // has to be noticed.
        QJsonObject altered = announcement;
        altered.insert("message", "evacuate now");
        altered.insert("nonce", "founder-3");
        founder.command("send", { { "peer", bobId }, { "message", altered } });
        // Correctly signed and with an unused nonce, so its age is the only thing wrong: 3600 *
        // 1000 milliseconds are one hour before now.
        signedBy(QJsonObject { { "type", "admin_kick" }, { "reason", "stale" },
            { "timestamp", double(now - 3600 * 1000) }, { "nonce", "founder-4" } });
        // Signature, time and nonce are all in order; only targetPeer names Alice while the
        // message goes to Bob.
        signedBy(QJsonObject { { "type", "admin_kick" }, { "reason", "for alice" },
            { "targetPeer", network.userIdOf("alice") }, { "timestamp", double(now) }, { "nonce", "founder-5" } });
        founder.command("send", { { "peer", bobId }, { "message", HarnessNetwork::note("founder is done") } });
        QVERIFY(bob.waitForEvent(HarnessNetwork::noteWithText("founder is done")));

        QJsonObject heard;
        QVERIFY2(bob.waitForEvent(HarnessNode::eventOfType("adminAnnouncement"), 10000, &heard),
            qPrintable(bob.diagnostics()));
        QCOMPARE(heard.value("text").toString(), QString("maintenance tonight"));
        QCOMPARE(heard.value("priority").toString(), QString("high"));
        QVERIFY(bob.waitForEvent(HarnessNode::eventOfType("adminKick"), 10000, &heard));
        QCOMPARE(heard.value("reason").toString(), QString("spam"));
        // Over the whole test Bob was sent five announcements (two forged, one unsigned, one
        // signed, one altered), seven kicks and four logging switches. One of each kind may be
        // heard.
        QCOMPARE(countEvents(bob, "adminAnnouncement"), 1);
        QCOMPARE(countEvents(bob, "adminKick"), 1);
        QVERIFY(bob.waitForEvent(HarnessNode::eventOfType("adminVerboseLogging"), 10000, &heard));
        QCOMPARE(countEvents(bob, "adminVerboseLogging"), 1);
    }

    // Bob receives three notices about his own account, two of them signed by Alice and one by the
    // administrator, and only the token of the last may be redeemable afterwards.
    void forgedTokenNoticeCannotRedeemAReset()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(
            startAroundTheMiddle(network, { "founder_test", "bob", "alice" }, &error), qPrintable(error));
        HarnessNode& founder = network.node(0);
        HarnessNode& bob = network.node(1);
        HarnessNode& alice = network.node(2);
        const QString founderId = network.userIdOf("founder_test");

        // Builds a complete notice for a token. The token and the salt yield a secret, the secret
        // a public key, and the key the hash; the message carries key, hash and salt but not the
        // token itself. Times are in seconds here, so 3600 is one hour, unlike the millisecond
        // timestamps of the administrator commands.
        const auto notice = [](const QString& token) {
            const QString salt = QStringLiteral("c2FsdC1vZi10aGUtdG9rZW4=");
            const QString key = ResetTokenKey::publicKeyOf(ResetTokenKey::secretOf(token, salt));
            const double now = double(QDateTime::currentSecsSinceEpoch());
            return QJsonObject { { "type", "password_reset_token_generated" },
                { "token_hash", ResetTokenKey::tokenHashOf(key) }, { "username", "bob" }, { "created_at", now },
                { "expires_at", now + 3600 }, { "reset_key", key }, { "reset_salt", salt } };
        };
        // Both notices come from the same lambda and are equally well formed. Apart from the token
        // and the values derived from it, only the signing account and the claimed administrator
        // set them apart.
        const QString forgedToken = "RESET-AAAA-BBBB-CCCC";
        const QString realToken = "RESET-DDDD-EEEE-FFFF";
        // Alice signs with her own key, once as herself and once naming the administrator.
        alice.command("signedBroadcast",
            { { "message", notice(forgedToken) }, { "account", "alice" },
                { "adminId", network.userIdOf("alice") } });
        alice.command("signedBroadcast",
            { { "message", notice(forgedToken) }, { "account", "alice" }, { "adminId", founderId } });
        founder.command("signedBroadcast",
            { { "message", notice(realToken) }, { "account", "founder_test" }, { "adminId", founderId } });

        const QJsonObject redeemReal { { "token", realToken }, { "username", "bob" } };
        // The macro repeats the command until Bob answers yes or ten seconds pass, because the
        // broadcast reaches him at some later moment.
        QTRY_VERIFY2_WITH_TIMEOUT(bob.command("redeemable", redeemReal).value("redeemable").toBool(),
            qPrintable(bob.diagnostics()), 10000);
        const QJsonObject forged
            = bob.command("redeemable", { { "token", forgedToken }, { "username", "bob" } });
        // A notice that is not even stored is a stronger result than one that cannot be redeemed.
        // The count of three below shows that the forged notices did arrive, so they were refused
        // and not just lost.
        QVERIFY(!forged.value("stored").toBool());
        QVERIFY(!forged.value("redeemable").toBool());
        // Each notice reached the ledger's router once.
        QCOMPARE(countEvents(bob, "bus", "password_reset_token_generated"), 3);
    }

    // Walks through the log exchange in four stages: an ordinary user asks, the administrator's
    // node sends an unsigned request, the administrator asks properly, and finally Alice answers
    // with hostile files. The earlier stages expect silence and use a note in each direction to
    // prove it.
    void logsGoOnlyToAdministratorsAndBombsAreRefused()
    {
        HarnessNetwork network;
        QString error;
        QVERIFY2(
            startAroundTheMiddle(network, { "founder_test", "bob", "alice" }, &error), qPrintable(error));
        HarnessNode& founder = network.node(0);
        HarnessNode& bob = network.node(1);
        HarnessNode& alice = network.node(2);
        const QString founderId = network.userIdOf("founder_test");
        const QString bobId = network.userIdOf("bob");
        const QString aliceId = network.userIdOf("alice");

        // The file is written before the offer goes out, so it is there when the first request
        // comes.
        bob.command(
            "writeLog", { { "name", "debug_log_2026-01-01_10-00-00.txt" }, { "text", "bob's log line" } });
        bob.command("logOffer", { { "enabled", true } });
        QVERIFY(founder.waitForEvent(eventOfOffer(bobId)));
        QVERIFY(alice.waitForEvent(eventOfOffer(bobId)));

        // An ordinary user asks and hears nothing back.
        QCOMPARE(alice.command("requestLogs").value("asked").toInt(), 1);
        // The two notes make a round trip behind the request. "asked" reaches Bob after it, and
        // "answered" leaves him after any response he would have sent, so the count of zero is
        // taken when a response should already be visible.
        alice.command("send", { { "peer", bobId }, { "message", HarnessNetwork::note("asked") } });
        QVERIFY(bob.waitForEvent(HarnessNetwork::noteWithText("asked")));
        bob.command("send", { { "peer", aliceId }, { "message", HarnessNetwork::note("answered") } });
        QVERIFY(alice.waitForEvent(HarnessNetwork::noteWithText("answered")));
        QCOMPARE(countEvents(alice, "bus", "log_upload_response"), 0);

        // Nor does the administrator's own connection with a request it did not sign.
        founder.command("send",
            { { "peer", bobId },
                { "message",
                    QJsonObject { { "type", "log_upload_request" }, { "requestId", "unsigned" },
                        { "targetPeer", bobId } } } });
        founder.command("send", { { "peer", bobId }, { "message", HarnessNetwork::note("unsigned ask") } });
        QVERIFY(bob.waitForEvent(HarnessNetwork::noteWithText("unsigned ask")));
        bob.command(
            "send", { { "peer", founderId }, { "message", HarnessNetwork::note("unsigned answered") } });
        QVERIFY(founder.waitForEvent(HarnessNetwork::noteWithText("unsigned answered")));
        QCOMPARE(countEvents(founder, "bus", "log_upload_response"), 0);

        // The administrator gets the file.
        QCOMPARE(founder.command("requestLogs").value("asked").toInt(), 1);
        QJsonObject saved;
        QVERIFY2(founder.waitForEvent(HarnessNode::eventOfType("remoteLogsSaved"), 10000, &saved),
            qPrintable(founder.diagnostics()));
        // Bob is the only one who has opted in so far, so one request goes out and his single file
        // comes back.
        QCOMPARE(saved.value("fileCount").toInt(), 1);
        QFile copy(saved.value("directory").toString() + "/debug_log_2026-01-01_10-00-00.txt");
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("bob's log line"));

        // Alice opts in too, but answers with bombs: a length beyond any log, and a length
        // that the data inflates far beyond; only her honest file is kept.
        const QJsonArray files { logEntry("claims_a_gigabyte.txt", "small", 1 << 30),
            logEntry("lies_about_its_size.txt", QByteArray(64 * 1024 * 1024, 'z'), 1000),
            logEntry("../../honest.txt", "alice's log line") };
        // Sent before anyone asks: an answer nobody asked for is not stored.
        alice.command("send",
            { { "peer", founderId },
                { "message",
                    QJsonObject { { "type", "log_upload_response" }, { "requestId", "unasked" },
                        { "files", files } } } });
        // Set before the offer, so the very first request to Alice is answered with the prepared
        // files. One claims 1073741824 bytes for five bytes of text, one claims 1000 for data that
        // inflates to 67108864, and the last is honest about its size but has a path for a name.
        alice.command("answerLogRequests", { { "files", files } });
        alice.command("logOffer", { { "enabled", true } });
        QVERIFY(founder.waitForEvent(eventOfOffer(aliceId)));
        // Bob's offer still stands and Alice's has joined it, hence two.
        QCOMPARE(founder.command("requestLogs").value("asked").toInt(), 2);
        QJsonObject fromAlice;
        // The sender has to be part of the match, because Bob answers the same round and his save
        // raises the same event.
        QVERIFY2(founder.waitForEvent(
                     [&](const QJsonObject& event) {
                         return event.value("event").toString() == "remoteLogsSaved"
                             && event.value("senderId").toString() == aliceId;
                     },
                     20000, &fromAlice),
            qPrintable(founder.diagnostics()));
        // Three files were sent and one is kept: refusing the two bombs must not cost Alice the
        // honest file in the same answer.
        QCOMPARE(fromAlice.value("fileCount").toInt(), 1);
        const QDir folder(fromAlice.value("directory").toString());
        // A name with separators stays inside the folder.
        QCOMPARE(folder.entryList(QDir::Files), QStringList { "0.._.._honest.txt" });
        // The answer nobody asked for came before everything else and was dropped.
        for (const QJsonObject& event : founder.events()) {
            QVERIFY(event.value("requestId").toString() != "unasked");
        }
        // Three saves are expected: Bob's from the first request, then Bob's and Alice's from the
        // second. The check is repeated for a while because Bob's second answer may come in after
        // Alice's.
        QTRY_COMPARE_WITH_TIMEOUT(countEvents(founder, "remoteLogsSaved"), 3, 10000);
        // A reply shows that the process survived the oversized claims and still handles commands.
        QVERIFY(founder.command("status").value("ok").toBool());
    }

private:
    // Accepts only an offer with available set, so an event that withdraws one does not count. It
    // stands outside the private slots because Qt Test would otherwise look at it as a test
    // function.
    static HarnessNode::EventMatch eventOfOffer(const QString& userId)
    {
        return [userId](const QJsonObject& event) {
            return event.value("event").toString() == "logUploadOffer" && event.value("available").toBool()
                && event.value("peerId").toString().startsWith(userId);
        };
    }
};

// The generated moc code is included below because a class with Q_OBJECT is declared in this
// source file and not in a header.
ZIROVA_TEST_GUILESS_MAIN(TestMessageFamilies)
#include "tst_messagefamilies.moc"
