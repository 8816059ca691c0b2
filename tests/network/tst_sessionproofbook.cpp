#include "cipherpair.h"
#include "fixtureaccounts.h"
#include "network/sessionproof.h"
#include "network/sessionproofbook.h"
#include "zirovatest.h"

#include <memory>

using Standing = KeptSessionProof::Standing;
using Session = SessionProofBook::Session;

namespace {

// One session as its receiving end holds it, and an introduction its far end sent on it.
struct Introduction
{
    std::shared_ptr<CipherPair> ciphers = std::make_shared<CipherPair>(CipherPair::exchanged());
    UserInfoMessage info;

    // claimedAccount's user id, with a proof signed by signingAccount's key over a new session.
    Introduction(const QString& claimedAccount, const QString& signingAccount)
    {
        sign(claimedAccount, signingAccount);
    }
    // The same on the session of earlier.
    Introduction(const Introduction& earlier, const QString& claimedAccount, const QString& signingAccount)
        : ciphers(earlier.ciphers)
    {
        sign(claimedAccount, signingAccount);
    }
    const NetworkEncryption& receiver() const { return *ciphers->second; }

private:
    void sign(const QString& claimedAccount, const QString& signingAccount)
    {
        info.userId = ZirovaTest::fixtureUserId(claimedAccount);
        info.sessionProof = SessionProof::create(info.userId, ZirovaTest::fixtureKeyPair(signingAccount),
            ciphers->first->getPublicKeyBase64(), ciphers->first->peerPublicKeyBase64());
    }
};

// The key the ledger holds when it holds account's; none for an empty name.
QString ledgerKey(const QString& account)
{
    return account.isEmpty() ? QString() : ZirovaTest::fixturePublicKey(account);
}

QString nameOf(Standing standing)
{
    switch (standing) {
    case Standing::Verified:
        return "verified";
    case Standing::Waiting:
        return "waiting";
    case Standing::Refused:
        return "refused";
    }
    return {};
}

} // namespace

class TestSessionProofBook : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Carol's proof, signed with her own key, against what the ledger holds for her, step by step.
    void aSessionIsVerifiedWhileItsProofVerifiesUnderTheLedgersKey_data()
    {
        QTest::addColumn<QStringList>("ledger");
        QTest::addColumn<QStringList>("standings");
        QTest::newRow("her key arrives later")
            << QStringList { "", "carol" } << QStringList { "waiting", "verified" };
        QTest::newRow("her key is replaced")
            << QStringList { "carol", "alice" } << QStringList { "verified", "waiting" };
        QTest::newRow("replaced, then restored")
            << QStringList { "carol", "alice", "carol" } << QStringList { "verified", "waiting", "verified" };
        QTest::newRow("her key is withdrawn")
            << QStringList { "carol", "" } << QStringList { "verified", "waiting" };
        // A ledger behind a key replacement, or the account's other computer: never refused,
        // and kept in case the ledger learns the key.
        QTest::newRow("another key arrives, never proven")
            << QStringList { "", "alice", "carol" } << QStringList { "waiting", "waiting", "verified" };
        QTest::newRow("another key from the start")
            << QStringList { "alice", "carol" } << QStringList { "waiting", "verified" };
    }
    void aSessionIsVerifiedWhileItsProofVerifiesUnderTheLedgersKey()
    {
        QFETCH(QStringList, ledger);
        QFETCH(QStringList, standings);
        SessionProofBook book;
        const Introduction carol("carol", "carol");
        const Session session = Session::relay("session");
        QString standing
            = nameOf(book.introduce(session, carol.info, carol.receiver(), ledgerKey(ledger.first())));
        QCOMPARE(standing, standings.first());
        for (qsizetype step = 1; step < ledger.size(); ++step) {
            const QList<SessionProofBook::Change> changes
                = book.rejudge(carol.info.userId, ledgerKey(ledger.at(step)));
            const QString previous = standing;
            standing = book.find(session) ? (book.find(session)->isVerified() ? "verified" : "waiting")
                                          : "refused";
            QCOMPARE(standing, standings.at(step));
            // Exactly the changes are reported.
            QCOMPARE(changes.size(), previous == standing ? 0 : 1);
            if (!changes.isEmpty()) {
                QCOMPARE(nameOf(changes.first().standing), standing);
                QCOMPARE(changes.first().session, session);
            }
        }
        // Every proof is kept until its session ends.
        QCOMPARE(book.size(), 1);
        book.forget(session);
        QCOMPARE(book.size(), 0);
    }

    // Carol's node took a new key pair (Alice's stands in for it) that the ledger has not
    // learnt yet, and introduces itself again on a session, or on a new one (a node whose ledger
    // is behind meets her only now): her proof waits for the key wherever it comes.
    void aNewKeyWaitsForTheLedgerOnEverySession_data()
    {
        QTest::addColumn<QString>("earlier");
        QTest::newRow("the session proved her account") << "carol";
        QTest::newRow("a new session") << "";
        QTest::newRow("the session proved another account") << "bob";
    }
    void aNewKeyWaitsForTheLedgerOnEverySession()
    {
        QFETCH(QString, earlier);
        const QString standing = "waiting";
        SessionProofBook book;
        const Session session = Session::udp("127.0.0.1:5000");
        const Introduction first(
            earlier.isEmpty() ? QString("bob") : earlier, earlier.isEmpty() ? "bob" : earlier);
        if (!earlier.isEmpty()) {
            QCOMPARE(book.introduce(session, first.info, first.receiver(), ledgerKey(earlier)),
                Standing::Verified);
        }
        const Introduction latest(first, "carol", "alice");
        QCOMPARE(
            nameOf(book.introduce(session, latest.info, latest.receiver(), ledgerKey("carol"))), standing);
        const QList<SessionProofBook::Change> changes = book.rejudge(latest.info.userId, ledgerKey("alice"));
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.first().standing, Standing::Verified);
    }

    // Only what cannot be a signature at all is refused, whatever the ledger holds.
    void aProofTooLargeToBeASignatureIsRefused()
    {
        SessionProofBook book;
        const CipherPair ciphers = CipherPair::exchanged();
        UserInfoMessage info;
        info.userId = ZirovaTest::fixtureUserId("carol");
        info.sessionProof = QJsonObject { { "signature", QString(KeptSessionProof::MaximumProofBytes, 'a') } };
        bool kept = true;
        for (const QString& held : { QString(), QString("carol") }) {
            QCOMPARE(book.introduce(Session::relay("large"), info, *ciphers.second, ledgerKey(held), &kept),
                Standing::Refused);
            QVERIFY(!kept);
            QVERIFY(!book.find(Session::relay("large")));
        }
    }

    void waitingProofsAreBoundedAndVerifiedOnesAlwaysKept()
    {
        SessionProofBook book;
        const CipherPair ciphers = CipherPair::exchanged();
        UserInfoMessage info;
        info.userId = "1234567890abcdef";
        info.sessionProof = QJsonObject { { "signature", "not checked while no key is known" } };
        bool kept = false;
        for (int index = 0; index < SessionProofBook::MaximumWaitingProofs; ++index) {
            QCOMPARE(book.introduce(Session::relay(QString::number(index)), info, *ciphers.second, {}, &kept),
                Standing::Waiting);
            QVERIFY(kept);
        }
        QCOMPARE(
            book.introduce(Session::relay("one more"), info, *ciphers.second, {}, &kept), Standing::Waiting);
        QVERIFY(!kept);
        QVERIFY(!book.find(Session::relay("one more")));

        const Introduction carol("carol", "carol");
        QCOMPARE(book.introduce(
                     Session::relay("verified"), carol.info, carol.receiver(), ledgerKey("carol"), &kept),
            Standing::Verified);
        QVERIFY(kept);

        // A proof larger than any signature record is never kept.
        book.forget(Session::relay("0"));
        UserInfoMessage oversized = info;
        oversized.sessionProof
            = QJsonObject { { "signature", QString(KeptSessionProof::MaximumProofBytes, QLatin1Char('A')) } };
        book.introduce(Session::relay("oversized"), oversized, *ciphers.second, {}, &kept);
        QVERIFY(!kept);
        QCOMPARE(
            book.introduce(Session::relay("one more"), info, *ciphers.second, {}, &kept), Standing::Waiting);
        QVERIFY(kept);
    }

    void changesNameTcpLinksFirstAndForgetClosedOnes()
    {
        SessionProofBook book;
        const Introduction overRelay("carol", "carol");
        const Introduction overTcp("carol", "carol");
        const Introduction overClosedTcp("carol", "carol");
        QTcpSocket socket;
        auto closed = std::make_unique<QTcpSocket>();
        book.introduce(Session::relay("relayed"), overRelay.info, overRelay.receiver(), {});
        book.introduce(Session::tcp(1, &socket), overTcp.info, overTcp.receiver(), {});
        book.introduce(Session::tcp(2, closed.get()), overClosedTcp.info, overClosedTcp.receiver(), {});
        QVERIFY(book.holdsProofFor(overTcp.info.userId));
        closed.reset();

        const QList<SessionProofBook::Change> changes = book.rejudge(overTcp.info.userId, ledgerKey("carol"));
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes.at(0).session, Session::tcp(1, &socket));
        QCOMPARE(changes.at(1).session, Session::relay("relayed"));
        QCOMPARE(book.size(), 2);

        // A UDP session's proof moves with it when its peer answers from another endpoint.
        const Introduction overUdp("carol", "carol");
        book.introduce(Session::udp("10.0.0.1:1"), overUdp.info, overUdp.receiver(), ledgerKey("carol"));
        book.rename(Session::udp("10.0.0.1:1"), Session::udp("10.0.0.1:2"));
        QVERIFY(!book.find(Session::udp("10.0.0.1:1")));
        QVERIFY(book.find(Session::udp("10.0.0.1:2")) && book.find(Session::udp("10.0.0.1:2"))->isVerified());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestSessionProofBook)
#include "tst_sessionproofbook.moc"
