// Block proposals and the proof-of-authority round, as the store offers them: the records
// are ProposalBook's, the round is ProofOfAuthority's, and both reach the ledger through
// ConsensusLedger, implemented here.

#include "ledger/blockchainstorage.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "ledger/consensusledger.h"
#include "ledger/proofofauthority.h"
#include "ledger/proposalbook.h"
#include "ledger/zirovablock.h"

#include <QDebug>

using ZirovaBlockchain::Transaction;
using ZirovaBlockchain::ZirovaBlock;

// The store seen as the ledger that the proof-of-authority round finalises blocks into.
class BlockchainStorage::ConsensusAdapter : public ConsensusLedger
{
public:
    explicit ConsensusAdapter(BlockchainStorage& store)
        : m_store(store)
    { }

    // The round gets the same filtered list that initiateBlockConsensus tests for emptiness, so
    // both go by one notion of who is acting.
    QList<Validator> activeValidators() override { return m_store.validatorsActingNow(); }
    Validator validator(const QString& validatorId) override { return m_store.getValidator(validatorId); }
    QString localValidatorId() override { return m_store.resolveLocalValidatorId(); }
    QString signWithLocalKey(const QString& text) override
    {
        // An empty string is the answer when there is no crypto manager or no local key pair. It
        // stands for "not signed", so a caller has to test for it before using the result as a
        // signature.
        if (!m_store.m_cryptoManager || !m_store.hasLocalValidatorKeyPair()) {
            return QString();
        }
        return m_store.m_cryptoManager->signString(text, m_store.m_localValidatorKeyPair).signature;
    }
    bool verifyValidatorSignature(
        const QString& text, const QString& signature, const Validator& signer) override
    {
        // The key comes from the validator record passed in, not from a lookup here, so the result
        // is only as current as the record the caller holds.
        return m_store.verifyBareSignature(text, signature, signer.publicKey, signer.keyId);
    }
    quint64 height() override { return m_store.getBlockchainHeight(); }
    QString tipHash() override { return m_store.getLatestBlockHash(); }
    bool holdsBlock(const QString& hash) override { return m_store.hasBlock(hash, true); }
    // An empty string means the block is accepted, and text means it is refused. validateBlock
    // answers only yes or no, so the reason given is the same for each failure.
    QString blockRefusal(const ZirovaBlock* block) override
    {
        return m_store.validateBlock(block) ? QString() : QStringLiteral("it fails validation");
    }
    bool storeBlock(const ZirovaBlock* block, bool broadcast) override
    {
        // The ids are read from the block itself, and onWorkerStoredBlock is told the outcome
        // whether or not the block was stored. Keep that call on both paths: the false result is
        // passed on as well as the true one.
        QStringList ids;
        for (const Transaction& transaction : block->transactions()) {
            ids.append(transaction.transactionId);
        }
        const bool stored = m_store.storeBlockInternal(block, true, broadcast, false);
        m_store.onWorkerStoredBlock(block->hash(), block->blockNumber(), ids, stored);
        return stored;
    }
    void returnToPool(const QList<Transaction>& transactions) override
    {
        // Transactions go back one at a time and the outcome of each add is not looked at, so this
        // call reports nothing to the round.
        for (const Transaction& transaction : transactions) {
            m_store.addPendingTransaction(transaction);
        }
    }

private:
    // A reference, not ownership: the store holds this adapter in m_consensusLedger, and each call
    // above works on that same store.
    BlockchainStorage& m_store;
};

// Order matters: the round takes references to the adapter and the book, so both must exist before
// it is built. The book and the round are children of the store in Qt's ownership, while the
// adapter belongs to a unique pointer. Methods below that use m_consensus without testing
// m_initialized rely on this having run.
void BlockchainStorage::createConsensus()
{
    m_consensusLedger = std::make_unique<ConsensusAdapter>(*this);
    m_proposalBook = new ProposalBook(m_ledgerDatabase, this);
    m_consensus = new ProofOfAuthority(*m_proposalBook, *m_consensusLedger, this);
    connect(m_proposalBook, &ProposalBook::proposalCreated, this, &BlockchainStorage::blockProposalCreated);
    connect(m_proposalBook, &ProposalBook::voteReceived, this, &BlockchainStorage::blockProposalVoteReceived);
    connect(m_proposalBook, &ProposalBook::proposalApproved, this, &BlockchainStorage::blockProposalApproved);
    connect(m_proposalBook, &ProposalBook::proposalRejected, this, &BlockchainStorage::blockProposalRejected);
    connect(m_proposalBook, &ProposalBook::proposalExpired, this, &BlockchainStorage::blockProposalExpired);
    // Both the book and the round forward to the store's one consensusReached signal, so a
    // listener cannot tell from the signal alone which of them raised it.
    connect(m_proposalBook, &ProposalBook::consensusReached, this, &BlockchainStorage::consensusReached);
    connect(m_consensus, &ProofOfAuthority::consensusReached, this, &BlockchainStorage::consensusReached);
    connect(m_consensus, &ProofOfAuthority::validationError, this, &BlockchainStorage::validationError);
}

QList<Validator> BlockchainStorage::validatorsActingNow()
{
    QList<Validator> acting = getActiveValidators();
    // A second test is made at the moment of the call. If getActiveValidators returns three and
    // isActive() is false for one of them, two remain; the list is a local copy, so the removal
    // changes nothing stored.
    acting.removeIf([](const Validator& validator) { return !validator.isActive(); });
    return acting;
}

// Wraps a bare signature string in the DigitalSignature that the crypto manager expects. Only the
// signature, public key and key id come from the caller; the algorithm, time and hash are filled
// in here, so the timestamp is the time of checking, not of signing. A missing manager, signature
// or public key gives false.
bool BlockchainStorage::verifyBareSignature(
    const QString& text, const QString& signature, const QString& publicKey, const QString& keyId) const
{
    if (!m_cryptoManager || signature.isEmpty() || publicKey.isEmpty()) {
        return false;
    }
    ZirovaCrypto::DigitalSignature digitalSignature;
    digitalSignature.signature = signature;
    digitalSignature.publicKeyId = keyId.isEmpty() ? QStringLiteral("validator") : keyId;
    digitalSignature.algorithm = ZirovaCrypto::CryptoManager::SIGNATURE_ALGORITHM;
    digitalSignature.timestamp = Clock::system().nowUtc();
    digitalSignature.dataHash = m_cryptoManager->sha256Hash(text);
    return m_cryptoManager->verifyStringSignature(text, digitalSignature, publicKey);
}

bool BlockchainStorage::storeBlockProposal(const BlockProposal& proposal)
{
    if (!m_initialized) {
        qWarning() << "[BlockchainStorage] Cannot store proposal - not initialized";
        return false;
    }
    return m_proposalBook->store(proposal);
}

BlockProposal BlockchainStorage::getBlockProposal(const QString& proposalId)
{
    // Before initialisation the caller gets a default-constructed proposal instead of an error,
    // here and in getProposalByBlockHash.
    return m_initialized ? m_proposalBook->find(proposalId) : BlockProposal();
}

BlockProposal BlockchainStorage::getProposalByBlockHash(const QString& blockHash)
{
    return m_initialized ? m_proposalBook->findPendingByBlockHash(blockHash) : BlockProposal();
}

bool BlockchainStorage::isProposalApproved(const QString& proposalId)
{
    return m_initialized && ProposalBook::isApproved(m_proposalBook->find(proposalId));
}

bool BlockchainStorage::hasUnanimousApproval(const QString& proposalId)
{
    return m_initialized && ProposalBook::approvalHolds(m_proposalBook->find(proposalId));
}

QStringList BlockchainStorage::getMissingVotes(const QString& proposalId)
{
    // An empty list is also the answer before initialisation, so on its own it does not prove that
    // every vote is in.
    return m_initialized ? ProposalBook::missingVotes(m_proposalBook->find(proposalId)) : QStringList();
}

bool BlockchainStorage::addVoteToProposal(
    const QString& proposalId, const QString& validatorId, const QString& signature)
{
    if (!m_initialized || proposalId.isEmpty() || validatorId.isEmpty()) {
        return false;
    }
    const ProposalBook::VoteResult result = m_proposalBook->addVote(proposalId, validatorId, signature);
    // A repeated vote counts as success, so sending the same vote again gives true just as the
    // first did. Any other result from the book gives false.
    return result == ProposalBook::VoteResult::Recorded || result == ProposalBook::VoteResult::Repeated;
}

bool BlockchainStorage::updateProposalStatus(const QString& proposalId, const QString& status)
{
    return m_initialized && m_proposalBook->updateStatus(proposalId, status);
}

bool BlockchainStorage::expireOldProposals()
{
    if (!m_initialized) {
        return false;
    }
    // Expiry goes through the round and not straight to the book. True means the pass was run, not
    // that a proposal expired.
    m_consensus->expireProposals();
    return true;
}

int BlockchainStorage::deleteOrphanedProposals()
{
    // Zero can mean that nothing was deleted or that the store is not initialised yet.
    return m_initialized ? m_proposalBook->deleteOrphaned() : 0;
}

QList<BlockProposal> BlockchainStorage::getPendingProposals()
{
    return m_initialized ? m_proposalBook->pending() : QList<BlockProposal>();
}

bool BlockchainStorage::initiateBlockConsensus(ZirovaBlock* block)
{
    if (!block) {
        qWarning() << "[BlockchainStorage] Cannot initiate consensus - block is null";
        return false;
    }
    // With nobody to vote, a round has no use, so the block is stored directly. For example, if
    // two validators are listed but isActive() is false for both, the filtered list is empty and
    // this path is taken. True then means the block was stored; otherwise the answer is whatever
    // initiate returns.
    if (validatorsActingNow().isEmpty()) {
        return storeBlockInternal(block, true, true, true);
    }
    return m_consensus->initiate(block);
}

QString BlockchainStorage::createProposalSignatureData(const BlockProposal& proposal)
{
    // The text to sign is taken from ProofOfAuthority and not built here, so its layout is not
    // defined a second time in the store. The vote text below follows the same rule.
    return ProofOfAuthority::proposalText(proposal);
}

QString BlockchainStorage::createVoteSignatureData(
    const QString& proposalId, const QString& blockHash, const QString& validatorId)
{
    return ProofOfAuthority::voteText(proposalId, blockHash, validatorId);
}

bool BlockchainStorage::broadcastBlockProposal(const BlockProposal& proposal)
{
    return m_consensus->broadcastProposal(proposal);
}

bool BlockchainStorage::validateBlockProposal(const BlockProposal& proposal)
{
    return m_initialized && m_consensus->validateProposal(proposal);
}

bool BlockchainStorage::verifyProposalSignature(const BlockProposal& proposal, const QString& signature)
{
    // verifyBareSignature would also answer false without a manager; testing here first leaves a
    // warning that tells "could not check" from "signature does not match".
    if (!m_cryptoManager) {
        qWarning() << "[BlockchainStorage] Cannot verify proposal signature - no CryptoManager";
        return false;
    }
    return m_initialized && m_consensus->verifyProposalSignature(proposal, signature);
}

bool BlockchainStorage::verifyVoteSignature(
    const QString& proposalId, const QString& validatorId, const QString& signature, const QString& blockHash)
{
    if (!m_cryptoManager) {
        qWarning() << "[BlockchainStorage] Cannot verify vote signature - no CryptoManager";
        return false;
    }
    return m_initialized && m_consensus->verifyVoteSignature(proposalId, validatorId, signature, blockHash);
}

bool BlockchainStorage::castVoteForProposal(const QString& proposalId, bool approve)
{
    return m_initialized && m_consensus->castVote(proposalId, approve);
}

void BlockchainStorage::finalizeApprovedProposal(const QString& proposalId)
{
    // Nothing is returned, and before initialisation the call does nothing. A block that the round
    // does store comes back through the adapter's storeBlock.
    if (m_initialized) {
        m_consensus->finalize(proposalId);
    }
}

void BlockchainStorage::setProposalLifetime(qint64 seconds)
{
    // Initialisation is not tested, so the lifetime can be set as soon as createConsensus has run.
    m_consensus->setProposalLifetime(seconds);
}

void BlockchainStorage::onBlockProposalReceived(const QString& peerId, const QJsonObject& proposalData)
{
    // A proposal that arrives before initialisation is dropped, not queued. Votes and commits
    // below are treated the same way, so none of the three is replayed later from here.
    if (m_initialized) {
        m_consensus->onProposalReceived(peerId, proposalData);
    }
}

void BlockchainStorage::onBlockVoteReceived(const QString& peerId, const QJsonObject& voteData)
{
    if (m_initialized) {
        m_consensus->onVoteReceived(peerId, voteData);
    }
}

void BlockchainStorage::onBlockCommitReceived(const QString& peerId, const QJsonObject& commitData)
{
    if (m_initialized) {
        m_consensus->onCommitReceived(peerId, commitData);
    }
}
