// What a hostile peer's floods cost a node, next to the same number of honest messages. Each
// flood is 100,000 messages (ZIROVA_FLOOD_MESSAGES sets another count) sent by one peer as JSON
// text and taken in through the ledger's router, as the network manager hands them over:
//
//   replayed signatures   a member's signed invitation stored again under ever new times
//   forged follows        follows in a member's name, signed with another user's key
//   unknown signers       16 KiB transactions from signers the node has never heard of
//   far-ahead blocks      announcements of blocks a thousand ahead of the node's chain
//   sync requests         distinct ranges of a 100-block chain, asked for without pause
//   reset requests        password-reset requests for ever new accounts
//   replayed approval     an administrator's signed approval, sent again after the denial
//
// The honest baseline is signed transactions from a known member, each checked and stored.
// Targets: a flood's CPU time per message at most twice the honest one (ratio_to_honest,
// process CPU time, worker threads included), and the node's resident memory back within 10 %
// of where it started once the flood has passed (rss_return_pct; rss_growth_mb in megabytes).
// The unknown-signers flood also reports the memory after peers have been quiet for 1.5 s
// (rss_after_quiet_mb: a node gives its heaps' kept pages back a second after a burst) and
// after its waiting transactions expire (rss_after_expiry_mb).
//
// Every run meets a node in service: one that has already checked and stored honest traffic
// (2,000 of alice's invitations), untimed; the honest baseline is the next 2,000 on such a node,
// so the ratio compares nodes in the same state. A node that has done nothing yet meets its
// first work with what is timed, and its first use of worker threads, caches and prepared
// statements would count as that work's. ZIROVA_FLOOD_WARMUP=0 measures fresh nodes instead.
// The same run is repeated pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).

#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "ledger/blockchainstorage.h"
#include "ledger/globalidentity.h"
#include "ledger/parallelwork.h"
#include "ledger/transaction.h"
#include "ledger/transactionsigning.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "pinnedrun.h"
#include "platform/heappolicy.h"
#include "processmemory.h"
#include "testchainbuilder.h"
#include "testledgernetwork.h"
#include "zirovatest.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>

#include <malloc.h>
#include <time.h>

#include <functional>
#include <memory>

using ZirovaBlockchain::Transaction;

namespace {

constexpr int HonestMessages = 2000;
constexpr int BatchSize = 1000;
const QString s_attacker = QStringLiteral("mallory-connection");
const QString s_aliceId = QStringLiteral("a1a1a1a1a1a1a1a1");
const QDateTime s_start = QDateTime::fromMSecsSinceEpoch(1767225600000LL, Qt::UTC);

int warmUpMessages()
{
    bool ok = false;
    const int count = qEnvironmentVariableIntValue("ZIROVA_FLOOD_WARMUP", &ok);
    return ok && count >= 0 ? qMin(count, HonestMessages) : HonestMessages;
}

int floodSize()
{
    bool ok = false;
    const int count = qEnvironmentVariableIntValue("ZIROVA_FLOOD_MESSAGES", &ok);
    return ok && count > 0 ? count : 100000;
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

double processCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

qint64 residentKb()
{
    return BenchMemory::residentKilobytes();
}

// Lets the node finish what it queued, then hands freed heap back, so what stays resident is
// what the node still holds.
void settle()
{
    for (int pass = 0; pass < 16; ++pass) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    malloc_trim(0);
}

// A peer connection that takes whatever the node sends and keeps only the count.
class CountingNetwork : public TestLedgerNetwork
{
public:
    bool sendMessageToPeer(const QString&, const QJsonObject& message) override
    {
        return sendMessageTextToPeer(QString(), compact(message), QString());
    }
    bool sendMessageTextToPeer(const QString&, const QByteArray& text, const QString& type) override
    {
        sentBytes += text.size();
        ++sentMessages;
        if (type == QLatin1String("sync_response")) {
            syncAnswerBytes += text.size();
        }
        return true;
    }
    void broadcastMessage(const QJsonObject& message) override { sendMessageToPeer(QString(), message); }
    void broadcastUpdateMessage(const QJsonObject& message) override { sendMessageToPeer(QString(), message); }
    void broadcastBlockProposal(const QJsonObject&) override { }
    void sendBlockVote(const QJsonObject&, const QString&) override { }
    void broadcastBlockCommit(const QJsonObject&) override { }
    void broadcastValidatorUpdate(const QJsonObject&) override { }
    bool isPeerConnected(const QString&) const override { return true; }
    QList<PeerInfo> getConnectedPeers() const override { return {}; }
    bool isVerboseSocketLogging() const override { return false; }

    qint64 sentBytes = 0;
    qint64 sentMessages = 0;
    qint64 syncAnswerBytes = 0;
};

// A node that knows the founder and alice, with a short chain of the founder's blocks to serve.
class FloodNode
{
public:
    explicit FloodNode(int chainBlocks = 0)
    {
        m_store = m_fixture.createInitializedStore(QStringLiteral("flooded"), &m_network, &m_crypto);
        if (!m_store || !LedgerTestFixture::seedFixtureFounder(m_store)) {
            m_store = nullptr;
            return;
        }
        GlobalIdentity alice;
        alice.userId = s_aliceId;
        alice.username = QStringLiteral("alice");
        alice.displayName = alice.username;
        alice.publicKey = LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice")).publicKey.toUtf8();
        alice.registrationTimestamp = s_start.toMSecsSinceEpoch();
        if (!m_store->storeIdentity(alice)) {
            m_store = nullptr;
            return;
        }
        if (chainBlocks > 0) {
            QObject owner;
            TestChainBuilder builder(LedgerTestFixture::fixtureFounderUserId(),
                LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
            const QList<ZirovaBlockchain::ZirovaBlock*> chain = builder.buildBlocks(
                m_store->getGenesisBlockHash(), 0, chainBlocks, 10, QStringLiteral("served"), &owner);
            for (const ZirovaBlockchain::ZirovaBlock* block : chain) {
                if (!m_store->storeBlock(block, false, false)) {
                    m_store = nullptr;
                    return;
                }
            }
        }
        settle();
    }

    BlockchainStorage* store() const { return m_store; }
    ZirovaCrypto::CryptoManager& crypto() { return m_crypto; }
    CountingNetwork& network() { return m_network; }

private:
    ZirovaCrypto::CryptoManager m_crypto;
    CountingNetwork m_network;
    LedgerTestFixture m_fixture;
    BlockchainStorage* m_store = nullptr;
};

struct FeedCost
{
    double cpuSeconds = 0;
    qint64 rssBeforeKb = 0;
    qint64 rssPeakKb = 0;
    qint64 rssAfterKb = 0;
};

// The store takes peers' transactions in slices, one slice a pass of the event loop: a batch
// of messages takes several passes.
void drainPostedWork()
{
    for (int pass = 0; pass < 16; ++pass) {
        QCoreApplication::sendPostedEvents();
    }
}

// Feeds count messages as JSON text through the router, made in batches outside the measured
// time; the follow-up work each batch queues runs inside it.
FeedCost feed(BlockchainStorage& store, int count, const std::function<QByteArray(int)>& make)
{
    FeedCost cost;
    settle();
    cost.rssBeforeKb = residentKb();
    cost.rssPeakKb = cost.rssBeforeKb;
    QList<QByteArray> texts;
    for (int first = 0; first < count; first += BatchSize) {
        texts.clear();
        for (int index = first; index < qMin(count, first + BatchSize); ++index) {
            texts.append(make(index));
        }
        const double before = processCpuSeconds();
        for (const QByteArray& text : std::as_const(texts)) {
            store.onNetworkMessageReceived(s_attacker, QJsonDocument::fromJson(text).object());
        }
        drainPostedWork();
        cost.cpuSeconds += processCpuSeconds() - before;
        cost.rssPeakKb = qMax(cost.rssPeakKb, residentKb());
    }
    texts.clear();
    settle();
    cost.rssAfterKb = residentKb();
    return cost;
}

QString signatureText(ZirovaCrypto::CryptoManager& crypto, const QString& text, const QString& keyName)
{
    return QString::fromUtf8(
        compact(crypto.signString(text, LedgerTestFixture::fixtureKeyPair(keyName)).toJson()));
}

QJsonObject invitationData(int index)
{
    return QJsonObject { { QStringLiteral("communityId"), QStringLiteral("c%1").arg(index % 97) },
        { QStringLiteral("userId"), s_aliceId }, { QStringLiteral("role"), 1 } };
}

Transaction invitation(int index)
{
    Transaction transaction(s_aliceId, ZirovaBlockchain::CommunityInvite, invitationData(index));
    transaction.timestamp = s_start.addMSecs(index);
    ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
    transaction.transactionId = transaction.calculateTransactionId();
    return transaction;
}

QByteArray transactionMessage(const Transaction& transaction)
{
    return compact(QJsonObject { { QStringLiteral("type"), QStringLiteral("transaction") },
        { QStringLiteral("transaction"), transaction.toJson() } });
}

double s_honestCpuPerMessage = 0;

void report(benchmark::State& state, const FeedCost& cost, int messages)
{
    const double perMessage = cost.cpuSeconds / messages;
    state.counters["cpu_us_per_msg"] = perMessage * 1e6;
    if (s_honestCpuPerMessage > 0) {
        state.counters["ratio_to_honest"] = perMessage / s_honestCpuPerMessage;
    }
    state.counters["rss_before_mb"] = double(cost.rssBeforeKb) / 1024;
    state.counters["rss_peak_mb"] = double(cost.rssPeakKb) / 1024;
    state.counters["rss_after_mb"] = double(cost.rssAfterKb) / 1024;
    state.counters["rss_growth_mb"] = double(cost.rssAfterKb - cost.rssBeforeKb) / 1024;
    if (cost.rssBeforeKb > 0) {
        state.counters["rss_return_pct"]
            = 100.0 * double(cost.rssAfterKb - cost.rssBeforeKb) / double(cost.rssBeforeKb);
    }
    state.SetItemsProcessed(messages);
}

qint64 transactionRows(BlockchainStorage& store, ZirovaBlockchain::TransactionType type)
{
    return store.getTransactionsByType(type).size();
}

// The honest traffic: alice's signed invitations, signed once for every benchmark here; the
// first warmUpMessages() warm a node up, the HonestMessages after them are the baseline.
const QList<Transaction>& honestInvitations(ZirovaCrypto::CryptoManager& crypto)
{
    static const QList<Transaction> honest = [&crypto] {
        QList<Transaction> invitations;
        for (int index = 0; index < warmUpMessages() + HonestMessages; ++index) {
            invitations.append(invitation(index));
        }
        Transaction* transactions = invitations.data();
        ParallelWork::forEachIndex(invitations.size(), [transactions, &crypto](qsizetype index) {
            transactions[index].signature = signatureText(crypto,
                ZirovaBlockchain::TransactionSigning::administrativeText(transactions[index]),
                QStringLiteral("alice"));
        });
        return invitations;
    }();
    return honest;
}

FeedCost feedHonest(FloodNode& node, int first, int count)
{
    const QList<Transaction>& honest = honestInvitations(node.crypto());
    return feed(
        *node.store(), count, [&honest, first](int index) { return transactionMessage(honest.at(first + index)); });
}

// Brings a fresh node into service (see above); false when it did not take the traffic.
bool warmUp(FloodNode& node)
{
    feedHonest(node, 0, warmUpMessages());
    return transactionRows(*node.store(), ZirovaBlockchain::CommunityInvite) == warmUpMessages();
}

// Runs one flood on a node in service and reports it; check says whether the node came through
// it as it should, or why not.
void runFlood(benchmark::State& state, int chainBlocks,
    const std::function<std::function<QByteArray(int)>(FloodNode&)>& prepare,
    const std::function<QString(FloodNode&)>& check = {})
{
    for (auto _ : state) {
        state.PauseTiming();
        FloodNode node(chainBlocks);
        if (!node.store()) {
            state.SkipWithError("the node did not start");
            return;
        }
        const std::function<QByteArray(int)> make = prepare(node);
        if (!warmUp(node)) {
            state.SkipWithError("the node did not take the honest traffic before the flood");
            return;
        }
        state.ResumeTiming();
        const FeedCost cost = feed(*node.store(), floodSize(), make);
        state.PauseTiming();
        report(state, cost, floodSize());
        const QString problem = check ? check(node) : QString();
        if (!problem.isEmpty()) {
            state.SkipWithError(problem.toStdString().c_str());
        }
        state.ResumeTiming();
    }
}

void BM_HonestTransactions(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        FloodNode node;
        if (!node.store()) {
            state.SkipWithError("the node did not start");
            return;
        }
        if (!warmUp(node)) {
            state.SkipWithError("the node did not take the honest traffic before the baseline");
            return;
        }
        state.ResumeTiming();
        const FeedCost cost = feedHonest(node, warmUpMessages(), HonestMessages);
        state.PauseTiming();
        s_honestCpuPerMessage = cost.cpuSeconds / HonestMessages;
        report(state, cost, HonestMessages);
        if (transactionRows(*node.store(), ZirovaBlockchain::CommunityInvite) != warmUpMessages() + HonestMessages) {
            state.SkipWithError("not every honest transaction was stored");
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HonestTransactions)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FloodReplayedSignatures(benchmark::State& state)
{
    runFlood(
        state, 0,
        [](FloodNode& node) {
            // One genuine signature, offered again under a new time (a new id) each message.
            const Transaction genuine = invitation(0);
            const QString signature = signatureText(node.crypto(),
                ZirovaBlockchain::TransactionSigning::administrativeText(genuine), QStringLiteral("alice"));
            return [genuine, signature](int index) {
                Transaction replayed = genuine;
                replayed.timestamp = genuine.timestamp.addMSecs(index + 1);
                replayed.transactionId = replayed.calculateTransactionId();
                replayed.signature = signature;
                return transactionMessage(replayed);
            };
        },
        [](FloodNode& node) {
            return transactionRows(*node.store(), ZirovaBlockchain::CommunityInvite) == warmUpMessages()
                ? QString()
                : QStringLiteral("a replayed signature was stored");
        });
}
BENCHMARK(BM_FloodReplayedSignatures)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FloodForgedFollows(benchmark::State& state)
{
    runFlood(
        state, 0,
        [](FloodNode& node) {
            // Follows in alice's name, each carrying a signature of bob's whose stated hash fits
            // the follow, so that every one costs the node a full verification.
            const QJsonObject bobs = node.crypto()
                                         .signString(QStringLiteral("USER_FOLLOW_forged"),
                                             LedgerTestFixture::fixtureKeyPair(QStringLiteral("bob")))
                                         .toJson();
            return [bobs](int index) {
                Transaction follow(s_aliceId, ZirovaBlockchain::UserFollow,
                    QJsonObject { { QStringLiteral("action"), QStringLiteral("follow") },
                        { QStringLiteral("targetUserId"), QStringLiteral("%1").arg(index, 16, 16, QLatin1Char('0')) },
                        { QStringLiteral("timestamp"), s_start.toSecsSinceEpoch() } });
                follow.toUserId = follow.data.value(QStringLiteral("targetUserId")).toString();
                follow.timestamp = s_start.addMSecs(index);
                follow.transactionId = follow.calculateTransactionId();
                QJsonObject signature = bobs;
                signature.insert(QStringLiteral("dataHash"),
                    QString::fromLatin1(QCryptographicHash::hash(
                        ZirovaBlockchain::TransactionSigning::followText(follow).toUtf8(), QCryptographicHash::Sha256)
                                            .toHex()));
                follow.signature = QString::fromUtf8(compact(signature));
                return transactionMessage(follow);
            };
        },
        [](FloodNode& node) {
            return transactionRows(*node.store(), ZirovaBlockchain::UserFollow) == 0
                ? QString()
                : QStringLiteral("a forged follow was stored");
        });
}
BENCHMARK(BM_FloodForgedFollows)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FloodUnknownSigners(benchmark::State& state)
{
    runFlood(
        state, 0,
        [](FloodNode& node) {
        const QString signature
            = signatureText(node.crypto(), QStringLiteral("unknown"), QStringLiteral("bob"));
        const QString note(16 * 1024, QLatin1Char('n'));
        return [signature, note](int index) {
            const QString stranger = QStringLiteral("%1").arg(0xf000000000000000ULL + quint64(index), 16, 16);
            Transaction transaction(stranger, ZirovaBlockchain::CommunityMembership,
                QJsonObject { { QStringLiteral("communityId"), QStringLiteral("c1") },
                    { QStringLiteral("userId"), stranger }, { QStringLiteral("role"), 1 },
                    { QStringLiteral("note"), note } });
            transaction.timestamp = s_start.addMSecs(index);
            ZirovaBlockchain::TransactionSigning::bindTimeToData(transaction);
            transaction.transactionId = transaction.calculateTransactionId();
            transaction.signature = signature;
            return transactionMessage(transaction);
        };
        },
        [&state](FloodNode& node) {
            // A node gives its heaps' free pages back once peers have been quiet for a second
            // after a burst (during one it keeps them for the next messages).
            QElapsedTimer quiet;
            quiet.start();
            while (quiet.elapsed() < 1500) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            }
            settle();
            state.counters["rss_after_quiet_mb"] = double(residentKb()) / 1024;
            // What waits for its signer is kept (bounded) until its time is up; then the node
            // holds nothing of the flood.
            node.store()->expireParkedTransactions(
                QDateTime::currentMSecsSinceEpoch() + BlockchainStorage::ParkedTransactionLifetimeMs + 1);
            settle();
            state.counters["rss_after_expiry_mb"] = double(residentKb()) / 1024;
            return QString();
        });
}
BENCHMARK(BM_FloodUnknownSigners)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FloodFarAheadBlocks(benchmark::State& state)
{
    runFlood(state, 0, [](FloodNode& node) {
        BlockchainStorage* store = node.store();
        return [store](int index) {
            ZirovaBlockchain::BlockHeader header;
            header.blockNumber = 1000 + quint64(index);
            header.previousHash = QStringLiteral("%1").arg(index, 64, 16, QLatin1Char('0'));
            header.merkleRoot = QString(64, QLatin1Char('0'));
            header.timestamp = s_start.addMSecs(index);
            ZirovaBlockchain::ZirovaBlock block;
            block.setHeader(header);
            block.finalizeBlock(LedgerTestFixture::fixtureFounderUserId(), QStringLiteral("c2lnbmF0dXJl"));
            return compact(QJsonObject { { QStringLiteral("type"), QStringLiteral("block") },
                { QStringLiteral("block"), store->blockToJson(&block) } });
        };
    });
}
BENCHMARK(BM_FloodFarAheadBlocks)->Unit(benchmark::kSecond)->Iterations(1);

// The amplification is the bytes of the answers over the bytes of the requests (target: at
// most 32), answered_mb the answers' megabytes.
void BM_FloodDistinctSyncRequests(benchmark::State& state)
{
    constexpr int ChainBlocks = 100;
    qint64 requestBytes = 0;
    qint64 answerBytesBefore = 0;
    runFlood(
        state, ChainBlocks,
        [&requestBytes, &answerBytesBefore](FloodNode& node) {
            requestBytes = 0;
            answerBytesBefore = node.network().syncAnswerBytes;
            return [&requestBytes](int index) {
                const QByteArray text
                    = compact(QJsonObject { { QStringLiteral("type"), QStringLiteral("sync_request") },
                        { QStringLiteral("start_block"), 1 + index % ChainBlocks },
                        { QStringLiteral("count"), 100 },
                        { QStringLiteral("request_id"),
                            QStringLiteral("{%1-0000-0000-0000-000000000000}").arg(index, 8, 16, QLatin1Char('0')) } });
                requestBytes += text.size();
                return text;
            };
        },
        [&state, &requestBytes, &answerBytesBefore](FloodNode& node) {
            const qint64 answered = node.network().syncAnswerBytes - answerBytesBefore;
            state.counters["answered_mb"] = double(answered) / (1024 * 1024);
            state.counters["request_mb"] = double(requestBytes) / (1024 * 1024);
            state.counters["amplification"] = requestBytes > 0 ? double(answered) / double(requestBytes) : 0.0;
            return QString();
        });
}
BENCHMARK(BM_FloodDistinctSyncRequests)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FloodResetRequests(benchmark::State& state)
{
    runFlood(
        state, 0,
        [](FloodNode&) {
            return [](int index) {
                const QString account = QStringLiteral("user%1").arg(index);
                return compact(QJsonObject { { QStringLiteral("type"), QStringLiteral("password_reset_request") },
                    { QStringLiteral("request_id"), QStringLiteral("RESET_REQ_%1_%2").arg(account).arg(1767225600 + index) },
                    { QStringLiteral("username"), account },
                    { QStringLiteral("timestamp"), QString::number(1767225600 + index) } });
            };
        },
        [](FloodNode& node) {
            // A genuine request from another connection still finds room.
            node.store()->onNetworkMessageReceived(QStringLiteral("carol-connection"),
                QJsonObject { { QStringLiteral("type"), QStringLiteral("password_reset_request") },
                    { QStringLiteral("request_id"), QStringLiteral("RESET_REQ_carol_1767225600") },
                    { QStringLiteral("username"), QStringLiteral("carol") },
                    { QStringLiteral("timestamp"), QStringLiteral("1767225600") } });
            return node.store()->getPasswordResetRequest(QStringLiteral("RESET_REQ_carol_1767225600")).status
                    == QLatin1String("pending")
                ? QString()
                : QStringLiteral("a genuine request was locked out");
        });
}
BENCHMARK(BM_FloodResetRequests)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FloodReplayedApproval(benchmark::State& state)
{
    const QString requestId = QStringLiteral("RESET_REQ_alice_1767225600");
    runFlood(
        state, 0,
        [requestId](FloodNode& node) {
            BlockchainStorage::PasswordResetRequest request;
            request.requestId = requestId;
            request.username = QStringLiteral("alice");
            request.requestTimestamp = 1767225600;
            request.status = QStringLiteral("pending");
            node.store()->storePasswordResetRequest(request);
            const auto signedByFounder = [&node](QJsonObject body) {
                body.insert(QStringLiteral("adminId"), LedgerTestFixture::fixtureFounderUserId());
                body.insert(QStringLiteral("signature"),
                    node.crypto()
                        .signString(QString::fromUtf8(compact(body)),
                            LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")))
                        .signature);
                return compact(body);
            };
            const QByteArray approval = signedByFounder(
                { { QStringLiteral("type"), QStringLiteral("password_reset_approval") },
                    { QStringLiteral("request_id"), requestId } });
            const QByteArray denial
                = signedByFounder({ { QStringLiteral("type"), QStringLiteral("password_reset_denial") },
                    { QStringLiteral("request_id"), requestId },
                    { QStringLiteral("reason"), QStringLiteral("not the holder") } });
            // The administrator denied the request; an approval the same administrator signed
            // (seen elsewhere, or never sent) comes back again and again.
            node.store()->onNetworkMessageReceived(
                QStringLiteral("admin-connection"), QJsonDocument::fromJson(denial).object());
            return [approval](int) { return approval; };
        },
        [requestId](FloodNode& node) {
            const QString status = node.store()->getPasswordResetRequest(requestId).status;
            return status == QLatin1String("denied") ? QString()
                                                     : QStringLiteral("the denial did not hold against the replay");
        });
}
BENCHMARK(BM_FloodReplayedApproval)->Unit(benchmark::kSecond)->Iterations(1);

// The application hands log lines to its asynchronous logger; writing each warning of a flood
// to the terminal here would measure the terminal, not the node.
// ZIROVA_FLOOD_LOG=1 shows the warnings too.
void dropLogLines(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    static const bool warnings = qEnvironmentVariableIsSet("ZIROVA_FLOOD_LOG");
    if (type == QtCriticalMsg || type == QtFatalMsg || (warnings && type == QtWarningMsg)) {
        fprintf(stderr, "%s\n", qPrintable(message));
    }
}

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_ledger_flood");
    // A node runs with the allocator policy its network manager sets; the store is measured so.
    HeapPolicy::keepMessageBuffers();
    qInstallMessageHandler(dropLogLines);
    QCoreApplication application(argc, argv);
    LedgerTestFixture::installFixtureFounder();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
