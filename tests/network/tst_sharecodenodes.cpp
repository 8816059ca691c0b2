// Share codes between real nodes whose meshes run: Bob on the lab's bridge, Alice behind a
// router, so that nothing but the code brings them together. A bad code is refused with its
// own sentence and changes nothing; Bob's code gives Alice a verified link and a remembered
// peer that she dials again after a restart.
#include "harnessnetwork.h"
#include "harnessnode.h"
#include "network/connectionsharecode.h"
#include "networklab.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <memory>

namespace {

// prepare registers both names at each node, the node's own included, before it logs in.
const QStringList Accounts = { "alice", "bob" };

// Brings a node from nothing to logged in and started. On false, *error holds the node's own error
// if its process did not start, or its diagnostics if the login or the start was refused. It runs
// again after a kill, so its commands have to work on a node that has been through them before.
bool prepare(HarnessNode& node, const QString& account, QString* error)
{
    if (!node.start()) {
        *error = node.error();
        return false;
    }
    node.command("seedFounder");
    for (const QString& other : Accounts) {
        node.command("register", { { "account", other } });
    }
    // The start command is sent only once the login has answered ok. A reply without an "ok" field
    // reads as false and counts as a refusal.
    if (!node.command("login", { { "account", account } }).value("ok").toBool()
        || !node.command("start").value("ok").toBool()) {
        *error = node.diagnostics();
        return false;
    }
    return true;
}

// The code's object re-encoded as it stands, checksum and all: a copy someone edited.
QString encodedAsIs(const QJsonObject& object)
{
    return QString::fromLatin1(QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

// Both nodes are built once, in initTestCase, and shared. The slots run in the order they are
// declared, and that order matters: the refusals expect Alice without connections or remembered
// peers, while the good code leaves her with both.
class TestShareCodeNodes : public QObject
{
    Q_OBJECT

private:
    // Declared before the nodes, which are built on it, so it is destroyed after them.
    std::unique_ptr<NetworkLab> m_lab;
    std::unique_ptr<HarnessNode> m_alice;
    std::unique_ptr<HarnessNode> m_bob;
    // Read from Bob once in initTestCase; the bad codes are made from it and the last test uses it
    // as it is.
    QString m_bobCode;

    // What a refused code must leave as it was, at both ends.
    QJsonObject state()
    {
        // The peer list and the connection count of a node come from one reply, so they belong to
        // the same moment. The snapshots are compared whole, and JSON arrays compare in order.
        const QJsonObject alicePeers = m_alice->command("peers");
        const QJsonObject bobPeers = m_bob->command("peers");
        return QJsonObject { { "alicePeers", alicePeers.value("peers") },
            { "aliceConnections", alicePeers.value("connections") },
            { "aliceManualPeers", m_alice->command("manualPeers").value("records") },
            { "aliceMeshPeers", m_alice->command("meshStatus").value("peers") },
            { "bobPeers", bobPeers.value("peers") }, { "bobConnections", bobPeers.value("connections") } };
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            // A skip raised in initTestCase skips every test of the class.
            QSKIP(qPrintable(reason));
        }
        // With paths given, findExecutable looks in those alone and not in PATH, which often lacks
        // the sbin directories for an ordinary user.
        if (QStandardPaths::findExecutable("nft", { "/usr/sbin", "/sbin" }).isEmpty()) {
            QSKIP("nft (package nftables) is not installed");
        }
        m_lab = std::make_unique<NetworkLab>();
        QVERIFY2(m_lab->isReady(), qPrintable(m_lab->error()));
        m_bob = std::make_unique<HarnessNode>(*m_lab, "bob");
        m_alice = std::make_unique<HarnessNode>(*m_lab, "alice");
        QString aliceNamespace;
        QString routerAddress;
        // Fills in the namespace and the router address that placeIn needs. Both steps come before
        // prepare, which starts Alice's process.
        QVERIFY2(m_lab->addHostBehindNat(NetworkLab::NatType::PortRestricted, 54322, 0, &aliceNamespace, &routerAddress),
            qPrintable(m_lab->error()));
        m_alice->placeIn(aliceNamespace, routerAddress);
        QString error;
        for (HarnessNode* node : { m_bob.get(), m_alice.get() }) {
            // Set before prepare starts the process. The check after it makes sure the mesh really
            // runs, since the code read below must carry the mesh's port.
            node->setEnvironmentVariable("ZIROVA_MESH_DISABLED", QString());
            QVERIFY2(prepare(*node, node->name(), &error), qPrintable(error));
            QVERIFY(node->command("meshStatus").value("running").toBool());
        }

        const QJsonObject shown = m_bob->command("settingsRefreshShareCode");
        m_bobCode = shown.value("code").toString();
        QVERIFY2(!m_bobCode.isEmpty(), qPrintable(QJsonDocument(shown).toJson() + m_bob->diagnostics()));
        // The code names the port the running mesh reads.
        QString decodeError;
        const QJsonObject code = ConnectionShareCode::decode(m_bobCode, &decodeError);
        QVERIFY2(decodeError.isEmpty(), qPrintable(decodeError));
        QCOMPARE(code.value("peerId").toString(), HarnessNetwork::userIdOf("bob"));
        QCOMPARE(code.value("localP2PPort").toInt(), m_bob->command("meshStatus").value("port").toInt());
        QVERIFY(code.value("localAddresses").toArray().contains(m_bob->address()));
    }

    void badCodesAreRefusedAndChangeNothing()
    {
        QString error;
        QJsonObject code = ConnectionShareCode::decode(m_bobCode, &error);
        // Taken out so that the version and port cases do not hand encode a checksum made for the
        // unedited object. The edited copy is decoded afresh and keeps its old one, which no
        // longer fits the new username.
        code.remove("checksum");
        QJsonObject edited = ConnectionShareCode::decode(m_bobCode, &error);
        edited.insert("username", "mallory");
        QJsonObject otherVersion = code;
        otherVersion.insert("version", 2);
        QJsonObject noPort = code;
        // All four port fields go to zero, so no other field can supply a port in place of the
        // first.
        for (const char* port : { "p2pPort", "publicP2PPort", "localP2PPort", "serverPort" }) {
            noPort.insert(port, 0);
        }
        const QString own = m_alice->command("settingsRefreshShareCode").value("code").toString();
        QVERIFY(!own.isEmpty());

        // Each sentence is matched as a prefix: the one for the halved code stops at its bracket,
        // and whatever detail follows is left open.
        const QList<std::pair<QString, QString>> refused {
            { encodedAsIs(edited), "The connection code failed validation. Request a fresh code and try again." },
            { m_bobCode.left(m_bobCode.size() / 2), "The connection code format is invalid (" },
            { ConnectionShareCode::encode(otherVersion), "Unsupported connection code version." },
            { own, "That's your own connection code. Share it with someone else or use theirs instead." },
            { ConnectionShareCode::encode(noPort), "The connection code did not include a valid P2P port." },
        };
        const QJsonObject before = state();
        QVERIFY(before.value("aliceManualPeers").toArray().isEmpty());
        QCOMPARE(before.value("aliceConnections").toInt(), 0);
        for (const auto& [text, sentence] : refused) {
            const QJsonObject shown = m_alice->command("settingsConnectShareCode", { { "code", text } });
            QVERIFY2(shown.value("status").toString().startsWith(sentence),
                qPrintable(shown.value("status").toString() + " / expected: " + sentence));
            QCOMPARE(shown.value("style").toString(), QStringLiteral("color: #c0392b;"));
        }
        // Gives a dial or a record that a refused code might have set off time to show up before
        // the states are compared.
        QTest::qWait(1500);
        QCOMPARE(state(), before);
    }

    void aGoodCodeGivesAVerifiedRememberedPeer()
    {
        const QJsonObject shown = m_alice->command("settingsConnectShareCode", { { "code", m_bobCode } });
        QCOMPARE(shown.value("style").toString(), QStringLiteral("color: #2d7d46;"));
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(*m_alice, "bob", 20000), qPrintable(m_alice->diagnostics()));
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(*m_bob, "alice", 20000), qPrintable(m_bob->diagnostics()));
        const QJsonArray remembered = m_alice->command("manualPeers").value("records").toArray();
        // Exactly one record: the refused codes left none and the good one is stored once.
        QCOMPARE(remembered.size(), 1);
        QCOMPARE(remembered.first().toObject().value("peerId").toString(), HarnessNetwork::userIdOf("bob"));

        // After a crash Alice finds Bob again with nothing but what she remembered.
        m_alice->kill();
        QString error;
        QVERIFY2(prepare(*m_alice, "alice", &error), qPrintable(error));
        // The code is not entered again after the restart, so this record can only have outlived
        // the kill.
        QCOMPARE(m_alice->command("manualPeers").value("records").toArray().size(), 1);
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(*m_alice, "bob", 30000), qPrintable(m_alice->diagnostics()));
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(*m_bob, "alice", 30000), qPrintable(m_bob->diagnostics()));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestShareCodeNodes)
#include "tst_sharecodenodes.moc"
