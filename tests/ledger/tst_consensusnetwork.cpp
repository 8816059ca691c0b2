// Several validators on the in-memory bus: blocks are proposed, voted and committed on every
// node, a proposer that goes silent holds nothing up, and forged proposals and votes are
// refused.

#include "core/cryptomanager.h"
#include "inmemoryledgerbus.h"
#include "ledger/blockchainstorage.h"
#include "ledger/merkleroot.h"
#include "ledger/proofofauthority.h"
#include "ledger/transactionsigning.h"
#include "ledger/zirovablock.h"
#include "ledgerflowtestkit.h"
#include "ledgertestfixture.h"
#include "testchainbuilder.h"
#include "validatornetwork.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using ZirovaBlockchain::BlockHeader;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

// Keeps the order of the list, so comparing two results checks the order of the transactions as
// well as their presence.
QStringList idsOf(const QList<Transaction>& transactions)
{
    QStringList ids;
    for (const Transaction& transaction : transactions) {
        ids.append(transaction.transactionId);
    }
    return ids;
}

// Takes ownership of the block the store returns. A missing block gives an empty list, so a
// comparison fails instead of reading through null.
QStringList idsInBlock(BlockchainStorage* store, quint64 number)
{
    std::unique_ptr<ZirovaBlock> block(store->getBlockByNumber(number));
    return block ? idsOf(block->transactions()) : QStringList();
}

} // namespace

// Each test builds its own ValidatorNetwork, so heights, pools and cut links do not carry over.
// Honest rounds go through poolEverywhere() and produceRound(); the tests with forged input build
// messages with the helpers below and hand them directly to one node's handler.
class TestConsensusNetwork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void blocksAreCommittedOnEveryNode_data();
    void blocksAreCommittedOnEveryNode();
    void proposerSilentAfterProposingHoldsNothingUp();
    void silentDesignatedProposerIsPassedOver();
    void forgedProposalsAreRefused_data();
    void forgedProposalsAreRefused();
    void forgedVotesAreRefused_data();
    void forgedVotesAreRefused();
    void committedIsFinal();
    void ownBlockGoesWithoutWhatItsOwnCheckRefuses_data();
    void ownBlockGoesWithoutWhatItsOwnCheckRefuses();

private:
    // Block 1 on genesis, signed as `signer` with the fixture key `keyName`, carrying
    // founder transactions.
    std::unique_ptr<ZirovaBlock> blockSignedBy(
        ValidatorNetwork& network, const QString& signer, const QString& keyName, int firstTransaction);
    // The claimed proposer and the signing key are separate parameters, so a message can name one
    // validator and be signed by another.
    QJsonObject proposalFor(const ZirovaBlock& block, const QString& proposerId, const QStringList& voters,
        const QString& keyName);
    QString sign(const QString& text, const QString& keyName);
};

void TestConsensusNetwork::initTestCase()
{
    // Runs once, before the first network is built.
    LedgerTestFixture::installFixtureFounder();
}

QString TestConsensusNetwork::sign(const QString& text, const QString& keyName)
{
    ZirovaCrypto::CryptoManager crypto;
    return crypto.signString(text, LedgerTestFixture::fixtureKeyPair(keyName)).signature;
}

std::unique_ptr<ZirovaBlock> TestConsensusNetwork::blockSignedBy(
    ValidatorNetwork& network, const QString& signer, const QString& keyName, int firstTransaction)
{
    auto block = std::make_unique<ZirovaBlock>();
    // Two consecutive transactions: a start of 1 gives 1 and 2, a start of 7 gives 7 and 8.
    // Different starts therefore give blocks with different contents.
    for (int index = firstTransaction; index < firstTransaction + 2; ++index) {
        block->addTransaction(network.transaction(index));
    }
    BlockHeader header = block->header();
    header.previousHash = network.node(0)->getLatestBlockHash();
    // Follows node 0, so the block fits on its chain as it stands. At the height of 1 that these
    // tests start from, the block gets number 2.
    header.blockNumber = network.node(0)->getBlockchainHeight() + 1;
    header.timestamp = QDateTime::currentDateTimeUtc();
    header.validatorId = signer;
    // The header was edited as a copy and has no effect on the block until it is set.
    block->setHeader(header);
    // Sealing comes last, when the transactions and the header are in place. The signer's id and
    // the key are passed independently, which lets a caller pair an id with a key that is not its
    // own.
    TestChainBuilder(signer, LedgerTestFixture::fixtureKeyPair(keyName)).sealBlock(block.get());
    return block;
}

QJsonObject TestConsensusNetwork::proposalFor(
    const ZirovaBlock& block, const QString& proposerId, const QStringList& voters, const QString& keyName)
{
    // The struct exists to produce the text to sign; the JSON message repeats the same values, so
    // an honest signature matches what the receiver reads.
    BlockProposal proposal;
    // A new id each time, so a second proposal for the same block is not taken for the first.
    proposal.proposalId = QUuid::createUuid().toString(QUuid::WithBraces);
    proposal.blockHash = block.hash();
    proposal.proposerId = proposerId;
    proposal.proposedAt = QDateTime::currentSecsSinceEpoch();
    // Five minutes outlast the test, so expiry cannot be the reason a proposal is refused.
    proposal.expiresAt = proposal.proposedAt + 300;
    QJsonObject message;
    message.insert(QStringLiteral("proposalId"), proposal.proposalId);
    message.insert(QStringLiteral("blockHash"), proposal.blockHash);
    message.insert(QStringLiteral("proposerId"), proposerId);
    message.insert(QStringLiteral("proposedAt"), proposal.proposedAt);
    message.insert(QStringLiteral("expiresAt"), proposal.expiresAt);
    message.insert(QStringLiteral("status"), QStringLiteral("pending"));
    message.insert(QStringLiteral("blockData"), ProofOfAuthority::blockData(&block));
    message.insert(QStringLiteral("requiredVotes"), QJsonArray::fromStringList(voters));
    // The text is made from the filled struct, so the id, hash, proposer and times have to be set
    // before this line.
    message.insert(QStringLiteral("signature"), sign(ProofOfAuthority::proposalText(proposal), keyName));
    return message;
}

void TestConsensusNetwork::blocksAreCommittedOnEveryNode_data()
{
    QTest::addColumn<int>("validators");
    QTest::newRow("three validators") << 3;
    QTest::newRow("five validators") << 5;
}

void TestConsensusNetwork::blocksAreCommittedOnEveryNode()
{
    QFETCH(int, validators);
    ValidatorNetwork network(validators);
    QVERIFY(network.isReady());

    QStringList proposers;
    const quint64 start = network.node(0)->getBlockchainHeight();
    for (quint64 height = start + 1; height <= start + 2; ++height) {
        // Asked before the round, because the turn moves on once a block is committed.
        const int designated = network.designatedProposer();
        QList<Transaction> transactions;
        for (int index = 0; index < 3; ++index) {
            // Keeps transactions of different heights apart: height 2 uses 20 to 22, height 3 uses
            // 30 to 32.
            transactions.append(network.transaction(int(height) * 10 + index));
        }
        // The spy has to be listening before produceRound(), since it does not record signals
        // emitted earlier.
        QSignalSpy committed(network.node(designated), &BlockchainStorage::consensusReached);
        QVERIFY(network.poolEverywhere(transactions));
        QVERIFY(network.produceRound());

        QVERIFY2(network.agreeAtHeight(height), qPrintable(QStringLiteral("height %1").arg(height)));
        for (int node = 0; node < network.size(); ++node) {
            // Each node must hold the same transactions in the order they were pooled, and its
            // pool must be empty again afterwards.
            QCOMPARE(idsInBlock(network.node(node), height), idsOf(transactions));
            QVERIFY(network.node(node)->getPendingTransactions(10).isEmpty());
        }
        std::unique_ptr<ZirovaBlock> block(network.node(0)->getBlockByNumber(height));
        QCOMPARE(block->header().validatorId, network.validatorId(designated));
        QVERIFY(!committed.isEmpty());
        proposers.append(block->header().validatorId);
    }
    // The turn moves on with the height.
    QCOMPARE(proposers.size(), 2);
    // Two heights in a row must have different proposers; a turn that stood still would give the
    // same validator twice.
    QVERIFY(proposers.first() != proposers.last());
}

void TestConsensusNetwork::proposerSilentAfterProposingHoldsNothingUp()
{
    ValidatorNetwork network(3);
    QVERIFY(network.isReady());
    const int proposer = network.designatedProposer();
    const QString proposerName = network.nodeName(proposer);
    // Once both others have the proposal, the proposer drops off the network.
    int proposalsDelivered = 0;
    connect(network.bus(), &InMemoryLedgerBus::messageDelivered, this,
        [&](const QString& from, const QString&, const QJsonObject& message) {
            // Votes, commits and messages from the other nodes are ignored, so the count covers
            // deliveries of this node's proposal.
            if (from != proposerName
                || message.value(QStringLiteral("type")) != QLatin1String("block_proposal")) {
                return;
            }
            // In a network of three, the second delivery means both others have the proposal.
            // Cutting earlier would leave one of them without it, and cutting after the round
            // would be too late to test anything.
            if (++proposalsDelivered == 2) {
                for (int node = 0; node < network.size(); ++node) {
                    if (node != proposer) {
                        network.bus()->disconnectNodes(proposerName, network.nodeName(node));
                    }
                }
            }
        });
    const QList<Transaction> transactions { network.transaction(1), network.transaction(2) };
    QVERIFY(network.poolEverywhere(transactions));
    QVERIFY(network.produceRound());

    // Confirms that the cut took place; with fewer deliveries the rest would describe an ordinary
    // round.
    QCOMPARE(proposalsDelivered, 2);
    for (int node = 0; node < network.size(); ++node) {
        if (node == proposer) {
            continue;
        }
        // The two remaining nodes have two of three votes between them, which is enough to move
        // from height 1 to 2. Nothing is asked of the node that was cut off.
        QCOMPARE(network.node(node)->getBlockchainHeight(), quint64(2));
        QCOMPARE(idsInBlock(network.node(node), 2), idsOf(transactions));
    }
}

void TestConsensusNetwork::silentDesignatedProposerIsPassedOver()
{
    ValidatorNetwork network(3);
    QVERIFY(network.isReady());
    // Shortened so that the wait of 1200 ms further down outlasts it; raising one means raising
    // the other.
    network.setProposalLifetime(1);
    const int silent = network.designatedProposer();
    for (int node = 0; node < network.size(); ++node) {
        // The other two stay linked to each other, which leaves them able to reach two of three
        // votes.
        if (node != silent) {
            network.bus()->disconnectNodes(network.nodeName(silent), network.nodeName(node));
        }
    }
    const QList<Transaction> transactions { network.transaction(5) };
    QVERIFY(network.poolEverywhere(transactions));

    // Within the designated proposer's window the others wait for it...
    QVERIFY(network.produceRound());
    // The node after the silent one, wrapping round: with node 2 silent this is node 0. It still
    // stands at the starting height.
    QCOMPARE(network.node((silent + 1) % 3)->getBlockchainHeight(), quint64(1));
    // ...after it the next in turn proposes, and the two that hear each other commit.
    QTest::qWait(1200);
    // The transaction was not committed in the first round, so it is still waiting in the pools
    // for this one.
    QVERIFY(network.produceRound());
    for (int node = 0; node < network.size(); ++node) {
        if (node != silent) {
            QCOMPARE(idsInBlock(network.node(node), 2), idsOf(transactions));
        }
    }
}

void TestConsensusNetwork::forgedProposalsAreRefused_data()
{
    QTest::addColumn<QString>("proposer"); // whose validator id the proposal and block name
    QTest::addColumn<QString>("blockKey"); // who signs the block
    QTest::addColumn<QString>("proposalKey"); // who signs the proposal
    QTest::addColumn<QString>("voters"); // "all", "self" or "twice"
    QTest::addColumn<bool>("otherBlockHash");
    QTest::addColumn<QString>("error");

    // Names bob although carol's key signed, because the message claims to come from bob.
    const QString badSignature = QStringLiteral("Invalid proposal signature from proposer: validator-bob");
    QTest::newRow("signed with another validator's key")
        << QStringLiteral("validator-bob") << QStringLiteral("bob") << QStringLiteral("carol")
        << QStringLiteral("all") << false << badSignature;
    // An empty error text means that the refusal is checked but not its wording.
    QTest::newRow("proposer is no validator")
        << QStringLiteral("validator-mallory") << QStringLiteral("founder_test")
        << QStringLiteral("founder_test") << QStringLiteral("all") << false << QString();
    QTest::newRow("voters are only the proposer")
        << QStringLiteral("validator-bob") << QStringLiteral("bob") << QStringLiteral("bob")
        << QStringLiteral("self") << false << QString();
    // The list becomes four entries for three validators, with bob's id in it twice.
    QTest::newRow("the proposer listed twice")
        << QStringLiteral("validator-bob") << QStringLiteral("bob") << QStringLiteral("bob")
        << QStringLiteral("twice") << false << QString();
    QTest::newRow("block signed by another validator")
        << QStringLiteral("validator-bob") << QStringLiteral("carol") << QStringLiteral("bob")
        << QStringLiteral("all") << false
        << QStringLiteral("Block proposal refused: its block was signed by another validator");
    QTest::newRow("names another block than it carries")
        << QStringLiteral("validator-bob") << QStringLiteral("bob") << QStringLiteral("bob")
        << QStringLiteral("all") << true
        << QStringLiteral("Block proposal refused: its block is not the block it names");
    // The empty proposal key tells the test to take the signature out of the message.
    QTest::newRow("unsigned") << QStringLiteral("validator-bob") << QStringLiteral("bob") << QString()
                              << QStringLiteral("all") << false
                              << QStringLiteral("Unsigned block proposal rejected");
}

void TestConsensusNetwork::forgedProposalsAreRefused()
{
    QFETCH(QString, proposer);
    QFETCH(QString, blockKey);
    QFETCH(QString, proposalKey);
    QFETCH(QString, voters);
    QFETCH(bool, otherBlockHash);
    QFETCH(QString, error);

    ValidatorNetwork network(3);
    QVERIFY(network.isReady());
    BlockchainStorage* alice = network.node(0);
    // When carol's key signs the block, its header names carol too. The block is then consistent
    // in itself, and the mismatch with the proposer is what remains to be refused.
    const QString blockSigner
        = blockKey == QLatin1String("carol") ? QStringLiteral("validator-carol") : proposer;
    std::unique_ptr<ZirovaBlock> block = blockSignedBy(network, blockSigner, blockKey, 1);
    QStringList voterIds { network.validatorId(0), network.validatorId(1), network.validatorId(2) };
    if (voters == QLatin1String("self")) {
        voterIds = { proposer };
    } else if (voters == QLatin1String("twice")) {
        voterIds = { network.validatorId(0), network.validatorId(1), network.validatorId(1),
            network.validatorId(2) };
    }
    // Without a proposal key the message is first signed with the block's key and the signature
    // removed afterwards, so the rest of it is a complete proposal.
    QJsonObject message
        = proposalFor(*block, proposer, voterIds, proposalKey.isEmpty() ? blockKey : proposalKey);
    if (proposalKey.isEmpty()) {
        message.remove(QStringLiteral("signature"));
    }
    if (otherBlockHash) {
        // A second block with transactions 7 and 8, whose hash is used while the message keeps
        // carrying the first block.
        std::unique_ptr<ZirovaBlock> other = blockSignedBy(network, proposer, blockKey, 7);
        BlockProposal signedOver;
        signedOver.proposalId = message.value(QStringLiteral("proposalId")).toString();
        signedOver.blockHash = other->hash();
        signedOver.proposerId = proposer;
        signedOver.proposedAt = message.value(QStringLiteral("proposedAt")).toInteger();
        signedOver.expiresAt = message.value(QStringLiteral("expiresAt")).toInteger();
        message.insert(QStringLiteral("blockHash"), other->hash());
        // Signs again over the other hash with the same id and times. The signature then fits the
        // message, so the refusal must come from comparing the carried block with the named one.
        message.insert(
            QStringLiteral("signature"), sign(ProofOfAuthority::proposalText(signedOver), proposalKey));
    }

    // Connected after the network is set up and before the proposal is handed over, so the last
    // error recorded belongs to this proposal.
    QSignalSpy errors(alice, &BlockchainStorage::validationError);
    int votesSent = 0;
    connect(network.bus(), &InMemoryLedgerBus::messageDelivered, this,
        [&votesSent](const QString&, const QString&, const QJsonObject& sent) {
            votesSent += sent.value(QStringLiteral("type")) == QLatin1String("block_vote") ? 1 : 0;
        });
    // Calls the handler directly instead of sending over the bus. Waiting for the bus afterwards
    // gives a vote, if one was sent, time to arrive and be counted.
    alice->onBlockProposalReceived(QStringLiteral("bob"), message);
    QVERIFY(network.bus()->waitUntilIdle());

    // The store returns a proposal with an empty id for one it does not hold, so this shows that
    // the refused proposal was not kept.
    QVERIFY(
        alice->getBlockProposal(message.value(QStringLiteral("proposalId")).toString()).proposalId.isEmpty());
    QCOMPARE(votesSent, 0);
    QCOMPARE(alice->getBlockchainHeight(), quint64(1));
    if (!error.isEmpty()) {
        QVERIFY(!errors.isEmpty());
        QCOMPARE(errors.last().at(1).toString(), error);
    }

    // The same block, honestly proposed by its own validator, is voted for.
    if (proposer == QLatin1String("validator-bob") && blockKey == QLatin1String("bob") && !otherBlockHash
        && voters == QLatin1String("all")) {
        // Reached by the cases "signed with another validator's key" and "unsigned", where the
        // block itself is sound. The new proposal has its own id, and the vote shows that the
        // earlier refusal was not held against the block.
        alice->onBlockProposalReceived(QStringLiteral("bob"),
            proposalFor(*block, proposer,
                { network.validatorId(0), network.validatorId(1), network.validatorId(2) },
                QStringLiteral("bob")));
        QVERIFY(network.bus()->waitUntilIdle());
        QVERIFY(votesSent > 0);
    }
}

void TestConsensusNetwork::forgedVotesAreRefused_data()
{
    QTest::addColumn<QString>("voter");
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<bool>("otherBlock");
    QTest::addColumn<bool>("counted");

    // The control case: it shows that a vote built this way does count, so the refusals below come
    // from the one thing each case changes.
    QTest::newRow("honest vote") << QStringLiteral("validator-carol") << QStringLiteral("carol") << false
                                 << true;
    QTest::newRow("signed with another key")
        << QStringLiteral("validator-carol") << QStringLiteral("alice") << false << false;
    QTest::newRow("from no validator")
        << QStringLiteral("validator-mallory") << QStringLiteral("founder_test") << false << false;
    // The vote is signed by carol herself over the hash it names; it fails because the proposal is
    // for a different block.
    QTest::newRow("for another block")
        << QStringLiteral("validator-carol") << QStringLiteral("carol") << true << false;
}

void TestConsensusNetwork::forgedVotesAreRefused()
{
    QFETCH(QString, voter);
    QFETCH(QString, keyName);
    QFETCH(bool, otherBlock);
    QFETCH(bool, counted);

    ValidatorNetwork network(3);
    QVERIFY(network.isReady());
    // Alice alone hears the proposal, so the votes she counts are her own and the test's.
    network.bus()->disconnectNodes(network.nodeName(0), network.nodeName(1));
    network.bus()->disconnectNodes(network.nodeName(0), network.nodeName(2));
    BlockchainStorage* alice = network.node(0);
    std::unique_ptr<ZirovaBlock> block
        = blockSignedBy(network, network.validatorId(1), QStringLiteral("bob"), 1);
    const QJsonObject message = proposalFor(*block, network.validatorId(1),
        { network.validatorId(0), network.validatorId(1), network.validatorId(2) }, QStringLiteral("bob"));
    alice->onBlockProposalReceived(QStringLiteral("bob"), message);
    QVERIFY(network.bus()->waitUntilIdle());
    const QString proposalId = message.value(QStringLiteral("proposalId")).toString();
    // On receiving the proposal alice votes at once, and that is the one vote recorded: the
    // proposer's own does not come with the proposal.
    QCOMPARE(alice->getBlockProposal(proposalId).receivedVotes, QStringList { network.validatorId(0) });

    const QString blockHash = otherBlock ? QString(64, QLatin1Char('e')) : block->hash();
    QJsonObject vote;
    vote.insert(QStringLiteral("proposalId"), proposalId);
    vote.insert(QStringLiteral("validatorId"), voter);
    vote.insert(QStringLiteral("blockHash"), blockHash);
    vote.insert(QStringLiteral("approve"), true);
    // The signed text covers the proposal, the hash and the voter as the vote states them. In the
    // case of another block the signature therefore matches, and the hash has to be checked
    // separately.
    vote.insert(
        QStringLiteral("signature"), sign(ProofOfAuthority::voteText(proposalId, blockHash, voter), keyName));
    alice->onBlockVoteReceived(QStringLiteral("carol"), vote);
    QVERIFY(network.bus()->waitUntilIdle());

    // Two of three votes commit the block; a refused vote leaves alice waiting.
    QCOMPARE(alice->getBlockProposal(proposalId).receivedVotes.contains(voter), counted);
    // Alice's vote and carol's make two of three and take the height from 1 to 2. A refused vote
    // leaves one, and the height at 1.
    QCOMPARE(alice->getBlockchainHeight(), quint64(counted ? 2 : 1));
}

void TestConsensusNetwork::committedIsFinal()
{
    ValidatorNetwork network(3);
    QVERIFY(network.isReady());
    QList<QJsonObject> votes;
    int commits = 0;
    // The bus reports each delivery, so one message sent to two nodes is counted twice here.
    connect(network.bus(), &InMemoryLedgerBus::messageDelivered, this,
        [&](const QString&, const QString&, const QJsonObject& message) {
            const QString type = message.value(QStringLiteral("type")).toString();
            if (type == QLatin1String("block_vote")) {
                votes.append(message);
            }
            commits += type == QLatin1String("block_commit") ? 1 : 0;
        });
    const int proposer = network.designatedProposer();
    QSignalSpy reached(network.node(proposer), &BlockchainStorage::consensusReached);
    QVERIFY(network.poolEverywhere({ network.transaction(3) }));
    QVERIFY(network.produceRound());
    QVERIFY(network.agreeAtHeight(2));
    // The third vote reaches the proposer after the second has committed the block: it is
    // recorded, and nothing is finalised or announced again.
    QCOMPARE(votes.size(), 3 * 2);
    // One commit message delivered to the two other nodes; if they announced the block as well,
    // there would be more.
    QCOMPARE(commits, 2);
    QCOMPARE(reached.count(), 2); // approved, then stored
    const QString proposalId = votes.first().value(QStringLiteral("proposalId")).toString();
    const BlockProposal held = network.node(proposer)->getBlockProposal(proposalId);
    QCOMPARE(held.status, BlockProposal::StatusCommitted);
    // The commit needed two votes, so the third entry is the one that came late.
    QCOMPARE(held.receivedVotes.size(), 3);

    // Every vote again, and the commit again: the committed proposal stays as it is.
    for (const QJsonObject& vote : std::as_const(votes)) {
        // This includes the proposer's own votes and each vote's second delivery, so the node sees
        // votes it has already recorded.
        network.node(proposer)->onBlockVoteReceived(QStringLiteral("again"), vote);
    }
    QJsonObject commit;
    commit.insert(QStringLiteral("proposalId"), proposalId);
    // The hash is the one really committed, so the repeated message agrees with what the node
    // holds.
    commit.insert(QStringLiteral("blockHash"), network.node(proposer)->getLatestBlockHash());
    network.node(proposer)->onBlockCommitReceived(QStringLiteral("again"), commit);
    QVERIFY(network.bus()->waitUntilIdle());
    QCOMPARE(commits, 2);
    QCOMPARE(reached.count(), 2);
    QCOMPARE(network.node(proposer)->getBlockProposal(proposalId).status, BlockProposal::StatusCommitted);
    // A direct request to change the status is turned down as well: once committed, a proposal
    // cannot become rejected.
    QVERIFY(!network.node(proposer)->updateProposalStatus(proposalId, BlockProposal::StatusRejected));
    QCOMPARE(network.node(proposer)->getBlockchainHeight(), quint64(2));
}

void TestConsensusNetwork::ownBlockGoesWithoutWhatItsOwnCheckRefuses_data()
{
    QTest::addColumn<int>("validators");
    QTest::newRow("a lone validator stores its block") << 1;
    QTest::newRow("one of two validators proposes it") << 2;
}

// A validator checks its block as it checks a peer's before it stores or proposes it: a
// transaction its pool took but the chain refuses at its place stays out, and the rest are
// committed without it.
void TestConsensusNetwork::ownBlockGoesWithoutWhatItsOwnCheckRefuses()
{
    QFETCH(int, validators);
    ValidatorNetwork network(validators);
    QVERIFY(network.isReady());
    const QString erin = LedgerFlowTestKit::userIdOf(QStringLiteral("erin"));
    const Transaction registration
        = LedgerFlowTestKit::registration(network.crypto(), QStringLiteral("erin"));
    // The registration has to be committed first, at height 2, so that the stores have an identity
    // row for erin that can be changed below.
    QVERIFY(network.poolEverywhere({ registration }));
    QVERIFY(network.produceRound());
    QVERIFY(network.agreeAtHeight(2));

    // The proposer's identity row of erin is damaged: it holds carol's key, not the key erin's
    // registration brought. A transaction signed with that key passes the pool's check
    // against the row, and no node's check of a block at its place.
    const int proposer = network.designatedProposer();
    BlockchainStorage* store = network.node(proposer);
    // The column holds the key text in base64, so carol's key is encoded in the same way before it
    // is written.
    const QByteArray carolKey = LedgerTestFixture::fixtureKeyPair(QStringLiteral("carol")).publicKey.toUtf8();
    QVERIFY(LedgerFlowTestKit::execute(*store,
        QStringLiteral("UPDATE identities SET public_key = '%1' WHERE user_id = '%2'")
            .arg(QString::fromLatin1(carolKey.toBase64()), erin)));
    // The row was changed by SQL behind the store; clearing the cache keeps an earlier copy of
    // erin's key from being used in its place.
    store->clearCache();
    Transaction forged
        = LedgerFlowTestKit::membership(network.crypto(), QStringLiteral("erin"), QStringLiteral("club"));
    // Carol signs the text of erin's own membership. The signature thus agrees with the damaged
    // row and not with the key in erin's registration on the chain.
    forged.signature = LedgerFlowTestKit::signatureFor(network.crypto(), QStringLiteral("carol"),
        ZirovaBlockchain::TransactionSigning::administrativeText(forged));
    const Transaction other = network.transaction(7);
    // Both transactions go to the proposer's pool alone, and both must be accepted there;
    // otherwise the block would have nothing to leave out.
    QVERIFY(store->storeTransaction(forged, BlockchainStorage::ValidateAndEnqueue));
    QVERIFY(store->storeTransaction(other, BlockchainStorage::ValidateAndEnqueue));
    QStringList announced;
    connect(network.bus(), &InMemoryLedgerBus::messageDelivered, this,
        [&announced, &forged](const QString&, const QString&, const QJsonObject& message) {
            // Searches the whole message for the id, whatever its type, so the transaction is
            // noticed inside a proposed block as well as by itself. With a single validator there
            // is no peer to deliver to, and the list stays empty.
            if (QJsonDocument(message)
                    .toJson(QJsonDocument::Compact)
                    .contains(forged.transactionId.toUtf8())) {
                announced.append(message.value(QStringLiteral("type")).toString());
            }
        });

    QVERIFY(network.produceRound());
    // The registration took height 2, so this round's block is number 3.
    QVERIFY(network.agreeAtHeight(3));
    for (int node = 0; node < network.size(); ++node) {
        QCOMPARE(idsInBlock(network.node(node), 3), QStringList { other.transactionId });
    }
    QVERIFY(announced.isEmpty());
    // The refused transaction has left the pool, so later rounds do not pick it up again, yet the
    // store still knows its id.
    QVERIFY(!idsOf(store->getPendingTransactions(100)).contains(forged.transactionId));
    QVERIFY(store->hasTransaction(forged.transactionId));
}

ZIROVA_TEST_GUILESS_MAIN(TestConsensusNetwork)
#include "tst_consensusnetwork.moc"
