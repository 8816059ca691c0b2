/*
 * Runs the console's ledger actions: sync, validation, diagnosis, repairs and rebuilds. A slot
 * first passes guard(), asks for consent if it will change stored data, then gives
 * runLongOperation() one function for a worker thread and another that shows the Result back on
 * the UI thread. beginOperation() and endOperation() bracket such a run and share m_busy, the
 * progress dialog and the button states. The nuclear rebuild calls that pair itself, since
 * LedgerReset does its own threading. The sync request and the statistics refresh do not set
 * m_busy.
 */
#include "ui/admin/adminledgertab.h"

#include "ledger/blockchainstorage.h"
#include "ledger/ledgerreset.h"
#include "network/networkmanager.h"
#include "ui/admin/adminconsolecontext.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminprompts.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QLabel>
#include <QMainWindow>
#include <QProgressDialog>
#include <QPushButton>
#include <QtConcurrent>

#include <memory>

namespace {

const QString s_healthyStyle = QStringLiteral("color: #28a745; font-weight: bold;");
const QString s_issuesStyle = QStringLiteral("color: #dc3545; font-weight: bold;");

// Collects the store's validation reports made on one thread (the worker's), whatever other
// threads report meanwhile about peers' blocks.
class ValidationCollector
{
public:
    // Turns one report into one line. The collector does not check which thread is calling; the
    // connection made in onValidateChain() filters that before it calls here.
    void add(const QString& itemId, const QString& message)
    {
        QString entry;
        // A report without a message still leaves a line naming the item. One about the whole
        // chain, with the id "blockchain" in any letter case, stands without a prefix. Any other
        // gets its id in front: id "42" with message "bad hash" becomes "42: bad hash".
        if (message.isEmpty()) {
            entry = QStringLiteral("Validation error encountered for %1.").arg(itemId);
        } else if (itemId.compare(QLatin1String("blockchain"), Qt::CaseInsensitive) == 0) {
            entry = message;
        } else {
            // Both values go into a single arg() call, which replaces the two markers at once.
            // Chained calls would let a "%2" inside the item id be taken for the second marker.
            entry = QStringLiteral("%1: %2").arg(itemId, message);
        }
        QMutexLocker locker(&m_mutex);
        m_lines.append(entry);
    }
    QString text() const
    {
        QMutexLocker locker(&m_mutex);
        return m_lines.join(QLatin1Char('\n'));
    }

private:
    // Mutable so that the const text() can lock it too.
    mutable QMutex m_mutex;
    QStringList m_lines;
};

// Builds the plain text shown in the diagnostics dialog and kept as the last report: a heading
// with the time taken, the block counts, the overall status, one section per kind of mismatch and
// a closing line of advice.
QString diagnosticReport(const BlockchainStorage::BlockchainDiagnostics& report, qint64 milliseconds)
{
    QString text = QStringLiteral("Blockchain Diagnostic Report (completed in %1 ms)\n").arg(milliseconds);
    text += QString(39, QChar(0x2550)) + QStringLiteral("\n\n");
    text += QStringLiteral("Total Blocks: %1\nValid Blocks: %2\nCorrupt Blocks: %3\n\n")
                .arg(report.totalBlocks)
                .arg(report.validBlocks)
                .arg(report.corruptBlocks);
    text += QStringLiteral("Overall Status: %1\n\n").arg(report.valid ? QStringLiteral("VALID") : QStringLiteral("CORRUPT"));
    // Appends one section, or nothing when the map is empty, so a valid chain gets no empty
    // headings. The title's %1 takes the number of entries. A single entry for block 7 in the
    // first map gives "Previous Hash Mismatches (1):" followed by an indented "Block 7:" line with
    // its text. QMap iterates in key order, so blocks are listed by ascending number.
    const auto section = [&text](const QString& title, const QMap<quint64, QString>& entries) {
        if (entries.isEmpty()) {
            return;
        }
        text += title.arg(entries.size());
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            text += QStringLiteral("  Block %1: %2\n").arg(it.key()).arg(it.value());
        }
        text += QLatin1Char('\n');
    };
    section(QStringLiteral("Previous Hash Mismatches (%1):\n"), report.previousHashMismatches);
    section(QStringLiteral("Block Hash Mismatches (%1):\n"), report.blockHashMismatches);
    section(QStringLiteral("Merkle Root Mismatches (%1):\n"), report.merkleRootMismatches);
    text += report.valid ? QStringLiteral("No issues found - blockchain is valid!")
                         : QStringLiteral("Issues detected. Fetch the affected blocks again from peers "
                                          "(Force Sync); 'Repair Hashes' rewrites the stored evidence.");
    return text;
}

} // namespace

AdminLedgerTab::AdminLedgerTab(AdminConsoleContext& context, QObject* parent)
    : QObject(parent)
    , m_context(context)
{ }

// Sets text and colour together so the label cannot show one state's words in the other state's
// colour. In this class the results of validation and diagnosis call it; the repair and rebuild
// handlers leave the label alone.
void AdminLedgerTab::setHealth(bool healthy, const QString& text)
{
    m_context.ui()->chainHealthValue->setText(text);
    m_context.ui()->chainHealthValue->setStyleSheet(healthy ? s_healthyStyle : s_issuesStyle);
}

// Covers the buttons that start a ledger operation or a sync. This is only the visible half of the
// lock: guard() also tests m_busy, which catches slots that are reached by some way other than
// these buttons.
void AdminLedgerTab::setButtonsEnabled(bool enabled)
{
    AdminConsoleForm* ui = m_context.ui();
    for (QPushButton* button : { ui->syncBlockchainButton, ui->validateChainButton, ui->repairIdentityButton,
             ui->diagnoseBlockchainButton, ui->repairHashesButton, ui->rebuildChainButton }) {
        button->setEnabled(enabled);
    }
}

// Refreshes the ledger labels without blocking the window. It uses its own flag instead of m_busy,
// so it opens no progress dialog and leaves the buttons enabled. A call made while a read is under
// way is dropped, not queued, and the labels then show what the running read found.
void AdminLedgerTab::updateBlockchainStats()
{
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    // The counts are read on a worker; a refresh still under way is not started twice.
    if (store.isNull() || m_statisticsRunning) {
        return;
    }
    m_statisticsRunning = true;
    // Carries both values back from one visit to the store, so the labels are filled in one go
    // after the worker has finished.
    struct Read
    {
        BlockchainStorage::BlockchainStatistics statistics;
        int schemaVersion = 0;
    };
    auto* watcher = new QFutureWatcher<Read>(this);
    // Having this object as context makes the handler run on its thread, where the labels may be
    // touched. The flag is cleared here, so every started read must reach this point before
    // another can begin.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_statisticsRunning = false;
        const Read read = watcher->result();
        const BlockchainStorage::BlockchainStatistics& statistics = read.statistics;
        AdminConsoleForm* ui = m_context.ui();
        // The version the ledger file holds, which an older file keeps until it is upgraded.
        ui->dbVersionValue->setText(
            read.schemaVersion > 0 ? QStringLiteral("Schema %1").arg(read.schemaVersion) : QStringLiteral("Unknown"));
        // A count of 0 shows "0", 1 shows "1 (Genesis)" because the only block is then the genesis
        // block, and 5 shows plain "5".
        ui->currentBlockValue->setText(statistics.totalBlocks == 0 ? QStringLiteral("0")
                : statistics.totalBlocks == 1                      ? QStringLiteral("1 (Genesis)")
                                                                   : QString::number(statistics.totalBlocks));
        ui->totalTransactionsValue->setText(QString::number(statistics.totalTransactions));
        // The time is in milliseconds since the epoch. Zero or less means there is no block time
        // to show, and the label reads "Never" instead of a date in 1970.
        ui->lastSyncValue->setText(statistics.lastBlockTime > 0
                ? AdminConsoleContext::formatDateTime(QDateTime::fromMSecsSinceEpoch(statistics.lastBlockTime))
                : QStringLiteral("Never"));
    });
    watcher->setFuture(QtConcurrent::run([store]() {
        Read read;
        // The store may no longer be available when the worker gets its turn, so the result of
        // enter() is tested before use. If it is empty, schemaVersion stays 0 and the version
        // label reads "Unknown".
        if (const auto ledger = store.enter()) {
            read.statistics = ledger->getStatistics();
            read.schemaVersion = ledger->schemaVersion();
        }
        return read;
    }));
}

// Common entry check for the slots. The tests run from the most basic to the most specific: the
// store must exist before isInitialized() can be asked, and it must be ready before m_busy
// matters. A missing store or one not yet ready raises an error box, while a busy ledger only gets
// a status message because waiting is enough.
bool AdminLedgerTab::guard(const QString& offlineStatus)
{
    if (!m_context.blockchainStorage) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Blockchain storage not available."));
        return false;
    }
    if (!m_context.blockchainStorage->isInitialized()) {
        m_context.showErrorMessage(
            QStringLiteral("Blockchain Offline"), QStringLiteral("Blockchain storage has not finished initializing."));
        m_context.showStatus(offlineStatus, 5000);
        return false;
    }
    if (m_busy) {
        m_context.showStatus(QStringLiteral("Another ledger operation is still running. Please wait..."), 3000);
        return false;
    }
    // Without an acting administrator the operation does not start. No message is added here for
    // that case; the caller just returns.
    return !m_context.actingAdministrator().userId.isEmpty();
}

// Runs work on a pool thread and done on this object's thread. Work must therefore touch no widget
// or member; the slots capture only the store handle and shared data, and leave messages and
// labels to done. The caller must have passed guard() first, since m_busy is set here but not
// tested.
void AdminLedgerTab::runLongOperation(const QString& operation, const QString& progressText,
    std::function<Result()> work, std::function<void(const Result&)> done)
{
    beginOperation(operation, progressText);
    auto* watcher = new QFutureWatcher<Result>(this);
    // Connected before setFuture() so that a very short operation cannot finish before anyone is
    // listening. The handler holds its own copies of operation and done, because the slot that
    // started the run has long returned by then.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, operation, done] {
        watcher->deleteLater();
        endOperation(operation, watcher->result(), done);
    });
    watcher->setFuture(QtConcurrent::run([work]() {
        QElapsedTimer timer;
        timer.start();
        Result result = work();
        // The time covers the work alone, not the wait for a free pool thread, and replaces
        // whatever work put in that field.
        result.milliseconds = timer.elapsed();
        return result;
    }));
}

// Takes the lock for one operation. Each call needs exactly one matching endOperation(), on
// failure too, or the buttons stay disabled and guard() refuses every later operation.
void AdminLedgerTab::beginOperation(const QString& operation, const QString& progressText)
{
    m_busy = true;
    setButtonsEnabled(false);
    m_context.showStatus(progressText);
    // No cancel: a repair is all or nothing once it has begun.
    m_progress = new QProgressDialog(progressText, QString(), 0, 0, m_context.window());
    // The dialog's range of 0 to 0 shows a busy indicator, as the amount of work is not known. It
    // is modal to the console window and has a minimum duration of 300 ms, so a quick operation
    // ends without a dialog flashing up. Until it appears, m_busy and the disabled buttons keep a
    // second operation out.
    m_progress->setWindowTitle(operation);
    m_progress->setWindowModality(Qt::WindowModal);
    m_progress->setMinimumDuration(300);
}

void AdminLedgerTab::endOperation(
    const QString& operation, const Result& result, const std::function<void(const Result&)>& done)
{
    // The progress dialog goes first so that it does not stand in front of, or block, the message
    // boxes that done may open.
    if (m_progress) {
        m_progress->close();
        m_progress->deleteLater();
    }
    // The lock is released before done runs because done may start the next operation. After a
    // failed rebuild it calls offerNuclearRebuild(), which takes the lock again; clearing m_busy
    // afterwards would unlock the console in the middle of that second operation.
    m_busy = false;
    setButtonsEnabled(true);
    // Stored before done and the signal, so both can already rely on it. An operation that writes
    // no report, such as a repair, clears the previous one.
    m_lastReport = result.report;
    done(result);
    // Comes after done, and so after any message box done has waited for. When done has started a
    // nuclear rebuild, the signal for the failed "Rebuild Chain" can go out while that rebuild is
    // still running.
    Q_EMIT operationFinished(operation, result.ok);
}

// Asks the peers for blocks and returns. No worker or progress dialog is involved and
// operationFinished is not emitted, so the success message confirms the request, not the arrival
// of blocks.
void AdminLedgerTab::onSyncBlockchain()
{
    // A missing network manager is reported here only if the store exists; with both missing,
    // guard() reports the store. Once guard() has passed, the store is known to exist, and so the
    // manager is too and can be used below without another test.
    if (!m_context.networkManager && m_context.blockchainStorage) {
        m_context.showErrorMessage(
            QStringLiteral("Error"), QStringLiteral("Network manager not available for synchronization."));
        return;
    }
    if (!guard(QStringLiteral("Blockchain synchronization unavailable - storage offline."))) {
        return;
    }
    const int peers = int(m_context.networkManager->getConnectedPeers().size());
    if (peers == 0) {
        m_context.showErrorMessage(
            QStringLiteral("No Peers"), QStringLiteral("No connected peers are available for synchronization."));
        m_context.showStatus(QStringLiteral("Blockchain synchronization skipped - no peers connected."), 5000);
        return;
    }
    BlockchainStorage* store = m_context.blockchainStorage;
    store->startSynchronization();
    // The first block not yet held: with a height of 41 the request starts at block 42.
    const quint64 from = store->getBlockchainHeight() + 1;
    store->requestBlocksFromPeers(from, 100);
    // tr() puts the peer count in place of %n and picks the plural form of the loaded translation;
    // arg() then fills %1. Block 42 and 3 peers give "from block 42 via 3 peer(s)" in the
    // untranslated text.
    const QString text = tr("Blockchain sync requested from block %1 via %n peer(s).", nullptr, peers).arg(from);
    qDebug() << "[Blockchain][ZirovaNetAdminWindow]" << text;
    m_context.showSuccessMessage(text);
    m_context.showStatus(text, 5000);
    updateBlockchainStats();
}

void AdminLedgerTab::onValidateChain()
{
    if (!guard(QStringLiteral("Blockchain validation unavailable - storage offline."))) {
        return;
    }
    // The handle is taken on the UI thread and copied into the worker's function, which has to
    // call enter() before it may use the store. The function does not capture this, so it cannot
    // reach m_context from the wrong thread.
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    runLongOperation(QStringLiteral("Validate Chain"), QStringLiteral("Validating blockchain..."),
        [store]() {
            Result result;
            const auto ledger = store.enter();
            if (!ledger) {
                return result;
            }
            // Every check, hashes included; the reports of this thread are collected.
            auto collector = std::make_shared<ValidationCollector>();
            // Remembered so that the handler can tell this run's reports from those raised at the
            // same time on other threads.
            QThread* worker = QThread::currentThread();
            // Lives on the worker's stack and limits the connection to this run: when the function
            // returns, its destruction disconnects the handler. Without it, each validation would
            // leave one more handler on the store.
            QObject context;
            // The direct connection makes the handler run on whichever thread emits the signal,
            // which is what gives the currentThread() test its meaning. A queued one would wait
            // for an event loop that this worker is not running during validation. The handler
            // shares ownership of the collector, so a call from another thread still finds it
            // alive as the worker finishes.
            QObject::connect(ledger.get(), &BlockchainStorage::validationError, &context,
                [collector, worker](const QString& itemId, const QString& message) {
                    if (QThread::currentThread() == worker) {
                        collector->add(itemId, message);
                    }
                },
                Qt::DirectConnection);
            result.ok = ledger->validateBlockchain(0, false);
            result.report = collector->text();
            return result;
        },
        [this](const Result& result) {
            if (result.ok) {
                const QString text
                    = QStringLiteral("Blockchain validation completed successfully in %1 ms.").arg(result.milliseconds);
                m_context.showSuccessMessage(text);
                m_context.showStatus(text, 6000);
                setHealth(true, QStringLiteral("Healthy"));
                return;
            }
            // A failure may come without any collected report, so a general sentence stands in for
            // the empty detail.
            const QString detail = result.report.isEmpty() ? QStringLiteral("An unknown validation error occurred.") : result.report;
            const QString text = QStringLiteral("Blockchain validation failed: %1").arg(detail);
            m_context.showErrorMessage(QStringLiteral("Validation Failed"), text);
            m_context.showStatus(text, 8000);
            setHealth(false, QStringLiteral("Issues Detected"));
        });
}

void AdminLedgerTab::onDiagnoseBlockchain()
{
    if (!guard(QStringLiteral("Blockchain diagnostics unavailable - storage offline."))) {
        return;
    }
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    // Carries the number of corrupt blocks to the done function beside the Result. The worker
    // writes it before the future finishes and the UI thread reads it only afterwards, so it needs
    // no lock.
    auto corrupt = std::make_shared<quint64>(0);
    runLongOperation(QStringLiteral("Diagnose Chain"), QStringLiteral("Running blockchain diagnostics..."),
        [store, corrupt]() {
            Result result;
            const auto ledger = store.enter();
            if (!ledger) {
                return result;
            }
            // The report text contains its own duration, so the time must be known before
            // runLongOperation() has measured it. This timer covers the diagnosis only; the Result
            // still gets the time of the whole function.
            QElapsedTimer timer;
            timer.start();
            const BlockchainStorage::BlockchainDiagnostics report = ledger->diagnoseBlockchain();
            result.ok = report.valid;
            *corrupt = report.corruptBlocks;
            result.report = diagnosticReport(report, timer.elapsed());
            return result;
        },
        [this, corrupt](const Result& result) {
            if (result.ok) {
                m_context.prompts()->information(m_context.window(), QStringLiteral("Blockchain Diagnostics"), result.report);
                m_context.showStatus(QStringLiteral("Blockchain is valid - no issues found."), 5000);
                setHealth(true, QStringLiteral("Healthy"));
                return;
            }
            // The full report goes into the dialog, while the status bar only gets the count: 3
            // corrupt blocks read "Blockchain has 3 corrupt blocks - repair recommended."
            m_context.prompts()->warning(m_context.window(), QStringLiteral("Blockchain Diagnostics"), result.report);
            m_context.showStatus(
                QStringLiteral("Blockchain has %1 corrupt blocks - repair recommended.").arg(*corrupt), 8000);
            setHealth(false, QStringLiteral("Issues Detected"));
        });
}

// Consent is asked after guard(), so nobody has to weigh the warning for an operation that could
// not start anyway. A refusal leaves before the store is touched.
void AdminLedgerTab::onRepairBlockchainHashes()
{
    if (!guard(QStringLiteral("Blockchain repair unavailable - storage offline."))) {
        return;
    }
    // A rewrite hides what was changed: the administrator must know before choosing it.
    if (!m_context.confirmAction(QStringLiteral("Repair Blockchain Hashes"),
            QStringLiteral("This will recalculate all block hashes and fix the hash chain linkage.\n\nWARNING: "
                           "This REWRITES STORED EVIDENCE. A block whose hash does not match may have been "
                           "tampered with; after the repair that can no longer be seen, and the repaired blocks "
                           "will no longer match the blocks other nodes hold.\n\nPrefer 'Force Sync' to fetch "
                           "sound blocks from peers. Run 'Diagnose Chain' first to see what would be rewritten.\n\n"
                           "Rewrite the hashes anyway?"))) {
        m_context.showStatus(QStringLiteral("Blockchain repair cancelled."), 3000);
        return;
    }
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    runLongOperation(QStringLiteral("Repair Hashes"), QStringLiteral("Repairing blockchain hashes..."),
        [store]() {
            Result result;
            const auto ledger = store.enter();
            // The && keeps the repair from being called on an empty handle; a store that cannot be
            // entered counts as a failed repair.
            result.ok = ledger && ledger->repairBlockchainHashes();
            return result;
        },
        [this](const Result& result) {
            if (result.ok) {
                m_context.prompts()->information(m_context.window(), QStringLiteral("Repair Complete"),
                    QStringLiteral("Blockchain hash repair completed successfully in %1 ms.\n\nRECOMMENDATION: Run "
                                   "'Diagnose Chain' to verify all issues are resolved.\n\nThen run 'Validate Chain' "
                                   "for full validation.")
                        .arg(result.milliseconds));
                m_context.showStatus(QStringLiteral("Blockchain repair completed successfully."), 6000);
                // Reads the counts again but leaves the health label alone. It changes once the
                // administrator follows the advice to run a diagnosis or a validation.
                updateBlockchainStats();
                return;
            }
            m_context.showErrorMessage(QStringLiteral("Repair Failed"),
                QStringLiteral("Blockchain hash repair failed.\n\nNothing was changed.\nCheck the debug log for "
                               "details.\n\nYou may need to use 'Rebuild Chain' instead."));
            m_context.showStatus(QStringLiteral("Blockchain repair failed - check debug log."), 8000);
        });
}

// Follows the same course as the hash repair: guard, consent, worker, result. As it can add
// identities, success also refreshes the list of users.
void AdminLedgerTab::onRepairIdentityDatabase()
{
    if (!guard(QStringLiteral("Identity repair unavailable - storage offline."))) {
        return;
    }
    if (!m_context.confirmAction(QStringLiteral("Repair Identity Database"),
            QStringLiteral("This will re-extract identity data from all blockchain transactions and update the "
                           "identities table.\n\nExisting identities will not be overwritten. Only missing "
                           "identities will be added.\n\nThis process may take some time. Continue?"))) {
        m_context.showStatus(QStringLiteral("Identity repair cancelled."), 3000);
        return;
    }
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    runLongOperation(QStringLiteral("Repair Identities"), QStringLiteral("Repairing identity database..."),
        [store]() {
            Result result;
            const auto ledger = store.enter();
            result.ok = ledger && ledger->repairIdentityDatabase();
            return result;
        },
        [this](const Result& result) {
            if (result.ok) {
                m_context.showSuccessMessage(
                    QStringLiteral("Identity database repair completed successfully in %1 ms.\n\nRun 'Validate Chain' "
                                   "to verify all issues are resolved.")
                        .arg(result.milliseconds));
                m_context.showStatus(QStringLiteral("Identity repair completed successfully."), 6000);
                // The callback is optional, and calling an empty std::function would throw, so it
                // is tested first.
                if (m_refreshUsers) {
                    m_refreshUsers();
                }
                return;
            }
            m_context.showErrorMessage(QStringLiteral("Repair Incomplete"),
                QStringLiteral("Identity database repair completed with some errors.\n\nCheck the debug log for "
                               "details."));
            m_context.showStatus(QStringLiteral("Identity repair completed with errors."), 8000);
        });
}

void AdminLedgerTab::onRebuildBlockchain()
{
    if (!guard(QStringLiteral("Blockchain rebuild unavailable - storage offline."))) {
        return;
    }
    // Two consents are needed, and the || stops at the first refusal, so answering no to the
    // question skips the typed one. The returned text must equal "YES" exactly: "yes", "YES " or
    // an empty text cancels the rebuild.
    if (!m_context.prompts()->question(m_context.window(), QStringLiteral("Rebuild Blockchain - WARNING"),
            QStringLiteral("CRITICAL: This will DELETE all existing blocks and rebuild from scratch!\n\nWhat will "
                           "happen:\n\n• All transactions will be preserved\n• User identities will be preserved\n"
                           "• A new genesis block will be created\n• All transactions will be reorganized into new "
                           "blocks\n• All block hashes will be recalculated correctly\n\n• All existing blocks "
                           "will be PERMANENTLY DELETED\n• This cannot be undone\n• The blockchain will have a "
                           "completely new structure\n\nRECOMMENDATION: Only use this if 'Repair Hashes' failed.\n\n"
                           "Are you ABSOLUTELY SURE you want to proceed?"))
        || m_context.prompts()->typedConfirmation(m_context.window(), QStringLiteral("Final Confirmation"),
               QStringLiteral("Last chance to cancel!\n\nThis will PERMANENTLY DELETE all existing blocks.\n\nType "
                              "'YES' to proceed:"))
            != QLatin1String("YES")) {
        m_context.showStatus(QStringLiteral("Blockchain rebuild cancelled."), 3000);
        return;
    }
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    runLongOperation(QStringLiteral("Rebuild Chain"), QStringLiteral("Rebuilding blockchain from scratch..."),
        [store]() {
            Result result;
            const auto ledger = store.enter();
            result.ok = ledger && ledger->rebuildBlockchainFromScratch();
            return result;
        },
        [this](const Result& result) {
            if (!result.ok) {
                // By now endOperation() has released the lock, so the fallback can begin an
                // operation of its own from here.
                offerNuclearRebuild();
                return;
            }
            m_context.prompts()->information(m_context.window(), QStringLiteral("Rebuild Complete"),
                QStringLiteral("Blockchain rebuild completed successfully in %1 ms!\n\nThe blockchain has been "
                               "completely reconstructed with:\n• New genesis block\n• All transactions preserved\n"
                               "• Correct hash chain linkage\n\nRECOMMENDATION: Run 'Diagnose Chain' to verify the "
                               "new blockchain.")
                    .arg(result.milliseconds));
            m_context.showStatus(QStringLiteral("Blockchain rebuild completed successfully!"), 6000);
            updateBlockchainStats();
            if (m_refreshUsers) {
                m_refreshUsers();
            }
        });
}

// Reached only from the done function of a failed rebuild, so it does not call guard() again. It
// offers the last resort and, if accepted, runs it between beginOperation() and endOperation()
// like the other operations.
void AdminLedgerTab::offerNuclearRebuild()
{
    const int choice = m_context.prompts()->choose(m_context.window(), QStringLiteral("Rebuild Failed"),
        QStringLiteral("Blockchain rebuild FAILED! The old chain is unchanged.\n\nThe database appears to be too "
                       "corrupted for an in-place rebuild. A NUCLEAR REBUILD would:\n• Archive the corrupted "
                       "database file (not deleted)\n• Create a completely fresh blockchain\n• Re-register your "
                       "identity on next login\n• Sync data from connected peers\n\n• ALL local blockchain data "
                       "will be lost.\nThe archived DB file can be found in the data directory."),
        { QStringLiteral("Nuclear Rebuild") });
    // The answer is the position in the list of options. The list has one entry, so 0 means
    // "Nuclear Rebuild" and any other value is taken as a refusal.
    if (choice != 0) {
        m_context.showStatus(QStringLiteral("Blockchain rebuild FAILED - check debug log!"), 10000);
        return;
    }
    // Not the store's own nuclear rebuild on a worker: that would close and reopen the store's
    // connection on the worker's thread. The ledger reset writes the fresh ledger and sets the
    // old one aside on the ledger's file thread and swaps them on the store's thread.
    const QString operation = QStringLiteral("Nuclear Rebuild");
    beginOperation(operation, QStringLiteral("Performing nuclear rebuild..."));
    auto* reset = new LedgerReset(m_context.blockchainStorage, this);
    QElapsedTimer elapsed;
    // Must start before the lambda below copies it: the copy keeps the starting point, so
    // elapsed() inside finish covers the whole reset.
    elapsed.start();
    // The single way out for success, failure and a reset that did not start. It builds the Result
    // that runLongOperation() would otherwise supply and hands it to endOperation(). The error
    // text goes to the log only, which is why the failure message points there.
    const auto finish = [this, reset, elapsed, operation](bool ok, const QString& errorText) {
        reset->deleteLater();
        if (!ok) {
            qCritical().noquote() << "[AdminLedgerTab] Nuclear rebuild failed:" << errorText;
        }
        Result result;
        result.ok = ok;
        result.milliseconds = elapsed.elapsed();
        endOperation(operation, result, [this](const Result& result) { showNuclearRebuildResult(result); });
    };
    connect(reset, &LedgerReset::progressChanged, this, [this](const QString& step) {
        // Tested because a step may be announced when there is no progress dialog left to show it.
        if (m_progress) {
            m_progress->setLabelText(step);
        }
    });
    connect(reset, &LedgerReset::finished, this,
        [finish](bool success, const QString&, const QString& errorText) { finish(success, errorText); });
    // Both signals are connected before the start so that no early step or result is missed. If
    // the reset refuses to start, finish is called directly; otherwise the console would stay
    // locked behind its progress dialog.
    if (!reset->start()) {
        finish(false, QStringLiteral("the ledger reset could not be started"));
    }
}

// Runs as the done function of the nuclear rebuild, after the lock is released. On failure it
// leaves the statistics and the users as they are; on success it reloads both, because the console
// now stands on a fresh ledger and the old figures no longer apply.
void AdminLedgerTab::showNuclearRebuildResult(const Result& result)
{
    if (!result.ok) {
        m_context.showErrorMessage(QStringLiteral("Nuclear Rebuild Failed"),
            QStringLiteral("Even the nuclear rebuild failed!\n\nCheck the debug log for details.\nYou may "
                           "need to manually delete the database file."));
        m_context.showStatus(QStringLiteral("Nuclear rebuild FAILED!"), 10000);
        return;
    }
    m_context.prompts()->information(m_context.window(), QStringLiteral("Nuclear Rebuild Complete"),
        QStringLiteral("Nuclear rebuild completed successfully in %1 ms!\n\nA fresh blockchain has been "
                       "created.\nThe old database has been archived.\n\nYou will need to:\n• Re-register "
                       "your user account\n• Sync with peers to restore shared data")
            .arg(result.milliseconds));
    m_context.showStatus(QStringLiteral("Nuclear rebuild completed!"), 6000);
    updateBlockchainStats();
    if (m_refreshUsers) {
        m_refreshUsers();
    }
}
