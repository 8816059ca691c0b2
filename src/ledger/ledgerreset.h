#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class BlockchainStorage;

// Replaces the local ledger with a fresh one (genesis block and founder) and keeps the old one
// as an archive, without holding up the GUI thread: on the ledger's file thread the old
// ledger's write-ahead log is folded into its file and the complete fresh ledger is written,
// checked and set up beside it; then the same thread swaps the files under the store
// (BlockchainStorage::adoptFreshLedger), so the GUI thread only hands its connection over and
// takes the new one back. A kill at any moment leaves either the old ledger or the fresh one
// in place, each complete, and an archive that is a complete ledger file.
class LedgerReset : public QObject
{
    Q_OBJECT

public:
    explicit LedgerReset(BlockchainStorage* store, QObject* parent = nullptr);
    ~LedgerReset() override;

    // False when no store is given, it is not initialised, or a reset runs already.
    bool start();
    bool isRunning() const { return m_running; }
    // Where the fresh ledger is prepared before it takes the ledger's place.
    static QString freshLedgerPath(const QString& databasePath);

Q_SIGNALS:
    // A short sentence naming the step that has begun.
    void progressChanged(const QString& step);
    void finished(bool success, const QString& archivedPath, const QString& errorText);

private:
    void onAdopted(bool success, const QString& archivedPath, const QString& errorText);
    // Ends a running reset with the reason, once.
    void fail(const QString& reason);

    QPointer<BlockchainStorage> m_store;
    QString m_freshPath;
    bool m_running = false;
};
