#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

class AdminConsoleContext;
class QProgressDialog;

// The upper half of the Blockchain tab: the ledger's statistics and its checks and repairs.
// Checks, repairs and rebuilds run on a worker thread behind a progress dialog, one at a time,
// so the window stays responsive; each repair runs in one SQL transaction in the store, so a
// crash leaves the old ledger or the new one, never a mix. The health label keeps the last
// check's result until the next check.
class AdminLedgerTab : public QObject
{
    Q_OBJECT

public:
    explicit AdminLedgerTab(AdminConsoleContext& context, QObject* parent = nullptr);

    bool isBusy() const { return m_busy; }
    QString lastReport() const { return m_lastReport; }

public Q_SLOTS:
    void updateBlockchainStats();
    void onSyncBlockchain();
    void onValidateChain();
    void onDiagnoseBlockchain();
    void onRepairBlockchainHashes();
    void onRepairIdentityDatabase();
    void onRebuildBlockchain();
    // Users refresh after an identity repair or a rebuild.
    void setUsersRefresh(std::function<void()> refresh) { m_refreshUsers = std::move(refresh); }

Q_SIGNALS:
    // A long operation has ended and its result has been shown.
    void operationFinished(const QString& operation, bool ok);

private:
    struct Result
    {
        bool ok = false;
        qint64 milliseconds = 0;
        QString report;
    };
    // The store exists and is open; otherwise the boxes and status of the action.
    bool guard(const QString& offlineStatus);
    // Runs work off the GUI thread behind a busy progress dialog, then done on the GUI thread.
    void runLongOperation(const QString& operation, const QString& progressText, std::function<Result()> work,
        std::function<void(const Result&)> done);
    // The two ends of every long operation: busy state, buttons and progress dialog; done
    // shows the result, then operationFinished follows.
    void beginOperation(const QString& operation, const QString& progressText);
    void endOperation(const QString& operation, const Result& result, const std::function<void(const Result&)>& done);
    void showNuclearRebuildResult(const Result& result);
    void setHealth(bool healthy, const QString& text);
    void setButtonsEnabled(bool enabled);
    void offerNuclearRebuild();

    AdminConsoleContext& m_context;
    std::function<void()> m_refreshUsers;
    bool m_busy = false;
    bool m_statisticsRunning = false;
    QString m_lastReport;
    QPointer<QProgressDialog> m_progress;
};
