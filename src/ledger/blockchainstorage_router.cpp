// The ledger's single entry point for peer messages: reads "type" and hands the message to
// the operation that owns that kind. Every field a handler needs is checked by that handler;
// the router only makes sure that a message it cannot read costs nothing.

#include "core/loggingutils.h"
#include "ledger/blockchainstorage.h"
#include "ledger/chainsync.h"
#include "ledger/ledgerlogging.h"

#include "ledger/zirovablock.h"

#include <QDebug>
#include <QMetaObject>

namespace {

// Types are compared exactly; "Block" or "block " are not ledger messages.
const QString s_blockType = QStringLiteral("block");
const QString s_transactionType = QStringLiteral("transaction");
const QString s_syncRequestType = QStringLiteral("sync_request");
const QString s_syncResponseType = QStringLiteral("sync_response");
const QString s_validatorSyncRequestType = QStringLiteral("validator_sync_request");

// Each password-reset type checks its own message: a request may come from anyone, every
// other change only with a ledger administrator's signature.
const QStringList s_passwordResetTypes = { QStringLiteral("password_reset_request"),
    QStringLiteral("password_reset_approval"), QStringLiteral("password_reset_denial"),
    QStringLiteral("password_reset_token_generated"), QStringLiteral("password_reset_completed") };

} // namespace

QString BlockchainStorage::loggable(const QString& text)
{
    constexpr int limit = 64;
    return text.size() <= limit ? text : text.left(limit) + QStringLiteral("...");
}

void BlockchainStorage::onNetworkMessageReceived(const QString& peerId, const QJsonObject& message)
{
    const QString type = message.value(QStringLiteral("type")).toString();
    // A line per message would flood the log (and the logger's thread) when peers send
    // transactions by the thousand: only on request.
    if (LedgerLogging::verbose()) {
        qDebug() << "[BlockchainStorage] messageReceived lambda: peerId =" << loggable(peerId)
                 << "type =" << loggable(type);
    }

    if (type == s_blockType) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] Routing to onBlockReceived";
        onBlockReceived(peerId, message);
    } else if (type == s_transactionType) {
        onTransactionReceived(peerId, message);
    } else if (type == s_syncRequestType) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] Routing to onSyncRequest";
        onSyncRequest(peerId, message);
        passResetNoticesToPeer(peerId);
    } else if (type == s_syncResponseType) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] Routing to onSyncResponse";
        onSyncResponse(peerId, message);
    } else if (type == s_validatorSyncRequestType) {
        qCDebug(lcPeerInput) << "[BlockchainStorage] Received validator_sync_request from"
                             << loggable(peerId);
        syncValidatorsToPeer(peerId);
    } else if (s_passwordResetTypes.contains(type)) {
        onPasswordResetMessage(peerId, type, message);
    }
}

void BlockchainStorage::onBlockReceived(const QString& peerId, const QJsonObject& blockData)
{
    // The block under "block", or a bare block object at the top level.
    QJsonObject blockJson = blockData;
    const QJsonValue wrapped = blockData.value(QStringLiteral("block"));
    if (!wrapped.isUndefined()) {
        blockJson = wrapped.isObject() ? wrapped.toObject() : QJsonObject();
    }

    ZirovaBlockchain::ZirovaBlock* block = blockJson.isEmpty() ? nullptr : blockFromJson(blockJson);
    if (!block) {
        qWarning() << "Invalid block received from peer:" << loggable(peerId);
        return;
    }

    // An announced block that the store refuses for want of its parent shows this node is
    // behind: ask the announcer for what is missing at once instead of waiting for the next
    // periodic pass. Checked after the queued store has run, so blocks still on their way in
    // do not count as missing; requests to one peer are throttled, so a stream of
    // announcements asks once.
    const QString announcedHash = block->hash();
    const quint64 announcedNumber = block->blockNumber();
    processBlockFromPeer(peerId, block);
    QMetaObject::invokeMethod(
        this,
        [this, peerId, announcedHash, announcedNumber]() {
            if (m_initialized && !hasBlock(announcedHash, true)
                && announcedNumber > getBlockchainHeight() + 1) {
                m_chainSync->requestMissingBlocksFrom(peerId);
            }
        },
        Qt::QueuedConnection);
}
