// The proof-of-authority round on its own: one node's ProofOfAuthority and ProposalBook on a
// ledger file, with a fake of the rest of the ledger, and the test speaking for the peers.

#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/consensusledger.h"
#include "ledger/ledgerdatabase.h"
#include "ledger/merkleroot.h"
#include "ledger/proofofauthority.h"
#include "ledger/proposalbook.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "testchainbuilder.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using ZirovaBlockchain::BlockHeader;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

// These names serve as validator, user and key ids at once, so a name added here also needs a key
// pair in the fixture. With three of them, more than half means two votes.
const QStringList s_validators { QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol") };

// The rest of the ledger: three validators (ids are the fixture key names), this node is
// alice, every block follows a fixed tip, and what is stored or returned is only noted.
class FakeLedger : public ConsensusLedger
{
public:
    QList<Validator> activeValidators() override
    {
        QList<Validator> active;
        for (const QString& name : s_validators) {
            active.append(validator(name));
        }
        return active;
    }
    Validator validator(const QString& validatorId) override
    {
        if (!s_validators.contains(validatorId)) {
            return Validator();
        }
        Validator validator;
        validator.validatorId = validatorId;
        validator.userId = validatorId;
        validator.publicKey = LedgerTestFixture::fixturePublicKey(validatorId);
        validator.keyId = validatorId;
        validator.status = Validator::StatusActive;
        validator.activatedAt = 1;
        return validator;
    }
    QString localValidatorId() override { return QStringLiteral("alice"); }
    QString signWithLocalKey(const QString& text) override
    {
        return crypto.signString(text, LedgerTestFixture::fixtureKeyPair(QStringLiteral("alice"))).signature;
    }
    // Only the signature text crosses this interface, so the rest of the DigitalSignature is
    // filled in here, with the hash taken from the text at hand. The cryptography is real, which
    // is why proposalMessage and voteMessage must sign with the key of the validator they name.
    bool verifyValidatorSignature(
        const QString& text, const QString& signature, const Validator& signer) override
    {
        ZirovaCrypto::DigitalSignature digital;
        digital.signature = signature;
        digital.publicKeyId = signer.keyId;
        digital.algorithm = ZirovaCrypto::CryptoManager::SIGNATURE_ALGORITHM;
        digital.timestamp = QDateTime::currentDateTimeUtc();
        digital.dataHash = crypto.sha256Hash(text);
        return crypto.verifyStringSignature(text, digital, signer.publicKey);
    }
    // Height and tip stay put even after storeBlock, so a block from nextBlock has number 4 + 1 =
    // 5 and a previous hash of 64 characters, the length of a SHA-256 digest in hex.
    quint64 height() override { return 4; }
    QString tipHash() override { return QString(64, QLatin1Char('4')); }
    bool holdsBlock(const QString& hash) override { return stored.contains(hash); }
    QString blockRefusal(const ZirovaBlock*) override { return QString(); }
    // Appends without looking for duplicates, so a block stored twice would show as two hashes. A
    // comparison with a one-entry list therefore also proves that it was stored once.
    bool storeBlock(const ZirovaBlock* block, bool) override
    {
        stored.append(block->hash());
        return true;
    }
    void returnToPool(const QList<Transaction>& transactions) override { returned.append(transactions); }

    ZirovaCrypto::CryptoManager crypto;
    QStringList stored;
    QList<Transaction> returned;
};

} // namespace

// Peers exist here as messages: a test builds signed JSON, hands it to onProposalReceived or
// onVoteReceived, then looks at the book and at what FakeLedger noted. Qt Test runs init() and
// cleanup() around each test function and each data row, so no votes carry over.
class TestProofOfAuthority : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void approvalNeedsMoreThanHalf_data();
    void approvalNeedsMoreThanHalf();
    void votesWaitForTheirProposal();
    void votesWaitingForProposalsAreBounded();
    void expiredProposalGivesItsTransactionsBack();
    void proposalOfferedAgainKeepsItsVotes();

private:
    std::unique_ptr<ZirovaBlock> nextBlock(const QString& signer, int salt);
    QJsonObject proposalMessage(const ZirovaBlock& block, const QString& proposer, const QString& proposalId);
    QJsonObject voteMessage(const QString& proposalId, const QString& blockHash, const QString& voter);

    // Declared in order of dependence: the database is built with the owner, the book with the
    // database, the round with the book and the ledger. Members are destroyed in reverse, so a new
    // one belongs after whatever it uses.
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<QObject> m_owner;
    std::unique_ptr<LedgerDatabase> m_database;
    std::unique_ptr<FakeLedger> m_ledger;
    std::unique_ptr<ProposalBook> m_book;
    std::unique_ptr<ProofOfAuthority> m_round;
};

void TestProofOfAuthority::initTestCase()
{
    LedgerTestFixture::installFixtureFounder();
}

void TestProofOfAuthority::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    m_owner = std::make_unique<QObject>();
    m_database = std::make_unique<LedgerDatabase>(m_owner.get(), QStringLiteral("round"));
    m_database->setPath(m_directory->filePath(QStringLiteral("round.db")));
    // Names a file that is not created in this new directory, so the ledger cannot begin as a copy
    // of a starter file.
    m_database->setStarterPath(m_directory->filePath(QStringLiteral("none.db")));
    QString errorText;
    // A failure here makes Qt Test skip the test function, so the tests may take m_round, m_book
    // and m_ledger as set.
    QVERIFY2(m_database->open(&errorText), qPrintable(errorText));
    m_ledger = std::make_unique<FakeLedger>();
    m_book = std::make_unique<ProposalBook>(*m_database);
    m_round = std::make_unique<ProofOfAuthority>(*m_book, *m_ledger);
}

void TestProofOfAuthority::cleanup()
{
    // Users go before what they use: round, book, then database. The directory comes last, since
    // some platforms refuse to delete a file that is still open.
    m_round.reset();
    m_book.reset();
    m_database.reset();
    m_directory.reset();
}

std::unique_ptr<ZirovaBlock> TestProofOfAuthority::nextBlock(const QString& signer, int salt)
{
    TestChainBuilder founder(LedgerTestFixture::fixtureFounderUserId(),
        LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
    auto block = std::make_unique<ZirovaBlock>();
    block->addTransaction(
        founder.makeTransaction(QStringLiteral("round"), salt, QDateTime::currentDateTimeUtc()));
    // The header is edited as a copy and has to be set back before sealing, so that the seal is
    // made over the final previous hash, number and time.
    BlockHeader header = block->header();
    header.previousHash = m_ledger->tipHash();
    header.blockNumber = m_ledger->height() + 1;
    header.timestamp = QDateTime::currentDateTimeUtc();
    block->setHeader(header);
    TestChainBuilder(signer, LedgerTestFixture::fixtureKeyPair(signer)).sealBlock(block.get());
    return block;
}

// The BlockProposal is filled only to be signed. It and the JSON must carry the same id, hash,
// proposer and times, or the signature would not match what the receiver reads; a field added to
// the signed text has to be set in both.
QJsonObject TestProofOfAuthority::proposalMessage(
    const ZirovaBlock& block, const QString& proposer, const QString& proposalId)
{
    BlockProposal proposal;
    proposal.proposalId = proposalId;
    proposal.blockHash = block.hash();
    proposal.proposerId = proposer;
    proposal.proposedAt = QDateTime::currentSecsSinceEpoch();
    proposal.expiresAt = proposal.proposedAt + 60;
    QJsonObject message;
    message.insert(QStringLiteral("proposalId"), proposalId);
    message.insert(QStringLiteral("blockHash"), proposal.blockHash);
    message.insert(QStringLiteral("proposerId"), proposer);
    message.insert(QStringLiteral("proposedAt"), proposal.proposedAt);
    message.insert(QStringLiteral("expiresAt"), proposal.expiresAt);
    message.insert(QStringLiteral("blockData"), ProofOfAuthority::blockData(&block));
    message.insert(QStringLiteral("requiredVotes"), QJsonArray::fromStringList(s_validators));
    message.insert(QStringLiteral("signature"),
        m_ledger->crypto
            .signString(ProofOfAuthority::proposalText(proposal), LedgerTestFixture::fixtureKeyPair(proposer))
            .signature);
    return message;
}

// The signature covers id, hash and voter together, so none of them can be changed in the finished
// message without signing again.
QJsonObject TestProofOfAuthority::voteMessage(
    const QString& proposalId, const QString& blockHash, const QString& voter)
{
    QJsonObject vote;
    vote.insert(QStringLiteral("proposalId"), proposalId);
    vote.insert(QStringLiteral("validatorId"), voter);
    vote.insert(QStringLiteral("blockHash"), blockHash);
    vote.insert(QStringLiteral("signature"),
        m_ledger->crypto
            .signString(ProofOfAuthority::voteText(proposalId, blockHash, voter),
                LedgerTestFixture::fixtureKeyPair(voter))
            .signature);
    return vote;
}

// A row expects approval when twice the number of distinct required names that voted exceeds the
// number of distinct required names. For 2 of 4 that is 4 > 4, false; for 4 of 7 it is 8 > 7,
// true; with nobody required it is 0 > 0, false.
void TestProofOfAuthority::approvalNeedsMoreThanHalf_data()
{
    QTest::addColumn<QStringList>("required");
    QTest::addColumn<QStringList>("voted");
    QTest::addColumn<bool>("approved");

    const QStringList seven { "a", "b", "c", "d", "e", "f", "g" };
    QTest::newRow("nobody required") << QStringList() << QStringList { "a" } << false;
    QTest::newRow("1 of 1") << QStringList { "a" } << QStringList { "a" } << true;
    QTest::newRow("1 of 2") << QStringList { "a", "b" } << QStringList { "a" } << false;
    QTest::newRow("2 of 3") << QStringList { "a", "b", "c" } << QStringList { "c", "a" } << true;
    QTest::newRow("2 of 4") << QStringList { "a", "b", "c", "d" } << QStringList { "a", "b" } << false;
    QTest::newRow("4 of 7") << seven << QStringList { "a", "b", "c", "d" } << true;
    QTest::newRow("3 of 7") << seven << QStringList { "a", "b", "c" } << false;
    // Counting both entries of "a" against the three distinct names would approve with 4 > 3;
    // counted once, 2 > 3 fails.
    QTest::newRow("a voter listed twice counts once")
        << QStringList { "a", "a", "b", "c" } << QStringList { "a" } << false;
    QTest::newRow("votes of others count for nothing")
        << QStringList { "a", "b", "c" } << QStringList { "a", "x", "y" } << false;
}

void TestProofOfAuthority::approvalNeedsMoreThanHalf()
{
    QFETCH(QStringList, required);
    QFETCH(QStringList, voted);
    QFETCH(bool, approved);

    BlockProposal proposal;
    proposal.requiredVotes = required;
    proposal.receivedVotes = voted;
    QCOMPARE(ProposalBook::approvalHolds(proposal), approved);
}

// Early votes must be kept until their proposal comes and then be counted with alice's own. Bob,
// carol and alice make 3 of 3, so the block is committed and stored.
void TestProofOfAuthority::votesWaitForTheirProposal()
{
    std::unique_ptr<ZirovaBlock> block = nextBlock(QStringLiteral("bob"), 1);
    const QString proposalId = QStringLiteral("{early}");
    // Bob's and carol's votes overtake bob's proposal.
    m_round->onVoteReceived(
        QStringLiteral("bob"), voteMessage(proposalId, block->hash(), QStringLiteral("bob")));
    m_round->onVoteReceived(
        QStringLiteral("carol"), voteMessage(proposalId, block->hash(), QStringLiteral("carol")));
    // Two of three votes would already be enough, yet there is no block to store.
    QVERIFY(m_ledger->stored.isEmpty());

    m_round->onProposalReceived(
        QStringLiteral("bob"), proposalMessage(*block, QStringLiteral("bob"), proposalId));

    const BlockProposal held = m_book->find(proposalId);
    // Compared as sets, because the order in which waiting votes and alice's own are added does
    // not matter.
    QCOMPARE(QSet<QString>(held.receivedVotes.cbegin(), held.receivedVotes.cend()),
        QSet<QString>({ QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol") }));
    QCOMPARE(held.status, BlockProposal::StatusCommitted);
    QCOMPARE(m_ledger->stored, QStringList { block->hash() });
}

// Votes without a proposal wait in a limited space that gives up the oldest first. Carol's first
// vote must be gone after 100 later ones, so the limit has to be 100 or less.
void TestProofOfAuthority::votesWaitingForProposalsAreBounded()
{
    std::unique_ptr<ZirovaBlock> block = nextBlock(QStringLiteral("bob"), 2);
    const QString first = QStringLiteral("{first}");
    m_round->onVoteReceived(
        QStringLiteral("carol"), voteMessage(first, block->hash(), QStringLiteral("carol")));
    // A peer names many proposals that never come; the first waiting vote makes room.
    const QJsonObject flood = voteMessage(QStringLiteral("{x}"), block->hash(), QStringLiteral("carol"));
    // Each vote is signed anew for its own id. With the template's signature it would be a bad
    // vote, and the test would no longer show that valid votes are bounded too.
    for (int index = 0; index < 100; ++index) {
        QJsonObject vote = flood;
        const QString id = QStringLiteral("{flood-%1}").arg(index);
        vote.insert(QStringLiteral("proposalId"), id);
        vote.insert(QStringLiteral("signature"),
            voteMessage(id, block->hash(), QStringLiteral("carol")).value(QStringLiteral("signature")));
        m_round->onVoteReceived(QStringLiteral("carol"), vote);
    }
    m_round->onProposalReceived(QStringLiteral("bob"), proposalMessage(*block, QStringLiteral("bob"), first));
    // Alice alone is 1 of 3. Had carol's vote still been waiting, 2 of 3 would have approved and
    // stored the block. Bob's proposal does not count as his vote.
    QCOMPARE(m_book->find(first).receivedVotes, QStringList { QStringLiteral("alice") });
    QVERIFY(m_ledger->stored.isEmpty());
}

void TestProofOfAuthority::expiredProposalGivesItsTransactionsBack()
{
    // Bob is reachable, so alice waits for votes rather than storing her block alone.
    InMemoryLedgerBus bus;
    m_round->setNetwork(bus.addNode(QStringLiteral("alice")));
    bus.addNode(QStringLiteral("bob"));
    bus.connectNodes(QStringLiteral("alice"), QStringLiteral("bob"));
    QVERIFY(bus.waitUntilIdle());
    m_round->setProposalLifetime(1);
    std::unique_ptr<ZirovaBlock> block = nextBlock(QStringLiteral("alice"), 3);
    // The spy has to exist before the round starts, since it records only signals sent after it
    // connects.
    QSignalSpy expired(m_book.get(), &ProposalBook::proposalExpired);
    QVERIFY(m_round->initiate(block.get()));
    // Alice's own vote is 1 of 3, so the round stays open and her transactions stay with the
    // proposal.
    QVERIFY(m_round->isRoundOpen());
    QVERIFY(m_ledger->returned.isEmpty());

    // Nobody else votes: the window ends, the proposal expires and a new round may start.
    QVERIFY(expired.wait(5000));
    // nextBlock puts one transaction in a block, so a second give-back would make this two.
    QCOMPARE(m_ledger->returned.size(), 1);
    QCOMPARE(m_ledger->returned.first().transactionId, block->transactions().first().transactionId);
    QVERIFY(!m_round->isRoundOpen());
    QVERIFY(m_ledger->stored.isEmpty());
    // The bus is a local that dies with this function, while the round lives until cleanup(), so
    // the link has to be cut here.
    m_round->setNetwork(nullptr);
}

// The same message twice must neither reset the votes nor add alice's a second time.
void TestProofOfAuthority::proposalOfferedAgainKeepsItsVotes()
{
    std::unique_ptr<ZirovaBlock> block = nextBlock(QStringLiteral("bob"), 4);
    const QJsonObject message = proposalMessage(*block, QStringLiteral("bob"), QStringLiteral("{again}"));
    m_round->onProposalReceived(QStringLiteral("bob"), message);
    QCOMPARE(m_book->find(QStringLiteral("{again}")).receivedVotes, QStringList { QStringLiteral("alice") });

    m_round->onProposalReceived(QStringLiteral("bob"), message);
    QCOMPARE(m_book->find(QStringLiteral("{again}")).receivedVotes, QStringList { QStringLiteral("alice") });
    // And a proposal for another block cannot take its id.
    std::unique_ptr<ZirovaBlock> other = nextBlock(QStringLiteral("bob"), 5);
    BlockProposal stolen = m_book->find(QStringLiteral("{again}"));
    stolen.blockHash = other->hash();
    // The copy differs from the held proposal only in its block hash, so the refusal can come from
    // nothing else.
    QVERIFY(!m_book->store(stolen));
    QCOMPARE(m_book->find(QStringLiteral("{again}")).blockHash, block->hash());
}

ZIROVA_TEST_GUILESS_MAIN(TestProofOfAuthority)
#include "tst_proofofauthority.moc"
