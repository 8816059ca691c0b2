#pragma once

#include "core/gatedpointer.h"
#include "ledger/globalidentity.h"

#include "network/peerinfo.h"

#include <QDateTime>
#include <QPointer>
#include <QStringList>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class AdminConsoleContext;
class BlockchainStorage;
class QTimer;

// The Users tab's table: every identity of the ledger, the signed-in administrator and the
// connected peers that have no identity row yet, one row per user id. Rows are keyed by the
// user id alone: two accounts that share a name stay two rows, so an action always reaches the
// account the row shows. Peer rows carry no ledger identity and accept no action.
class AdminUsersTab : public QObject
{
    Q_OBJECT

public:
    // Item data of the "User ID" cell: whether the row stands for a ledger identity.
    static constexpr int HasIdentityRole = Qt::UserRole + 1;

    explicit AdminUsersTab(AdminConsoleContext& context, QObject* parent = nullptr);

    // Adds one identity to a user list, merging it into the entry with the same user id.
    static void appendCanonicalIdentity(QList<GlobalIdentity>& list, const GlobalIdentity& identity);
    // "username / display name (id)" for a listed id; the id itself when unlisted; fallback
    // for an empty id.
    static QString adminUserLabel(const QString& userId, const QList<GlobalIdentity>& identities, const QString& fallback);

    QString getSelectedUserId() const;
    QString getSelectedUsername() const;
    // The selected row stands for a ledger identity (not a connected peer without one).
    bool selectedRowHasIdentity() const;
    int listedUsers() const { return m_listedUsers; }
    int listedAdministrators() const { return m_listedAdministrators; }

public Q_SLOTS:
    void populateUsersTable();
    void onRefreshUsers();
    void onSearchUsers();
    void onUserSelectionChanged();
    // A stored identity reloads the table once the burst of stores is over.
    void onIdentityStored(const QString& userId);
    void onViewUserDetails();

Q_SIGNALS:
    // After each fill: ledger identities listed, and of them the ledger's administrators.
    void usersCounted(int users, int administrators);

private:
    // The texts of one fill, made off the GUI thread.
    struct Rows
    {
        QList<QStringList> cells; // in the table's order
        QList<bool> hasIdentity;  // per row: a ledger identity, not a peer without one
        int ledgerRows = 0;
        QStringList flaggedAdministrators;
    };
    // How the table is sorted: the rows are put in that order on the worker, so that turning
    // sorting back on after a fill finds them in place.
    struct Order
    {
        int column = -1; // none
        Qt::SortOrder order = Qt::AscendingOrder;
    };
    static Rows buildRows(const GatedPointer<BlockchainStorage>& store, const GlobalIdentity& current,
        const QList<PeerInfo>& peers, const Order& order);
    void applyRows(const std::shared_ptr<Rows>& rows, qint64 generation, int from = 0);
    void finishFill(const Rows& rows);
    bool matchesSearch(int row, const QString& term) const;
    void applyFilter();

    AdminConsoleContext& m_context;
    qint64 m_usersRequestGeneration = 0;
    QTimer* m_reloadTimer = nullptr;
    int m_listedUsers = 0;
    int m_listedAdministrators = 0;
    // Whether the table sorts when no fill is under way; a fill switches it off meanwhile.
    bool m_sortingWanted = true;
    bool m_filling = false;
};
