// A node that does nothing but write to its ledger, for crash tests: it opens the ledger at
// the path it is given (founder fixture key as validator key, so it cuts blocks itself) and
// stores transactions in a loop, cutting them into blocks as it goes. After each store that
// reported success it prints "stored <transaction id>" and flushes, so whoever kills it knows
// what the ledger promised to keep.

#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/transaction.h"
#include "ledger/transactionsigning.h"
#include "ledgertestfixture.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimeZone>

#include <cstdio>

namespace {

ZirovaBlockchain::Transaction followTransaction(
    ZirovaCrypto::CryptoManager& crypto, const QString& from, quint64 sequence)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString target = QStringLiteral("%1").arg(sequence, 16, 16, QLatin1Char('0'));
    ZirovaBlockchain::Transaction transaction(from, ZirovaBlockchain::UserFollow,
        QJsonObject { { QStringLiteral("action"), QStringLiteral("follow") },
            { QStringLiteral("targetUserId"), target },
            { QStringLiteral("timestamp"), now.toString(Qt::ISODateWithMs) } });
    transaction.timestamp = now;
    transaction.transactionId = transaction.calculateTransactionId();
    static const ZirovaCrypto::KeyPair founderKeys
        = LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test"));
    const ZirovaCrypto::DigitalSignature signature
        = crypto.signString(ZirovaBlockchain::TransactionSigning::followText(transaction), founderKeys);
    transaction.signature = QString::fromUtf8(QJsonDocument(signature.toJson()).toJson(QJsonDocument::Compact));
    return transaction;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: ledgercrashdriver <ledger file>\n");
        return 2;
    }
    LedgerTestFixture::installFixtureFounder();
    const QString founderId = LedgerTestFixture::fixtureFounderUserId();

    ZirovaCrypto::CryptoManager crypto;
    BlockchainStorage store(nullptr, QStringLiteral("LedgerCrashDriver"));
    store.setDatabasePath(arguments.at(1));
    store.setStarterDatabasePath(arguments.at(1) + QStringLiteral(".none"));
    if (!store.initialize(nullptr, nullptr, &crypto)) {
        std::fprintf(stderr, "ledgercrashdriver: the ledger did not open\n");
        return 1;
    }
    store.setLocalUserId(founderId);
    store.setLocalValidatorKeyPair(LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    std::printf("ready\n");
    std::fflush(stdout);

    // Distinct across restarts, so a restarted driver never offers an id it stored before.
    const quint64 base = quint64(QDateTime::currentMSecsSinceEpoch()) << 16;
    for (quint64 sequence = 0; sequence < 100000; ++sequence) {
        const ZirovaBlockchain::Transaction transaction = followTransaction(crypto, founderId, base + sequence);
        if (store.storeTransaction(transaction, BlockchainStorage::ValidateAndEnqueue)) {
            std::printf("stored %s\n", qPrintable(transaction.transactionId));
            std::fflush(stdout);
        }
        if (sequence % 5 == 4) {
            store.processPendingTransactions();
        }
        QCoreApplication::processEvents();
    }
    return 0;
}
