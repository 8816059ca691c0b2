/*
 * Fills the console's transactions table from the ledger without blocking the window. A request
 * takes a generation number, a worker reads the newest transactions of the listed kinds and the
 * identities they mention, and the result returns to the UI thread, where it is shown only if no
 * newer request was made. Notices of new transactions do not load anything themselves; they start
 * a short timer that leads to the same fill.
 */
#include "ui/admin/admintransactionstable.h"

#include "ledger/blockchainstorage.h"
#include "ui/admin/adminconsolecontext.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminuserstab.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QPointer>
#include <QSet>
#include <QTableWidget>
#include <QTimer>
#include <QtConcurrent>

namespace {

using ZirovaBlockchain::TransactionType;

// The kinds the table shows: identities and administrators, community creation and moderators,
// and governance.
const QList<TransactionType> s_kinds = { TransactionType(1), TransactionType(2), TransactionType(3),
    TransactionType(4), TransactionType(5), TransactionType(6), TransactionType(10), TransactionType(11),
    TransactionType(23), TransactionType(24), TransactionType(25), TransactionType(26), TransactionType(27),
    TransactionType(28) };

// A burst of stored transactions reloads the table once, this long after the last of them.
constexpr int s_reloadDelayMs = 500;

// Carries plain values from the worker to the UI thread, so the handler needs no access to the
// ledger.
struct Loaded
{
    QList<BlockchainStorage::RecentTransaction> transactions;
    QList<GlobalIdentity> identities;
};

} // namespace

// Only sets up the timer; the table stays as it is until a fill is requested or a notice arrives.
AdminTransactionsTable::AdminTransactionsTable(AdminConsoleContext& context, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_reloadTimer(new QTimer(this))
{
    m_reloadTimer->setSingleShot(true);
    m_reloadTimer->setInterval(s_reloadDelayMs);
    connect(m_reloadTimer, &QTimer::timeout, this, &AdminTransactionsTable::populateTransactionsTable);
}

// A kind added to s_kinds needs a case here as well, or its rows read "Unknown".
QString AdminTransactionsTable::getTransactionTypeString(TransactionType type)
{
    switch (int(type)) {
    case 1: return QStringLiteral("User Registration");
    case 2: return QStringLiteral("User Update");
    case 3: return QStringLiteral("Global Ban");
    case 4: return QStringLiteral("Global Unban");
    case 5: return QStringLiteral("ZirovaNet Admin Appointment");
    case 6: return QStringLiteral("ZirovaNet Admin Revocation");
    case 10: return QStringLiteral("Community Creation");
    case 11: return QStringLiteral("Moderator Appointment");
    case 12: return QStringLiteral("Moderator Revocation");
    case 13: return QStringLiteral("Community Ban");
    case 14: return QStringLiteral("Community Unban");
    case 23: return QStringLiteral("Governance Proposal");
    case 24: return QStringLiteral("Governance Ballot");
    case 25: return QStringLiteral("Governance Delegation");
    case 26: return QStringLiteral("Governance Delegation Revocation");
    case 27: return QStringLiteral("Governance Vote Result");
    case 28: return QStringLiteral("Governance Rules Revision");
    default: return QStringLiteral("Unknown");
    }
}

// Column 0 holds the full transaction id, so its text is the key itself. Without a current row the
// table reports -1, and the result is empty.
QString AdminTransactionsTable::getSelectedTransactionId() const
{
    QTableWidget* table = m_context.ui()->transactionsTable;
    const int row = table->currentRow();
    const QTableWidgetItem* item = row >= 0 ? table->item(row, 0) : nullptr;
    return item ? item->text() : QString();
}

// The id is not needed because a reload reads the whole list again. A running timer is left alone:
// notices at 0, 200 and 400 ms lead to one reload at about 500 ms, counted from the first.
void AdminTransactionsTable::onNewTransactionAdded(const QString& transactionId)
{
    Q_UNUSED(transactionId)
    if (!m_reloadTimer->isActive()) {
        m_reloadTimer->start();
    }
}

void AdminTransactionsTable::populateTransactionsTable()
{
    // Raised before the store is checked, so even a call that finds no store makes loads still
    // under way count as outdated.
    const qint64 generation = ++m_transactionsRequestGeneration;
    // This fill also covers what a waiting reload would have shown, so that reload is cancelled.
    m_reloadTimer->stop();
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    if (store.isNull()) {
        qDebug() << "ZirovaNetAdminWindow: No blockchain storage available for transaction population";
        return;
    }
    auto* watcher = new QFutureWatcher<Loaded>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        // Workers may finish in any order. If requests 7 and 8 overlap and 7 returns last, its
        // rows are dropped here and populated() is not emitted for it.
        if (generation != m_transactionsRequestGeneration) {
            return; // a newer request fills the table
        }
        const Loaded loaded = watcher->result();
        QTableWidget* table = m_context.ui()->transactionsTable;
        const bool sorting = table->isSortingEnabled();
        // With sorting on, setting a cell in the sort column can move the row at once, and the
        // remaining cells would land in another row. The earlier setting is restored after the
        // last row, which also sorts the new content.
        table->setSortingEnabled(false);
        table->setRowCount(0);
        table->setRowCount(int(loaded.transactions.size()));
        int row = 0;
        for (const BlockchainStorage::RecentTransaction& recent : loaded.transactions) {
            const ZirovaBlockchain::Transaction& transaction = recent.transaction;
            QString type = getTransactionTypeString(transaction.transactionType);
            // User updates also name their action: "rename" gives "User Update (Rename)". The
            // empty check must come first, since the first character is changed in place.
            if (int(transaction.transactionType) == 2) {
                QString action = transaction.data.value(QLatin1String("action")).toString();
                if (!action.isEmpty()) {
                    action[0] = action[0].toUpper();
                    type += QStringLiteral(" (%1)").arg(action);
                }
            }
            auto* idItem = new QTableWidgetItem(transaction.transactionId);
            idItem->setToolTip(QStringLiteral("Transaction ID: %1").arg(transaction.transactionId));
            table->setItem(row, 0, idItem);
            table->setItem(row, 1, new QTableWidgetItem(type));
            table->setItem(row, 2,
                new QTableWidgetItem(AdminUsersTab::adminUserLabel(transaction.fromUserId, loaded.identities, QStringLiteral("System"))));
            table->setItem(row, 3,
                new QTableWidgetItem(AdminUsersTab::adminUserLabel(transaction.toUserId, loaded.identities, QStringLiteral("Network"))));
            table->setItem(row, 4, new QTableWidgetItem(AdminConsoleContext::formatDateTime(transaction.timestamp.toLocalTime())));
            // Confirmed means a block of the chain carries it; signed alone is still pending.
            table->setItem(row, 5, new QTableWidgetItem(recent.inBlock ? QStringLiteral("Confirmed") : QStringLiteral("Pending")));
            ++row;
        }
        table->setSortingEnabled(sorting);
        AdminConsoleForm::fitColumns(table);
        qDebug() << "ZirovaNetAdminWindow: Populated transactions table with" << row << "transactions";
        Q_EMIT populated(row);
    });
    watcher->setFuture(QtConcurrent::run([store]() {
        Loaded loaded;
        const auto ledger = store.enter();
        // If the ledger cannot be entered, an empty result is returned; the handler then clears
        // the table and emits populated(0).
        if (!ledger) {
            return loaded;
        }
        loaded.transactions = ledger->getRecentTransactions(s_kinds, MaximumRows);
        // Only the parties of these rows need a label.
        QSet<QString> parties;
        // A set keeps someone who appears in many rows from being looked up more than once.
        for (const BlockchainStorage::RecentTransaction& recent : std::as_const(loaded.transactions)) {
            parties.insert(recent.transaction.fromUserId);
            parties.insert(recent.transaction.toUserId);
        }
        // A transaction without a sender or receiver adds an empty id, which has no identity to
        // look up.
        parties.remove(QString());
        for (const QString& userId : std::as_const(parties)) {
            const GlobalIdentity identity = ledger->getIdentity(userId);
            // An identity that comes back without a user id was not found and is left out, so the
            // label code must cope with ids missing from this list.
            if (!identity.userId.isEmpty()) {
                loaded.identities.append(identity);
            }
        }
        return loaded;
    }));
}
