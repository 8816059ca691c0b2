/*
 * Runs ledger store operations one at a time from a queue, one for each firing of a zero-interval
 * timer. The typed calls pack their arguments into a QVariantMap and wrap the caller's callback
 * with deliverTo(); enqueue() accepts or refuses the command, runNextCommand() takes it out,
 * executeCommand() calls the store, and the result goes to the callback. runCommandSync() takes
 * the same path and waits in a nested event loop. The mutex guards the queue and the shutdown flag
 * and is released before a callback runs, so callbacks may queue further commands.
 */
#include "ledger/blockchainasynccommandhandler.h"

#include "core/firstadminconfig.h"
#include "ledger/blockchainstorage.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <exception>
#include <memory>
#include <type_traits>

using ZirovaBlockchain::Transaction;

namespace {

// The answer to a command refused by enqueue() or dropped by shutdown(); the text below it is for
// a store destroyed while its command waited.
const QString s_handlerNotAvailable = QStringLiteral("Blockchain handler not available");
const QString s_storageNotAvailable = QStringLiteral("Blockchain storage not available");

const QString s_userId = QStringLiteral("userId");
const QString s_adminUserId = QStringLiteral("adminUserId");
const QString s_reason = QStringLiteral("reason");

// Turns the queue's untyped answer into the caller's typed callback: with an error text the
// caller gets an empty result (false, an empty list, a default record).
template<typename Result>
std::function<void(const QVariant&, const QString&)> deliverTo(
    std::function<void(Result, const QString&)> callback)
{
    using Value = std::remove_cvref_t<Result>;
    // Result may be a const reference, while QVariant::value() needs the plain type, hence Value.
    // An empty callback is allowed: the command still runs and its result is dropped.
    return [callback = std::move(callback)](const QVariant& result, const QString& errorText) {
        if (callback) {
            callback(errorText.isEmpty() ? result.value<Value>() : Value(), errorText);
        }
    };
}

// The keys must match those executeCommand() reads, since a missing one yields an empty string
// there without an error.
QVariantMap adminParameters(const QString& userId, const QString& adminUserId, const QString& reason)
{
    return { { s_userId, userId }, { s_adminUserId, adminUserId }, { s_reason, reason } };
}

} // namespace

BlockchainAsyncCommandHandler::BlockchainAsyncCommandHandler(QObject* parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, &BlockchainAsyncCommandHandler::runNextCommand);
}

BlockchainAsyncCommandHandler::~BlockchainAsyncCommandHandler()
{
    // Commands still queued are dropped without their callbacks: those often capture windows
    // that are being destroyed along with this queue.
    QMutexLocker locker(&m_queueMutex);
    m_shutDown = true;
    m_queue.clear();
}

void BlockchainAsyncCommandHandler::initialize(BlockchainStorage* storage, LedgerNetwork* networkManager,
    SecureSettingsManager* secureSettings, ZirovaCrypto::CryptoManager* cryptoManager)
{
    if (!storage) {
        qWarning() << "[BlockchainAsyncCommandHandler] Cannot initialize with null blockchain storage";
        Q_EMIT initializationComplete(false);
        return;
    }
    // A second call reports false though the store of the first stays in use.
    if (m_initialized) {
        qWarning() << "[BlockchainAsyncCommandHandler] Already initialized";
        Q_EMIT initializationComplete(false);
        return;
    }
    // A store that is already open is taken as it is; the three managers passed in are then
    // unused.
    const bool opened
        = storage->isInitialized() || storage->initialize(networkManager, secureSettings, cryptoManager);
    if (!opened) {
        qCritical() << "[BlockchainAsyncCommandHandler] The ledger store could not be opened";
        Q_EMIT initializationComplete(false);
        return;
    }
    {
        // Matters if shutdown() came before the first successful initialize(); after one,
        // m_initialized has already turned the call away.
        QMutexLocker locker(&m_queueMutex);
        m_shutDown = false;
    }
    // Set before the founder check, which reads through m_storage, and before enqueue(), which
    // refuses commands without a store.
    m_storage = storage;
    m_initialized = true;

    if (!founderKeyNeedsRestoring()) {
        Q_EMIT initializationComplete(true);
        return;
    }
    qWarning()
        << "[BlockchainAsyncCommandHandler] The stored founder identity is missing or does not carry the "
           "pinned founder key; restoring it";
    // The outcome is reported from the callback, so m_initialized is already true while the
    // restoration waits its turn in the queue.
    enqueue(RestoreFounderKey, { { s_userId, FirstAdminConfig::founderUserId() } },
        [this](const QVariant& result, const QString& errorText) {
            const bool restored = errorText.isEmpty() && result.toBool();
            if (restored) {
                qInfo() << "[BlockchainAsyncCommandHandler] Founder key restored";
            } else {
                qCritical() << "[BlockchainAsyncCommandHandler] Restoring the founder key failed:"
                            << errorText;
            }
            Q_EMIT initializationComplete(restored);
        });
}

bool BlockchainAsyncCommandHandler::isInitialized() const
{
    // Stays true after shutdown() and says nothing of a founder restoration still queued.
    return m_initialized;
}

void BlockchainAsyncCommandHandler::shutdown()
{
    // Swapped out under the lock and answered outside it: a callback that queues a new command
    // would otherwise lock the non-recursive mutex twice and hang. Such a command is refused, as
    // m_shutDown is already set.
    QQueue<PendingCommand> abandoned;
    {
        QMutexLocker locker(&m_queueMutex);
        m_shutDown = true;
        abandoned.swap(m_queue);
    }
    // A QTimer may be stopped from its own thread alone. After a call from elsewhere it may still
    // fire once, and runNextCommand() then finds the queue empty.
    if (QThread::currentThread() == thread()) {
        m_timer->stop();
    }
    for (const PendingCommand& command : std::as_const(abandoned)) {
        command.deliver(QVariant(), s_handlerNotAvailable);
    }
}

BlockchainStorage* BlockchainAsyncCommandHandler::storage() const
{
    return m_storage.data();
}

void BlockchainAsyncCommandHandler::getTransactionsByTypeAsync(
    ZirovaBlockchain::TransactionType type, Callback<const QList<ZirovaBlockchain::Transaction>&> callback)
{
    enqueue(GetTransactionsByType, { { QStringLiteral("type"), int(type) } }, deliverTo(std::move(callback)));
}

void BlockchainAsyncCommandHandler::storeTransactionAsync(
    const ZirovaBlockchain::Transaction& transaction, Callback<bool> callback)
{
    // QVariant::fromValue() copies the transaction, so the caller's object may be gone when the
    // command runs.
    enqueue(StoreTransaction, { { QStringLiteral("transaction"), QVariant::fromValue(transaction) } },
        deliverTo(std::move(callback)));
}

void BlockchainAsyncCommandHandler::searchIdentitiesAsync(
    const QString& searchTerm, Callback<const QList<GlobalIdentity>&> callback)
{
    enqueue(
        SearchIdentities, { { QStringLiteral("searchTerm"), searchTerm } }, deliverTo(std::move(callback)));
}

void BlockchainAsyncCommandHandler::getIdentityAsync(
    const QString& userId, Callback<const GlobalIdentity&> callback)
{
    enqueue(GetIdentity, { { s_userId, userId } }, deliverTo(std::move(callback)));
}

void BlockchainAsyncCommandHandler::isUserBannedAsync(const QString& userId, Callback<bool> callback)
{
    enqueue(IsUserBanned, { { s_userId, userId } }, deliverTo(std::move(callback)));
}

void BlockchainAsyncCommandHandler::banUserAsync(
    const QString& userId, const QString& adminUserId, const QString& reason, Callback<bool> callback)
{
    enqueue(BanUser, adminParameters(userId, adminUserId, reason), deliverTo(std::move(callback)));
}

void BlockchainAsyncCommandHandler::unbanUserAsync(
    const QString& userId, const QString& adminUserId, const QString& reason, Callback<bool> callback)
{
    enqueue(UnbanUser, adminParameters(userId, adminUserId, reason), deliverTo(std::move(callback)));
}

void BlockchainAsyncCommandHandler::updateIdentityAsync(const GlobalIdentity& identity,
    const QString& adminUserId, const QString& reason, Callback<bool> callback)
{
    enqueue(UpdateIdentity,
        { { QStringLiteral("identity"), QVariant::fromValue(identity) }, { s_adminUserId, adminUserId },
            { s_reason, reason } },
        deliverTo(std::move(callback)));
}

void BlockchainAsyncCommandHandler::deleteIdentityAsync(
    const QString& userId, const QString& adminUserId, const QString& reason, Callback<bool> callback)
{
    enqueue(DeleteIdentity, adminParameters(userId, adminUserId, reason), deliverTo(std::move(callback)));
}

void BlockchainAsyncCommandHandler::getValidatorByUserIdAsync(
    const QString& userId, Callback<const Validator&> callback)
{
    enqueue(GetValidatorByUserId, { { s_userId, userId } }, deliverTo(std::move(callback)));
}

QVariant BlockchainAsyncCommandHandler::runCommandSync(
    CommandType type, const QVariantMap& parameters, int timeoutMs, QString* errorText)
{
    // Shared with the queued command, which may answer after this wait has given up.
    struct Outcome
    {
        bool answered = false;
        bool abandoned = false;
        QVariant result;
        QString errorText;
        QEventLoop* loop = nullptr;
    };
    auto outcome = std::make_shared<Outcome>();
    QEventLoop loop;
    outcome->loop = &loop;

    enqueue(type, parameters, [outcome](const QVariant& result, const QString& error) {
        if (outcome->abandoned) {
            return;
        }
        outcome->answered = true;
        outcome->result = result;
        outcome->errorText = error;
        if (outcome->loop) {
            outcome->loop->quit();
        }
    });
    // A refused command has answered inside enqueue(), before the loop runs. A quit() at that
    // point has no lasting effect, so exec() would wait out the whole timeout.
    if (!outcome->answered) {
        QTimer timeout;
        timeout.setSingleShot(true);
        connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        timeout.start(timeoutMs);
        // Other events, further commands among them, are handled during this wait, so the caller's
        // state may change before it ends.
        loop.exec();
    }
    // The loop lives on this stack frame, and a late answer must not reach it.
    outcome->loop = nullptr;
    if (!outcome->answered) {
        // Giving up does not cancel the command: a ban that waits 6000 ms behind others under a
        // 5000 ms timeout gives an invalid result here and is still passed to the store later.
        outcome->abandoned = true;
        outcome->errorText = QStringLiteral("Command timed out");
        qWarning() << "[BlockchainAsyncCommandHandler] Command timed out:" << type;
    }
    if (errorText) {
        *errorText = outcome->errorText;
    }
    return outcome->errorText.isEmpty() ? outcome->result : QVariant();
}

void BlockchainAsyncCommandHandler::enqueue(CommandType type, const QVariantMap& parameters, Delivery deliver)
{
    {
        QMutexLocker locker(&m_queueMutex);
        // Tested under the same lock shutdown() takes, so a command is either queued before the
        // swap there or refused here.
        if (!m_shutDown && m_storage) {
            m_queue.enqueue(PendingCommand { type, parameters, std::move(deliver) });
            locker.unlock();
            scheduleNextPass();
            return;
        }
    }
    deliver(QVariant(), s_handlerNotAvailable);
}

void BlockchainAsyncCommandHandler::scheduleNextPass()
{
    // A timer can be started from its own thread alone; other threads post the start to that
    // thread's event loop.
    if (QThread::currentThread() == thread()) {
        if (!m_timer->isActive()) {
            m_timer->start();
        }
        return;
    }
    QMetaObject::invokeMethod(m_timer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
}

void BlockchainAsyncCommandHandler::runNextCommand()
{
    PendingCommand command;
    {
        QMutexLocker locker(&m_queueMutex);
        if (m_queue.isEmpty()) {
            return;
        }
        command = m_queue.dequeue();
        // Armed before the command runs, so the rest of the queue goes on even if a callback opens
        // a nested event loop, as runCommandSync() does. With three commands queued, the first two
        // passes arm the timer and the third leaves it idle.
        if (!m_queue.isEmpty()) {
            m_timer->start();
        }
    }

    QVariant result;
    QString errorText;
    if (!m_storage) {
        errorText = s_storageNotAvailable;
    } else {
        // An exception must not escape into the event loop; it becomes this command's error text,
        // and later commands run as usual.
        try {
            result = executeCommand(command.type, command.parameters);
        } catch (const std::exception& exception) {
            errorText = QStringLiteral("Exception during command execution: %1")
                            .arg(QString::fromUtf8(exception.what()));
        } catch (...) {
            errorText = QStringLiteral("Unknown exception during command execution");
        }
    }
    if (!errorText.isEmpty()) {
        qWarning() << "[BlockchainAsyncCommandHandler] Command" << command.type << "failed:" << errorText;
    }
    command.deliver(result, errorText);
}

QVariant BlockchainAsyncCommandHandler::executeCommand(CommandType type, const QVariantMap& parameters)
{
    BlockchainStorage* store = m_storage.data();
    const QString userId = parameters.value(s_userId).toString();
    const QString adminUserId = parameters.value(s_adminUserId).toString();
    const QString reason = parameters.value(s_reason).toString();
    switch (type) {
    case GetIdentity:
        return QVariant::fromValue(store->getIdentity(userId));
    case SearchIdentities:
        return QVariant::fromValue(
            store->searchIdentities(parameters.value(QStringLiteral("searchTerm")).toString()));
    case IsUserBanned:
        return store->isUserBanned(userId);
    case UpdateIdentity:
        return store->updateIdentity(
            parameters.value(QStringLiteral("identity")).value<GlobalIdentity>(), adminUserId, reason);
    case DeleteIdentity:
        return store->deleteIdentity(userId, adminUserId, reason);
    case BanUser:
        return store->banUser(userId, adminUserId, reason);
    case UnbanUser:
        return store->unbanUser(userId, adminUserId, reason);
    case GetValidatorByUserId:
        return QVariant::fromValue(store->getValidatorByUserId(userId));
    case GetTransactionsByType:
        return QVariant::fromValue(
            store->getTransactionsByType(static_cast<ZirovaBlockchain::TransactionType>(
                parameters.value(QStringLiteral("type")).toInt())));
    case StoreTransaction:
        return store->storeTransaction(parameters.value(QStringLiteral("transaction")).value<Transaction>(),
            BlockchainStorage::ValidateAndEnqueue);
    // The userId queued with this command is not used here: id and key come from FirstAdminConfig,
    // so the command cannot be aimed at another user.
    case RestoreFounderKey:
        // A ledger without the founder (from before the founder was seeded) gets the same
        // deterministic registration every new ledger has.
        if (store->getIdentity(FirstAdminConfig::founderUserId()).userId.isEmpty()) {
            return store->seedFounder();
        }
        // Only ever the pinned key: the store's founder guard refuses any other.
        return store->updateIdentityPublicKey(
            FirstAdminConfig::founderUserId(), FirstAdminConfig::founderPublicKeyPem().toUtf8());
    }
    // Reached for a number outside CommandType; the caller gets an invalid result with an empty
    // error text.
    return QVariant();
}

bool BlockchainAsyncCommandHandler::founderKeyNeedsRestoring()
{
    const QString founderId = FirstAdminConfig::founderUserId();
    // A missing founder shows as a record with an empty userId; that is tested first, so no key is
    // compared for it.
    const GlobalIdentity founder = m_storage->getIdentity(founderId);
    return founder.userId.isEmpty() || !FirstAdminConfig::verifyFounderIdentity(founderId, founder.publicKey);
}
