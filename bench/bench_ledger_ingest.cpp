// How fast the ledger takes in validated transactions from peers, next to how fast one core
// verifies RSA-4096 signatures: each stored transaction costs one verification, so the
// ratio of the two rates shows what the store adds around it (target: at least 0.5 pinned to
// two cores, taskset -c 0,1).
//
// The floor under the store's cost: the rows it wrote, inserted again by bare SQLite calls into
// a fresh ledger with the same schema, pragmas and 64 rows to a commit. One verification plus
// that insert is the least any store of this ledger format can spend per transaction.
//
// The peer's messages arrive as JSON text and go through the router, as the network manager
// hands them over; throughput is wall time. The verification rate is measured before and after
// the ingest runs (the machine may change pace in between), through the application's crypto
// facade and as the raw OpenSSL call; the summary at the end gives the ratio to each.
//
// Both sides are measured on memory the process has used before. The bare insert runs on the
// pages the ingest's ledger gave back; a store that ran first on a fresh process would pay
// alone for the system mapping each page its page cache and its queues grow into (on a virtual
// machine tens of microseconds a page, more than the insert itself). So the stream first goes,
// untimed by the benchmark, into a ledger that is then dropped, and the measured pass stores it
// again into a fresh one; that first pass's processor time and page faults are reported too.

#include "core/cryptomanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/ledgerdatabase.h"
#include "ledger/parallelwork.h"
#include "ledger/transactionsigning.h"
#include "platform/heappolicy.h"
#include "pinnedrun.h"
#include "rawverification.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include <sys/resource.h>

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

// Invitations signed by alice, made ahead of the measured time. The signed text covers the
// data, and the data carries the transaction's own time, so every transaction needs a
// signature of its own: they are made once, on all cores.
class SignedStream
{
public:
    SignedStream(ZirovaCrypto::CryptoManager& crypto, int count)
    {
        const QJsonObject data { { QStringLiteral("communityId"), QStringLiteral("bench") },
            { QStringLiteral("userId"), s_aliceId }, { QStringLiteral("role"), 1 } };
        for (int index = 0; index < count; ++index) {
            Transaction transaction(s_aliceId, ZirovaBlockchain::CommunityInvite, data);
            transaction.timestamp = QDateTime::fromMSecsSinceEpoch(1735689600000LL + index, Qt::UTC);
            ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
            transaction.transactionId = transaction.calculateTransactionId();
            m_transactions.append(transaction);
        }
        const ZirovaCrypto::KeyPair keys = aliceKeys();
        Transaction* transactions = m_transactions.data();
        ParallelWork::forEachIndex(m_transactions.size(), [transactions, &crypto, &keys](qsizetype index) {
            Transaction& transaction = transactions[index];
            const ZirovaCrypto::DigitalSignature signature = crypto.signString(
                ZirovaBlockchain::TransactionSigning::administrativeText(transaction), keys);
            transaction.signature
                = QString::fromUtf8(QJsonDocument(signature.toJson()).toJson(QJsonDocument::Compact));
        });
    }

    // From the first transaction again, for a second ledger.
    void rewind() { m_next = 0; }

    // Each transaction once; past the end, the last one again.
    const Transaction& next()
    {
        return m_transactions.at(qMin(m_next++, m_transactions.size() - 1));
    }

    QString signedText() const
    {
        return ZirovaBlockchain::TransactionSigning::administrativeText(m_transactions.constFirst());
    }
    QString signature() const { return m_transactions.constFirst().signature; }

private:
    QList<Transaction> m_transactions;
    qsizetype m_next = 0;
};

double s_verificationsBefore = 0.0;
double s_verificationsAfter = 0.0;
// Processor time of one verification, before and after: on a loaded machine the wall time
// of a verification grows with the other programs' load, its processor time does not.
double s_verificationCpuMicrosecondsBefore = 0.0;
double s_verificationCpuMicrosecondsAfter = 0.0;
double s_rawVerifications = 0.0;
double s_ingestPerSecond = 0.0;
double s_ingestCpuMicroseconds = 0.0; // processor time per stored transaction, every thread
double s_rawInsertCpuMicroseconds = 0.0; // the same rows through bare SQLite calls
double s_firstPassCpuMicroseconds = 0.0; // the ingest while it grows the process's memory
double s_firstPassPageFaults = 0.0; // per stored transaction
double s_ingestPageFaults = 0.0;
double s_rawInsertPageFaults = 0.0; // per inserted row

// A stored row as the store wrote it, read back for the bare insert.
struct StoredRow
{
    QByteArray id;
    qint64 type = 0;
    qint64 timestamp = 0;
    QByteArray userId;
    QByteArray targetUserId;
    QByteArray communityId;
    QByteArray data;
    QByteArray signature;
};
QList<StoredRow> s_storedRows;

QByteArray columnBytes(sqlite3_stmt* statement, int column)
{
    return QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, column)),
        sqlite3_column_bytes(statement, column));
}

QList<StoredRow> readStoredRows(const QString& path, int type)
{
    QList<StoredRow> rows;
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(database,
            "SELECT id, type, timestamp, user_id, target_user_id, community_id, data, signature FROM transactions "
            "WHERE type = ?",
            -1, &select, nullptr);
        sqlite3_bind_int(select, 1, type);
        while (select && sqlite3_step(select) == SQLITE_ROW) {
            rows.append({ columnBytes(select, 0), sqlite3_column_int64(select, 1), sqlite3_column_int64(select, 2),
                columnBytes(select, 3), columnBytes(select, 4), columnBytes(select, 5), columnBytes(select, 6),
                columnBytes(select, 7) });
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(database);
    return rows;
}

// Processor time of every thread of the process: on a loaded machine the wall time says
// little, while what the store costs per transaction stays put.
double processCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Pages the system mapped for the process so far (minor faults), every thread.
long pageFaults()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double timeVerifications(benchmark::State& state, double* cpuMicroseconds)
{
    ZirovaCrypto::CryptoManager crypto;
    SignedStream stream(crypto, 1);
    const ZirovaCrypto::DigitalSignature signature = ZirovaCrypto::DigitalSignature::fromJson(
        QJsonDocument::fromJson(stream.signature().toUtf8()).object());
    const QString publicKey = aliceKeys().publicKey;
    const QString text = stream.signedText();
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto.verifyStringSignature(text, signature, publicKey));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (state.iterations() > 0) {
        *cpuMicroseconds = 1e6 * (processCpuSeconds() - cpuStart) / double(state.iterations());
    }
    state.SetItemsProcessed(state.iterations());
    return seconds > 0.0 ? double(state.iterations()) / seconds : 0.0;
}

void BM_VerifyRsa4096Before(benchmark::State& state)
{
    s_verificationsBefore = timeVerifications(state, &s_verificationCpuMicrosecondsBefore);
}
BENCHMARK(BM_VerifyRsa4096Before)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same check as the bare OpenSSL call.
void BM_VerifyRsa4096RawOpenSsl(benchmark::State& state)
{
    ZirovaCrypto::CryptoManager crypto;
    SignedStream stream(crypto, 1);
    const QByteArray signature = QByteArray::fromBase64(ZirovaCrypto::DigitalSignature::fromJson(
        QJsonDocument::fromJson(stream.signature().toUtf8()).object())
                                                            .signature.toLatin1());
    s_rawVerifications = LedgerBench::rawVerificationsPerSecond(
        state, stream.signedText().toUtf8(), signature, aliceKeys().publicKey.toUtf8());
}
BENCHMARK(BM_VerifyRsa4096RawOpenSsl)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A ready store that knows alice, on a file of its own.
class IngestLedger
{
public:
    IngestLedger()
        : m_store(
            std::make_unique<BlockchainStorage>(nullptr, QStringLiteral("BenchIngest%1").arg(++s_ledgers)))
    {
        m_store->setDatabasePath(QDir(m_directory.path()).filePath(QStringLiteral("ledger.db")));
        m_store->setStarterDatabasePath(QDir(m_directory.path()).filePath(QStringLiteral("none.db")));
        if (!m_store->initialize(nullptr, nullptr, &m_crypto)) {
            return;
        }
        GlobalIdentity alice;
        alice.userId = s_aliceId;
        alice.username = QStringLiteral("alice");
        alice.displayName = alice.username;
        alice.publicKey = aliceKeys().publicKey.toUtf8();
        alice.registrationTimestamp = QDateTime::currentMSecsSinceEpoch();
        m_ready = m_store->storeIdentity(alice);
    }

    bool isReady() const { return m_ready; }
    BlockchainStorage& store() { return *m_store; }
    ZirovaCrypto::CryptoManager& crypto() { return m_crypto; }

private:
    inline static int s_ledgers = 0;
    QTemporaryDir m_directory;
    ZirovaCrypto::CryptoManager m_crypto;
    std::unique_ptr<BlockchainStorage> m_store;
    bool m_ready = false;
};

void reportRatio(benchmark::State& state, qint64 stored, double seconds)
{
    state.SetItemsProcessed(stored);
    if (s_verificationsBefore > 0.0 && seconds > 0.0) {
        state.counters["ratio_to_verify"] = (double(stored) / seconds) / s_verificationsBefore;
    }
}

constexpr int StoredTransactions = 2000;
constexpr int IngestIterations = 50;
constexpr int MessagesPerIteration = 64;

// One transaction at a time, as a local manager stores it: checked, written, committed.
void BM_StoreValidatedTransaction(benchmark::State& state)
{
    IngestLedger ledger;
    if (!ledger.isReady()) {
        state.SkipWithError("the store did not start");
        return;
    }
    SignedStream stream(ledger.crypto(), StoredTransactions);
    qint64 refused = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!ledger.store().storeTransaction(stream.next(), BlockchainStorage::ValidateOnly)) {
            ++refused;
        }
    }
    reportRatio(state, state.iterations(),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (refused > 0) {
        state.SkipWithError("transactions were refused");
    }
}
BENCHMARK(BM_StoreValidatedTransaction)->Unit(benchmark::kMicrosecond)->Iterations(StoredTransactions);

// What passing a stream of peers' messages to a store cost the process.
struct IngestFigures
{
    qint64 sent = 0;
    double seconds = 0.0;
    double cpuSeconds = 0.0; // every thread
    long pageFaults = 0;
};

// The next MessagesPerIteration transactions as peers send them: "transaction" messages as JSON
// text, made outside the measured time, then parsed and routed as the network manager hands
// them over and taken in by the store's batches. Returns the wall time.
double sendMessages(IngestLedger& ledger, SignedStream& stream, IngestFigures& figures)
{
    QList<QByteArray> messages;
    for (int index = 0; index < MessagesPerIteration; ++index) {
        messages.append(QJsonDocument(QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
                                          { QStringLiteral("transaction"), stream.next().toJson() } })
                            .toJson(QJsonDocument::Compact));
    }
    const long faultsStart = pageFaults();
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (const QByteArray& text : std::as_const(messages)) {
        ledger.store().onNetworkMessageReceived(QStringLiteral("peer"), QJsonDocument::fromJson(text).object());
    }
    QCoreApplication::sendPostedEvents();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.seconds += seconds;
    figures.cpuSeconds += processCpuSeconds() - cpuStart;
    figures.pageFaults += pageFaults() - faultsStart;
    figures.sent += MessagesPerIteration;
    return seconds;
}

qint64 storedInvitations(IngestLedger& ledger)
{
    return ledger.store().getTransactionsByType(ZirovaBlockchain::CommunityInvite).size();
}

void BM_IngestPeerTransactions(benchmark::State& state)
{
    IngestLedger ledger;
    if (!ledger.isReady()) {
        state.SkipWithError("the store did not start");
        return;
    }
    SignedStream stream(ledger.crypto(), MessagesPerIteration * IngestIterations);
    {
        IngestLedger firstLedger;
        IngestFigures first;
        for (int round = 0; firstLedger.isReady() && round < IngestIterations; ++round) {
            sendMessages(firstLedger, stream, first);
        }
        const qint64 stored = firstLedger.isReady() ? storedInvitations(firstLedger) : 0;
        if (stored != first.sent || stored == 0) {
            state.SkipWithError("the first pass did not store every transaction");
            return;
        }
        s_firstPassCpuMicroseconds = 1e6 * first.cpuSeconds / double(stored);
        s_firstPassPageFaults = double(first.pageFaults) / double(stored);
        stream.rewind();
    }
    IngestFigures measured;
    for (auto _ : state) {
        state.SetIterationTime(sendMessages(ledger, stream, measured));
    }
    const qint64 stored = storedInvitations(ledger);
    reportRatio(state, stored, measured.seconds);
    if (stored > 0) {
        s_ingestCpuMicroseconds = 1e6 * measured.cpuSeconds / double(stored);
        s_ingestPageFaults = double(measured.pageFaults) / double(stored);
        state.counters["cpu_us_per_tx"] = s_ingestCpuMicroseconds;
        state.counters["faults_per_tx"] = s_ingestPageFaults;
        state.counters["first_pass_cpu_us_per_tx"] = s_firstPassCpuMicroseconds;
        state.counters["first_pass_faults_per_tx"] = s_firstPassPageFaults;
    }
    s_ingestPerSecond = measured.seconds > 0.0 ? double(stored) / measured.seconds : 0.0;
    s_storedRows = readStoredRows(ledger.store().databasePath(), ZirovaBlockchain::CommunityInvite);
    if (stored != measured.sent) {
        state.SkipWithError("not every transaction was stored");
    }
}
BENCHMARK(BM_IngestPeerTransactions)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(IngestIterations)
    ->UseManualTime();

// The baseline: the rows the ingest stored, inserted into a fresh ledger of the same schema by
// bare SQLite calls, with the store's statement, pragmas and batches of 64 rows to a commit.
void BM_RawSqlInsertSameRows(benchmark::State& state)
{
    IngestLedger ledger;
    sqlite3* database = nullptr;
    if (!ledger.isReady() || s_storedRows.isEmpty()
        || sqlite3_open(QFile::encodeName(ledger.store().databasePath()).constData(), &database) != SQLITE_OK) {
        sqlite3_close(database);
        state.SkipWithError("no rows to insert");
        return;
    }
    // The store's connection settings, the map of the file included.
    const QByteArray pragmas = "PRAGMA synchronous=NORMAL; PRAGMA cache_size=10000; PRAGMA temp_store=MEMORY; "
                               "PRAGMA mmap_size="
        + QByteArray::number(LedgerDatabase::MappedBytes) + ";";
    sqlite3_exec(database, pragmas.constData(), nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(database,
        "INSERT INTO transactions (id, type, timestamp, user_id, target_user_id, community_id, data, signature, "
        "block_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
        -1, &insert, nullptr);
    constexpr qsizetype RowsPerCommit = 64;
    qsizetype next = 0;
    qint64 inserted = 0;
    double cpuSeconds = 0.0;
    long faults = 0;
    for (auto _ : state) {
        const long faultsStart = pageFaults();
        const double cpuStart = processCpuSeconds();
        sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr);
        for (qsizetype index = 0; index < RowsPerCommit && next < s_storedRows.size(); ++index, ++next) {
            const StoredRow& row = s_storedRows.at(next);
            sqlite3_reset(insert);
            sqlite3_bind_text(insert, 1, row.id.constData(), int(row.id.size()), SQLITE_STATIC);
            sqlite3_bind_int64(insert, 2, row.type);
            sqlite3_bind_int64(insert, 3, row.timestamp);
            sqlite3_bind_text(insert, 4, row.userId.constData(), int(row.userId.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 5, row.targetUserId.constData(), int(row.targetUserId.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 6, row.communityId.constData(), int(row.communityId.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 7, row.data.constData(), int(row.data.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 8, row.signature.constData(), int(row.signature.size()), SQLITE_STATIC);
            sqlite3_bind_null(insert, 9);
            if (sqlite3_step(insert) == SQLITE_DONE) {
                ++inserted;
            }
        }
        sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
        cpuSeconds += processCpuSeconds() - cpuStart;
        faults += pageFaults() - faultsStart;
    }
    sqlite3_finalize(insert);
    sqlite3_close(database);
    if (inserted != s_storedRows.size()) {
        state.SkipWithError("not every row was inserted");
        return;
    }
    s_rawInsertCpuMicroseconds = 1e6 * cpuSeconds / double(inserted);
    s_rawInsertPageFaults = double(faults) / double(inserted);
    state.counters["cpu_us_per_row"] = s_rawInsertCpuMicroseconds;
    state.counters["faults_per_row"] = s_rawInsertPageFaults;
}
BENCHMARK(BM_RawSqlInsertSameRows)->Unit(benchmark::kMillisecond)->Iterations(IngestIterations);

void BM_VerifyRsa4096After(benchmark::State& state)
{
    s_verificationsAfter = timeVerifications(state, &s_verificationCpuMicrosecondsAfter);
}
BENCHMARK(BM_VerifyRsa4096After)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

// The application hands log lines to its asynchronous logger; writing each debug line to the
// terminal here would measure the terminal, not the store.
void dropDebugLines(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg) {
        fprintf(stderr, "%s\n", qPrintable(message));
    }
}

int main(int argc, char** argv)
{
    // A node runs with the allocator policy its network manager sets; the store is measured so.
    HeapPolicy::keepMessageBuffers();
    qInstallMessageHandler(dropDebugLines);
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (s_ingestPerSecond > 0.0) {
        const auto ratio = [](double rate) { return rate > 0.0 ? s_ingestPerSecond / rate : 0.0; };
        std::printf("INGEST %.0f transactions/s; ratio to verification before %.2f, after %.2f, "
                    "raw OpenSSL %.2f (target 0.5 pinned to two cores)\n",
            s_ingestPerSecond, ratio(s_verificationsBefore), ratio(s_verificationsAfter),
            ratio(s_rawVerifications));
    }
    if (s_ingestCpuMicroseconds > 0.0 && s_verificationCpuMicrosecondsBefore > 0.0
        && s_verificationCpuMicrosecondsAfter > 0.0) {
        // One verification's processor time, the mean of the two facade runs (one thread, no waits).
        const double verificationMicroseconds
            = (s_verificationCpuMicrosecondsBefore + s_verificationCpuMicrosecondsAfter) / 2.0;
        const double times = s_ingestCpuMicroseconds / verificationMicroseconds;
        std::printf("INGEST_CPU %.0f us of processor time per stored transaction = %.2f verifications of %.0f us "
                    "(target 1.6) %s\n",
            s_ingestCpuMicroseconds, times, verificationMicroseconds, times <= 1.6 ? "OK" : "OVER");
        if (s_rawInsertCpuMicroseconds > 0.0) {
            const double floor = verificationMicroseconds + s_rawInsertCpuMicroseconds;
            std::printf("INGEST_FLOOR one verification + bare SQLite insert of the same row = %.0f + %.0f us = %.2f "
                        "verifications; the store spends %.2f x that floor\n",
                floor - s_rawInsertCpuMicroseconds, s_rawInsertCpuMicroseconds, floor / verificationMicroseconds,
                s_ingestCpuMicroseconds / floor);
            std::printf("INGEST_PAGE_FAULTS %.3f per stored transaction, %.3f per bare insert; the first pass, growing "
                        "the process's memory: %.3f, %.0f us per transaction = %.2f x the floor\n",
                s_ingestPageFaults, s_rawInsertPageFaults, s_firstPassPageFaults, s_firstPassCpuMicroseconds,
                s_firstPassCpuMicroseconds / floor);
        }
    }
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
