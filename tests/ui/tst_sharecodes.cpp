// Connection share codes: the codec the network manager writes and checks, the lenient summary
// the User page shows, and two real nodes connected by the code one page shows.
#include "harnessnetwork.h"
#include "loopbacknode.h"
#include "network/overlaycontrol.h"
#include "network/connectionsharecode.h"
#include "ui/settings/sharecodesummary.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Writes the descriptor exactly as given, with no checksum added, as unpadded URL-safe base64. It
// feeds the lenient summary decoder, which has to read such a code; the checked tests use
// ConnectionShareCode::encode() instead.
QString rawCode(const QJsonObject& object)
{
    return QString::fromLatin1(QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A small descriptor with no checksum in it, so that it can be compared with what is read back
// once the checksum is taken out. Tests that need a faulty code change a copy of it.
QJsonObject validCode()
{
    return QJsonObject { { "version", 1 }, { "peerId", "0123456789abcdef" }, { "username", "bob" },
        { "serverPort", 54321 }, { "p2pPort", 0 }, { "publicP2PPort", 0 }, { "localP2PPort", 0 },
        { "localAddresses", QJsonArray { "10.77.0.3" } } };
}

// An overlay manager that reports one running provider with an address and a listener, and
// records the endpoints it is asked to peer with; providers in refusing turn endpoints down.
class FakeOverlay : public OverlayControl
{
public:
    using OverlayControl::OverlayControl;
    // The order counts: an endpoint that names no provider is offered to these from first to last.
    QStringList providers { QStringLiteral("yggdrasil"), QStringLiteral("other") };
    QStringList refusing;
    // Pairs of provider and endpoint in the order they were accepted. A refused endpoint is not
    // entered.
    QList<QPair<QString, QString>> enrolled;

    void initialize(const QStringList&, const QJsonObject&) override { }
    void startEnabledProviders() override { }
    void stopAllProviders() override { }
    bool hasRunningProvider() const override { return true; }
    QStringList activeAddresses() const override { return { QStringLiteral("200:1::5") }; }
    QStringList enabledProviders() const override { return providers; }
    // "other" is enabled but has no address, and no listener either, so a share code made with
    // this overlay should carry one entry and not two.
    QStringList addressesForProvider(const QString& id) const override
    {
        return id == QLatin1String("yggdrasil") ? QStringList { QStringLiteral("200:1::5") } : QStringList();
    }
    // Answers by provider alone and ignores the listen addresses passed in, so the endpoint in a
    // code is known in advance.
    QStringList providerListenerEndpoints(const QString& id, const QStringList&) const override
    {
        return id == QLatin1String("yggdrasil") ? QStringList { QStringLiteral("tls://203.0.113.9:5000") }
                                                : QStringList();
    }
    // A refusal gives its reason and false and records nothing, which leaves the caller free to
    // try the next provider.
    bool addPeerEndpoint(const QString& id, const QString& endpoint, QString* error) override
    {
        if (refusing.contains(id)) {
            *error = QStringLiteral("refused by %1").arg(id);
            return false;
        }
        enrolled.append({ id, endpoint });
        return true;
    }
};

// The cast is right only for a node built while the FakeOverlay factory was installed; for any
// other node it would treat a different class as this one.
FakeOverlay* overlayOf(LoopbackNode& node)
{
    return static_cast<FakeOverlay*>(node.manager().overlayManager());
}

} // namespace

// Covers two readers of the same code. ShareCodeSummary is lenient: it gives back an empty object
// for what it cannot read and counts what it can. ConnectionShareCode adds and checks a checksum
// and gives a reason when it refuses. The last two tests take a code from one node to another,
// first with a fake overlay and then between two harness nodes.
class TestShareCodes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows give the descriptor, the three counts and the sentence made from them. The sentence
    // leaves out what is zero, so a descriptor with nothing to count gives no sentence at all.
    void summarisesWhatACodeCarries_data()
    {
        QTest::addColumn<QJsonObject>("descriptor");
        QTest::addColumn<int>("direct");
        QTest::addColumn<int>("providers");
        QTest::addColumn<int>("endpoints");
        QTest::addColumn<QString>("summary");

        QTest::newRow("nothing") << QJsonObject() << 0 << 0 << 0 << QString();
        QTest::newRow("public address listed again as local")
            << QJsonObject { { "publicIP", "203.0.113.5" }, { "localAddresses", QJsonArray { "203.0.113.5" } } } << 1
            << 0 << 0 << "Includes 1 direct address.";
        QTest::newRow("blanks and padded duplicates")
            << QJsonObject { { "publicIP", "  " },
                   { "localAddresses", QJsonArray { " 10.0.0.2", "10.0.0.2 ", "", 7, QJsonArray { "10.9.9.9" } } } }
            << 1 << 0 << 0 << "Includes 1 direct address.";
        // The overlay may be a single object instead of an array and must count the same as an
        // array of one.
        QTest::newRow("overlay as one object")
            << QJsonObject { { "overlay", QJsonObject { { "id", "yggdrasil" }, { "listenerEndpoints", QJsonArray { "tls://[200::1]:5000" } } } } }
            << 0 << 1 << 1 << "Includes 1 overlay listener endpoint.";
        // The first entry's id is blank, so its provider name counts: one provider. Its endpoints
        // are a:1 and, from the nested object, b:2; the peer endpoint a:1 is a repeat. The second
        // entry names no provider but adds c:3, which makes three. The values true, 4 and "stray"
        // are skipped, and the overlay address 200::1 does not join the two direct ones.
        QTest::newRow("nested endpoints, provider fallback, addresses never counted")
            << QJsonObject { { "localAddresses", QJsonArray { "10.0.0.2", "10.0.0.3" } },
                   { "overlay",
                       QJsonArray { QJsonObject { { "id", " " }, { "provider", "yggdrasil" },
                                        { "addresses", QJsonArray { "200::1" } },
                                        { "listenerEndpoints",
                                            QJsonArray { "tcp://a:1", QJsonObject { { "x", QJsonArray { "tcp://b:2" } } } } },
                                        { "peerEndpoints", "tcp://a:1" } },
                           QJsonObject { { "peerEndpoints", QJsonArray { "tcp://c:3", true, 4 } } }, "stray" } } }
            << 2 << 1 << 3 << "Includes 2 direct addresses, 3 overlay listener endpoints.";
        // The provider is counted but not mentioned, because the sentence speaks of addresses and
        // endpoints and there are none.
        QTest::newRow("provider without endpoints")
            << QJsonObject { { "overlay", QJsonArray { QJsonObject { { "id", "yggdrasil" } } } } } << 0 << 1 << 0
            << QString();
    }

    void summarisesWhatACodeCarries()
    {
        QFETCH(QJsonObject, descriptor);
        QFETCH(int, direct);
        QFETCH(int, providers);
        QFETCH(int, endpoints);
        QFETCH(QString, summary);
        const ShareCodeMetrics metrics = ShareCodeSummary::computeShareCodeMetrics(descriptor);
        QCOMPARE(metrics.directAddressCount, direct);
        QCOMPARE(metrics.overlayProviderCount, providers);
        QCOMPARE(metrics.overlayEndpointCount, endpoints);
        QCOMPARE(ShareCodeSummary::buildShareCodeSummary(metrics), summary);
        // The page reads a code with white space and line breaks inside as the same code.
        const QString code = rawCode(descriptor);
        QString spread = code;
        // Works from the end to the front, so an insertion moves only characters already passed. A
        // code of 20 characters gets white space at 17, 12, 7 and 2: a line break and a blank at
        // odd positions, a tab at even ones. A code of three characters starts at 0 and stays as
        // it is.
        for (int position = spread.size() - 3; position > 0; position -= 5) {
            spread.insert(position, position % 2 ? QStringLiteral("\n ") : QStringLiteral("\t"));
        }
        QCOMPARE(ShareCodeSummary::decodeShareCodeDescriptor(spread), descriptor);
    }

    void decoderReadsOnlyObjects_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces only") << QStringLiteral(" \n\t ");
        QTest::newRow("not base64 of json") << QStringLiteral("!!!!");
        // An empty object takes three characters here, and exchanging the first two gives the code
        // of the array the row is named for. It is valid base64 and valid JSON, so it must be
        // refused for not being an object.
        QTest::newRow("json array") << rawCode(QJsonObject()).replace(0, 2, QStringLiteral("W1"));
        // Twenty characters hold 15 bytes, which ends in the middle of the JSON text, so the
        // parser fails and not the base64 step.
        QTest::newRow("cut short") << rawCode(validCode()).left(20);
    }

    // This decoder reports failure as an empty object with no reason, so its callers cannot tell a
    // bad code from one that carries nothing.
    void decoderReadsOnlyObjects()
    {
        QFETCH(QString, code);
        QCOMPARE(ShareCodeSummary::decodeShareCodeDescriptor(code), QJsonObject());
    }

    // The error column is the start of the expected message, not the whole. Where it is empty, any
    // reason will do.
    void checkedCodesRefuseDamage_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("error");
        const QString good = ConnectionShareCode::encode(validCode());
        QString flipped = good;
        const int middle = flipped.size() / 2;
        // Picks A, or B where an A already stands, so the character changes whatever the code
        // happens to contain.
        flipped[middle] = flipped.at(middle) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        QJsonObject wrongVersion = validCode();
        wrongVersion.insert("version", 2);
        QTest::newRow("empty") << QStringLiteral("  ") << "Enter a connection code before attempting to connect.";
        QTest::newRow("no base64") << QStringLiteral("@@@@") << "The provided code could not be decoded. Double-check "
                                                                 "that it was copied correctly.";
        // Decodes as base64 but is no JSON. The expected text stops at the bracket, because what
        // follows it is not checked.
        QTest::newRow("not json") << QString::fromLatin1(QByteArray("hello").toBase64(QByteArray::Base64UrlEncoding))
                                  << "The connection code format is invalid (";
        // Depending on which character is hit, the damage may break the JSON or leave it readable
        // with a checksum that no longer fits, so no particular message is expected. The shortened
        // code below is treated the same way.
        QTest::newRow("one character changed") << flipped << QString();
        QTest::newRow("cut short") << good.left(good.size() - 6) << QString();
        // Encoded after the version was changed, so its checksum is right and the version is the
        // one thing left to refuse.
        QTest::newRow("version 2") << ConnectionShareCode::encode(wrongVersion) << "Unsupported connection code version.";
    }

    void checkedCodesRefuseDamage()
    {
        QFETCH(QString, code);
        QFETCH(QString, error);
        QString reason;
        QCOMPARE(ConnectionShareCode::decode(code, &reason), QJsonObject());
        // Needed beside the next check: every text starts with an empty one, so rows without an
        // expected message would pass even with no reason given.
        QVERIFY(!reason.isEmpty());
        QVERIFY2(reason.startsWith(error), qPrintable(reason));
    }

    void aGoodCodeReadsBackWithWhiteSpaceInside()
    {
        const QString code = ConnectionShareCode::encode(validCode());
        // The padding is left out, so the code consists of characters that can be pasted without
        // care for a trailing sign.
        QVERIFY(!code.contains(QLatin1Char('=')));
        QString spread = code;
        spread.insert(10, QStringLiteral("\r\n  \t"));
        QString error;
        QJsonObject read = ConnectionShareCode::decode(QStringLiteral("  ") + spread + QStringLiteral("\n"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // take() returns the checksum and removes it from the object, which lets the last line
        // compare the rest with the original. The checksum is computed over the descriptor without
        // itself.
        QCOMPARE(read.take(QStringLiteral("checksum")).toString(), ConnectionShareCode::checksumOf(validCode()));
        QCOMPARE(read, validCode());
    }

    void overlayListenersTravelAndAreEnrolled()
    {
        NetworkServiceFactories factories;
        factories.overlayManager = [](NetworkManager* network) -> OverlayControl* { return new FakeOverlay(network); };
        // The factories are static and so apply to every node built from here on. They are set
        // before the two nodes are made and reset right after, so that nodes in later tests do not
        // get the fake.
        NetworkManager::setServiceFactories(factories);
        LoopbackNode alice(QStringLiteral("alice"));
        LoopbackNode bob(QStringLiteral("bob"));
        NetworkManager::setServiceFactories({});
        QVERIFY(overlayOf(alice) && overlayOf(bob));
        if (!alice.manager().isOverlayEnabled()) {
            QSKIP("The overlay is switched off in this node's settings");
        }

        QString error;
        const QString code = alice.manager().generateP2PShareCode(&error);
        QVERIFY2(!code.isEmpty(), qPrintable(error));
        const QJsonObject descriptor = ConnectionShareCode::decode(code, &error);
        const QJsonArray overlay = descriptor.value("overlay").toArray();
        // One entry for two enabled providers: "other" has neither address nor listener and is
        // left out.
        QCOMPARE(overlay.size(), 1);
        QCOMPARE(overlay.at(0).toObject().value("id").toString(), QStringLiteral("yggdrasil"));
        QCOMPARE(overlay.at(0).toObject().value("addresses").toArray(), QJsonArray { "200:1::5" });
        QCOMPARE(overlay.at(0).toObject().value("listenerEndpoints").toArray(), QJsonArray { "tls://203.0.113.9:5000" });
        QVERIFY(bob.manager().connectUsingShareCode(code, &error));
        QCOMPARE(overlayOf(bob)->enrolled,
            (QList<QPair<QString, QString>> { { "yggdrasil", "tls://203.0.113.9:5000" } }));

        // An endpoint without a provider goes to the first enabled provider that takes it.
        QJsonObject withoutProvider = descriptor;
        // The old checksum belongs to the unchanged descriptor, so it is removed and encode()
        // makes a new one below. The new peer id makes this the code of a peer other than Alice.
        withoutProvider.remove("checksum");
        withoutProvider.insert("peerId", "fedcba9876543210");
        // The endpoint is hidden in every tolerated way at once: one object instead of an array, a
        // list inside a list, and blanks around the text. It still has to arrive trimmed.
        withoutProvider.insert("overlay",
            QJsonObject { { "peerEndpoints", QJsonArray { QJsonArray { " tcp://198.51.100.7:7000 " } } } });
        // Clears the entry from the first code, so the final comparison sees this connection
        // alone.
        overlayOf(bob)->enrolled.clear();
        // Yggdrasil comes first in the list and turns the endpoint down, so it has to pass on to
        // "other". No entry for yggdrasil may remain.
        overlayOf(bob)->refusing = { QStringLiteral("yggdrasil") };
        QVERIFY(bob.manager().connectUsingShareCode(ConnectionShareCode::encode(withoutProvider), &error));
        QCOMPARE(overlayOf(bob)->enrolled, (QList<QPair<QString, QString>> { { "other", "tcp://198.51.100.7:7000" } }));
    }

    void theCodeOnOnePageConnectsTheOtherNode()
    {
        QString reason;
        // The test needs the network lab. Where it cannot run, the test is skipped with the reason
        // and does not count as failed.
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        HarnessNetwork network;
        QString error;
        QVERIFY2(network.start({ "alice", "bob" }, &error), qPrintable(error));
        HarnessNode& alice = network.node(0);
        HarnessNode& bob = network.node(1);

        const QJsonObject shown = alice.command("settingsRefreshShareCode");
        const QString code = shown.value("code").toString();
        QVERIFY2(!code.isEmpty(), qPrintable(QJsonDocument(shown).toJson()));
        QCOMPARE(shown.value("style").toString(), QStringLiteral("color: #2d7d46;"));
        // Ends before any punctuation, so the check holds whether the sentence stops there or goes
        // on to count overlay endpoints.
        QVERIFY2(shown.value("status").toString().startsWith(QStringLiteral("Share code refreshed. Includes 1 direct address")),
            qPrintable(shown.value("status").toString()));

        // A damaged copy is refused in red, stays in the box and dials nobody.
        QString damaged = code;
        // Puts y where an x stands and x otherwise, so the copy keeps its length and always
        // differs in one character.
        damaged[damaged.size() / 2] = damaged.at(damaged.size() / 2) == QLatin1Char('x') ? QLatin1Char('y') : QLatin1Char('x');
        const QJsonObject refused = bob.command("settingsConnectShareCode", { { "code", damaged } });
        QCOMPARE(refused.value("style").toString(), QStringLiteral("color: #c0392b;"));
        QVERIFY(!refused.value("status").toString().isEmpty());
        QCOMPARE(refused.value("input").toString(), damaged);
        // The checks below are for something not happening. Without the pause they would pass
        // before a wrongly started dial had time to leave a peer record on either node.
        QTest::qWait(1000);
        QVERIFY(HarnessNetwork::peerRecord(bob, "alice").isEmpty());
        QVERIFY(HarnessNetwork::peerRecord(alice, "bob").isEmpty());

        // Alice's own code is not hers to use.
        const QJsonObject own = alice.command("settingsConnectShareCode", { { "code", code } });
        QCOMPARE(own.value("status").toString(),
            QStringLiteral("That's your own connection code. Share it with someone else or use theirs instead."));

        const QJsonObject accepted = bob.command("settingsConnectShareCode", { { "code", code } });
        QCOMPARE(accepted.value("style").toString(), QStringLiteral("color: #2d7d46;"));
        QVERIFY2(accepted.value("status").toString().startsWith(
                     QStringLiteral("Connection request sent. We'll connect once the peer is reachable.")),
            qPrintable(accepted.value("status").toString()));
        // An accepted code is cleared from the box, while the refused one above stayed so that the
        // user could correct it.
        QCOMPARE(accepted.value("input").toString(), QString());
        // Acceptance says no more than that the request was sent. The connection itself is proved
        // by waiting until both nodes hold the other as a verified peer, with that node's
        // diagnostics printed on failure.
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(bob, "alice"), qPrintable(bob.diagnostics()));
        QVERIFY2(HarnessNetwork::waitForVerifiedPeer(alice, "bob"), qPrintable(alice.diagnostics()));
    }
};

// This runner starts without a GUI: the tests use the summary helper and the network classes
// directly, and reach the page through harness commands and not through widgets of their own.
ZIROVA_TEST_GUILESS_MAIN(TestShareCodes)
#include "tst_sharecodes.moc"
