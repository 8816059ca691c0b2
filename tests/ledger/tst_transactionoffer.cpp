// What a node offers a newly connected peer stays small whatever waits in its table: a flood
// of one signer, many signers or large transactions neither fills it nor makes it large, and
// what it takes goes out oldest first.

#include "ledger/transactionoffer.h"
#include "zirovatest.h"

class TestTransactionOffer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void offerStaysWithinItsBounds_data();
    void offerStaysWithinItsBounds();
};

void TestTransactionOffer::offerStaysWithinItsBounds_data()
{
    QTest::addColumn<int>("signers");
    QTest::addColumn<int>("rowsPerSigner");
    QTest::addColumn<int>("messageBytes");
    QTest::addColumn<int>("taken");

    QTest::newRow("a few rows: all of them") << 3 << 2 << 500 << 6;
    QTest::newRow("many signers: the count") << 40 << 5 << 500 << TransactionOffer::MaxTransactions;
    QTest::newRow("one signer's flood: its share of the offer")
        << 1 << 500 << 500 << TransactionOffer::MaxPerSigner;
    QTest::newRow("large transactions: the bytes") << 40 << 1 << 60 * 1024 << 4;
}

void TestTransactionOffer::offerStaysWithinItsBounds()
{
    QFETCH(int, signers);
    QFETCH(int, rowsPerSigner);
    QFETCH(int, messageBytes);
    QFETCH(int, taken);

    // Rows come newest first; each message names its place so the order can be checked.
    TransactionOffer offer;
    int place = signers * rowsPerSigner;
    for (int row = 0; row < rowsPerSigner && !offer.isComplete(); ++row) {
        for (int signer = 0; signer < signers && !offer.isComplete(); ++signer) {
            const QString signerId = QStringLiteral("signer-%1").arg(signer);
            QByteArray message = QByteArray::number(place--).leftJustified(messageBytes, ' ');
            if (offer.wants(signerId)) {
                offer.take(signerId, message);
            }
        }
    }
    const QList<QByteArray> messages = offer.messages();
    QCOMPARE(messages.size(), taken);
    qsizetype bytes = 0;
    for (qsizetype index = 0; index < messages.size(); ++index) {
        bytes += messages.at(index).size();
        if (index > 0) {
            QVERIFY(messages.at(index - 1).trimmed().toInt() < messages.at(index).trimmed().toInt());
        }
    }
    QVERIFY(bytes <= TransactionOffer::MaxBytes);
}

ZIROVA_TEST_GUILESS_MAIN(TestTransactionOffer)
#include "tst_transactionoffer.moc"
