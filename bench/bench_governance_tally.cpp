// The author's count of 2,000 private ballots (RSA-OAEP choices under the author's RSA-4096
// key, read, opened, checked and counted as the finalization does) beside raw OpenSSL
// RSA-OAEP decryption of the same ciphertexts, on one thread, in the same run:
// RATIO ... should be at most 1.2.
//
// Runs itself again pinned to two cores (taskset; ZIROVA_BENCH_PINNED_CORES chooses them).
#include "community/ballottally.h"
#include "community/governancehistory.h"
#include "core/cryptomanager.h"
#include "pinnedrun.h"
#include "ratioreporter.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QUuid>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <benchmark/benchmark.h>

#include <memory>

using namespace ZirovaGovernance;

namespace {

// Times two ways of opening one set of encrypted ballots and has the reporter set one against the
// other. Both benchmarks draw on a single lazily built fixture, so the costly encryption happens
// once and outside the timed loops. Each pass compares what it opened or counted with BallotCount,
// so a run that drops ballots ends in an error instead of a flattering time. The reporter must
// know the pair before the benchmarks run.
constexpr int BallotCount = 2000;
// Seconds since the epoch, the base for the other times: registrations fall 1000 s earlier,
// ballots at Opened + 0 to Opened + 1999, and voting closes at Opened + 86400, so every ballot
// lies inside the voting period.
constexpr qint64 Opened = 1'760'000'000;

struct Fixture
{
    ZirovaCrypto::CryptoManager crypto;
    ZirovaCrypto::KeyPair author;
    QList<Ballot> ballots;
    QList<QByteArray> ciphertexts; // the same choices as raw bytes, for the baseline
    QList<Delegation> delegations;
    std::unique_ptr<GovernanceHistory> history;
    Proposal proposal;
};

std::unique_ptr<Fixture> s_fixture;

// Builds the fixture on the first call and returns the same object afterwards. There is no lock,
// so calls must come from one thread.
Fixture& fixture()
{
    if (s_fixture) {
        return *s_fixture;
    }
    auto made = std::make_unique<Fixture>();
    made->author = ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test"));
    made->proposal.proposalId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    made->proposal.createdAt = Opened;
    made->proposal.closesAt = Opened + 86400;
    QList<BlockchainStorage::PlacedTransaction> registrations;
    for (int index = 0; index < BallotCount; ++index) {
        // Twelve hex digits padded with zeros: index 255 gives voter0000000000ff.
        const QString voter = QStringLiteral("voter%1").arg(index, 12, 16, QLatin1Char('0'));
        ZirovaBlockchain::Transaction registration;
        registration.transactionType = ZirovaBlockchain::UserRegistration;
        registration.fromUserId = voter;
        registration.toUserId = voter;
        registration.timestamp = QDateTime::fromSecsSinceEpoch(Opened - 1000, Qt::UTC);
        registration.transactionId = QStringLiteral("reg%1").arg(index);
        registrations.append({ registration, LedgerPosition::inBlock(1, index, registration.transactionId) });
        // Every third ballot from index 0 is a nay, which makes 667 nays and 1333 yays. The nonce
        // makes each plaintext different even where the choice is the same.
        const QJsonObject secret { { "proposalId", made->proposal.proposalId },
            { "choice", index % 3 == 0 ? "nay" : "yay" },
            { "nonce", QUuid::createUuid().toString(QUuid::WithoutBraces) } };
        Ballot ballot;
        ballot.ballotId = QStringLiteral("ballot%1").arg(index);
        ballot.proposalId = made->proposal.proposalId;
        ballot.voterUserId = voter;
        ballot.castAt = Opened + index;
        ballot.encryptedChoice = made->crypto.encryptForPublicKey(
            QJsonDocument(secret).toJson(QJsonDocument::Compact), made->author.publicKey);
        made->ciphertexts.append(QByteArray::fromBase64(ballot.encryptedChoice.toLatin1()));
        made->ballots.append(ballot);
    }
    made->history = std::make_unique<GovernanceHistory>(registrations, nullptr);
    // Moving the pointer leaves the Fixture at its address, and s_fixture is set only once
    // everything is filled in.
    s_fixture = std::move(made);
    return *s_fixture;
}

void BM_AuthorTally(benchmark::State& state)
{
    Fixture& f = fixture();
    BallotTally::Context context;
    context.proposal = f.proposal;
    context.ballots = f.ballots;
    // The context borrows the delegations, left empty here, and the history; the fixture owns both
    // and outlives the loop.
    context.delegations = &f.delegations;
    context.history = f.history.get();
    context.resultPosition = LedgerPosition::end();
    ZirovaCrypto::CryptoManager* crypto = &f.crypto;
    const QString privateKey = f.author.privateKey;
    for (auto _ : state) {
        const BallotTally::Count count = BallotTally::count(
            context, [crypto, &privateKey](const QString& text) { return crypto->decryptWithPrivateKey(text, privateKey); });
        if (count.yay + count.nay != BallotCount) {
            state.SkipWithError("the tally lost ballots");
            return;
        }
        benchmark::DoNotOptimize(count);
    }
}

void BM_RawOpenSslOaep(benchmark::State& state)
{
    Fixture& f = fixture();
    const QByteArray pem = f.author.privateKey.toUtf8();
    // The BIO reads pem in place without copying, so pem must stay alive until the key has been
    // parsed.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    for (auto _ : state) {
        int opened = 0;
        for (const QByteArray& ciphertext : std::as_const(f.ciphertexts)) {
            EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
            EVP_PKEY_decrypt_init(context);
            // The padding mode has to be set before the OAEP digests. Both digests must match
            // those used for encryption, or decryption fails and the count falls short.
            EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING);
            EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha256());
            EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256());
            // 512 bytes is the 4096-bit modulus size, an upper bound for any plaintext. The length
            // is reset for each ciphertext because decryption overwrites it with the plaintext's
            // size.
            unsigned char plain[512];
            size_t length = sizeof(plain);
            if (EVP_PKEY_decrypt(context, plain, &length,
                    reinterpret_cast<const unsigned char*>(ciphertext.constData()), size_t(ciphertext.size()))
                == 1) {
                ++opened;
            }
            EVP_PKEY_CTX_free(context);
        }
        if (opened != BallotCount) {
            state.SkipWithError("raw decryption failed");
            // Leaves the loop instead of returning, so that the key is still freed below.
            break;
        }
    }
    EVP_PKEY_free(key);
}

// The fixed iteration count becomes part of the reported name as "/iterations:2"; change it here
// and the names given to addPair must change too.
BENCHMARK(BM_AuthorTally)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RawOpenSslOaep)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_governance_tally");
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    StreamBench::RatioReporter reporter;
    reporter.addPair("BM_AuthorTally/iterations:2", "BM_RawOpenSslOaep/iterations:2", 1.2);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
