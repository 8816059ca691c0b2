#pragma once

#include "ledger/globalidentity.h"
#include "ledger/transaction.h"
#include "ledger/transactiontype.h"
#include "ledger/validator.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class BlockchainStorage;
class LedgerNetwork;
class QTimer;
class SecureSettingsManager;

namespace ZirovaCrypto {
class CryptoManager;
}

// The queue through which windows and managers reach the ledger store without blocking in
// it: each call queues one command and returns; a zero-interval timer runs one command per
// pass of the event loop and hands the result to the caller's callback on the GUI thread.
// A callback gets (result, error text); an empty error text means the command ran and the
// result is the store's own (which may still be false). With an error text the result is
// empty: false, an empty list, or an empty record. Callbacks always come on a later pass,
// except the refusals of a queue that is shut down or has no store, which come before the
// call returns.
class BlockchainAsyncCommandHandler : public QObject
{
    Q_OBJECT

public:
    // The numbers of the identity commands are shared with the administration console.
    enum CommandType {
        GetIdentity = 0,
        SearchIdentities = 1,
        IsUserBanned = 2,
        UpdateIdentity = 3,
        DeleteIdentity = 4,
        BanUser = 5,
        UnbanUser = 6,
        GetValidatorByUserId = 7,
        GetTransactionsByType = 8,
        StoreTransaction = 9,
        RestoreFounderKey = 10
    };
    Q_ENUM(CommandType)

    template<typename Result> using Callback = std::function<void(Result, const QString&)>;

    static constexpr int DEFAULT_SYNC_TIMEOUT_MS = 5000;

    explicit BlockchainAsyncCommandHandler(QObject* parent = nullptr);
    ~BlockchainAsyncCommandHandler() override;

    // Opens the ledger store inside this call and emits initializationComplete once: before
    // returning, or after the queued restoration of the founder's pinned key when the
    // stored founder identity no longer carries it (or the founder is missing altogether,
    // in which case the founder's registration is seeded).
    void initialize(BlockchainStorage* storage, LedgerNetwork* networkManager,
        SecureSettingsManager* secureSettings, ZirovaCrypto::CryptoManager* cryptoManager);
    bool isInitialized() const;
    // Refuses every later command; commands still queued are answered at once with
    // "Blockchain handler not available".
    void shutdown();

    void getTransactionsByTypeAsync(ZirovaBlockchain::TransactionType type,
        Callback<const QList<ZirovaBlockchain::Transaction>&> callback);
    void storeTransactionAsync(const ZirovaBlockchain::Transaction& transaction, Callback<bool> callback);
    void searchIdentitiesAsync(const QString& searchTerm, Callback<const QList<GlobalIdentity>&> callback);
    void getIdentityAsync(const QString& userId, Callback<const GlobalIdentity&> callback);
    void isUserBannedAsync(const QString& userId, Callback<bool> callback);
    void banUserAsync(
        const QString& userId, const QString& adminUserId, const QString& reason, Callback<bool> callback);
    void unbanUserAsync(
        const QString& userId, const QString& adminUserId, const QString& reason, Callback<bool> callback);
    void updateIdentityAsync(const GlobalIdentity& identity, const QString& adminUserId,
        const QString& reason, Callback<bool> callback);
    void deleteIdentityAsync(
        const QString& userId, const QString& adminUserId, const QString& reason, Callback<bool> callback);
    void getValidatorByUserIdAsync(const QString& userId, Callback<const Validator&> callback);

    // The synchronous form of any command: queues it and waits for its result in a nested
    // event loop. After timeoutMs the wait ends with "Command timed out" and an invalid
    // result; the command still runs later, its result dropped. The result is what the
    // store returned, wrapped: bool, QList<Transaction>, QList<GlobalIdentity>,
    // GlobalIdentity or Validator.
    QVariant runCommandSync(CommandType type, const QVariantMap& parameters,
        int timeoutMs = DEFAULT_SYNC_TIMEOUT_MS, QString* errorText = nullptr);

Q_SIGNALS:
    void initializationComplete(bool success);

protected:
    // Runs one command against the store, which is known to exist. Tests replace it to
    // drive the queue without a ledger; an exception thrown here becomes the command's
    // error text and the queue goes on.
    virtual QVariant executeCommand(CommandType type, const QVariantMap& parameters);
    BlockchainStorage* storage() const;

private:
    using Delivery = std::function<void(const QVariant& result, const QString& errorText)>;
    struct PendingCommand
    {
        CommandType type = GetIdentity;
        QVariantMap parameters;
        Delivery deliver;
    };

    void enqueue(CommandType type, const QVariantMap& parameters, Delivery deliver);
    void runNextCommand();
    void scheduleNextPass();
    bool founderKeyNeedsRestoring();

    QPointer<BlockchainStorage> m_storage;
    QTimer* m_timer = nullptr;
    QMutex m_queueMutex;
    QQueue<PendingCommand> m_queue; // guarded by m_queueMutex
    bool m_shutDown = false; // guarded by m_queueMutex
    bool m_initialized = false;
};
