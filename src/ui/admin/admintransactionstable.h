#pragma once

#include "ledger/transactiontype.h"

#include <QObject>
#include <QString>

class AdminConsoleContext;
class QTimer;

// The lower half of the Blockchain tab: the newest hundred administrative, community and
// governance transactions, with readable user labels and "Confirmed" for those a block of the
// chain carries. Reads run on a worker; only the newest request fills the table; a burst of
// stored transactions (a catch-up) reloads it once, after the burst.
class AdminTransactionsTable : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaximumRows = 100;

    explicit AdminTransactionsTable(AdminConsoleContext& context, QObject* parent = nullptr);

    static QString getTransactionTypeString(ZirovaBlockchain::TransactionType type);
    QString getSelectedTransactionId() const;

public Q_SLOTS:
    void populateTransactionsTable();
    void onNewTransactionAdded(const QString& transactionId);

Q_SIGNALS:
    void populated(int rows);

private:
    AdminConsoleContext& m_context;
    qint64 m_transactionsRequestGeneration = 0;
    QTimer* m_reloadTimer = nullptr;
};
