#pragma once

#include "core/digitalsignature.h"
#include "core/keypair.h"
#include "core/storereadgate.h"
#include "ledger/administratorgrants.h"
#include "ledger/administratorrightscache.h"
#include "ledger/blockproposal.h"
#include "ledger/cacheaccesstimes.h"
#include "ledger/globalidentity.h"
#include "ledger/ledgerdatabase.h"
#include "ledger/ledgerposition.h"
#include "ledger/pendingpool.h"
#include "ledger/keyreplacementverdicts.h"
#include "ledger/placedregistrations.h"
#include "ledger/preparedstatements.h"
#include "ledger/requestquota.h"
#include "ledger/signaturecheckkey.h"
#include "ledger/syncedchain.h"
#include "ledger/transaction.h"
#include "ledger/useraliases.h"
#include "ledger/validator.h"
#include "ledger/validatorregistry.h"
#include "ledger/validatorupdatereplayguard.h"
#include "ledger/waitingtransactions.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class PlacedRowStream;
class TransactionRowInsert;
class BackgroundChecks;
class ChainSync;
class ConsensusLedger;
class LedgerFileSwap;
class ProofOfAuthority;
class ProposalBook;
class LedgerNetwork;
class QSqlQuery;
class SecureSettingsManager;
class WriteTransaction;

namespace ZirovaCrypto {
class CryptoManager;
class BlockchainValidator;
} // namespace ZirovaCrypto

namespace ZirovaBlockchain {
class BlockHeader;
class ZirovaBlock;
} // namespace ZirovaBlockchain

// The node's ledger: transactions, blocks, identities and validators in one SQLite
// database, the pending pool, and the exchange of blocks with peers.
//
// A facade: it keeps the names its callers use, and hands each concern that has state of its
// own to a class that owns that state, its statements and its locks, reached through a
// narrow interface rather than through the store's members:
//   LedgerDatabase       the file, its connection per thread, the database mutex
//   PendingPool          transactions waiting for a block
//   ChainSync            pulls, answers and fork choice (reaches the chain as SyncedChain)
//   ValidatorRegistry    the validators table and its cache
//   ProposalBook         block proposals and their votes
//   ProofOfAuthority     the validators' round (reaches the ledger as ConsensusLedger)
//
// The store's own methods are split over sources by concern:
//   blockchainstorage.cpp                 construction, initialisation
//   blockchainstorage_genesis.cpp         the genesis block
//   blockchainstorage_transactions.cpp    transaction write path, validation, queries
//   blockchainstorage_blocks.cpp          block store, validation, queries, block cache
//   blockchainstorage_pool.cpp            block production and routing
//   blockchainstorage_community.cpp       community cache tables
//   blockchainstorage_router.cpp          ledger message router
//   blockchainstorage_sync.cpp            chain synchronisation (ChainSync's front)
//   blockchainstorage_chain.cpp           storing synced runs, reorganisation (SyncedChain)
//   blockchainstorage_consensus.cpp       proposals and the round (ConsensusLedger)
//   blockchainstorage_identities.cpp      identities table and identity cache
//   blockchainstorage_identityeffects.cpp what stored identity transactions do to it
//   blockchainstorage_admin.cpp           administrative identity changes
//   blockchainstorage_validators.cpp      validator registry (ValidatorRegistry's front)
//   blockchainstorage_passwordreset.cpp   password-reset requests and tokens
//   blockchainstorage_maintenance.cpp     statistics, diagnosis, repair, rebuild
//   blockchainstorage_sidetables.cpp      follows, favourites, page cache, audit log
//
// Locking: the database mutex guards every SQL statement; the pending-pool, received-block,
// validator-cache and proposal mutexes guard their containers. Where two are held, the
// database mutex is taken first. Signals are emitted after the mutexes are released. The
// block, transaction and identity caches are touched only on the store's own thread.
class BlockchainStorage : public QObject
{
    Q_OBJECT

public:
    // How much checking a transaction gets on its way in.
    enum TransactionOrigin {
        ValidateAndEnqueue = 0, // validated, stored and added to the pending pool
        ValidateOnly = 1, // validated and stored (carried by a block)
        Trusted = 2 // stored as given (genesis, starter database, rebuild)
    };
    Q_ENUM(TransactionOrigin)

    static constexpr const char* DEFAULT_CONNECTION_NAME = "BlockchainDB";
    // How far ahead of this node's clock a transaction or block may be dated: clocks of
    // honest nodes drift, but a time far ahead would let its sender order things for good.
    static constexpr qint64 MaxTimeAheadMs = 2 * 60 * 60 * 1000;
    // How long a transaction from a signer this node does not know yet waits for the signer's
    // registration: long enough for a sync pass or two, short enough that a flood of made-up
    // signers is not kept.
    static constexpr qint64 ParkedTransactionLifetimeMs = 10 * 60 * 1000;
    static bool isDatedTooFarAhead(const QDateTime& time);

    explicit BlockchainStorage(QObject* parent = nullptr,
        const QString& connectionName = QString::fromLatin1(DEFAULT_CONNECTION_NAME));
    ~BlockchainStorage() override;

    // ---- construction, database, initialisation (blockchainstorage.cpp) ----

    // Opens (or creates, or migrates) the database, connects the network's ledger signals,
    // ensures the genesis block, reloads the pending pool and starts synchronisation.
    bool initialize(LedgerNetwork* networkManager, SecureSettingsManager* secureSettings,
        ZirovaCrypto::CryptoManager* cryptoManager);
    bool isInitialized() const;

    // The database file; set before initialize() to use another file than the default
    // "blockchain.db" in the ledger data directory.
    void setDatabasePath(const QString& path);
    QString databasePath() const;
    QString connectionName() const;
    // The schema version the database file holds (its PRAGMA user_version); 0 when unknown.
    int schemaVersion();
    // The ledger a new node starts from when it has none yet; "starter_blockchain.db" in the
    // application directory unless set otherwise.
    void setStarterDatabasePath(const QString& path);
    QString starterDatabasePath() const;

    // What a worker thread enters before it uses the store (GatedPointer): the destructor
    // closes it first and waits for the workers inside, and the long maintenance operations
    // stop early, undoing what they began, once it is closing.
    std::shared_ptr<StoreReadGate> readGate() const;

    // The id of the user signed in on this node (empty while nobody is).
    void setLocalUserId(const QString& userId);
    QString localUserId() const;

    // ---- genesis (blockchainstorage_genesis.cpp) ----

    ZirovaBlockchain::ZirovaBlock* createGenesisBlock();
    bool processGenesisBlock();
    // The hash every node's block 0 has (signatures do not enter it), worked out once.
    static QString expectedGenesisHash();

    // ---- transactions (blockchainstorage_transactions.cpp) ----

    bool storeTransaction(const ZirovaBlockchain::Transaction& transaction, TransactionOrigin origin,
        const QString& blockHash = QString());
    bool storeTransactionImpl(const ZirovaBlockchain::Transaction& transaction, TransactionOrigin origin,
        const QString& blockHash, bool lockDatabase);
    bool validateTransaction(const ZirovaBlockchain::Transaction& transaction);
    bool hasTransaction(const QString& transactionId);
    ZirovaBlockchain::Transaction getTransaction(const QString& transactionId);
    QList<ZirovaBlockchain::Transaction> getTransactionsByType(ZirovaBlockchain::TransactionType type);
    QList<ZirovaBlockchain::Transaction> getTransactionsForUser(const QString& userId);
    // One stored transaction and whether a block of the chain carries it yet.
    struct RecentTransaction
    {
        ZirovaBlockchain::Transaction transaction;
        bool inBlock = false;
    };
    // The newest `limit` transactions of the given kinds, newest first; safe on any thread.
    QList<RecentTransaction> getRecentTransactions(
        const QList<ZirovaBlockchain::TransactionType>& types, int limit);
    QJsonObject transactionToJson(const ZirovaBlockchain::Transaction& transaction) const;
    ZirovaBlockchain::Transaction transactionFromJson(const QJsonObject& json) const;
    void cacheTransaction(const ZirovaBlockchain::Transaction& transaction);
    // Who may write a transaction beyond signing it, as the services that derive state from its
    // kind judge it (communities, governance). Asked for every transaction this node stores
    // without a block, pooled or not: its own, and its peers' whether or not this node cuts
    // blocks. An empty answer from every check admits it; any other text refuses it as a
    // validation error, and is logged with the transaction. A block's transactions are not
    // asked: the chain holds them, and the services that derive state from it judge each one
    // again at its place in the ledger, so every node keeps the same rows and the same state
    // whatever order the blocks came in. An owner's check replaces the one it set before; an
    // empty check removes it.
    using RightsCheck = std::function<QString(const ZirovaBlockchain::Transaction& transaction)>;
    void setRightsCheck(const QObject* owner, RightsCheck check);

    // A transaction with its place in the ledger.
    struct PlacedTransaction
    {
        ZirovaBlockchain::Transaction transaction;
        LedgerPosition position;
    };
    // ---- readers for derived state (blockchainstorage_derivedreads.cpp) ----
    // Every transaction of these kinds with its place, in ledger order. Any thread.
    QList<PlacedTransaction> getPlacedTransactionsByTypes(const QList<int>& types);
    // The same rows handed to visit one at a time, in the same order, each parsed just before
    // and dropped just after: a replay of a long history holds no parsed record but the one it
    // applies. The database lock is held only while the rows are read. False (visit never
    // called) when the ledger cannot be read. Any thread.
    bool forEachPlacedTransaction(const QList<int>& types, const std::function<void(const PlacedTransaction&)>& visit);
    // Which rows of some kinds the ledger holds, in brief: per block hash the block's number
    // (-1 while no stored block has that hash) and how many of its rows are of those kinds (a
    // block's hash fixes its contents and number, so equal figures mean equal rows), and the
    // ids of the rows no block carries.
    struct PlacedSummary
    {
        QHash<QString, QPair<qint64, qint64>> blocks;
        QSet<QString> pending;
    };
    // The summary now, and in `rows` (in ledger order, as their stored bytes) the rows of every
    // block whose figures differ from `known` and the pending rows `known` lacks; all of them
    // when `known` is empty. One read under the database lock, so summary and rows agree. A
    // service that keeps what it read last reads only what a new block, a reorganisation or a
    // reset moved. Any thread.
    struct PlacedChanges
    {
        PlacedSummary summary;
        bool ok = false;
    };
    PlacedChanges getPlacedTransactionsChangedSince(
        const QList<int>& types, const PlacedSummary& known, PlacedRowStream& rows);
    // Whether the ledger's founder-rooted chain of grants makes userId a network
    // administrator just before `before`. Any thread.
    bool isAdministratorAt(const QString& userId, const LedgerPosition& before);
    // isAdministratorAt for a replay of many rows on a worker: only the founder and the users a
    // grant names can hold the right, so only they are looked up (under the lock the owner's
    // thread also needs); everyone else is answered at once. The users are those of the
    // ledger when this is called. Any thread.
    std::function<bool(const QString& userId, const LedgerPosition& before)> administratorCheckForReplay();

    // ---- blocks (blockchainstorage_blocks.cpp) ----
    // Returned blocks are new heap objects owned by the caller.

    bool storeBlockInternal(
        const ZirovaBlockchain::ZirovaBlock* block, bool useMutex, bool broadcast, bool allowOrphan);
    bool storeBlock(const ZirovaBlockchain::ZirovaBlock* block, bool broadcast, bool allowOrphan);
    bool setGenesisBlock(const ZirovaBlockchain::ZirovaBlock* block);
    bool validateBlock(const ZirovaBlockchain::ZirovaBlock* block);
    QJsonObject blockToJson(const ZirovaBlockchain::ZirovaBlock* block) const;
    ZirovaBlockchain::ZirovaBlock* blockFromJson(const QJsonObject& json) const;
    void cacheBlock(const ZirovaBlockchain::ZirovaBlock* block);
    ZirovaBlockchain::ZirovaBlock* getBlock(const QString& hash);
    ZirovaBlockchain::ZirovaBlock* getBlockByNumber(quint64 number);
    QList<ZirovaBlockchain::ZirovaBlock*> getBlocks(quint64 startNumber, quint64 count);
    QString getGenesisBlockHash();
    bool hasBlock(const QString& hash, bool lockDatabase = true);
    quint64 getBlockchainHeight();
    quint64 getLatestBlockNumber();
    quint64 findFirstMissingBlockNumber();
    QString getLatestBlockHash();
    // Takes ownership of the block.
    void processBlockFromPeer(const QString& peerId, ZirovaBlockchain::ZirovaBlock* block);

    // ---- pending pool and block production (blockchainstorage_pool.cpp) ----

    // True once the transaction is pooled, was pooled already, or waits in the table for room;
    // false when its signer already holds its share of the pool (nothing is pooled then).
    bool addPendingTransaction(const ZirovaBlockchain::Transaction& transaction);
    QList<ZirovaBlockchain::Transaction> getPendingTransactions(int limit);
    // Fills the pool with the ledger's unconfirmed transactions, as far as its bounds allow
    // (the rest wait in the table for the next refill); with some, their processing follows
    // at once (processAtOnce) or in a later pass of the event loop.
    void reloadPendingTransactionsFromDatabase(bool processAtOnce = true);
    // Both bounds of the pool: its size and one signer's share of it (tests shrink them).
    void setPendingPoolLimits(int capacity, int signerShare);
    ZirovaBlockchain::ZirovaBlock* createBlock(
        const QList<ZirovaBlockchain::Transaction>& transactions, const QString& validatorId);
    QString computeMerkleRoot(const QList<QString>& ids) const;

    // ---- community cache tables (blockchainstorage_community.cpp) ----

    // Runs on the caller's connection; the caller holds the database mutex.
    void populateCommunityCacheTables(const ZirovaBlockchain::Transaction& transaction);

    // ---- synchronisation (blockchainstorage_sync.cpp) ----

    void startSynchronization();
    void stopSynchronization();
    void requestBlocksFromPeers(quint64 startBlock, quint64 count);
    void requestBlocksFromPeer(const QString& peerId, quint64 startBlock, quint64 count, bool force = false);
    // The bytes of sync answers each peer may draw per second, and at once.
    void setSyncAnswerRate(qint64 bytesPerSecond, qint64 burstBytes);
    // How long an answer in the middle of a pull is held for the next one to arrive, so that
    // the next one's signatures are verified while the held one commits.
    void setHeldSyncAnswerWait(int milliseconds);
    void requestBlockByHash(const QString& hash);
    void broadcastBlock(const ZirovaBlockchain::ZirovaBlock* block);

    // ---- fork choice and reorganisation (blockchainstorage_forks.cpp) ----

    // Removes the blocks numbered fromNumber and up; their transactions are returned to
    // the caller. One SQL transaction: all or nothing.
    bool revertBlocksFrom(quint64 fromNumber, QList<ZirovaBlockchain::Transaction>& removedTransactions);

    // ---- identities (blockchainstorage_identities.cpp) ----

    bool storeIdentity(const GlobalIdentity& identity);
    GlobalIdentity getIdentity(const QString& userId);
    void cacheIdentity(const GlobalIdentity& identity);
    QJsonObject identityToJson(const GlobalIdentity& identity) const;
    GlobalIdentity identityFromJson(const QJsonObject& json) const;
    bool updateIdentityPublicKey(const QString& userId, const QByteArray& publicKey);
    bool updateIdentityLastSeen(const QString& userId, qint64 lastSeen);
    bool isUserBanned(const QString& userId);
    int getUserCount();
    QList<GlobalIdentity> searchIdentities(const QString& searchText);
    QList<GlobalIdentity> getAllUsers(int limit, int offset);
    // The user id whose row holds this username (exact comparison); empty when it is free.
    QString usernameHolder(const QString& username);
    // Sets the overlay fields of a stored identity as its owner announced them. False when
    // the user has no row or nothing changed.
    bool updateIdentityOverlay(const QString& userId, const QStringList& addresses, quint16 port,
        bool reachable, qint64 lastUpdatedSeconds);
    // Accounts that claim one username, in the order a username contest settles it: the
    // founder, then by where their registration stands in the ledger, then by user id. The
    // first one keeps the name.
    QStringList rankUsernameClaimants(const QStringList& userIds);
    // Removes this node's row of an account whose username the kept account's row holds too,
    // and makes it an alias of the kept one. Local only: nothing is signed, stored in the
    // ledger or sent. False unless both rows exist under the same username.
    bool removeDuplicateIdentity(const QString& userId, const QString& keptUserId);
    // The account a user id stands for after reassignTransactions; the id itself when none.
    QString canonicalUserId(const QString& userId) const;
    // Whether the ledger's signed chain of administrator grants, rooted in the founder's
    // pinned key, makes this user a network administrator now. Flags in identity rows grant
    // nothing. depth counts the grants already followed to reach this user (the founder must
    // be reached within five in all). Answers at depth 0 are kept on the store's thread until
    // the ledger changes, so asking again costs no SQL statement.
    bool isLedgerAdministrator(const QString& userId, int depth = 0);

    // ---- administrative identity changes (blockchainstorage_admin.cpp) ----

    bool updateIdentity(const GlobalIdentity& identity, const QString& adminUserId, const QString& reason);
    bool deleteIdentity(const QString& userId, const QString& adminUserId, const QString& reason);
    bool banUser(const QString& userId, const QString& adminUserId, const QString& reason);
    bool unbanUser(const QString& userId, const QString& adminUserId, const QString& reason);
    void broadcastIdentityUpdate(
        const GlobalIdentity& identity, const QString& adminUserId, const QString& reason);
    void broadcastCredentialSync(const GlobalIdentity& identity);

    // ---- validator registry (blockchainstorage_validators.cpp) ----

    bool storeValidator(const Validator& validator, const QString& adminId);
    Validator getValidator(const QString& validatorId);
    Validator getValidatorByUserId(const QString& userId);
    // Active now (status "active", activated, not revoked). Also takes a PEM public key, true
    // when an active entry holds that key.
    bool isActiveValidator(const QString& validatorIdOrPublicKey);
    QString getValidatorPublicKey(const QString& validatorId);
    bool updateValidatorStatus(
        const QString& validatorId, const QString& newStatus, const QString& adminId, const QString& reason);
    bool revokeValidator(const QString& validatorId, const QString& adminId, const QString& reason);
    bool updateValidatorKey(const QString& validatorId, const QString& newPublicKey, const QString& newKeyId,
        const QString& adminId);
    bool deleteValidator(const QString& validatorId);
    int deleteValidatorsMatchingPattern(const QString& pattern);
    QList<Validator> getActiveValidators();
    QList<Validator> getAllValidators();
    int getActiveValidatorCount();
    // Reads of the validators table so far (the registry's cache answers the rest).
    qint64 validatorTableReads() const;
    void setLocalValidatorKeyPair(const ZirovaCrypto::KeyPair& keyPair);
    bool hasLocalValidatorKeyPair() const;
    // The validator entry the local key pair acts as (set with it); empty when none matches.
    QString storedValidatorId() const;
    QString resolveLocalValidatorId();
    QString signValidatorAction(const QString& action, const QString& validatorId, const QString& adminId);
    // The update with "signedAt", "signature" and "messageSignature" added, signed with the
    // local validator key pair; empty when this node cannot sign.
    QJsonObject signValidatorUpdate(QJsonObject message);
    // ---- validator updates and validator sync (blockchainstorage_validatorupdates.cpp) ----
    // Answers a peer's "validator_sync_request" with every entry as signed updates: the
    // administrators' own updates kept with each entry, and, for entries kept without any,
    // updates this node signs when its key is an administrator's validator key.
    void syncValidatorsToPeer(const QString& peerId);
    // Keeps a signed update with its entry (the newest registration, status change and key
    // rotation), so it can be passed on unchanged; false when the entry is not held.
    bool recordSignedValidatorUpdate(const QJsonObject& update);
    // Every kept signed update, oldest first, exactly as the administrators signed them (ready
    // to be sent as a "validator_update" once the transport members are added).
    QList<QJsonObject> keptSignedValidatorUpdates();
    // Sends the peer every kept signed update; the number sent.
    int forwardSignedValidatorUpdates(const QString& peerId);
    void requestValidatorSync();
    bool verifyValidatorAction(
        const QString& action, const QString& validatorId, const QString& adminId, const QString& signature);

    // ---- block proposals and proof-of-authority consensus (blockchainstorage_consensus.cpp) ----
    // The records and their table are ProposalBook's, the round is ProofOfAuthority's.

    bool storeBlockProposal(const BlockProposal& proposal);
    BlockProposal getBlockProposal(const QString& proposalId);
    BlockProposal getProposalByBlockHash(const QString& blockHash);
    bool isProposalApproved(const QString& proposalId);
    bool hasUnanimousApproval(const QString& proposalId);
    QStringList getMissingVotes(const QString& proposalId);
    bool addVoteToProposal(const QString& proposalId, const QString& validatorId, const QString& signature);
    bool updateProposalStatus(const QString& proposalId, const QString& status);
    bool expireOldProposals();
    int deleteOrphanedProposals();
    QList<BlockProposal> getPendingProposals();

    bool initiateBlockConsensus(ZirovaBlockchain::ZirovaBlock* block);
    QString createProposalSignatureData(const BlockProposal& proposal);
    QString createVoteSignatureData(
        const QString& proposalId, const QString& blockHash, const QString& validatorId);
    bool broadcastBlockProposal(const BlockProposal& proposal);
    bool validateBlockProposal(const BlockProposal& proposal);
    bool verifyProposalSignature(const BlockProposal& proposal, const QString& signature);
    bool verifyVoteSignature(const QString& proposalId, const QString& validatorId, const QString& signature,
        const QString& blockHash);
    bool castVoteForProposal(const QString& proposalId, bool approve);
    void finalizeApprovedProposal(const QString& proposalId);
    // The voting window of this node's proposals, 300 s unless set (tests shorten it).
    void setProposalLifetime(qint64 seconds);

    // ---- maintenance (blockchainstorage_maintenance.cpp) ----

    // Row counts and chain bounds; a count whose query fails stays 0.
    struct BlockchainStatistics
    {
        quint64 totalBlocks = 0; // genesis included
        quint64 totalTransactions = 0;
        quint64 totalIdentities = 0;
        quint64 bannedIdentities = 0;
        quint64 totalCommunities = 0;
        qint64 firstBlockTime = 0; // ms since the epoch
        qint64 lastBlockTime = 0;
        QString genesisHash;
    };
    // What a read-only scan of every stored block found; the maps are keyed by block number.
    struct BlockchainDiagnostics
    {
        bool valid = false; // no corrupt block, and the scan itself ran
        quint64 totalBlocks = 0;
        quint64 validBlocks = 0;
        quint64 corruptBlocks = 0;
        QStringList errors;
        QMap<quint64, QString> previousHashMismatches;
        QMap<quint64, QString> blockHashMismatches;
        QMap<quint64, QString> merkleRootMismatches;
    };

    BlockchainStatistics getStatistics();
    BlockchainDiagnostics diagnoseBlockchain();
    // Rewrites the hash, previous hash and Merkle root of every defective block (and of the
    // blocks after a changed hash) in one SQL transaction: all or nothing.
    bool repairBlockchainHashes();
    // Emits validationError for each issue while it runs; true when none was found.
    bool validateBlockchain(quint64 startBlock, bool skipHashValidation);
    // Restores missing identity rows from the stored registrations; never overwrites a row.
    bool repairIdentityDatabase();
    // Re-cuts every stored transaction into a new chain signed with the local validator key,
    // in one SQL transaction; the old chain stays when any step fails.
    bool rebuildBlockchainFromScratch();
    // Sets the ledger file aside (".archived_yyyyMMdd_HHmmss") and starts a fresh ledger with
    // genesis and founder; the old ledger stays in use when it cannot be set aside.
    // Runs on the store's thread only (its connection and timers live there); called from
    // another thread it changes nothing and answers false. LedgerReset does the same job
    // without holding up the store's thread.
    bool nuclearRebuildBlockchain();
    // Replaces the ledger with a fresh one (LedgerReset) so that this thread never waits on the
    // files: prepare runs on the ledger's file thread and leaves at freshPath a complete
    // closed ledger that LedgerDatabase::prepareFile() has accepted, while the store stays in
    // use; then the store stops (freshLedgerSwapping: not initialised, caches and pool emptied)
    // and a LedgerFileSwap sets the current ledger aside and opens the fresh file in its
    // place; back on this thread the genesis block is checked and the pool reloaded, and
    // freshLedgerAdopted says how it went. When the fresh ledger cannot take the old one's
    // place, the old one is put back and stays in use. False (nothing started) when the store
    // is not initialised or a swap runs already.
    bool adoptFreshLedger(const QString& freshPath, std::function<bool(QString* errorText)> prepare);
    void clearCache();
    // Makes the old ids aliases of the new one, so that the new id's transactions include
    // theirs (getTransactionsForUser). Signed ledger rows are never edited: their ids and
    // signatures must stay valid on every node. False for empty arguments or an alias that
    // would make the new id stand for an old one.
    bool reassignTransactions(const QList<QString>& oldUserIds, const QString& newUserId);
    // The founder's registration every new ledger carries: the same transaction (and id) on
    // every node, built from the configured founder. Type 1, marker "GENESIS_FOUNDER_SEED".
    static ZirovaBlockchain::Transaction founderSeedTransaction();
    // Stores founderSeedTransaction() as trusted, which writes the founder's identity row.
    // Needs an open database; false when the configured founder is not usable.
    bool seedFounder();
    // True when the ledger holds no more than its genesis block and transaction: a new ledger,
    // also one whose first start ended before the founder was seeded.
    bool holdsOnlyGenesis();

    // ---- password-reset requests and tokens (blockchainstorage_passwordreset.cpp) ----
    // Side tables of the ledger database, not ledger transactions. Times are seconds since
    // the epoch. A default record (empty requestId / tokenHash) means "not found".

    struct PasswordResetRequest
    {
        QString requestId;
        QString username;
        qint64 requestTimestamp = 0;
        QString status;
        QString approvingAdmin;
        QString adminNotes;
        qint64 approvedTimestamp = 0;
        // Where the request came from, for the administrator to judge it: the peer key of the
        // node that sent it (empty when filed on this node), and whether that node said it
        // holds the account (-1 when it did not say).
        QString requestedFrom;
        int accountOnRequestingNode = -1;
    };

    struct PasswordResetToken
    {
        // Names the token: made from its slowly derived key (ResetTokenKey::tokenHashOf); the
        // token itself is never stored.
        QString tokenHash;
        QString username;
        QString generatedBy;
        qint64 createdTimestamp = 0;
        qint64 expiryTimestamp = 0;
        bool used = false;
        qint64 usedTimestamp = 0;
        QString requestId;
        // The administrator's signed notice of the token (compact JSON), as it reached this
        // node: a key replacement carries it to every node as the reset's approval.
        QString approval;
    };

    // What the token key signs to show a completed reset: "password_reset_completed|<user>|<hash>".
    static QString passwordResetCompletionText(const QString& username, const QString& tokenHash);

    // Replaces a request with the same id (the requesting node's own record).
    bool storePasswordResetRequest(const PasswordResetRequest& request);
    PasswordResetRequest getPasswordResetRequest(const QString& requestId);
    // Any status text is stored; "approved", "denied" and "completed" emit their signal.
    bool updatePasswordResetRequestStatus(
        const QString& requestId, const QString& status, const QString& adminUsername, const QString& notes);
    // Fails for a hash already held: a token is never replaced.
    bool storePasswordResetToken(const PasswordResetToken& token);
    PasswordResetToken getPasswordResetToken(const QString& tokenHash);
    bool markTokenAsUsed(const QString& tokenHash);
    // Newest first; empty when the statement fails.
    QList<PasswordResetRequest> getPasswordResetRequestsForUser(const QString& username);
    QList<PasswordResetRequest> getPendingPasswordResetRequests();
    // Requests of every status (pending, approved, denied, ...), newest first, at most limit.
    QList<PasswordResetRequest> getRecentPasswordResetRequests(int limit);
    // Active: not used, and the current time is before its expiry. The newest of the user's,
    // or a default record.
    PasswordResetToken getActiveTokenForUser(const QString& username);
    // The user's tokens whatever their state, newest first, at most limit: a typed token is
    // found among them by its key, which takes a slow derivation per token.
    QList<PasswordResetToken> getPasswordResetTokensForUser(const QString& username, int limit);
    // Every active token, newest first.
    QList<PasswordResetToken> getActivePasswordResetTokens();
    // Deletes the user's tokens not used yet, whatever their expiry.
    bool revokeTokensForUser(const QString& username);
    // Deletes every token whose expiry has passed, used or not.
    bool expireOldTokens();

    // ---- follows, favourites, page cache, audit log (blockchainstorage_sidetables.cpp) ----
    // Side tables this node keeps for itself; never written from blocks or peers. Times are
    // seconds since the epoch. Removals answer true only when a row went.

    struct FollowRecord
    {
        QString userId; // who follows
        QString followedUserId;
        qint64 timestamp = 0;
    };
    struct FavoriteRecord
    {
        QString userId;
        QString pageId;
        QString ownerId;
        QString pageTitle;
        qint64 timestamp = 0;
    };
    // One cached copy of another user's page; a record with an empty pageId means "none".
    struct CachedPage
    {
        QString pageId;
        QString ownerId;
        QString pageTitle;
        QString content;
        qint64 cachedAt = 0;
        qint64 lastAccessed = 0; // the eviction order
        qint64 sizeBytes = 0; // as the caller gives it (the UTF-8 length of the content)
        // The visibility the copy came with ("public" or "private"): only public copies may
        // be passed on to other peers. Unknown counts as "private".
        QString visibility;
    };

    bool storeFollow(const FollowRecord& record);
    bool removeFollow(const QString& userId, const QString& followedUserId);
    bool isFollowing(const QString& userId, const QString& followedUserId);
    int getFollowingCount(const QString& userId);
    int getFollowerCount(const QString& userId);
    QList<FollowRecord> getFollowing(const QString& userId); // newest first
    QList<FollowRecord> getFollowers(const QString& userId); // newest first
    bool storeFavorite(const FavoriteRecord& record);
    bool removeFavorite(const QString& userId, const QString& pageId, const QString& ownerId);
    bool isFavorited(const QString& userId, const QString& pageId, const QString& ownerId);
    int getFavoriteCount(const QString& userId);
    QList<FavoriteRecord> getFavorites(const QString& userId); // newest first

    // Follows and favourites as the ledger records them (transactions 30 to 33, stored in
    // blocks or pending): the last change of each pair in ledger order decides, so every
    // node that holds the same transactions answers alike, wherever the change was made.
    QStringList getLedgerFollowedUserIds(const QString& userId);
    int getLedgerFollowerCount(const QString& userId);
    QList<FavoriteRecord> getLedgerFavorites(const QString& userId);

    bool storeCachedPage(const CachedPage& page);
    bool removeCachedPage(const QString& pageId, const QString& ownerId);
    CachedPage getCachedPage(const QString& pageId, const QString& ownerId);
    // The most recently used copy of a page id, whatever its owner.
    CachedPage getMostRecentCachedPage(const QString& pageId);
    bool updateCachedPageAccess(const QString& pageId, const QString& ownerId);
    qint64 getTotalCacheSize();
    int getCachedPageCount();
    // Most recently used first. The summaries leave the content out (it stays empty).
    QList<CachedPage> getAllCachedPages();
    QList<CachedPage> getCachedPageSummaries();
    // Deletes the least recently used pages until at least bytesToFree bytes are freed (the
    // page that crosses the mark goes too), all in one SQL transaction. False when nothing
    // could be read or deleted.
    bool evictOldestCachedPages(qint64 bytesToFree);

    // Key replacements after a password reset (accountkeyreplacement.h): why this one would
    // not take effect if stored now, in words (empty when it would).
    QString keyReplacementRefusal(const ZirovaBlockchain::Transaction& transaction);
    // The public key (PEM) the account signs with after the last stored block: what the blocks
    // bind, whatever replacement waits in the pool.
    QString ledgerPublicKey(const QString& userId);
    // Whether the ledger ever bound this key to the account (its registration, or a
    // replacement that counts), in a block or waiting in the pool.
    bool ledgerEverBoundKey(const QString& userId, const QString& publicKey);
    // Whether a new key for the account would now need the founder's approval: it is a network
    // administrator, or it has made blocks.
    bool keyReplacementNeedsFounder(const QString& userId);
    // Takes out of the pool and the table every pending key replacement that no block can
    // carry any more (expired, or refused by the ledger as it stands), puts the identity rows
    // back on the ledger's key and says so with keyReplacementWithdrawn. The pending pass runs
    // it before each block.
    void withdrawLapsedKeyReplacements();
    // PEM text of a public key as identities and registrations carry it (PEM, Base64 of PEM, or
    // Base64 of DER); empty when there is none.
    static QString publicKeyPemOf(const QString& text);

    // Appends one row; empty target, community and reason are stored as NULL.
    bool writePermissionAuditLog(qint64 timestamp, const QString& adminUserId, const QString& targetUserId,
        const QString& communityId, const QString& action, const QString& reason, const QString& details);

public Q_SLOTS:
    // Router of every ledger message from the network (blockchainstorage_router.cpp).
    void onNetworkMessageReceived(const QString& peerId, const QJsonObject& message);
    void onBlockReceived(const QString& peerId, const QJsonObject& blockData);
    void onTransactionReceived(const QString& peerId, const QJsonObject& message);
    void onNetworkPeerConnected(const QString& peerId, const QString& username);
    void onNetworkPeerDisconnected(const QString& peerId);
    void onSyncRequest(const QString& peerId, const QJsonObject& request);
    void onSyncResponse(const QString& peerId, const QJsonObject& response);
    void performPeriodicSync();
    bool processPendingTransactions();
    void validatePendingBlocks();
    void processIncomingBlocks();
    void onBlockProposalReceived(const QString& peerId, const QJsonObject& proposalData);
    void onBlockVoteReceived(const QString& peerId, const QJsonObject& voteData);
    void onBlockCommitReceived(const QString& peerId, const QJsonObject& commitData);
    void onValidatorUpdateReceived(const QString& peerId, const QJsonObject& validatorData);
    void onWorkerStoredBlock(
        const QString& blockHash, quint64 blockNumber, const QList<QString>& processedTxIds, bool success);
    void cleanupOldCache();
    // Drops the transactions that have waited for their signer's identity longer than
    // ParkedTransactionLifetimeMs at nowMs (ms since the epoch); the clean-up pass calls it.
    void expireParkedTransactions(qint64 nowMs);

Q_SIGNALS:
    void synchronizationStarted();
    void synchronizationCompleted();
    void synchronizationProgress(quint64 current, quint64 total);
    void blockStored(const QString& blockHash, quint64 blockNumber);
    void transactionStored(const QString& transactionId);
    void identityStored(const QString& userId);
    void blockReceived(const QString& blockHash);
    void validationError(const QString& itemId, const QString& error);
    void databaseError(const QString& operation, const QString& error);
    void passwordResetRequested(const QString& requestId, const QString& username);
    void passwordResetRequestReceived(const QString& requestId, const QString& username);
    void passwordResetTokenGenerated(const QString& username, const QString& token);
    void passwordResetApproved(const QString& requestId, const QString& username, const QString& adminId);
    void passwordResetDenied(const QString& requestId, const QString& username, const QString& adminId);
    void passwordResetCompleted(const QString& username);
    // A key replacement for the account left the pool without a block carrying it: reason says
    // why, in words.
    void keyReplacementWithdrawn(const QString& userId, const QString& transactionId, const QString& reason);
    void validatorRegistered(QString validatorId, QString userId);
    void validatorActivated(QString validatorId);
    void validatorRevoked(QString validatorId, QString reason);
    void validatorKeyRotated(QString validatorId, QString newKeyId);
    void blockProposalCreated(QString proposalId, QString blockHash);
    void blockProposalVoteReceived(QString proposalId, QString validatorId);
    void blockProposalApproved(QString proposalId, QString blockHash);
    void blockProposalRejected(QString proposalId, QString reason);
    void blockProposalExpired(QString proposalId);
    void consensusReached(QString blockHash);
    // adoptFreshLedger(): the fresh ledger is written and the current one is being set aside.
    void freshLedgerSwapping();
    // The end of adoptFreshLedger(): success with where the old ledger was archived, or the
    // reason it failed.
    void freshLedgerAdopted(bool success, const QString& archivedPath, const QString& errorText);
    // A fresh ledger took the old one's place (nuclearRebuildBlockchain, adoptFreshLedger): the
    // store has forgotten everything it knew of the old one, and whatever others derived from
    // it (identities, keys, rights, communities, follows) is no longer true either.
    void ledgerReplaced();

private:
    // ---- database (blockchainstorage.cpp) ----
    // The connection of the calling thread: the store's own on its thread, a per-thread
    // connection to the same file elsewhere. Call with the database mutex held.
    QSqlDatabase database() const;
    // Open and close take no lock: the caller holds the database mutex, or no other thread
    // can reach the store yet. A failed open leaves the file as it was.
    bool openDatabase(QString* errorText);
    void closeDatabase();
    // True when the last open created a new, empty ledger file (no starter database was
    // there to copy): such a ledger still needs its founder.
    bool createdFreshDatabase() const;
    // Checks the genesis block of the ledger just opened, seeds the founder a new ledger still
    // lacks and makes the store ready with its pool reloaded. False, the store not ready, when
    // the ledger is not this network's; the caller closes it.
    // processPendingAtOnce: as for reloadPendingTransactionsFromDatabase().
    bool prepareOpenedLedger(bool processPendingAtOnce = true);
    // Runs one bound UPDATE (or other row change); true only when it changed a row. A failure
    // is logged after failureText. Database mutex held.
    bool runRowUpdateLocked(const QString& sql, const QVariantList& values, const char* failureText);

    // ---- private helpers of each concern: add below, in your section ----

    // validator updates
    // Whether the administrator signed text: checked with its active validator entry's key,
    // else with its identity's.
    bool verifyAdministratorSignature(const QString& text, const QString& signature, const QString& adminId);
    enum class UpdateOrder { Newer, AlreadyHeld, Stale };
    // Where a verified update stands against what this node holds for its validator.
    UpdateOrder orderOfValidatorUpdate(const QJsonObject& update, qint64 signedAt);

    // community tables
    // The write path's call for every written or newly placed transaction (database mutex
    // held): applies it when it comes last in its community's ledger order, otherwise
    // rebuilds the community from the ledger.
    // inBlock: the row carries a block hash now.
    void followCommunityLocked(const ZirovaBlockchain::Transaction& transaction, bool newRow, bool inBlock);
    // Whether the ledger holds a transaction of the community kinds that no block carries yet
    // (database mutex held).
    bool holdsPendingCommunityRowsLocked();
    // Empties the community's rows and applies its transactions again in ledger order.
    void recomputeCommunityLocked(const QString& communityId);
    // After transactions changed place (a reorganisation): the identities and communities they
    // concern, made again from the ledger inside the caller's SQL transaction.
    void recomputeDerivedRowsLocked(
        const QList<ZirovaBlockchain::Transaction>& moved, QStringList& changedUserIds);

    // transactions
    // What a write changed: announced (signals) and cached only once the database mutex is
    // released and the SQL transaction around it has committed.
    struct StoreNotifications
    {
        QStringList transactionIds;
        QStringList identityUserIds;
        QList<ZirovaBlockchain::Transaction> cachedTransactions;
        // Stored where no reader asked for them (a catch-up answer): not cached, and any
        // older copy in the cache goes, so readers take the stored row.
        QStringList uncachedTransactionIds;
    };
    // NeedsSignature: everything but the signature itself checked; verify it next.
    enum class TransactionCheck { Valid, Invalid, SignerUnknown, NeedsSignature };
    TransactionCheck checkTransaction(const ZirovaBlockchain::Transaction& transaction);
    // True for a valid transaction; parks one whose signer is unknown and reports the rest.
    bool admitChecked(const ZirovaBlockchain::Transaction& transaction, TransactionCheck check,
        TransactionOrigin origin, const QString& fromPeer = QString());
    // The rights check of a transaction that no block carries; reports a refusal.
    bool admitRights(const ZirovaBlockchain::Transaction& transaction);
    // A registration may not bring another key for a user already known: for what enters the
    // pool, known by the identity rows (a pending registration included, so a race to register
    // one id twice is stopped where the first is seen); for a block, known by a registration an
    // earlier block carries, since what a node holds pending must not change a block's verdict.
    enum class KnownUsers { IdentityRows, StoredBlocks };
    // The part of the check that reads the database and caches (store thread only); on
    // NeedsSignature it gives the signed text and the key for verifySignature.
    // wellFormedKnown: the caller has just checked Transaction::isValid (a block's checks do).
    // *parsedSignature (when given): a whole signature already read from this transaction's
    // text is taken as it is; otherwise it receives the signature once read and found whole.
    // signedTextBefore (when not empty): the signed text as readAhead gave it.
    // knownUsers: whose key a registration may not replace (below).
    TransactionCheck planTransactionCheck(const ZirovaBlockchain::Transaction& transaction,
        QString* signedText, QString* publicKey, bool wellFormedKnown = false,
        ZirovaCrypto::DigitalSignature* parsedSignature = nullptr, const QString& signedTextBefore = QString(),
        KnownUsers knownUsers = KnownUsers::IdentityRows);
    // Safe on any thread: only the crypto manager. parsed: the transaction's signature when
    // the caller has read it already (otherwise it is read here).
    bool verifySignature(const ZirovaBlockchain::Transaction& transaction, const QString& signedText,
        const QString& publicKey, const ZirovaCrypto::DigitalSignature* parsed = nullptr) const;
    // A transaction's check, planned on the store's thread and finished by settleSignatures.
    struct PlannedCheck
    {
        const ZirovaBlockchain::Transaction* transaction = nullptr;
        TransactionCheck check = TransactionCheck::Invalid;
        QString signedText;
        QString publicKey;
        // The signature, read while planning (signatureRead) so neither a block's checks nor
        // the verification parse its JSON again.
        ZirovaCrypto::DigitalSignature signature;
        bool signatureRead = false;
    };
    // The signature a check verifies: as planned, or read from the transaction when the plan
    // did not read it. Safe on any thread.
    static ZirovaCrypto::DigitalSignature signatureOf(const PlannedCheck& planned);
    // A transaction's signature as its text gives it (invalid when the text is not a whole one).
    // Safe on any thread.
    static ZirovaCrypto::DigitalSignature readSignature(const ZirovaBlockchain::Transaction& transaction);
    // What a transaction's own text gives its check, read on a worker ahead of the plan: the
    // signature (invalid when the text is not a whole one) and the text it signs, unless a
    // key is part of that text (a registration's). Safe on any thread.
    struct ReadAhead
    {
        ZirovaCrypto::DigitalSignature signature;
        QString signedText;
    };
    static ReadAhead readAhead(const ZirovaBlockchain::Transaction& transaction);
    // readBefore and signedTextBefore: what a worker read ahead (readAhead), when it did.
    PlannedCheck planCheck(const ZirovaBlockchain::Transaction& transaction, bool wellFormedKnown = false,
        const ZirovaCrypto::DigitalSignature& readBefore = {}, const QString& signedTextBefore = QString(),
        KnownUsers knownUsers = KnownUsers::IdentityRows);
    // A block's check of one of its transactions.
    PlannedCheck planBlockCheck(const ZirovaBlockchain::Transaction& transaction,
        const ZirovaCrypto::DigitalSignature& readBefore = {}, const QString& signedTextBefore = QString());
    // The check of a transaction against a key that a registration earlier in its block brings.
    PlannedCheck planCheckWithKey(const ZirovaBlockchain::Transaction& transaction, const QString& publicKeyText,
        const QString& signedTextBefore = QString());
    // The same, from a check already planned for that transaction (kept when it stands).
    PlannedCheck replanWithKey(
        const PlannedCheck& planned, const QString& publicKeyText, const QString& signedTextBefore = QString());
    // What the chain says of a transaction's signer where block blockNumber begins: whether it
    // could sign there (the founder, a validator's own key, a user registered in an earlier
    // block, or a row no registration made) and, for a registered user, the key its
    // registration brought, which is the key its signatures there are checked with, whatever
    // the identity row holds today. An empty key leaves the row's key standing.
    struct SignerAtPlace
    {
        bool known = false;
        QString publicKey;
    };
    // keyId: the key id the transaction's signature names.
    SignerAtPlace signerBefore(
        const ZirovaBlockchain::Transaction& transaction, quint64 blockNumber, const QString& keyId);
    // The first registration in ledger order that makes the user, from the user's
    // registrations in ledger order.
    struct FirstRegistration
    {
        bool found = false;
        bool pending = false;
        qint64 blockNumber = 0;
        QString publicKey;
    };
    static FirstRegistration firstRegistrationOf(const QList<PlacedTransaction>& registrations);
    // What the ledger's registrations say of the user: read, or remembered (a registration in
    // a block for as long as the blocks stay; anything else during an answer).
    FirstRegistration firstRegistrationLocked(const QString& userId);
    // The founder's user id, read once per answer while one is stored.
    QString founderIdForChecks();
    // The user a validator's key id signs for, empty when the id names no validator.
    QString validatorUserOf(const QString& keyId);
    // Verifies every pending signature of the list on all cores: each NeedsSignature
    // becomes Valid or Invalid.
    void settleSignatures(QList<PlannedCheck>& checks) const;
    // The parts of that: a check whose signature was verified ahead becomes Valid (on the
    // store's thread); one that needs its signature verifies it (on any thread).
    void takePreverified(PlannedCheck& planned) const;
    void settleSignature(PlannedCheck& planned) const;
    // Transactions from peers are stored in batches: signatures verified in parallel, rows
    // written in one SQL transaction.
    struct IncomingTransaction
    {
        QString peerId;
        ZirovaBlockchain::Transaction transaction;
        qsizetype bytes = 0; // what it holds in memory, roughly
    };
    void storeIncomingTransactions();
    void storeTransactionBatch(const QList<IncomingTransaction>& batch);
    // After a large store of peers' data was let go: the heaps' free memory back to the system.
    void releaseFreeMemory();
    bool isGenesisTransaction(const QString& transactionId);
    QString resolveSignerPublicKey(
        const ZirovaBlockchain::Transaction& transaction, const QString& signatureKeyId);
    // Writes (or completes) one transaction row; runs with the database mutex held.
    // False only when the row could not be written; *attachFailed reports a failed
    // block-hash update of an existing row.
    // A batch passes its own insert statement, prepared once, for every row; a block passes
    // each transaction's compact JSON as its block JSON holds it (rowData), made once for both.
    // *rowChanged tells whether the row is new or newly took blockHash (false when it was
    // already stored, and with a block hash, when another block already carries it).
    bool writeTransactionRowLocked(const ZirovaBlockchain::Transaction& transaction, const QString& blockHash,
        StoreNotifications& notifications, QString* errorText, bool* attachFailed = nullptr,
        TransactionRowInsert* rowInsert = nullptr, const QByteArray* rowData = nullptr, bool* rowChanged = nullptr);
    void applyNotifications(const StoreNotifications& notifications);
    void parkTransaction(const ZirovaBlockchain::Transaction& transaction, TransactionOrigin origin,
        const QString& fromPeer = QString());
    void retryParkedTransactions(const QString& signerId);
    void trimCache(const QStringList& keys, int capacity);
    // One statement without bound values (savepoints) on database(); database mutex held.
    bool execLocked(const QString& statement, QString* errorText = nullptr);

    // blocks
    static bool wasInForceAt(const Validator& validator, qint64 secondsSinceEpoch);
    // Whether any entry of the validators table was in force at that time (one table read).
    bool anyValidatorInForceAt(qint64 secondsSinceEpoch);
    QString blockSignerPublicKey(const ZirovaBlockchain::BlockHeader& header, QString* refusal);
    // planned: the checks of the block's transactions, in order, when made ahead and still current.
    // refusedTransactionId (when given): the transaction a refusal names.
    QString checkBlockTransactions(const ZirovaBlockchain::ZirovaBlock* block,
        const QList<PlannedCheck>* planned = nullptr, QString* refusedTransactionId = nullptr);
    // The blocks row of one block (no transactions, no checks); database mutex held.
    // blockData: the compact blockToJson(block) when the caller has made it already.
    bool insertBlockRowLocked(const ZirovaBlockchain::ZirovaBlock* block, QString* errorText,
        const QByteArray* blockData = nullptr);
    // Drops these transactions from the pending pool (a stored block carries them, or they
    // are refused for good), and refills the pool from the table once it has drained.
    void forgetPooledTransactions(const QStringList& transactionIds);
    // What a stored block still owes once its SQL transaction has committed: the block
    // cache, the pool clean-up, the signals and the broadcast. The block must outlive it.
    struct StoredBlockFollowUp
    {
        const ZirovaBlockchain::ZirovaBlock* block = nullptr;
        StoreNotifications notifications;
        bool broadcast = false;
    };
    // Whether a block of this number is stored (any branch).
    bool holdsBlockNumber(quint64 number, bool useMutex);
    void finishStoredBlock(const StoredBlockFollowUp& followUp, bool verbose);
    // What storing a block computes from the block alone, made ahead on a worker thread:
    // ZirovaBlock::validationError() and the rows' JSON (block, then each transaction).
    // With them, the block's checks as planned ahead on the store thread (signer key, one
    // planned check per transaction), which hold while plansCurrent, except for the users
    // whose identity rows the blocks stored since then changed (usersChanged): what concerns
    // them is planned again at the block's turn.
    struct PreparedBlock
    {
        const ZirovaBlockchain::ZirovaBlock* block = nullptr;
        QString validationError;
        QByteArray data;
        QList<QByteArray> transactionData;
        QString signerKey;
        // The header's JSON and its compact text, read on a worker ahead of the plan.
        QJsonObject headerJson;
        QString headerText;
        QList<PlannedCheck> plannedChecks;
        bool plansCurrent = false;
        const QSet<QString>* usersChanged = nullptr;
    };
    // The checks of the next answer of a pull, started before the answer ahead of it was
    // committed (storeSyncedRun), with what its plans rest on.
    struct ChecksAhead
    {
        QList<ZirovaBlockchain::ZirovaBlock*> blocks; // the answer as it was handed over
        std::vector<PreparedBlock> prepared;
        std::unique_ptr<BackgroundChecks> checks;
        // What the answer ahead changed, as a later block of one run would see it: its plans
        // are made again in a block's turn where the answer ahead may have changed them.
        bool plansCurrent = false;
        QSet<QString> usersChanged;
        QPair<qint64, qint64> changeMark; // the ledger's, once the answer ahead was committed
    };
    void prepareBlock(PreparedBlock& prepared) const;
    // The block's JSON with an empty transactions array.
    static QJsonObject blockHeaderJson(const ZirovaBlockchain::ZirovaBlock* block);
    // refusedTransactionId (when given): the transaction the block is refused for, when one is.
    bool validateBlockWith(const ZirovaBlockchain::ZirovaBlock* block, const PreparedBlock* prepared,
        QString* refusedTransactionId = nullptr);
    // Why the block's own time or a time it carries refuses it; empty when neither does.
    static QString blockTimeRefusal(const ZirovaBlockchain::ZirovaBlock* block);
    // Up to count stored blocks from startNumber on, in order, for answering a pull: each the
    // compact text of one whole JSON object, its stored text (what blockToJson made when it
    // was stored) wherever that passes as one. *lastNumber is the number of the last one.
    // Unreadable rows are left out.
    QList<QByteArray> storedBlockTexts(quint64 startNumber, quint64 count, quint64* lastNumber);
    // Starts, on the worker threads and while the blocks are stored one by one, preparing
    // each block of a run (into prepared, one per block, which must outlive the result) and
    // verifying the signatures (blocks and transactions) whose keys are known now. Each
    // block's results, grouped under its hash, go into m_preverifiedSignatures before that
    // block's checks, which consult them.
    std::unique_ptr<BackgroundChecks> startBlockChecks(
        const QList<const ZirovaBlockchain::ZirovaBlock*>& blocks, std::vector<PreparedBlock>& prepared);

    // consensus
    void createConsensus();
    // The validators allowed to act now (status "active", activated, not revoked).
    QList<Validator> validatorsActingNow();
    // Whether signature (bare Base64) is the holder of publicKey's over text.
    bool verifyBareSignature(
        const QString& text, const QString& signature, const QString& publicKey, const QString& keyId) const;

    // pool
    enum class BlockRoute { StoreDirectly, Propose, Forward };
    BlockRoute chooseBlockRoute(QString* validatorId);
    bool isLocalValidator(const Validator& validator);
    void forwardPendingTransactions(const QList<ZirovaBlockchain::Transaction>& transactions);
    // Transactions this node has just stored from its peers, passed on to every other peer:
    // what a user makes reaches a validator however many hops away it is. Each is passed on
    // once, when first stored here; one already stored is never taken again.
    void passOnReceivedTransactions(const QList<IncomingTransaction>& received);
    // Sends a newly connected peer, once per connection, the newest transactions this node
    // keeps that no block carries yet (bounded as TransactionOffer says): one stored while no
    // link led on from here reaches the network once one does.
    void offerPendingTransactions(const QString& peerId);
    void forgetOfferedPeer(const QString& peerId);
    // The next block, cut from candidates (valid, in pool order): placed the way every node
    // checks a block (BlockAssembly), then checked as a peer's block is checked, before
    // anything stores or announces it. A transaction that check refuses leaves the pool and
    // the block is made again without it. Null when no block can be cut now (the reason is
    // logged); the transactions stay pooled.
    std::unique_ptr<ZirovaBlockchain::ZirovaBlock> assembleBlock(
        QList<ZirovaBlockchain::Transaction> candidates, const QString& validatorId);
    // A refill from the table on a later pass, when transactions a full pool left there wait
    // and the pool has room again.
    void refillPendingPoolWhenDrained();
    // Logs (once per signer until the pool next lets transactions go) and announces that a
    // transaction is refused because its signer holds its share of the pool.
    void noteRefusedOverShare(const ZirovaBlockchain::Transaction& transaction);
    // Processing on a later pass; unless evenBelowThreshold, only if the pool still holds a
    // full block then, so many triggers in a row cut full blocks and leave the rest waiting.
    // Triggers while a pass is queued join that pass.
    void schedulePendingProcessing(bool evenBelowThreshold = false);

    // sync and forks (the protocol and fork choice are ChainSync's; the chain side is here)
    class ChainAdapter;
    std::unique_ptr<SyncedChain> makeSyncedChain();
    // Hands a message to the network for all peers once the current operation has returned.
    void queueBroadcast(const QJsonObject& message);
    // What an answer to a pull says of this node's validator key, for the peer's information.
    QJsonObject localValidatorAdvert();
    // Stores the blocks of an answer that extend the chain, in one SQL transaction. following:
    // the next answer of the pull, when it is here already. Its checks are then planned against
    // this answer's writes before the commit and run on the workers while this answer commits;
    // the next call takes them up if its blocks are those and nothing has written to the ledger
    // since. Those blocks must outlive that call.
    SyncedChain::RunResult storeSyncedRun(const QString& peerId, SyncedChain::OwnedBlocks& received,
        const SyncedChain::OwnedBlocks* following = nullptr);
    // Changes whenever this connection writes a row or another one commits to the ledger file.
    QPair<qint64, qint64> ledgerChangeMark();
    // A sync answer is stored in one SQL transaction (the write unit "sync_answer"), the
    // automatic checkpoint off meanwhile (*autoCheckpointPages keeps the setting to put back).
    // End commits it, or rolls it back and drops what was cached inside; false then.
    bool beginSyncAnswer(WriteTransaction& answer, qint64* autoCheckpointPages);
    bool endSyncAnswer(WriteTransaction& answer, const QString& peerId, bool storedAny, qint64 autoCheckpointPages);
    // The blocks that would extend the local chain, from the first block not held yet while
    // each links to the one before and hashes as it claims: those whose checks may run ahead.
    QList<const ZirovaBlockchain::ZirovaBlock*> newLinkedRun(
        const QList<ZirovaBlockchain::ZirovaBlock*>& blocks, quint64 localHeight);
    QString forkBranchRefusal(
        const QList<const ZirovaBlockchain::ZirovaBlock*>& branch, const QString& parentHash);
    // Replaces the blocks from forkHeight on with the branch, then pools what only the
    // replaced blocks carried.
    bool adoptBranch(quint64 forkHeight, const QList<const ZirovaBlockchain::ZirovaBlock*>& branch);
    int poolTransactionsOf(const QList<const ZirovaBlockchain::ZirovaBlock*>& branch);
    // Reverted transactions that do not hold behind the new chain (their signer is no longer
    // known there, or they no longer verify), with the reason: they leave no row behind.
    using WithdrawnTransactions = QHash<QString, TransactionCheck>;
    bool reorganiseTo(quint64 forkHeight, const QList<const ZirovaBlockchain::ZirovaBlock*>& branch,
        QList<ZirovaBlockchain::Transaction>* removedTransactions,
        WithdrawnTransactions* withdrawn = nullptr);
    // Inside the reorganisation's SQL transaction, after the derived rows were made again:
    // checks the reverted transactions the branch does not carry as gossip would be checked,
    // deletes the rows of those that fail and makes their effects again.
    WithdrawnTransactions withdrawUnheldTransactions(
        const QList<const ZirovaBlockchain::ZirovaBlock*>& branch,
        const QList<ZirovaBlockchain::Transaction>& reverted, QStringList& changedUserIds);
    // The statements of a revert, inside the caller's SQL transaction, database mutex held.
    bool revertBlocksLocked(
        quint64 fromNumber, QList<ZirovaBlockchain::Transaction>& removedTransactions, QString* errorText);
    void dropBlockCache();

    // identities and effects
    // The transaction write path calls applyIdentityEffects for every stored (or offered
    // again) transaction of type 1, 2 or 3, holding the database mutex, on the connection of
    // database(). It returns the user ids whose rows changed; the caller emits identityStored
    // for each once the mutex is released. The other helpers also expect the mutex held.
    QStringList applyIdentityEffects(const ZirovaBlockchain::Transaction& transaction);
    // The users whose rows the transaction's effect concerns; *rightsChange set when it gives
    // or takes a right (then every administratively changed user may change too).
    static QStringList identitySubjectsOf(
        const ZirovaBlockchain::Transaction& transaction, bool* rightsChange);
    bool isLedgerAdministratorLocked(const QString& userId, int depth = 0);
    GlobalIdentity readIdentityRowLocked(const QString& userId, bool* queryFailed = nullptr);
    bool writeIdentityRowLocked(const GlobalIdentity& identity, QString* errorText);
    bool updateIdentityRowLocked(const GlobalIdentity& identity, int* rowsChanged, QString* errorText);
    bool deleteIdentityRowLocked(const QString& userId, QString* errorText);
    QString usernameHolderLocked(const QString& username, const QString& exceptUserId);
    void forgetCachedIdentity(const QString& userId);
    // Forgets the answers about administrator rights when the row written is one they rest on.
    void rowOfRightsChanged(const QString& userId);
    // Same key whatever the PEM's line ends and blank lines.
    static bool samePublicKey(const QByteArray& left, const QByteArray& right);

    // Where a registration stands in the ledger, so every node decides a username contest
    // alike: with a transaction id that registration's place, otherwise the user's first.
    LedgerPosition registrationPositionLocked(
        const QString& transactionId, const QString& userId, qint64 fallbackTimestamp);
    // What a query "SELECT t.data, <LedgerPosition::columns()> FROM ..." finds, in ledger order.
    static QList<PlacedTransaction> placedTransactions(QSqlQuery& query, const char* failureText);
    // Reads the rows of an executed derived-state query (id, kind, record, the position's
    // columns, block hash), parsing them on workers while it fetches; blockHashes, when given,
    // receives each row's block hash (empty for none), in the order of the result. The
    // database mutex is held by the caller.
    static bool isPlacedRowWellFormed(const PlacedTransaction& placed);
    // The user's registrations, in ledger order.
    QList<PlacedTransaction> ledgerRegistrationsLocked(const QString& userId);
    // The same with each placed by its block number alone (index 0), which is all the check
    // of a signer asks and spares reading each block's list; when two share a block, the full
    // places are read.
    QList<PlacedTransaction> ledgerRegistrationBlocksLocked(const QString& userId);
    static GlobalIdentity identityFromRegistration(const ZirovaBlockchain::Transaction& transaction);
    // Writes (or deletes) the user's row as the ledger makes it: the first registration in
    // ledger order, then the administrators' changes in ledger order, each counted when its
    // signer held the right at its place. False when the ledger leaves the user no row.
    bool recomputeIdentityLocked(const QString& userId, QStringList& changedUserIds);
    bool isAdministratorAtLocked(const QString& userId, const LedgerPosition& before);
    // Every user a grant or an administrative change names.
    QStringList administrativelyChangedUsersLocked();
    // key replacements: the account's replacements in ledger order; why one does not count at
    // its place (its administrator's right and signature there, its token not used before);
    // the public key (PEM) the account signs with at a place; whether any replacement names
    // the account. depth bounds the chain of administrators' own replacements followed.
    QList<PlacedTransaction> keyReplacementsLocked(const QString& userId);
    // A verdict at a stored block's place is kept (m_keyReplacementVerdicts).
    QString keyReplacementRefusalLocked(
        const ZirovaBlockchain::Transaction& transaction, const LedgerPosition& position, int depth = 0);
    QString judgeKeyReplacementLocked(
        const ZirovaBlockchain::Transaction& transaction, const LedgerPosition& position, int depth);
    QString publicKeyAtLocked(const QString& userId, const LedgerPosition& position, int depth = 0);
    // Every key the ledger bound to the account before the place, in order; empty when it was
    // not registered there.
    QStringList keysHeldBeforeLocked(const QString& userId, const LedgerPosition& position, int depth);
    bool hasKeyReplacementsLocked(const QString& userId);
    // The time (ms) that judges a transaction at a place: its block's, or, while pending, the
    // later of its own and now.
    qint64 timeOfPlaceLocked(const ZirovaBlockchain::Transaction& transaction, const LedgerPosition& position);
    // Whether a block before the place was made by the account: cut under its user id, or
    // signed with a key the account held.
    bool accountSignedBlockBeforeLocked(const QString& userId, const LedgerPosition& position, int depth);
    // What blocks placed is forgotten once blocks are taken back: the first registrations and
    // the key replacements' verdicts.
    void forgetWhatBlocksPlaced();
    // Deletes the row of a transaction no block carries (database mutex held); false, logged,
    // when the delete failed.
    bool withdrawPendingRowLocked(const QString& transactionId);

    // administrative changes
    // Refuses unless adminUserId is a ledger administrator and the local validator key pair
    // is that administrator's ledger key, so the signed transaction verifies as theirs.
    bool checkAdministrator(const QString& adminUserId, const QString& operation);
    // Logs and answers true for the founder's user id with any key but the pinned one.
    static bool refusesFounderKey(const QString& userId, const QByteArray& publicKey);
    bool changeBan(const QString& userId, const QString& adminUserId, const QString& reason, bool ban);
    ZirovaBlockchain::Transaction signedAdministrativeTransaction(ZirovaBlockchain::TransactionType type,
        const QString& adminUserId, const QString& userId, QJsonObject data);
    // Validates the signed transaction, then stores it and runs changeRow (database mutex
    // held) in one SQL transaction, and pools it. Empty on success, else why not.
    QString commitAdministrativeChange(
        const ZirovaBlockchain::Transaction& transaction, const std::function<bool(QString*)>& changeRow);

    // router
    // Peer-supplied text cut short for a log line, so a peer cannot flood the log.
    static QString loggable(const QString& text);

    // password reset
    enum class ResetRequestWrite { Stored, AlreadyHeld, Failed };
    ResetRequestWrite writePasswordResetRequest(const PasswordResetRequest& request, bool replaceExisting);
    // The router's branch for the five password-reset message types.
    void onPasswordResetMessage(const QString& peerId, const QString& type, const QJsonObject& message);
    void receivePasswordResetRequest(const QString& peerId, const QJsonObject& message);
    // Passes the signed notices of the tokens still open here to a peer that asks for the chain
    // (once per peer while this store lives): a user activates an account, or completes a reset,
    // on a node that joined after the token was issued.
    void passResetNoticesToPeer(const QString& peerId);
    QSet<QString> m_resetNoticesPassedTo;
    RequestQuota m_resetRequestQuota { 20, 3600 * 1000 }; // reset requests a peer may file an hour
    // The user name of the ledger administrator whose signature the message carries, or
    // empty (with *refusal set) when the message is not signed by one.
    QString verifiedResetAdministrator(const QJsonObject& message, QString* refusal);

    // side tables
    // One statement under the database mutex; a failure is logged after failureText.
    bool runSideTableStatement(const QString& sql, const QVariantList& values, const char* failureText);
    // True only when a row went.
    bool removeSideTableRow(const QString& sql, const QVariantList& values, const char* failureText);
    // The first column of the first row; 0 when the statement fails or yields nothing.
    qint64 sideTableNumber(const QString& sql, const QVariantList& values);
    QList<FollowRecord> followRows(const char* keyColumn, const QString& userId);
    CachedPage cachedPageWhere(const QString& condition, const QVariantList& values);
    QList<CachedPage> cachedPageList(bool withContent);
    // One stored follow or favourite transaction (on: follow / favourite).
    struct LedgerFollowChange
    {
        QString fromUserId;
        QString toUserId;
        bool on = false;
        QJsonObject data;
    };
    QList<LedgerFollowChange> ledgerFollowChanges(
        const QString& column, const QString& userId, bool favourites);

    // maintenance
    bool checkIdentityConsistency();
    // Inserts a rebuilt block's row and points its transactions at it; database mutex held.
    bool attachBlockLocked(const ZirovaBlockchain::ZirovaBlock* block, QString* errorText);
    // The steps of adoptFreshLedger() back on the store's thread.
    void onFreshLedgerPrepared(bool ready, const QString& errorText);
    void onFreshLedgerSwapped(bool swapped, const QString& archivedPath, const QString& errorText);
    // After the ledger under the store changed as a whole: caches and pool start empty.
    void resetPoolAndCaches();
    // A fresh ledger is in the old one's place: forgets what the old one's identity rows made
    // (the aliases of duplicate accounts) and tells the others (ledgerReplaced).
    void announceReplacedLedger();

    // prepared statements
    // The kept statements of database() on the store's own thread; null on other threads,
    // whose connections prepare each query for its one use. Database mutex held.
    PreparedStatements* preparedStatements();
    // Counts committed transaction rows; every so many, the write-ahead log is checkpointed
    // in the background, so it seldom grows to where a commit must copy it back itself.
    void noteCommittedWrites(int rows);

    // ---- members (constructed by the constructor, owned by the store) ----

    LedgerNetwork* m_networkManager = nullptr;
    QPointer<SecureSettingsManager> m_secureSettings;
    ZirovaCrypto::CryptoManager* m_cryptoManager = nullptr;
    ZirovaCrypto::BlockchainValidator* m_blockValidator = nullptr;
    ZirovaCrypto::KeyPair m_localValidatorKeyPair;
    QString m_validatorId; // the stored validator id; assigned with the local validator key pair
    // the signing time of the last validator update taken, per administrator and validator
    ValidatorUpdateReplayGuard m_validatorUpdateGuard;
    qint64 m_lastValidatorUpdateSignedAt = 0; // of the updates this node signed
    QString m_localUserId;

    // The file, its connections and statements, and the database mutex (m_databaseMutex is
    // that mutex under the name every operation of the store locks it by).
    const std::shared_ptr<StoreReadGate> m_readGate = StoreReadGate::create();
    LedgerDatabase m_ledgerDatabase;
    QMutex& m_databaseMutex;
    bool m_initialized = false;
    // Made by the first adoptFreshLedger(); a swap still running is waited for on destruction.
    std::unique_ptr<LedgerFileSwap> m_fileSwap;

    QTimer* m_syncTimer = nullptr;
    QTimer* m_cleanupTimer = nullptr;
    bool m_isSyncing = false;
    // sync: the chain as ChainSync sees it, and ChainSync (made in the constructor)
    std::unique_ptr<SyncedChain> m_syncedChain;
    std::unique_ptr<ChainSync> m_chainSync;

    QList<ZirovaBlockchain::ZirovaBlock*> m_receivedBlocks;
    QMutex m_receivedBlocksMutex;

    // pool: transactions waiting for a block, with their own mutex
    PendingPool m_pendingPool;
    QTimer* m_blockTimer = nullptr;
    int m_pendingThreshold = 10;
    // A processing pass is queued, and whether one of its triggers asked for it below the
    // threshold.
    std::atomic<bool> m_pendingPassQueued { false };
    std::atomic<bool> m_pendingPassEvenBelowThreshold { false };
    std::atomic<bool> m_pendingRefillQueued { false };
    // Signers whose refusal for their share was logged since the pool last let transactions go.
    QSet<QString> m_signersOverShare;
    // Peers offered this node's waiting transactions since they connected.
    QSet<QString> m_offeredPeers;
    int m_blockInterval = 300000; // "ledger/blockIntervalMs" in the settings may change it
    static constexpr int MinimumBlockIntervalMs = 1000;
    static constexpr int MaximumBlockIntervalMs = 3600000;

    // identities: answers of isLedgerAdministrator at depth 0, forgotten whenever a row a
    // right depends on is written, a block is stored or reverted, or a SQL transaction that
    // stayed open across calls is rolled back.
    AdministratorRightsCache m_administratorRights;
    // rights at a place in the ledger, read again whenever m_administratorRights is forgotten
    AdministratorGrants m_administratorGrants;

    QMap<QString, ZirovaBlockchain::ZirovaBlock*> m_blockCache;
    // looked up for every transaction a peer sends: hashed, not ordered (it is never walked in order)
    QHash<QString, ZirovaBlockchain::Transaction> m_transactionCache;
    QMap<QString, GlobalIdentity> m_identityCache;
    // identities: duplicate accounts and the account each stands for (reassignTransactions).
    UserAliases m_userAliases;
    CacheAccessTimes m_cacheAccessTimes;

    WaitingTransactions m_parkedTransactions; // those whose signer is not known yet
    bool m_parkedRetryConnected = false;
    // What one connection has waiting, counted and in bytes.
    struct PeerShare
    {
        int count = 0;
        qsizetype bytes = 0;
    };
    QList<IncomingTransaction> m_incomingTransactions; // bounded; drained on the next pass
    QSet<QString> m_incomingTransactionIds;
    qsizetype m_incomingBytes = 0;
    qsizetype m_incomingBytesSinceRelease = 0; // taken in since the heaps last gave memory back
    QTimer* m_heapReleaseTimer = nullptr; // child; made on the first burst
    QHash<QString, PeerShare> m_incomingByPeer; // only peers with transactions waiting
    bool m_incomingDrainScheduled = false;
    QList<QPair<const QObject*, RightsCheck>> m_rightsChecks; // store thread only

    // validators: the table and its cache
    ValidatorRegistry m_validatorRegistry;

    // consensus: the proposals and their table, the round, and the ledger as the round sees it
    class ConsensusAdapter;
    std::unique_ptr<ConsensusLedger> m_consensusLedger;
    ProposalBook* m_proposalBook = nullptr; // child
    ProofOfAuthority* m_consensus = nullptr; // child

    // blocks: while a sync answer is stored under one SQL transaction, the follow-ups of its
    // blocks wait here until that transaction commits (null otherwise; store thread only).
    QList<StoredBlockFollowUp>* m_deferredBlockFollowUps = nullptr;
    // False while a sync answer is stored: its thousands of transactions would only push out
    // of the cache what readers asked for (store thread only).
    bool m_cacheStoredTransactions = true;
    // blocks: the prepared data of the next block storeBlockInternal takes (null otherwise).
    const PreparedBlock* m_nextPreparedBlock = nullptr;
    // blocks: signatures the checks of startBlockChecks found valid for the block of a sync
    // answer being stored (empty otherwise; store thread only).
    QSet<SignatureCheckKey> m_preverifiedSignatures;
    std::unique_ptr<ChecksAhead> m_checksAhead;
    // blocks: while a sync answer is stored, what signerBefore reads of each signer, read once
    // per answer instead of once per block (store thread only). The answer only appends
    // blocks, so a signer's registrations change only when a stored block carries one, and
    // storing such a block forgets that signer; the validators and the founder do not change
    // while an answer is stored.
    bool m_rememberSigners = false;
    // community tables: set while a sync answer is stored when, as the answer began, no
    // transaction of the community kinds was pending. A row new in a block can then overtake
    // none, so its community needs no look for pending rows; writing a pending row clears it.
    bool m_noPendingCommunityRows = false;
    // blocks: each user's first registration in a block, once read (guarded by its own lock).
    PlacedRegistrations m_placedRegistrations;
    // key replacements: each verdict at a stored block's place, once judged (its own lock).
    KeyReplacementVerdicts m_keyReplacementVerdicts;
    // key replacements: the users any replacement names, read once and forgotten when a
    // replacement row is written (guarded by the database mutex).
    std::optional<QSet<QString>> m_keyReplacedUsers;
    QString m_rememberedFounderId;
    QHash<QString, FirstRegistration> m_signerRegistrations;
    QHash<QString, QString> m_validatorUsers; // signature key id -> the validator's user id, or empty
};
