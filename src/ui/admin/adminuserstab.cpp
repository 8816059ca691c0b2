#include "ui/admin/adminuserstab.h"

#include "identity/globalidentitymanager.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "network/networkmanager.h"
#include "ui/admin/adminconsolecontext.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminprompts.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFutureWatcher>
#include <QHeaderView>
#include <QHash>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTableWidget>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <memory>
#include <numeric>

namespace {

// A burst of stored identities (a catch-up) reloads the table once, after it.
constexpr int s_usersReloadDelayMs = 300;
// Rows put into the table per pass of the event loop: a few milliseconds of work each, so the
// window keeps answering while ten thousand rows go in.
constexpr int s_rowsPerPass = 250;

QString roleOf(const GlobalIdentity& identity)
{
    if (identity.isZirovaNetAdmin) {
        return QStringLiteral("Admin");
    }
    return identity.isVerified ? QStringLiteral("Verified") : QStringLiteral("Unverified");
}

QString statusOf(const GlobalIdentity& identity)
{
    QString status = identity.isBanned ? QStringLiteral("Banned") : QStringLiteral("Active");
    if (identity.isBanned && !identity.banReason.isEmpty()) {
        status += QStringLiteral(" (%1)").arg(identity.banReason);
    }
    return status;
}

QDateTime localTimeOf(qint64 milliseconds)
{
    return QDateTime::fromSecsSinceEpoch(milliseconds / 1000);
}

} // namespace

AdminUsersTab::AdminUsersTab(AdminConsoleContext& context, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_reloadTimer(new QTimer(this))
{
    m_reloadTimer->setSingleShot(true);
    m_reloadTimer->setInterval(s_usersReloadDelayMs);
    connect(m_reloadTimer, &QTimer::timeout, this, &AdminUsersTab::populateUsersTable);
}

void AdminUsersTab::appendCanonicalIdentity(QList<GlobalIdentity>& list, const GlobalIdentity& identity)
{
    const QString key = identity.userId.trimmed();
    if (key.isEmpty()) {
        return;
    }
    for (GlobalIdentity& entry : list) {
        if (entry.userId.trimmed() != key) {
            continue;
        }
        if (entry.username.isEmpty()) {
            entry.username = identity.username;
        }
        if ((entry.displayName.isEmpty() || identity.lastSeen > entry.lastSeen) && !identity.displayName.isEmpty()) {
            entry.displayName = identity.displayName;
        }
        entry.isVerified = entry.isVerified || identity.isVerified;
        entry.isZirovaNetAdmin = entry.isZirovaNetAdmin || identity.isZirovaNetAdmin;
        if (identity.lastSeen >= entry.lastSeen) {
            entry.isBanned = identity.isBanned;
            entry.banReason = identity.banReason;
        }
        if (entry.registrationTimestamp <= 0
            || (identity.registrationTimestamp > 0 && identity.registrationTimestamp < entry.registrationTimestamp)) {
            entry.registrationTimestamp = identity.registrationTimestamp;
        }
        entry.lastSeen = std::max(entry.lastSeen, identity.lastSeen);
        return;
    }
    list.append(identity);
}

QString AdminUsersTab::adminUserLabel(
    const QString& userId, const QList<GlobalIdentity>& identities, const QString& fallback)
{
    if (userId.isEmpty()) {
        return fallback;
    }
    for (const GlobalIdentity& identity : identities) {
        if (identity.userId == userId) {
            return QStringLiteral("%1 / %2 (%3)")
                .arg(identity.username.isEmpty() ? QStringLiteral("Unknown username") : identity.username,
                    identity.displayName.isEmpty() ? QStringLiteral("Unknown display name") : identity.displayName,
                    userId);
        }
    }
    return userId;
}

void AdminUsersTab::populateUsersTable()
{
    const qint64 generation = ++m_usersRequestGeneration;
    m_reloadTimer->stop();
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    if (!m_context.identityManager || store.isNull()) {
        qDebug() << "ZirovaNetAdminWindow: No identity manager or blockchain storage available for user population";
        return;
    }
    // What only the GUI thread may read is taken now; the ledger is read, merged and turned
    // into row texts on a worker, so a large ledger does not hold up the window.
    const GlobalIdentity current = m_context.identityManager->hasValidIdentity()
        ? m_context.identityManager->getCurrentIdentity()
        : GlobalIdentity();
    const QList<PeerInfo> peers = m_context.networkManager ? m_context.networkManager->getConnectedPeers() : QList<PeerInfo>();
    QTableWidget* table = m_context.ui()->usersTable;
    if (!m_filling) {
        m_sortingWanted = table->isSortingEnabled();
    }
    Order order;
    if (m_sortingWanted) {
        order.column = table->horizontalHeader()->sortIndicatorSection();
        order.order = table->horizontalHeader()->sortIndicatorOrder();
    }
    auto* watcher = new QFutureWatcher<Rows>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_usersRequestGeneration) {
            return; // a newer request is under way
        }
        applyRows(std::make_shared<Rows>(watcher->result()), generation);
    });
    watcher->setFuture(
        QtConcurrent::run([store, current, peers, order]() { return buildRows(store, current, peers, order); }));
}

AdminUsersTab::Rows AdminUsersTab::buildRows(const GatedPointer<BlockchainStorage>& store, const GlobalIdentity& current,
    const QList<PeerInfo>& peers, const Order& order)
{
    Rows rows;
    const auto ledger = store.enter();
    if (!ledger) {
        return rows;
    }
    QList<GlobalIdentity> users;
    QHash<QString, qsizetype> index;
    const QList<GlobalIdentity> found = ledger->searchIdentities(QString());
    users.reserve(found.size() + 1);
    const auto add = [&users, &index](const GlobalIdentity& identity) {
        const QString key = identity.userId.trimmed();
        // The genesis block's registration names the network itself, not a user to manage.
        if (key.isEmpty() || identity.username == QLatin1String("GENESIS_SYSTEM")) {
            return;
        }
        const auto existing = index.constFind(key);
        if (existing == index.constEnd()) {
            index.insert(key, users.size());
            users.append(identity);
            return;
        }
        // The same account twice: merged as appendCanonicalIdentity merges.
        QList<GlobalIdentity> one { users.at(*existing) };
        appendCanonicalIdentity(one, identity);
        users[*existing] = one.first();
    };
    for (const GlobalIdentity& identity : found) {
        add(identity);
    }
    add(current);
    rows.ledgerRows = int(users.size());

    // Connected peers the ledger has no identity for are listed apart, under the id their
    // connection proved (or announced), and cannot be acted on. A peer that goes by an id or
    // a name already listed is a further link or an older record of someone listed: the
    // account's own row speaks for it.
    const auto folded = [](const QString& text) { return text.trimmed().toCaseFolded(); };
    QSet<QString> listedIds;
    QSet<QString> listedNames;
    for (const GlobalIdentity& user : std::as_const(users)) {
        listedIds.insert(folded(user.userId));
        if (!folded(user.username).isEmpty()) {
            listedNames.insert(folded(user.username));
        }
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const PeerInfo& peer : peers) {
        const QString key = peer.userId.isEmpty() ? peer.username : peer.userId;
        if (folded(key).isEmpty() || listedIds.contains(folded(key))
            || (!folded(peer.username).isEmpty() && listedNames.contains(folded(peer.username)))) {
            continue;
        }
        listedIds.insert(folded(key));
        if (!folded(peer.username).isEmpty()) {
            listedNames.insert(folded(peer.username));
        }
        index.insert(key.trimmed(), users.size());
        GlobalIdentity row;
        row.userId = key;
        row.username = peer.username;
        row.displayName = peer.username;
        row.registrationTimestamp = now;
        row.lastSeen = now;
        users.append(row);
    }

    QList<QStringList> cells;
    cells.reserve(users.size());
    for (qsizetype position = 0; position < users.size(); ++position) {
        const GlobalIdentity& user = users.at(position);
        const bool ledger = position < rows.ledgerRows;
        cells.append({ user.userId, user.username.isEmpty() ? user.displayName : user.username, user.displayName,
            ledger ? roleOf(user) : QStringLiteral("Peer (no ledger identity)"), statusOf(user),
            AdminConsoleContext::formatDateTime(localTimeOf(user.registrationTimestamp)),
            AdminConsoleContext::formatDateTime(localTimeOf(user.lastSeen)), QStringLiteral("Actions") });
        if (ledger && user.isZirovaNetAdmin) {
            rows.flaggedAdministrators.append(user.userId);
        }
    }

    // The order the table's own sort gives (texts compared as the items compare them, ties
    // kept in place), so that switching sorting back on moves nothing.
    QList<qsizetype> positions(cells.size());
    std::iota(positions.begin(), positions.end(), 0);
    if (order.column >= 0 && !cells.isEmpty() && order.column < cells.first().size()) {
        const int column = order.column;
        const bool ascending = order.order == Qt::AscendingOrder;
        std::stable_sort(positions.begin(), positions.end(), [&cells, column, ascending](qsizetype a, qsizetype b) {
            const QString& left = cells.at(a).at(column);
            const QString& right = cells.at(b).at(column);
            return ascending ? left < right : right < left;
        });
    }
    rows.cells.reserve(cells.size());
    rows.hasIdentity.reserve(cells.size());
    for (const qsizetype position : std::as_const(positions)) {
        rows.cells.append(cells.at(position));
        rows.hasIdentity.append(position < rows.ledgerRows);
    }
    return rows;
}

void AdminUsersTab::applyRows(const std::shared_ptr<Rows>& rows, qint64 generation, int from)
{
    if (generation != m_usersRequestGeneration) {
        return;
    }
    QTableWidget* table = m_context.ui()->usersTable;
    if (from == 0) {
        // Items are set while the table does not sort, or each one would move its row.
        m_filling = true;
        table->setSortingEnabled(false);
    }
    // A slice per pass of the event loop. The items of the last fill are given their new
    // texts rather than deleted and made again, and the search is applied as rows go in:
    // neither is then left for one long pass over the whole table.
    const int total = int(rows->cells.size());
    const int end = std::min(total, from + s_rowsPerPass);
    if (table->rowCount() < end) {
        table->setRowCount(end);
    }
    const QString term = m_context.ui()->userSearchEdit->text().trimmed();
    table->setUpdatesEnabled(false);
    for (int row = from; row < end; ++row) {
        const QStringList& cells = rows->cells.at(row);
        for (int column = 0; column < cells.size(); ++column) {
            QTableWidgetItem* item = table->item(row, column);
            if (!item) {
                table->setItem(row, column, new QTableWidgetItem(cells.at(column)));
            } else if (item->text() != cells.at(column)) {
                item->setText(cells.at(column));
            }
        }
        table->item(row, 0)->setData(HasIdentityRole, rows->hasIdentity.at(row));
        const bool hidden = !matchesSearch(row, term);
        if (table->isRowHidden(row) != hidden) {
            table->setRowHidden(row, hidden);
        }
    }
    table->setUpdatesEnabled(true);
    if (end < total) {
        QTimer::singleShot(0, this, [this, rows, generation, end] { applyRows(rows, generation, end); });
        return;
    }
    finishFill(*rows);
}

void AdminUsersTab::finishFill(const Rows& rows)
{
    QTableWidget* table = m_context.ui()->usersTable;
    // Rows beyond the new fill go, a slice at a time from the end, so that no pass deletes
    // thousands of items at once.
    if (table->rowCount() > rows.cells.size()) {
        const int keep = std::max(int(rows.cells.size()), table->rowCount() - s_rowsPerPass);
        table->setRowCount(keep);
        const qint64 generation = m_usersRequestGeneration;
        auto copy = std::make_shared<Rows>(rows);
        QTimer::singleShot(0, this, [this, copy, generation] {
            if (generation == m_usersRequestGeneration) {
                finishFill(*copy);
            }
        });
        return;
    }
    // The rows are already in the sorted order, so this moves nothing.
    table->setSortingEnabled(m_sortingWanted);
    // Wide enough for each column's heading and cells, so no name or date is cut off.
    table->resizeColumnsToContents();
    m_filling = false;
    // Rights come from the ledger's chain; the row's flag only says whom to ask about.
    m_listedUsers = rows.ledgerRows;
    m_listedAdministrators = 0;
    for (const QString& userId : std::as_const(rows.flaggedAdministrators)) {
        if (m_context.identityManager && m_context.identityManager->verifyAdminPrivileges(userId)) {
            ++m_listedAdministrators;
        }
    }
    Q_EMIT usersCounted(m_listedUsers, m_listedAdministrators);
    qDebug() << "ZirovaNetAdminWindow: Populated users table with" << table->rowCount() << "users";
}

QString AdminUsersTab::getSelectedUserId() const
{
    QTableWidget* table = m_context.ui()->usersTable;
    const int row = table->currentRow();
    const QTableWidgetItem* item = row >= 0 ? table->item(row, 0) : nullptr;
    return item ? item->text() : QString();
}

QString AdminUsersTab::getSelectedUsername() const
{
    QTableWidget* table = m_context.ui()->usersTable;
    const int row = table->currentRow();
    const QTableWidgetItem* item = row >= 0 ? table->item(row, 1) : nullptr;
    return item ? item->text() : QString();
}

bool AdminUsersTab::selectedRowHasIdentity() const
{
    QTableWidget* table = m_context.ui()->usersTable;
    const int row = table->currentRow();
    const QTableWidgetItem* item = row >= 0 ? table->item(row, 0) : nullptr;
    return item && item->data(HasIdentityRole).toBool();
}

void AdminUsersTab::onRefreshUsers()
{
    m_context.ui()->userSearchEdit->clear();
    populateUsersTable();
    m_context.showStatus(QStringLiteral("Users list refreshed"), 2000);
}

void AdminUsersTab::onSearchUsers()
{
    const QString term = m_context.ui()->userSearchEdit->text().trimmed();
    if (term.isEmpty()) {
        populateUsersTable();
        return;
    }
    qDebug() << "Searching users with term:" << term;
    applyFilter();
    m_context.showStatus(QStringLiteral("Search results for '%1'").arg(term), 3000);
}

bool AdminUsersTab::matchesSearch(int row, const QString& term) const
{
    // The fixed "Actions" column takes no part: it would match every row.
    QTableWidget* table = m_context.ui()->usersTable;
    const int searchedColumns = table->columnCount() - 1;
    bool match = term.isEmpty();
    for (int column = 0; !match && column < searchedColumns; ++column) {
        const QTableWidgetItem* item = table->item(row, column);
        match = item && item->text().contains(term, Qt::CaseInsensitive);
    }
    return match;
}

void AdminUsersTab::applyFilter()
{
    // The search stays in force across reloads until the field is cleared.
    const QString term = m_context.ui()->userSearchEdit->text().trimmed();
    QTableWidget* table = m_context.ui()->usersTable;
    for (int row = 0; row < table->rowCount(); ++row) {
        const bool hidden = !matchesSearch(row, term);
        if (table->isRowHidden(row) != hidden) {
            table->setRowHidden(row, hidden);
        }
    }
}

void AdminUsersTab::onUserSelectionChanged()
{
    AdminConsoleForm* ui = m_context.ui();
    const bool selected = !ui->usersTable->selectedItems().isEmpty();
    for (QPushButton* button : { ui->promoteUserButton, ui->demoteUserButton, ui->banUserButton, ui->unbanUserButton,
             ui->editUserButton, ui->deleteUserButton, ui->viewUserDetailsButton }) {
        button->setEnabled(selected);
    }
}

void AdminUsersTab::onIdentityStored(const QString& userId)
{
    qDebug() << "ZirovaNetAdminWindow: New identity stored:" << userId;
    if (!m_reloadTimer->isActive()) {
        m_reloadTimer->start();
    }
}

void AdminUsersTab::onViewUserDetails()
{
    const QString userId = getSelectedUserId();
    if (userId.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("No Selection"), QStringLiteral("Please select a user to view details."));
        return;
    }
    if (!m_context.identityManager || !m_context.blockchainStorage) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Required managers not available."));
        return;
    }
    const GlobalIdentity identity = m_context.blockchainStorage->getIdentity(userId);
    if (identity.userId.isEmpty()) {
        m_context.showErrorMessage(
            QStringLiteral("User Not Found"), QStringLiteral("Could not retrieve user details from blockchain."));
        return;
    }
    const QString banLine = identity.isBanned && !identity.banReason.isEmpty()
        ? QStringLiteral("Ban Reason: %1\n").arg(identity.banReason)
        : QString();
    const QString text = QStringLiteral("User Details for: %1\n\nUser ID: %2\nUsername: %3\nDisplay Name: %4\n"
                                        "Registration: %5\nLast Seen: %6\nReputation Score: %7\n"
                                        "Community Contributions: %8\nVerified: %9\nBanned: %10\n%11"
                                        "Communities: %12\nStatus: %13")
                             .arg(identity.username.isEmpty() ? identity.displayName : identity.username,
                                 identity.userId, identity.username, identity.displayName,
                                 AdminConsoleContext::formatDateTime(localTimeOf(identity.registrationTimestamp)),
                                 AdminConsoleContext::formatDateTime(localTimeOf(identity.lastSeen)),
                                 QString::number(identity.reputationScore, 'f', 2),
                                 QString::number(identity.communityContributions),
                                 identity.isVerified ? QStringLiteral("Yes") : QStringLiteral("No"))
                             .arg(identity.isBanned ? QStringLiteral("Yes") : QStringLiteral("No"), banLine,
                                 identity.communityMemberships.join(QStringLiteral(", ")), identity.status);
    m_context.prompts()->information(m_context.window(), QStringLiteral("User Details"), text);
}
