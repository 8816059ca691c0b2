#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class BlockchainStorage;
class QThread;

// Replaces the local ledger with a fresh one (genesis block and founder) and keeps the old one
// as an archive, without holding up the GUI thread: a worker thread folds the old ledger's
// write-ahead log into its file and writes, checks and sets up the complete fresh ledger beside
// it; only the swap itself (close the old connection, set the old file aside, rename the fresh
// one into place, open it) runs on the store's thread, whose SQL connection cannot move. A kill at any moment leaves either the old ledger or the fresh one in place, each
// complete, and an archive that is a complete ledger file.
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
    void onPrepared(bool prepared, const QString& errorText);

    QPointer<BlockchainStorage> m_store;
    QThread* m_worker = nullptr;
    QString m_freshPath;
    bool m_running = false;
};
