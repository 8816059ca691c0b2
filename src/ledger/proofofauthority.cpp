/*
 * Runs voting rounds in which the active validators agree on the next block. A proposer stores,
 * signs and broadcasts a proposal; receivers check it, keep it in the proposal book and answer
 * with signed votes, and a node whose book shows the proposal approved stores the block through
 * the ledger. Votes that arrive before their proposal wait in memory and are replayed once it is
 * stored. A note per height ties this node to one proposal until that proposal expires. A timer
 * gives up old proposals and returns the proposer's own transactions to the pool.
 */
#include "ledger/proofofauthority.h"

#include "core/clock.h"
#include "ledger/consensusledger.h"
#include "ledger/jsonfields.h"
#include "ledger/proposalbook.h"
#include "ledger/zirovablock.h"
#include "network/ledgernetwork.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QMetaObject>
#include <QSet>
#include <QUuid>

#include <algorithm>

using ZirovaBlockchain::BlockHeader;
using ZirovaBlockchain::JsonFields;
using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

namespace {

// A node whose local id is still this text casts no vote; see voterIdFor().
const QString s_localValidator = QStringLiteral("LOCAL_VALIDATOR");
// What a peer can make this node hold: ids, voter lists and votes waiting for their
// proposal are bounded by count, size and age.
constexpr qsizetype s_maxIdLength = 128;
// Limits the voter list of a received proposal before validateProposal() goes through it.
constexpr qsizetype s_maxVoters = 256;
// Together with the next limit this keeps at most 64 * 32 = 2048 early votes in memory.
constexpr int s_maxEarlyProposals = 64;
constexpr int s_maxEarlyVotesPerProposal = 32;
constexpr qint64 s_earlyVoteLifetimeSeconds = 60;
// A proposal may not claim to come from further ahead than a node's clock can drift.
constexpr qint64 s_maxClockAheadSeconds = 2 * 60 * 60;

// The length is looked at after reading, so out may already hold an overlong text when this
// returns false; callers must go by the result, not by out.
bool readBoundedString(const QJsonObject& json, const char* key, QString* out)
{
    return JsonFields::readString(json, QLatin1String(key), out) && out->size() <= s_maxIdLength;
}

} // namespace

// The timeout is connected before setProposalLifetime() starts the timer, so expiry is already
// running when the constructor returns. It needs an event loop in this object's thread.
ProofOfAuthority::ProofOfAuthority(ProposalBook& book, ConsensusLedger& ledger, QObject* parent)
    : QObject(parent)
    , m_book(book)
    , m_ledger(ledger)
{
    connect(&m_expiryTimer, &QTimer::timeout, this, &ProofOfAuthority::expireProposals);
    setProposalLifetime(defaultProposalLifetimeSeconds);
}

ProofOfAuthority::~ProofOfAuthority() = default;

// The network may be null: each send checks for it first, and initiate() then counts no other
// validator as reachable.
void ProofOfAuthority::setNetwork(LedgerNetwork* network)
{
    m_network = network;
}

// Sets both the length of a voting window and how often expiry is looked at. A lifetime of 60
// seconds gives 60 * 1000 / 4 = 15000 ms between looks; 1 second gives 250 ms, and from 120
// seconds on the interval stays at 30000 ms.
void ProofOfAuthority::setProposalLifetime(qint64 seconds)
{
    // Never below one second, because shouldPropose() divides by the lifetime.
    m_lifetimeSeconds = std::max<qint64>(1, seconds);
    // Looked at a few times per window, so a proposal is given up soon after it ends.
    m_expiryTimer.start(int(std::clamp<qint64>(m_lifetimeSeconds * 1000 / 4, 250, 30000)));
}

qint64 ProofOfAuthority::nowSeconds()
{
    return Clock::system().nowSecs();
}

// Reads the height out of the proposal's JSON without building the whole block. The start value of
// -1 turns a number that was not read into 0, the same answer a negative number gets.
quint64 ProofOfAuthority::blockNumberOf(const BlockProposal& proposal)
{
    qint64 number = -1;
    JsonFields::readInteger(
        proposal.blockData.value(QLatin1String("header")).toObject(), QStringLiteral("blockNumber"), &number);
    return number < 0 ? 0 : quint64(number);
}

// The text a proposer signs and a receiver rebuilds to verify, for example
// "id|hash|proposer|1000|1060". Any change of field, order or separator makes nodes refuse each
// other's proposals. The block enters through its hash, which blockCheck() recomputes; the voter
// list is not in the text and is compared with the active validators in validateProposal().
QString ProofOfAuthority::proposalText(const BlockProposal& proposal)
{
    return QStringList { proposal.proposalId, proposal.blockHash, proposal.proposerId,
        QString::number(proposal.proposedAt), QString::number(proposal.expiresAt) }
        .join(QLatin1Char('|'));
}

// The text behind a vote's signature. It names proposal, block and voter together, so a signature
// made for one of them does not verify for another. castVote() and verifyVoteSignature() must
// build it identically on all nodes.
QString ProofOfAuthority::voteText(
    const QString& proposalId, const QString& blockHash, const QString& validatorId)
{
    return proposalId + QLatin1Char('|') + blockHash + QLatin1Char('|') + validatorId
        + QStringLiteral("|vote_approval");
}

// Turns a block into the JSON that is both sent to peers and kept in the proposer's own book.
// finalize() and expireProposals() rebuild the block from it through blockFrom(), so whatever is
// left out here is also missing from the rebuilt transactions.
QJsonObject ProofOfAuthority::blockData(const ZirovaBlock* block)
{
    QJsonArray transactions;
    for (const Transaction& transaction : block->transactions()) {
        QJsonObject json = transaction.toJson();
        json.remove(QStringLiteral("urgent"));
        transactions.append(json);
    }
    QJsonObject data;
    data.insert(QStringLiteral("header"), block->header().toJson());
    data.insert(QStringLiteral("transactions"), transactions);
    return data;
}

// The reverse of blockData(). Returns null when the header, the transaction array or a single
// transaction cannot be read, so a block is never built with some of its transactions dropped.
std::unique_ptr<ZirovaBlock> ProofOfAuthority::blockFrom(
    const QJsonObject& blockData, const QString& blockHash)
{
    bool headerRead = false;
    const BlockHeader header
        = BlockHeader::fromJson(blockData.value(QLatin1String("header")).toObject(), &headerRead);
    const QJsonValue transactionsValue = blockData.value(QLatin1String("transactions"));
    if (!headerRead || !transactionsValue.isArray()) {
        return nullptr;
    }
    QList<Transaction> transactions;
    const QJsonArray array = transactionsValue.toArray();
    for (const QJsonValue& value : array) {
        bool read = false;
        const Transaction transaction = Transaction::fromJson(value.toObject(), &read);
        if (!read) {
            return nullptr;
        }
        transactions.append(transaction);
    }
    auto block = std::make_unique<ZirovaBlock>(header, transactions);
    // The hash is handed over as claimed and not compared here; for a received proposal
    // blockCheck() does that before the proposal reaches the book.
    block->restoreFinalizedState(blockHash);
    return block;
}

// With three validators at height 9 the next block is 10, and 10 % 3 = 1 picks the second one. If
// the window is 60 seconds and the oldest transaction has waited 130 seconds, 130000 / 60000 = 2
// turns have passed and (10 + 2) % 3 = 0 picks the first. Nodes agree on the turn only while
// activeValidators() lists the same validators in the same order on each of them.
bool ProofOfAuthority::shouldPropose(qint64 oldestWaitMs)
{
    const QList<Validator> active = m_ledger.activeValidators();
    if (active.isEmpty()) {
        return false;
    }
    // The turn goes round by height, so the validators do not propose rival blocks for one
    // height at once; each voting window the transactions wait longer hands it to the next
    // validator, so a silent one holds nothing up.
    const quint64 next = m_ledger.height() + 1;
    const quint64 passedOver = quint64(std::max<qint64>(0, oldestWaitMs) / (m_lifetimeSeconds * 1000));
    const Validator& turn = active.at(qsizetype((next + passedOver) % quint64(active.size())));
    return turn.validatorId == m_ledger.localValidatorId();
}

// Asks with an empty proposal id, which matches no noted vote, so an unexpired vote for the next
// height means a round is open, whichever proposal it was for.
bool ProofOfAuthority::isRoundOpen()
{
    return !mayVoteAt(m_ledger.height() + 1, QString());
}

// Starts a round for a block this node has built. True means the proposal is in the book and was
// either put to the vote or, with no other validator connected, stored as a block at once. The
// block is only read here; the proposal keeps its own JSON copy, so the pointer is not needed
// after the call.
bool ProofOfAuthority::initiate(const ZirovaBlock* block)
{
    if (!block) {
        qWarning() << "[BlockchainStorage] Cannot initiate consensus - block is null";
        return false;
    }
    const QList<Validator> active = m_ledger.activeValidators();
    const QString localId = m_ledger.localValidatorId();
    const auto isLocal = [&localId](const Validator& validator) { return validator.validatorId == localId; };
    if (!std::any_of(active.cbegin(), active.cend(), isLocal)) {
        // Only an active validator proposes; everyone else's proposals would be refused and
        // their transactions lost to the round.
        qWarning() << "[BlockchainStorage] Not proposing block" << block->blockNumber()
                   << "- this node is not an active validator";
        return false;
    }
    if (!mayVoteAt(block->blockNumber(), QString())) {
        qDebug() << "[BlockchainStorage] [PoA] A proposal for block" << block->blockNumber()
                 << "is under way; not proposing another";
        return false;
    }

    BlockProposal proposal;
    proposal.proposalId = QUuid::createUuid().toString(QUuid::WithBraces);
    proposal.blockHash = block->hash();
    proposal.proposerId = localId;
    proposal.proposedAt = nowSeconds();
    proposal.expiresAt = proposal.proposedAt + m_lifetimeSeconds;
    proposal.status = BlockProposal::StatusPending;
    // Lists the active validators including this node. Receivers accept only exactly their own
    // active set, so nodes that disagree about who is active refuse each other's proposals.
    for (const Validator& validator : active) {
        proposal.requiredVotes.append(validator.validatorId);
    }
    proposal.blockData = blockData(block);
    // The proposal must be in the book before castVote(), which looks it up by its id.
    if (!m_book.store(proposal)) {
        qWarning() << "[BlockchainStorage] Failed to store block proposal locally";
        return false;
    }
    // Claims the height before anything is sent, so that from here on a rival proposal for it gets
    // no vote from this node. castVote() below still passes, since it asks with the same proposal
    // id.
    noteVoteAt(block->blockNumber(), proposal);
    if (!broadcastProposal(proposal)) {
        qWarning() << "[BlockchainStorage] Failed to broadcast block proposal";
    }

    // This node counts as one. Peers are looked up by the validator's userId, not by its
    // validatorId.
    int reachable = 1;
    for (const Validator& validator : active) {
        if (!isLocal(validator) && m_network && m_network->isPeerConnected(validator.userId)) {
            ++reachable;
        }
    }
    if (reachable > 1) {
        castVote(proposal.proposalId, true);
        return true;
    }
    // No other validator to hear the proposal: the block is stored at once.
    if (!m_ledger.storeBlock(block, true)) {
        return false;
    }
    // The block is already in the ledger when the status changes and the signal goes out, so a
    // listener to consensusReached() can rely on finding it there.
    m_book.updateStatus(proposal.proposalId, BlockProposal::StatusCommitted);
    Q_EMIT consensusReached(proposal.blockHash);
    return true;
}

// True means the message was signed and queued for the network object, not that a peer has
// received it.
bool ProofOfAuthority::broadcastProposal(const BlockProposal& proposal)
{
    if (!m_network) {
        qWarning() << "[BlockchainStorage] Cannot broadcast proposal - no NetworkManager";
        return false;
    }
    QJsonObject payload;
    payload.insert(QStringLiteral("proposalId"), proposal.proposalId);
    payload.insert(QStringLiteral("blockHash"), proposal.blockHash);
    payload.insert(QStringLiteral("proposerId"), proposal.proposerId);
    payload.insert(QStringLiteral("proposedAt"), proposal.proposedAt);
    payload.insert(QStringLiteral("expiresAt"), proposal.expiresAt);
    payload.insert(QStringLiteral("status"), proposal.status);
    payload.insert(QStringLiteral("blockData"), proposal.blockData);
    payload.insert(QStringLiteral("requiredVotes"), QJsonArray::fromStringList(proposal.requiredVotes));
    const QString signature = m_ledger.signWithLocalKey(proposalText(proposal));
    if (signature.isEmpty()) {
        // Every receiver refuses an unsigned proposal: better not to send it.
        qWarning() << "[BlockchainStorage] Cannot sign proposal" << proposal.proposalId;
        return false;
    }
    payload.insert(QStringLiteral("signature"), signature);
    // The call runs later in the network object's thread. The lambda holds its own copies of the
    // pointer and the payload and does not touch this object, and Qt drops the queued call if the
    // network object is destroyed first.
    LedgerNetwork* network = m_network;
    QMetaObject::invokeMethod(
        network, [network, payload] { network->broadcastBlockProposal(payload); }, Qt::QueuedConnection);
    return true;
}

// Checks the proposal's own fields against the ledger's validators and the clock. Signature and
// block are left to verifyProposalSignature() and blockCheck(), which onProposalReceived() runs
// afterwards, so a proposal is refused on these comparisons before a signature is verified or its
// block is built.
bool ProofOfAuthority::validateProposal(const BlockProposal& proposal)
{
    if (proposal.proposalId.isEmpty() || proposal.blockHash.isEmpty() || proposal.proposerId.isEmpty()
        || proposal.requiredVotes.isEmpty()) {
        qWarning() << "[BlockchainStorage] Invalid proposal - missing required fields";
        return false;
    }
    if (!m_ledger.validator(proposal.proposerId).isActive()) {
        qWarning() << "[BlockchainStorage] Invalid proposal - proposer is not an active validator:"
                   << proposal.proposerId;
        return false;
    }
    for (const QString& voter : proposal.requiredVotes) {
        if (!m_ledger.validator(voter).isActive()) {
            qWarning() << "[BlockchainStorage] Invalid proposal - required voter is not active:" << voter;
            return false;
        }
    }
    // The voters are exactly the validators active here, each once: a proposer that listed
    // only itself, or itself twice, would approve its own block.
    QSet<QString> active;
    for (const Validator& validator : m_ledger.activeValidators()) {
        active.insert(validator.validatorId);
    }
    // Comparing sets ignores the order, and comparing sizes catches repeats: with A, B and C
    // active, the list C, A, B passes, A, A, B, C gives a set of 3 from a list of 4 and fails, and
    // A alone fails as a different set.
    const QSet<QString> listed(proposal.requiredVotes.cbegin(), proposal.requiredVotes.cend());
    if (listed.size() != proposal.requiredVotes.size() || listed != active) {
        qWarning() << "[BlockchainStorage] Invalid proposal - its voters are not the active validators:"
                   << proposal.proposalId;
        return false;
    }
    const qint64 now = nowSeconds();
    // A proposal is still accepted in the very second it expires.
    if (proposal.expiresAt < now) {
        qWarning() << "[BlockchainStorage] Invalid proposal - already expired";
        return false;
    }
    // The window is measured against this node's own lifetime: at 60 seconds, 1000 to 1060 passes
    // and 1000 to 1061 does not. Validators therefore need the same lifetime setting, or those
    // with a shorter one refuse the proposals of those with a longer one.
    if (proposal.proposedAt > now + s_maxClockAheadSeconds
        || proposal.expiresAt - proposal.proposedAt > m_lifetimeSeconds) {
        qWarning() << "[BlockchainStorage] Invalid proposal - its voting window is not credible:"
                   << proposal.proposalId;
        return false;
    }
    return true;
}

// Uses the public key the ledger holds for the proposer, not anything sent along with the
// proposal. An unknown proposer, or one without a key, fails.
bool ProofOfAuthority::verifyProposalSignature(const BlockProposal& proposal, const QString& signature)
{
    const Validator proposer = m_ledger.validator(proposal.proposerId);
    if (proposer.validatorId.isEmpty() || proposer.publicKey.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot verify proposal - proposer not found:"
                   << proposal.proposerId;
        return false;
    }
    if (!m_ledger.verifyValidatorSignature(proposalText(proposal), signature, proposer)) {
        qWarning() << "[BlockchainStorage] Invalid proposal signature from:" << proposal.proposerId
                   << "for proposal:" << proposal.proposalId;
        return false;
    }
    return true;
}

// Takes the block hash from the vote itself because onVoteReceived() calls this before it looks up
// the proposal. A vote can thus be verified, and kept as an early one, while its proposal is still
// unknown; the hash is compared with the proposal's later.
bool ProofOfAuthority::verifyVoteSignature(
    const QString& proposalId, const QString& validatorId, const QString& signature, const QString& blockHash)
{
    const Validator voter = m_ledger.validator(validatorId);
    if (voter.validatorId.isEmpty() || voter.publicKey.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot verify vote - validator not found:" << validatorId;
        return false;
    }
    if (!m_ledger.verifyValidatorSignature(voteText(proposalId, blockHash, validatorId), signature, voter)) {
        qWarning() << "[BlockchainStorage] Invalid vote signature from validator:" << validatorId
                   << "for proposal:" << proposalId;
        return false;
    }
    return true;
}

// Returns the id this node votes under, or an empty text when it has no vote in this proposal.
QString ProofOfAuthority::voterIdFor(const BlockProposal& proposal)
{
    const QString localId = m_ledger.localValidatorId();
    if (!localId.isEmpty() && localId != s_localValidator && proposal.requiredVotes.contains(localId)) {
        return localId;
    }
    return QString();
}

// Whether this node is free to vote for proposalId at this height. If it voted for P at height 10
// and P expires at 1060, then up to and including 1060 only P gets a yes; from 1061 on another
// proposal may have the vote. This keeps the node from backing two blocks of one height during one
// window. The call also prunes m_votes, so it changes state although it reads like a question.
bool ProofOfAuthority::mayVoteAt(quint64 number, const QString& proposalId)
{
    // Heights already behind the tip need no memory any more.
    const quint64 height = m_ledger.height();
    // At height 9 the notes for 9 and below go, and the one for block 10 stays.
    m_votes.removeIf([height](const QHash<quint64, HeightVote>::iterator it) { return it.key() <= height; });
    const auto held = m_votes.constFind(number);
    if (held == m_votes.constEnd() || held->expiresAt < nowSeconds()) {
        return true;
    }
    return held->proposalId == proposalId;
}

// Replaces an earlier note for the same height, so mayVoteAt() has to be asked first.
void ProofOfAuthority::noteVoteAt(quint64 number, const BlockProposal& proposal)
{
    m_votes.insert(number, HeightVote { proposal.proposalId, proposal.expiresAt });
}

// Votes for a proposal already in the book, whether made here or received. The order matters: the
// height is checked first, then the vote is signed, recorded, noted and sent, and the block is
// finalized if this vote completed the approval. An early return leaves the height unclaimed by
// this call.
bool ProofOfAuthority::castVote(const QString& proposalId, bool approve)
{
    if (!approve) {
        qWarning() << "[BlockchainStorage] [PoA] Rejecting proposal is not yet supported:" << proposalId;
        return false;
    }
    const BlockProposal proposal = m_book.find(proposalId);
    if (proposal.proposalId.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot vote on unknown proposal:" << proposalId;
        return false;
    }
    const QString voterId = voterIdFor(proposal);
    if (voterId.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot vote - not a validator for this proposal";
        return false;
    }
    const quint64 number = blockNumberOf(proposal);
    if (!mayVoteAt(number, proposalId)) {
        qWarning() << "[BlockchainStorage] [PoA] Not voting for proposal" << proposalId
                   << "- this node voted for another block at height" << number;
        return false;
    }
    const QString signature = m_ledger.signWithLocalKey(voteText(proposalId, proposal.blockHash, voterId));
    if (signature.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot cast vote — failed to sign vote data (no crypto/keypair)";
        return false;
    }
    // Voting twice is harmless: a repeated vote still returns true and renews the note for the
    // height, but it is not sent again.
    const ProposalBook::VoteResult result = m_book.addVote(proposalId, voterId, signature);
    if (result != ProposalBook::VoteResult::Recorded && result != ProposalBook::VoteResult::Repeated) {
        qWarning() << "[BlockchainStorage] Failed to add local vote to proposal";
        return false;
    }
    noteVoteAt(number, proposal);
    if (result == ProposalBook::VoteResult::Recorded) {
        sendVote(proposal, voterId, signature);
    }
    // The proposal is read again, as the copy fetched above does not contain the vote just added.
    if (ProposalBook::isApproved(m_book.find(proposalId))) {
        finalize(proposalId);
    }
    return true;
}

// The payload must carry the same proposal id, block hash and voter id that went into voteText(),
// since receivers rebuild the signed text from these members. Without a network the vote counts
// only in this node's book.
void ProofOfAuthority::sendVote(
    const BlockProposal& proposal, const QString& voterId, const QString& signature)
{
    if (!m_network) {
        return;
    }
    QJsonObject payload;
    payload.insert(QStringLiteral("proposalId"), proposal.proposalId);
    payload.insert(QStringLiteral("validatorId"), voterId);
    payload.insert(QStringLiteral("signature"), signature);
    payload.insert(QStringLiteral("blockHash"), proposal.blockHash);
    payload.insert(QStringLiteral("approve"), true);
    LedgerNetwork* network = m_network;
    QMetaObject::invokeMethod(
        network, [network, payload] { network->sendBlockVote(payload, QString()); }, Qt::QueuedConnection);
}

// Stores the block of an approved proposal. It is reached from castVote(), onVoteReceived() and
// onCommitReceived(), and it looks up the proposal and its approval itself instead of relying on
// the caller. The status becomes committed only after the ledger has stored the block; if storing
// fails it becomes failed and no signal is sent.
void ProofOfAuthority::finalize(const QString& proposalId)
{
    const BlockProposal proposal = m_book.find(proposalId);
    if (proposal.proposalId.isEmpty()) {
        qWarning() << "[BlockchainStorage] Cannot finalize unknown proposal:" << proposalId;
        return;
    }
    if (!ProposalBook::isApproved(proposal)) {
        qWarning() << "[BlockchainStorage] Cannot finalize unapproved proposal:" << proposalId;
        return;
    }
    const std::unique_ptr<ZirovaBlock> block = blockFrom(proposal.blockData, proposal.blockHash);
    const bool proposedHere = proposal.proposerId == m_ledger.localValidatorId();
    // Every node holding the majority's signed votes stores the block: a proposer that went
    // silent after proposing does not hold the round up.
    if (!block || !m_ledger.storeBlock(block.get(), proposedHere)) {
        m_book.updateStatus(proposalId, BlockProposal::StatusFailed);
        qWarning() << "[BlockchainStorage] [PoA] Failed to store consensus-approved block";
        // Only the proposer puts the transactions back, as in expireProposals(), so the other
        // voters do not each return the same ones to their pools.
        if (proposedHere && block) {
            m_ledger.returnToPool(block->transactions());
        }
        return;
    }
    m_book.updateStatus(proposalId, BlockProposal::StatusCommitted);
    Q_EMIT consensusReached(proposal.blockHash);
    // One node announces the commit, not each voter. Receivers that have already finalized from
    // their own votes ignore it.
    if (proposedHere && m_network) {
        QJsonObject payload;
        payload.insert(QStringLiteral("proposalId"), proposalId);
        payload.insert(QStringLiteral("blockHash"), proposal.blockHash);
        LedgerNetwork* network = m_network;
        QMetaObject::invokeMethod(
            network, [network, payload] { network->broadcastBlockCommit(payload); }, Qt::QueuedConnection);
    }
}

// Returns why the block may not be voted for, or an empty text when nothing speaks against it. The
// caller puts the text behind its own words, so a reason reads as the end of a sentence. The block
// is rebuilt first because the later checks read its header.
QString ProofOfAuthority::blockCheck(const BlockProposal& proposal)
{
    const std::unique_ptr<ZirovaBlock> block = blockFrom(proposal.blockData, proposal.blockHash);
    if (!block) {
        return QStringLiteral("its block cannot be read");
    }
    // The hash a proposal names is only believed once recomputed.
    if (block->header().calculateHash() != proposal.blockHash) {
        return QStringLiteral("its block is not the block it names");
    }
    if (block->header().validatorId != proposal.proposerId) {
        return QStringLiteral("its block was signed by another validator");
    }
    // With this node at height 9, only a block numbered 10 that names the current tip as its
    // predecessor passes. A node that is behind or on another tip therefore refuses the proposal
    // and does not vote on a chain it cannot check.
    if (block->blockNumber() != m_ledger.height() + 1 || block->header().previousHash != m_ledger.tipHash()) {
        return QStringLiteral("its block does not follow this node's chain");
    }
    return m_ledger.blockRefusal(block.get());
}

// Takes a peer's proposal through reading, field checks, signature and block checks, and only then
// stores it, replays waiting votes and votes itself. A failure at any step before the storing
// leaves the book untouched.
void ProofOfAuthority::onProposalReceived(const QString& peerId, const QJsonObject& proposalData)
{
    BlockProposal proposal;
    QString signature;
    qint64 proposedAt = 0;
    qint64 expiresAt = 0;
    // Reading stops at the first member that fails, which leaves the proposal half filled. The
    // test of readable below comes first so that validateProposal() never sees such a proposal.
    const bool readable = readBoundedString(proposalData, "proposalId", &proposal.proposalId)
        && readBoundedString(proposalData, "blockHash", &proposal.blockHash)
        && readBoundedString(proposalData, "proposerId", &proposal.proposerId)
        && JsonFields::readInteger(proposalData, QStringLiteral("proposedAt"), &proposedAt)
        && JsonFields::readInteger(proposalData, QStringLiteral("expiresAt"), &expiresAt)
        && JsonFields::readObject(proposalData, QStringLiteral("blockData"), &proposal.blockData)
        && JsonFields::readStringList(proposalData, QStringLiteral("requiredVotes"), &proposal.requiredVotes)
        && proposal.requiredVotes.size() <= s_maxVoters
        && JsonFields::readOptionalString(proposalData, QStringLiteral("signature"), &signature);
    proposal.proposedAt = proposedAt;
    proposal.expiresAt = expiresAt;
    // A received proposal starts its life here as pending, whatever the sender says.
    proposal.status = BlockProposal::StatusPending;
    if (!readable || !validateProposal(proposal)) {
        qWarning() << "[BlockchainStorage] Received invalid proposal from" << peerId;
        return;
    }
    // An empty signature can get past the reading above. It is refused here with a
    // validationError() for the proposal, whereas an unreadable proposal is only logged.
    if (signature.isEmpty()) {
        qWarning() << "[BlockchainStorage] Rejected unsigned proposal from" << proposal.proposerId;
        Q_EMIT validationError(proposal.proposalId, QStringLiteral("Unsigned block proposal rejected"));
        return;
    }
    if (!verifyProposalSignature(proposal, signature)) {
        qWarning() << "[BlockchainStorage] Rejected proposal with invalid signature from"
                   << proposal.proposerId;
        Q_EMIT validationError(proposal.proposalId,
            QStringLiteral("Invalid proposal signature from proposer: ") + proposal.proposerId);
        return;
    }
    const QString refusal = blockCheck(proposal);
    if (!refusal.isEmpty()) {
        qWarning() << "[BlockchainStorage] Refusing proposal" << proposal.proposalId << "from"
                   << proposal.proposerId << "-" << refusal;
        Q_EMIT validationError(proposal.proposalId, QStringLiteral("Block proposal refused: ") + refusal);
        return;
    }
    if (!m_book.store(proposal)) {
        return;
    }
    // This must follow store(): onVoteReceived() would otherwise not find the proposal and would
    // put the votes straight back among the waiting ones.
    replayEarlyVotes(proposal.proposalId);
    const QString voterId = voterIdFor(proposal);
    // The proposer's own vote is cast in initiate(), so its proposal coming back from a peer does
    // not make it vote again.
    if (voterId.isEmpty() || voterId == proposal.proposerId) {
        return;
    }
    castVote(proposal.proposalId, true);
}

// Keeps a vote whose signature has been verified until its proposal arrives. m_earlyVotes holds
// the votes and m_earlyVoteOrder the same proposal ids from oldest to newest; a change to one has
// to be made to the other. Old votes are cleared only when another early vote comes in, not by a
// timer.
void ProofOfAuthority::keepEarlyVote(const QString& peerId, const QJsonObject& vote)
{
    const QString proposalId = vote.value(QLatin1String("proposalId")).toString();
    const qint64 now = nowSeconds();
    // Old ones go first, then the oldest proposal when there are too many.
    for (auto it = m_earlyVotes.begin(); it != m_earlyVotes.end();) {
        // Times are in seconds: a vote received 60 seconds ago stays, one received 61 seconds ago
        // goes.
        it->removeIf(
            [now](const EarlyVote& early) { return now - early.receivedAt > s_earlyVoteLifetimeSeconds; });
        if (it->isEmpty()) {
            m_earlyVoteOrder.removeOne(it.key());
            it = m_earlyVotes.erase(it);
        } else {
            ++it;
        }
    }
    if (!m_earlyVotes.contains(proposalId)) {
        // Room is made before the new id is added: when 64 proposals are waiting, the 65th pushes
        // out the first one together with its votes.
        if (m_earlyVoteOrder.size() >= s_maxEarlyProposals) {
            m_earlyVotes.remove(m_earlyVoteOrder.takeFirst());
        }
        m_earlyVoteOrder.append(proposalId);
    }
    QList<EarlyVote>& votes = m_earlyVotes[proposalId];
    // Once a proposal has 32 waiting votes, further ones are dropped without a message.
    if (votes.size() < s_maxEarlyVotesPerProposal) {
        votes.append(EarlyVote { peerId, vote, now });
    }
}

// The votes are taken out of the map before the loop, so a call that changes m_earlyVotes cannot
// disturb the list being walked. Each vote passes through onVoteReceived() in full again, which
// matters if its validator has become inactive while it waited.
void ProofOfAuthority::replayEarlyVotes(const QString& proposalId)
{
    const QList<EarlyVote> votes = m_earlyVotes.take(proposalId);
    m_earlyVoteOrder.removeOne(proposalId);
    for (const EarlyVote& early : votes) {
        onVoteReceived(early.peerId, early.vote);
    }
}

// Handles a vote from a peer as well as one replayed by replayEarlyVotes(). The voter must be
// active and the signature valid before the proposal is even looked up, so that only such votes
// are kept as early ones.
void ProofOfAuthority::onVoteReceived(const QString& peerId, const QJsonObject& voteData)
{
    QString proposalId;
    QString validatorId;
    QString signature;
    QString blockHash;
    const bool readable = readBoundedString(voteData, "proposalId", &proposalId)
        && readBoundedString(voteData, "validatorId", &validatorId)
        && JsonFields::readString(voteData, QStringLiteral("signature"), &signature)
        && readBoundedString(voteData, "blockHash", &blockHash);
    if (!readable || proposalId.isEmpty() || validatorId.isEmpty() || signature.isEmpty()) {
        qWarning() << "[BlockchainStorage] Received invalid vote from" << peerId
                   << "- missing required fields";
        return;
    }
    if (!m_ledger.validator(validatorId).isActive()) {
        qWarning() << "[BlockchainStorage] Rejected vote from inactive validator:" << validatorId;
        return;
    }
    if (!verifyVoteSignature(proposalId, validatorId, signature, blockHash)) {
        qWarning() << "[BlockchainStorage] Rejected vote with invalid signature from" << validatorId;
        Q_EMIT validationError(
            proposalId, QStringLiteral("Invalid vote signature from validator: ") + validatorId);
        return;
    }
    const BlockProposal proposal = m_book.find(proposalId);
    if (proposal.proposalId.isEmpty()) {
        // Votes may overtake their proposal: they wait for it a little while.
        keepEarlyVote(peerId, voteData);
        return;
    }
    // The signature proves only that the validator signed this hash. It must also be the
    // proposal's hash, or a vote for one block would count for another.
    if (proposal.blockHash != blockHash) {
        qWarning() << "[BlockchainStorage] Rejected vote of" << validatorId
                   << "for another block than proposal" << proposalId;
        return;
    }
    // A vote the book does not newly record ends here, so a repeated one does not set off
    // finalize() again.
    if (m_book.addVote(proposalId, validatorId, signature) != ProposalBook::VoteResult::Recorded) {
        return;
    }
    // The vote was added to the book, not to the copy above, so approval is judged on a fresh
    // lookup.
    if (ProposalBook::isApproved(m_book.find(proposalId))) {
        finalize(proposalId);
    }
}

// A commit message decides nothing by itself: the block is stored only when the votes in this
// node's own book approve the proposal. A commit that comes before enough votes is dropped, and
// the block is then finalized by the vote that completes the approval.
void ProofOfAuthority::onCommitReceived(const QString& peerId, const QJsonObject& commitData)
{
    Q_UNUSED(peerId)
    const QString proposalId = commitData.value(QLatin1String("proposalId")).toString();
    const QString blockHash = commitData.value(QLatin1String("blockHash")).toString();
    const BlockProposal proposal = m_book.find(proposalId);
    if (proposal.status == BlockProposal::StatusCommitted) {
        return; // final: nothing to repeat
    }
    if (!ProposalBook::isApproved(proposal)) {
        // The id comes from the peer without a length check, so at most 128 characters of it reach
        // the log.
        qWarning() << "[BlockchainStorage] Commit for unapproved proposal:" << proposalId.left(s_maxIdLength);
        return;
    }
    if (proposal.blockHash != blockHash) {
        qWarning() << "[BlockchainStorage] Commit block hash mismatch for proposal:" << proposalId;
        return;
    }
    finalize(proposalId);
}

// Called by the timer. It gives up the proposals whose window has ended and returns transactions
// to the pool only for those this node proposed.
void ProofOfAuthority::expireProposals()
{
    const QString localId = m_ledger.localValidatorId();
    const QList<BlockProposal> expired = m_book.expireOld(nowSeconds());
    for (const BlockProposal& proposal : expired) {
        if (proposal.proposerId != localId) {
            continue;
        }
        const std::unique_ptr<ZirovaBlock> block = blockFrom(proposal.blockData, proposal.blockHash);
        // The block may have reached the ledger in the meantime; returning its transactions then
        // would offer them for a second block. A block that cannot be rebuilt has none to return.
        if (block && !m_ledger.holdsBlock(proposal.blockHash)) {
            qDebug() << "[BlockchainStorage] [PoA] Proposal" << proposal.proposalId
                     << "expired; its transactions wait for another block";
            m_ledger.returnToPool(block->transactions());
        }
    }
}
