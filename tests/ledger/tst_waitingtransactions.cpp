// Transactions wait for their signer as text and are read back when the signer becomes known:
// what comes out must be the transaction that went in, found by its sender or by the key that
// signed it, and a transaction that comes again waits anew.

#include "core/digitalsignature.h"
#include "ledger/waitingtransactions.h"
#include "zirovatest.h"

#include <QJsonDocument>

using ZirovaBlockchain::Transaction;

namespace {

const qint64 s_startMs = 1767225600000LL;

// A membership from sender, its signature naming keyId.
Transaction membership(const QString& sender, const QString& keyId, const QString& community)
{
    Transaction transaction(sender, ZirovaBlockchain::CommunityMembership,
        QJsonObject { { QStringLiteral("communityId"), community }, { QStringLiteral("userId"), sender },
            { QStringLiteral("role"), 1 }, { QStringLiteral("note"), QStringLiteral("caf\u00e9 \u2713") } });
    transaction.toUserId = QStringLiteral("b0b0b0b0b0b0b0b0");
    transaction.timestamp = QDateTime::fromMSecsSinceEpoch(s_startMs + 123, Qt::UTC);
    transaction.urgent = true;
    transaction.transactionId = transaction.calculateTransactionId();
    ZirovaCrypto::DigitalSignature signature;
    signature.signature = QStringLiteral("c2lnbmF0dXJl");
    signature.publicKeyId = keyId;
    signature.algorithm = QStringLiteral("SHA256withRSA");
    transaction.signature
        = QString::fromUtf8(QJsonDocument(signature.toJson()).toJson(QJsonDocument::Compact));
    return transaction;
}

} // namespace

class TestWaitingTransactions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void takenBySignerAsItCame_data();
    void takenBySignerAsItCame();
    void comingAgainWaitsAnew();
};

void TestWaitingTransactions::takenBySignerAsItCame_data()
{
    QTest::addColumn<QString>("signerId");
    QTest::addColumn<QStringList>("takenCommunities");
    // carol sent c1 and c2, c2 signed with validator-v's key; dave sent c3.
    QTest::newRow("its sender") << QStringLiteral("c0c0c0c0c0c0c0c0") << QStringList { "c1", "c2" };
    QTest::newRow("the validator key that signed it") << QStringLiteral("validator-v") << QStringList { "c2" };
    QTest::newRow("a signer none waits for") << QStringLiteral("e0e0e0e0e0e0e0e0") << QStringList {};
}

void TestWaitingTransactions::takenBySignerAsItCame()
{
    QFETCH(QString, signerId);
    QFETCH(QStringList, takenCommunities);
    const QList<Transaction> sent { membership(QStringLiteral("c0c0c0c0c0c0c0c0"), QStringLiteral("carol-key"), "c1"),
        membership(QStringLiteral("c0c0c0c0c0c0c0c0"), QStringLiteral("validator-v"), "c2"),
        membership(QStringLiteral("d0d0d0d0d0d0d0d0"), QStringLiteral("dave-key"), "c3") };
    WaitingTransactions room;
    for (int index = 0; index < sent.size(); ++index) {
        QVERIFY(room.add(sent.at(index), index, QStringLiteral("peer-%1").arg(index), s_startMs).isEmpty());
    }
    const qsizetype bytesBefore = room.bytes();

    const QList<WaitingTransactions::Taken> taken = room.takeSignedBy(signerId);
    QStringList communities;
    for (const WaitingTransactions::Taken& waited : taken) {
        const int index = waited.origin; // each was added with its place in sent as its origin
        QCOMPARE(waited.transaction.toCompactJson(), sent.at(index).toCompactJson());
        QCOMPARE(waited.transaction.urgent, true);
        QCOMPARE(waited.fromPeer, QStringLiteral("peer-%1").arg(index));
        communities.append(waited.transaction.data.value(QLatin1String("communityId")).toString());
    }
    QCOMPARE(communities, takenCommunities);
    QCOMPARE(room.count(), sent.size() - taken.size());
    QCOMPARE(room.bytes() < bytesBefore, !taken.isEmpty());
    QVERIFY(room.takeSignedBy(signerId).isEmpty());
}

// The expiry goes oldest first and stops at the first that may still wait: a transaction that
// came again must not stop it while older ones behind it are due.
void TestWaitingTransactions::comingAgainWaitsAnew()
{
    const Transaction first = membership(QStringLiteral("c0c0c0c0c0c0c0c0"), QStringLiteral("k"), "c1");
    const Transaction second = membership(QStringLiteral("d0d0d0d0d0d0d0d0"), QStringLiteral("k"), "c2");
    constexpr qint64 LifetimeMs = 1000;
    WaitingTransactions room;
    room.add(first, 0, QStringLiteral("peer"), s_startMs);
    room.add(second, 0, QStringLiteral("peer"), s_startMs + 10);
    room.add(first, 0, QStringLiteral("peer"), s_startMs + 500);
    QCOMPARE(room.count(), 2);
    QCOMPARE(room.peerCount(QStringLiteral("peer")), 2);

    QVERIFY(room.expire(s_startMs + 10 + LifetimeMs, LifetimeMs) > 0);
    QCOMPARE(room.count(), 1);
    QVERIFY(room.takeSignedBy(QStringLiteral("d0d0d0d0d0d0d0d0")).isEmpty());
    QCOMPARE(room.expire(s_startMs + 499 + LifetimeMs, LifetimeMs), 0);
    QCOMPARE(room.takeSignedBy(QStringLiteral("c0c0c0c0c0c0c0c0")).size(), 1);
    QCOMPARE(room.bytes(), 0);
    QCOMPARE(room.peerBytes(QStringLiteral("peer")), 0);
}

ZIROVA_TEST_GUILESS_MAIN(TestWaitingTransactions)
#include "tst_waitingtransactions.moc"
