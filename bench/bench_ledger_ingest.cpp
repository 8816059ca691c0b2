// How fast the ledger takes in validated transactions from peers, next to how fast one core
// verifies RSA-4096 signatures: each stored transaction costs one verification, so the
// ratio of the two rates shows what the store adds around it (target: at least 0.5).

#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

using ZirovaBlockchain::Transaction;

namespace {

QString fixtureText(const QString& relativePath)
{
    QFile file(QStringLiteral(ZIROVA_FIXTURES_DIR) + QLatin1Char('/') + relativePath);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

ZirovaCrypto::KeyPair aliceKeys()
{
    ZirovaCrypto::KeyPair keyPair;
    keyPair.publicKey = fixtureText(QStringLiteral("keys/alice_public.pem"));
    keyPair.privateKey = fixtureText(QStringLiteral("keys/alice_private.pem"));
    keyPair.createdAt = QDateTime::currentDateTimeUtc();
    keyPair.keyId = QStringLiteral("alice");
    return keyPair;
}

const QString s_aliceId = QStringLiteral("a1a1a1a1a1a1a1a1");

// A membership transaction signed by alice. The signed text covers kind, sender, recipient
// and data but not the time, so one signature serves every timestamp: only the id changes.
class SignedStream
{
public:
    explicit SignedStream(ZirovaCrypto::CryptoManager& crypto)
    {
        m_data = QJsonObject { { QStringLiteral("communityId"), QStringLiteral("bench") },
            { QStringLiteral("userId"), s_aliceId }, { QStringLiteral("role"), 1 } };
        const QString text
            = QStringLiteral("admin_tx|11|%1||%2")
                  .arg(s_aliceId, QString::fromUtf8(QJsonDocument(m_data).toJson(QJsonDocument::Compact)));
        m_signature = QString::fromUtf8(
            QJsonDocument(crypto.signString(text, aliceKeys()).toJson()).toJson(QJsonDocument::Compact));
        m_signedText = text;
    }

    Transaction next()
    {
        Transaction transaction(s_aliceId, ZirovaBlockchain::CommunityMembership, m_data);
        transaction.timestamp = QDateTime::fromMSecsSinceEpoch(1735689600000LL + (++m_counter), Qt::UTC);
        transaction.transactionId = transaction.calculateTransactionId();
        transaction.signature = m_signature;
        return transaction;
    }

    QString signedText() const { return m_signedText; }
    QString signature() const { return m_signature; }

private:
    QJsonObject m_data;
    QString m_signature;
    QString m_signedText;
    qint64 m_counter = 0;
};

double s_verificationsPerSecond = 0.0;

void BM_VerifyRsa4096(benchmark::State& state)
{
    ZirovaCrypto::CryptoManager crypto;
    SignedStream stream(crypto);
    const ZirovaCrypto::DigitalSignature signature = ZirovaCrypto::DigitalSignature::fromJson(
        QJsonDocument::fromJson(stream.signature().toUtf8()).object());
    const QString publicKey = aliceKeys().publicKey;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto.verifyStringSignature(stream.signedText(), signature, publicKey));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s_verificationsPerSecond = double(state.iterations()) / seconds;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyRsa4096)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_StoreValidatedTransaction(benchmark::State& state)
{
    QTemporaryDir directory;
    ZirovaCrypto::CryptoManager crypto;
    auto store = std::make_unique<BlockchainStorage>(nullptr, QStringLiteral("BenchIngest"));
    store->setDatabasePath(QDir(directory.path()).filePath(QStringLiteral("ledger.db")));
    store->setStarterDatabasePath(QDir(directory.path()).filePath(QStringLiteral("none.db")));
    if (!store->initialize(nullptr, nullptr, &crypto)) {
        state.SkipWithError("the store did not initialise");
        return;
    }
    GlobalIdentity alice;
    alice.userId = s_aliceId;
    alice.username = QStringLiteral("alice");
    alice.displayName = alice.username;
    alice.publicKey = aliceKeys().publicKey.toUtf8();
    alice.registrationTimestamp = QDateTime::currentMSecsSinceEpoch();
    if (!store->storeIdentity(alice)) {
        state.SkipWithError("the signer's identity was not stored");
        return;
    }
    SignedStream stream(crypto);

    const auto start = std::chrono::steady_clock::now();
    qint64 refused = 0;
    for (auto _ : state) {
        const Transaction transaction = stream.next();
        // As a transaction from a peer: validated (one signature check) and stored.
        if (!store->storeTransaction(transaction, BlockchainStorage::ValidateOnly)) {
            ++refused;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    if (refused > 0) {
        state.SkipWithError("transactions were refused");
    }
    if (s_verificationsPerSecond > 0.0) {
        state.counters["ratio_to_verify"] = (double(state.iterations()) / seconds) / s_verificationsPerSecond;
    }
}
BENCHMARK(BM_StoreValidatedTransaction)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
