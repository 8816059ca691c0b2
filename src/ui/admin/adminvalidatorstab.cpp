/*
 * Runs the validators page of the administrator console: two tables and a set of counters filled
 * from the ledger, and the actions that register, activate, revoke, re-key and delete validators.
 * Reads for a refill run on worker threads and come back through future watchers, while actions
 * take their target from the selected row or a prompt and change the ledger on the calling thread.
 * A change goes in a fixed order: the acting administrator is established, the question is
 * confirmed, the local registry is updated, and only then is a signed message broadcast to peers.
 * The signed messages are also kept in the ledger store, and a peer that needs the list is sent
 * those kept copies.
 */
#include "ui/admin/adminvalidatorstab.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "identity/globalidentitymanager.h"
#include "ledger/blockchainstorage.h"
#include "ledger/blockproposal.h"
#include "ledger/jsonfields.h"
#include "network/networkmanager.h"
#include "ui/admin/adminconsolecontext.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminprompts.h"
#include "update/releasekeywriter.h"

#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QLineEdit>
#include <QSet>
#include <QDebug>
#include <QFutureWatcher>
#include <QHeaderView>
#include <QJsonDocument>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QUuid>
#include <QtConcurrent>

#include <algorithm>
#include <memory>

namespace {

// Status colours light enough to read on the console's dark rows.
const QColor s_goodColour(0x5e, 0xe2, 0x7a);
const QColor s_badColour(0xff, 0x99, 0x99);
const QColor s_waitingColour(0xff, 0xb3, 0x66);

// For prompts only: "1234567890ab" becomes "12345678...", which cannot be used to look a validator
// up again. The dots are added whatever the length, so a five-character id also ends in them.
QString shortId(const QString& id)
{
    return id.left(8) + QStringLiteral("...");
}

// The identity manager answers with a JSON record as text, and only its "signature" field is
// passed on. A missing manager, an empty answer, text that is not JSON and a record without that
// field all end as an empty string, which is the one failure signUpdate has to test for.
QString signatureOf(GlobalIdentityManager* identities, const QString& text)
{
    const QString record = identities ? identities->signTransactionPayload(text) : QString();
    return QJsonDocument::fromJson(record.toUtf8()).object().value(QLatin1String("signature")).toString();
}

// Both counts travel in one future, so the labels and the consensus text are set together from a
// single worker pass.
struct Statistics
{
    int active = 0;
    int pending = 0;
};

} // namespace

AdminValidatorsTab::AdminValidatorsTab(AdminConsoleContext& context, QObject* parent)
    : QObject(parent)
    , m_context(context)
{ }

// Falls back in steps: "name (display name)" when the two differ, the username alone when the
// display name is empty or the same, and the first 12 characters of the id when there is no store
// or no username. It reads the ledger on the calling thread, once for each validator row of a
// refill.
QString AdminValidatorsTab::userLabel(const QString& userId) const
{
    if (m_context.blockchainStorage) {
        const GlobalIdentity identity = m_context.blockchainStorage->getIdentity(userId);
        if (!identity.username.isEmpty()) {
            return identity.displayName.isEmpty() || identity.displayName == identity.username
                ? identity.username
                : QStringLiteral("%1 (%2)").arg(identity.username, identity.displayName);
        }
    }
    return userId.left(12) + QStringLiteral("...");
}

// Starts a refill and returns before the table changes. The worker reads the validators, and the
// finished handler rebuilds the table on this object's thread, where widgets may be touched. Rows
// are made from nothing each time, so the selection does not survive a refill and the actions must
// read it before they refresh.
void AdminValidatorsTab::populateValidatorsTable()
{
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    if (store.isNull()) {
        return;
    }
    // Each request takes a number, and only the newest may touch the table: with requests 1 and 2
    // under way the member stands at 2, so result 1 is dropped even if it arrives last. The number
    // is taken after the store check, so a call that finds no store does not cancel a fill already
    // running.
    const qint64 generation = ++m_validatorsGeneration;
    auto* watcher = new QFutureWatcher<QList<Validator>>(this);
    // Connected before setFuture, so that a worker that ends at once cannot finish unnoticed. With
    // this object as the context, the handler does not run once the tab is gone.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_validatorsGeneration) {
            return; // overtaken by a newer refill
        }
        QTableWidget* table = m_context.ui()->validatorsTable;
        // With sorting on, setting the cell of the sorted column could move the new row, and the
        // cells set after it would land in another validator's row.
        table->setSortingEnabled(false);
        table->setRowCount(0);
        const QList<Validator> validators = watcher->result();
        for (const Validator& validator : validators) {
            const int row = table->rowCount();
            table->insertRow(row);
            auto* id = new QTableWidgetItem(validator.validatorId.left(16) + QStringLiteral("..."));
            // The cell shows 16 characters, so the full id is kept as item data;
            // getSelectedValidatorId reads it from here, and every action on a row depends on it.
            id->setData(Qt::UserRole, validator.validatorId);
            table->setItem(row, 0, id);
            auto* user = new QTableWidgetItem(userLabel(validator.userId));
            // The label may be only a name or a cut id, so the whole user id goes with the cell.
            user->setData(Qt::UserRole, validator.userId);
            table->setItem(row, 1, user);
            auto* status = new QTableWidgetItem(validator.status);
            // Green for active and red for revoked; any other status, such as that of a newly
            // registered validator, is shown in the waiting colour.
            status->setForeground(validator.status == Validator::StatusActive ? s_goodColour
                    : validator.status == Validator::StatusRevoked                ? s_badColour
                                                                                   : s_waitingColour);
            table->setItem(row, 2, status);
            table->setItem(row, 3, new QTableWidgetItem(validator.keyId));
            // The registry's times are in seconds since the epoch, unlike the milliseconds that
            // signUpdate puts into "signedAt".
            table->setItem(row, 4,
                new QTableWidgetItem(AdminConsoleContext::formatDateTime(QDateTime::fromSecsSinceEpoch(validator.createdAt))));
            table->setItem(row, 5,
                new QTableWidgetItem(validator.activatedAt > 0
                        ? AdminConsoleContext::formatDateTime(QDateTime::fromSecsSinceEpoch(validator.activatedAt))
                        : QStringLiteral("Not activated")));
        }
        // Switching sorting back on sorts the finished rows by the header's current column, so
        // rows need not be inserted in any order.
        table->setSortingEnabled(true);
        table->resizeColumnsToContents();
        qDebug() << "[ZirovaNetAdminWindow] Populated validators table with" << validators.size() << "validators";
        // Sent once the table is complete, and not for a fill that was overtaken or that found no
        // store, so a listener can read the rows at this point.
        Q_EMIT validatorsPopulated(int(validators.size()));
    });
    // The store handle is captured by value and entered on the worker, and the entry is held in a
    // local until the read is over. If it cannot be entered the result is an empty list, which the
    // handler shows as an empty table.
    watcher->setFuture(QtConcurrent::run([store]() {
        const auto ledger = store.enter();
        return ledger ? ledger->getAllValidators() : QList<Validator>();
    }));
}

// Follows the same pattern as populateValidatorsTable but with its own generation counter, so a
// refill of one table does not discard a result on its way to the other.
void AdminValidatorsTab::populateProposalsTable()
{
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    if (store.isNull()) {
        return;
    }
    const qint64 generation = ++m_proposalsGeneration;
    auto* watcher = new QFutureWatcher<QList<BlockProposal>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_proposalsGeneration) {
            return;
        }
        QTableWidget* table = m_context.ui()->proposalsTable;
        table->setSortingEnabled(false);
        table->setRowCount(0);
        for (const BlockProposal& proposal : watcher->result()) {
            const int row = table->rowCount();
            table->insertRow(row);
            auto* id = new QTableWidgetItem(proposal.proposalId.left(16) + QStringLiteral("..."));
            // The full proposal id stays with the row, since the visible text is cut to 16
            // characters.
            id->setData(Qt::UserRole, proposal.proposalId);
            table->setItem(row, 0, id);
            table->setItem(row, 1, new QTableWidgetItem(proposal.blockHash.left(20) + QStringLiteral("...")));
            QString proposer = proposal.proposerId;
            if (m_context.blockchainStorage) {
                const GlobalIdentity identity = m_context.blockchainStorage->getIdentity(proposal.proposerId);
                if (!identity.username.isEmpty()) {
                    proposer = QStringLiteral("%1 (%2...)").arg(identity.username, proposal.proposerId.left(8));
                }
            }
            table->setItem(row, 2, new QTableWidgetItem(proposer.left(16) + QStringLiteral("...")));
            // Votes received over votes required: two votes in out of three required reads "2/3".
            table->setItem(row, 3,
                new QTableWidgetItem(QStringLiteral("%1/%2").arg(proposal.receivedVotes.size()).arg(proposal.requiredVotes.size())));
            auto* status = new QTableWidgetItem(proposal.status);
            // Both "rejected" and "expired" are red, and any status not named here, a pending one
            // included, is shown as waiting.
            status->setForeground(proposal.status == QLatin1String("approved") ? s_goodColour
                    : proposal.status == QLatin1String("rejected") || proposal.status == QLatin1String("expired")
                    ? s_badColour
                    : s_waitingColour);
            table->setItem(row, 4, status);
            table->setItem(row, 5,
                new QTableWidgetItem(AdminConsoleContext::formatDateTime(QDateTime::fromSecsSinceEpoch(proposal.proposedAt))));
        }
        table->setSortingEnabled(true);
    });
    watcher->setFuture(QtConcurrent::run([store]() {
        const auto ledger = store.enter();
        return ledger ? ledger->getPendingProposals() : QList<BlockProposal>();
    }));
}

// Reads both counts on a worker and derives the consensus text from the active count alone: 0
// gives bootstrap mode, 1 asks for more validators, and 2 or more reads "Ready". The number of
// pending proposals has no influence on that text.
void AdminValidatorsTab::updateValidatorStats()
{
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    if (store.isNull()) {
        return;
    }
    auto* watcher = new QFutureWatcher<Statistics>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        const Statistics statistics = watcher->result();
        AdminConsoleForm* ui = m_context.ui();
        ui->activeValidatorsValue->setText(QString::number(statistics.active));
        ui->pendingProposalsValue->setText(QString::number(statistics.pending));
        if (statistics.active == 0) {
            // Without validators the ledger is not stuck: a ledger administrator cuts and stores
            // each block at once until validators are named.
            ui->consensusStatusValue->setText(
                QStringLiteral("No Validators: administrators cut the blocks (bootstrap mode)"));
            ui->consensusStatusValue->setStyleSheet(QStringLiteral("color: #ffb366;"));
        } else if (statistics.active == 1) {
            ui->consensusStatusValue->setText(QStringLiteral("Need More Validators"));
            ui->consensusStatusValue->setStyleSheet(QStringLiteral("color: #fd7e14;"));
        } else {
            ui->consensusStatusValue->setText(QStringLiteral("Ready"));
            ui->consensusStatusValue->setStyleSheet(QStringLiteral("color: #28a745;"));
        }
    });
    watcher->setFuture(QtConcurrent::run([store]() {
        Statistics statistics;
        // Both numbers are read within one entry of the store. The proposals are fetched as a list
        // just to be counted, which is one reason to do this away from the window's thread.
        if (const auto ledger = store.enter()) {
            statistics.active = ledger->getActiveValidatorCount();
            statistics.pending = int(ledger->getPendingProposals().size());
        }
        return statistics;
    }));
}

// Starts three independent workers that may finish in any order. The status text therefore appears
// when the refresh has been started, not when the tables are filled. Actions call this after a
// change so that the page reads the ledger again instead of patching its rows.
void AdminValidatorsTab::onRefreshValidators()
{
    qDebug() << "[ZirovaNetAdminWindow] Refreshing validators...";
    populateValidatorsTable();
    populateProposalsTable();
    updateValidatorStats();
    m_context.showStatus(QStringLiteral("Validators refreshed"), 3000);
}

// Only sends the request. Whatever the peers answer arrives later, and the tables are not refilled
// from here.
void AdminValidatorsTab::onRequestValidatorSync()
{
    if (!m_context.blockchainStorage) {
        return;
    }
    m_context.blockchainStorage->requestValidatorSync();
    m_context.showStatus(QStringLiteral("Requested validator list from connected peers..."), 4000);
}

// The buttons depend on there being a selection, not on the validator's status. Refusals such as
// "Already Active" or "Already Revoked" are therefore made by the actions themselves, against the
// record read from the ledger.
void AdminValidatorsTab::onValidatorSelectionChanged()
{
    AdminConsoleForm* ui = m_context.ui();
    const bool selected = !ui->validatorsTable->selectedItems().isEmpty();
    for (QPushButton* button : { ui->viewValidatorButton, ui->activateValidatorButton, ui->revokeValidatorButton,
             ui->rotateKeyButton, ui->deleteValidatorButton }) {
        button->setEnabled(selected);
    }
}

// Takes the row of the first selected item and reads the full id from that row's first column,
// whichever column was clicked. If several rows are selected, one of them is the target. An empty
// string means there is no usable selection, and callers must stop on it.
QString AdminValidatorsTab::getSelectedValidatorId() const
{
    QTableWidget* table = m_context.ui()->validatorsTable;
    const QList<QTableWidgetItem*> selected = table->selectedItems();
    if (selected.isEmpty()) {
        return {};
    }
    const QTableWidgetItem* item = table->item(selected.first()->row(), 0);
    return item ? item->data(Qt::UserRole).toString() : QString();
}

// Reads the record from the ledger again instead of using the row, which may be older than the
// registry. This is a plain view, so it does not ask for an acting administrator as the changing
// actions do.
void AdminValidatorsTab::onViewValidator()
{
    const QString validatorId = getSelectedValidatorId();
    if (validatorId.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("No Selection"), QStringLiteral("Please select a validator to view."));
        return;
    }
    if (!m_context.blockchainStorage) {
        return;
    }
    const Validator validator = m_context.blockchainStorage->getValidator(validatorId);
    // An entry counts as loaded only with both an id and a public key; selectedValidator applies
    // the same test.
    if (validator.validatorId.isEmpty() || validator.publicKey.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Failed to load validator details."));
        return;
    }
    const GlobalIdentity identity = m_context.blockchainStorage->getIdentity(validator.userId);
    // A time of 0 means that the event has not happened, and formatting it would show a date in
    // 1970.
    const auto time = [](qint64 seconds, const QString& never) {
        return seconds > 0 ? QDateTime::fromSecsSinceEpoch(seconds).toString(Qt::TextDate) : never;
    };
    // All nine values go into one arg() call, which replaces the markers in a single pass. With
    // chained calls, a username containing "%5" would be taken for a marker and filled with a
    // later value.
    QString text = QStringLiteral("=== Validator Details ===\n\nValidator ID: %1\nUser ID: %2\nUsername: %3\nStatus: %4\n"
                                  "Key ID: %5\n\n=== Timestamps ===\nRegistered: %6\nActivated: %7\nRevoked: %8\n\n"
                                  "=== Public Key (truncated) ===\n%9...")
                       .arg(validator.validatorId, validator.userId,
                           identity.username.isEmpty() ? QStringLiteral("(unknown)") : identity.username,
                           validator.status, validator.keyId,
                           QDateTime::fromSecsSinceEpoch(validator.createdAt).toString(Qt::TextDate),
                           time(validator.activatedAt, QStringLiteral("Not activated")),
                           time(validator.revokedAt, QStringLiteral("Not revoked")), validator.publicKey.left(60));
    // This section depends on the stored reason, not on the status, so it appears for any record
    // that still carries one.
    if (!validator.revokedReason.isEmpty()) {
        text += QStringLiteral("\n\n=== Revocation Info ===\nRevoked By: %1\nReason: %2")
                    .arg(validator.revokedBy, validator.revokedReason);
    }
    m_context.prompts()->information(m_context.window(), QStringLiteral("Validator Details"), text);
}

// Adds the administrator, the signing time and two signatures to an update. The first signature
// covers "action|validatorId|adminId", for example "activate|v1|a1", and the second covers the
// whole message in compact JSON. Returns an empty object if either signature could not be made, so
// a half-signed message does not leave here. A change to the order of the joined parts or to the
// removed keys changes the text that is signed, and receivers must build the same text.
QJsonObject AdminValidatorsTab::signUpdate(QJsonObject message, const QString& adminId)
{
    message.insert(QStringLiteral("adminId"), adminId);
    // Strictly increasing, so an "activate" right after its "register" is the newer of the two.
    m_lastSignedAt = std::max(Clock::system().nowMs(), m_lastSignedAt + 1);
    // Must be set before signing, so that the message signature covers it. With a last value of
    // 1000, a clock still at 1000 or set back to 900 gives 1001, while a clock at 5000 gives 5000.
    message.insert(QStringLiteral("signedAt"), m_lastSignedAt);
    const QString action = message.value(QLatin1String("action")).toString();
    const QString validatorId = message.value(QLatin1String("validatorId")).toString();
    const QString actionSignature
        = signatureOf(m_context.identityManager, action + QLatin1Char('|') + validatorId + QLatin1Char('|') + adminId);
    // The whole message, but for what the network layer sets on the way.
    QJsonObject whole = message;
    // These fields are the signatures themselves and the envelope. syncValidatorsToPeer writes a
    // new "type", "timestamp" and "senderId" into a kept message, which leaves the signed text as
    // it was only because they are removed here.
    for (const char* key : { "signature", "messageSignature", "type", "timestamp", "senderId" }) {
        whole.remove(QLatin1String(key));
    }
    const QString messageSignature = signatureOf(
        m_context.identityManager, QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(whole)));
    if (actionSignature.isEmpty() || messageSignature.isEmpty()) {
        return {};
    }
    message.insert(QStringLiteral("signature"), actionSignature);
    message.insert(QStringLiteral("messageSignature"), messageSignature);
    return message;
}

// Runs after the local registry has been changed, and a failure here does not undo that change.
// Returns false without a message when there is no network manager, and with one when signing
// fails; true means the update was handed to the network, not that a peer received it.
bool AdminValidatorsTab::broadcast(QJsonObject message, const QString& adminId)
{
    if (!m_context.networkManager) {
        return false;
    }
    const QString action = message.value(QLatin1String("action")).toString();
    const QJsonObject signedMessage = signUpdate(message, adminId);
    if (signedMessage.isEmpty()) {
        qWarning() << "[ZirovaNetAdminWindow] Could not sign validator" << action << "broadcast - no active key pair";
        m_context.showErrorMessage(QStringLiteral("Not Announced"),
            QStringLiteral("The change was made on this node, but it could not be signed, so no peer was told. "
                           "Unlock your administrator key and repeat the action."));
        return false;
    }
    // The same signed object is sent and then recorded, so what a later sync passes on carries the
    // signatures and "signedAt" of this broadcast.
    m_context.networkManager->broadcastValidatorUpdate(signedMessage);
    // Kept with the entry, so that list syncs pass on this signature rather than a new one.
    if (m_context.blockchainStorage) {
        m_context.blockchainStorage->recordSignedValidatorUpdate(signedMessage);
    }
    qDebug() << "[ZirovaNetAdminWindow] Broadcast validator" << action << "for"
             << message.value(QLatin1String("validatorId")).toString();
    return true;
}

// The common end of onAddValidator and onPromoteToValidator. Both have checked the store, the
// administrator's rights and the confirmation before they call it, and it uses the store without
// testing it. The entry is stored first, and if the store refuses, nothing is broadcast and the
// tables are not refreshed.
void AdminValidatorsTab::registerValidator(const GlobalIdentity& identity, const QString& adminId)
{
    Validator row;
    // The validator has an id of its own, separate from the user id, and later updates name the
    // validator by it. The key id is just the first 8 characters of another UUID and is not
    // derived from the key.
    row.validatorId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    row.userId = identity.userId;
    // The validator starts out with the public key of the user's identity; onRotateValidatorKey is
    // what replaces it with a separately generated pair.
    row.publicKey = QString::fromUtf8(identity.publicKey);
    row.keyId = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    // A new validator takes part only after a separate, signed activation.
    row.status = Validator::StatusInactive;
    row.createdAt = Clock::system().nowSecs();
    if (!m_context.blockchainStorage->storeValidator(row, adminId)) {
        m_context.showErrorMessage(QStringLiteral("Registration Failed"),
            QStringLiteral("Failed to register validator. Check the debug log for details."));
        return;
    }
    // Register is the one action here that sends the full entry, because peers have no record of
    // it yet. The later actions name the validator by id and add only what changes.
    broadcast(QJsonObject { { QStringLiteral("action"), QStringLiteral("register") },
                  { QStringLiteral("validatorId"), row.validatorId }, { QStringLiteral("userId"), row.userId },
                  { QStringLiteral("publicKey"), row.publicKey }, { QStringLiteral("keyId"), row.keyId },
                  { QStringLiteral("status"), row.status }, { QStringLiteral("createdAt"), row.createdAt } },
        adminId);
    m_context.showSuccessMessage(QStringLiteral("Validator registered successfully.\n\nValidator ID: %1\nUser: %2\n\n"
                                                "The validator needs to be activated before they can participate in "
                                                "consensus.")
                                     .arg(row.validatorId, identity.username));
    onRefreshValidators();
}

// Offers the ledger administrators that are not validators yet, then registers the chosen one. The
// checks run from the cheapest to the most intrusive, so no prompt opens when there is nobody to
// choose or the signed-in user may not do this.
void AdminValidatorsTab::onAddValidator()
{
    if (!m_context.blockchainStorage || !m_context.identityManager) {
        m_context.showErrorMessage(
            QStringLiteral("Error"), QStringLiteral("Blockchain storage or identity manager not initialized."));
        return;
    }
    const GlobalIdentity admin = m_context.actingAdministrator();
    if (admin.userId.isEmpty()) {
        return;
    }
    // Collects the owners of all entries without looking at their status, so a user whose
    // validator is revoked but still in the registry is not offered again.
    QSet<QString> registered;
    for (const Validator& validator : m_context.blockchainStorage->getAllValidators()) {
        registered.insert(validator.userId);
    }
    QStringList items;
    QHash<QString, GlobalIdentity> byItem;
    for (const GlobalIdentity& user : m_context.blockchainStorage->getAllUsers(1000, 0)) {
        // Rights are asked of the identity manager for each user instead of being read from the
        // flag on the identity.
        if (registered.contains(user.userId) || !m_context.identityManager->verifyAdminPrivileges(user.userId)) {
            continue;
        }
        // The prompt hands back only the chosen text, so the text must identify the user. With the
        // id in it, two administrators who share a username remain two entries.
        const QString item = QStringLiteral("%1 (%2)").arg(user.username, user.userId);
        if (!byItem.contains(item)) {
            items.append(item);
        }
        // If the same text comes up twice it is listed once, and the later record replaces the
        // earlier one.
        byItem.insert(item, user);
    }
    if (items.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("No Eligible Admins"),
            QStringLiteral("No ZirovaNet Admins are available to register as validators.\n\nAll ZirovaNet Admins are "
                           "either already registered as validators, or no ZirovaNet Admins exist in the system."));
        return;
    }
    bool accepted = false;
    const QString chosen = m_context.prompts()->item(m_context.window(), QStringLiteral("Add Validator"),
        QStringLiteral("Select a ZirovaNet Admin to register as a validator:"), items, &accepted);
    if (!accepted || chosen.isEmpty()) {
        return;
    }
    const GlobalIdentity identity = byItem.value(chosen);
    // The hash gives a default identity for a text it does not hold, and the empty user id exposes
    // that case.
    if (identity.userId.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Failed to find selected admin."));
        return;
    }
    if (!m_context.confirmAction(QStringLiteral("Register Validator"),
            QStringLiteral("Register %1 (%2) as a PoA validator?\n\nThis will allow them to sign blocks and participate "
                           "in consensus.")
                .arg(identity.username, identity.userId))) {
        return;
    }
    registerValidator(identity, admin.userId);
}

// The entry point for a user already chosen elsewhere. The identity passed in supplies only the
// name shown in messages; rights are checked by user id, and the record registered is the one read
// from the ledger here, since the caller's copy may be out of date.
void AdminValidatorsTab::onPromoteToValidator(const QString& userId, const GlobalIdentity& identity)
{
    if (!m_context.blockchainStorage || !m_context.identityManager) {
        m_context.showErrorMessage(
            QStringLiteral("Error"), QStringLiteral("Blockchain storage or identity manager not initialized."));
        return;
    }
    const GlobalIdentity admin = m_context.actingAdministrator();
    if (admin.userId.isEmpty()) {
        return;
    }
    const GlobalIdentity stored = m_context.blockchainStorage->getIdentity(userId);
    if (stored.userId.isEmpty() || !m_context.identityManager->verifyAdminPrivileges(userId)) {
        m_context.showErrorMessage(
            QStringLiteral("Invalid Role"), QStringLiteral("%1 is no longer a ZirovaNet Admin.").arg(identity.username));
        return;
    }
    const Validator existing = m_context.blockchainStorage->getValidatorByUserId(userId);
    // Needs both an id and a key, so an entry without a public key does not count as a
    // registration.
    if (!existing.validatorId.isEmpty() && !existing.publicKey.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("Already Registered"),
            QStringLiteral("%1 is already registered as a validator.").arg(identity.username));
        return;
    }
    if (!m_context.confirmAction(QStringLiteral("Promote to Validator"),
            QStringLiteral("Promote %1 (%2) to a PoA validator?\n\nThis will allow them to sign blocks and participate "
                           "in consensus.")
                .arg(identity.username, userId))) {
        return;
    }
    registerValidator(stored, admin.userId);
    // Brings the validators page forward, found by its title and not by a fixed index, so
    // reordering the tabs does no harm. Without a matching title the current tab stays. This also
    // happens when the registration failed, as registerValidator does not report its result.
    QTabWidget* tabs = m_context.ui()->tabWidget;
    for (int index = 0; index < tabs->count(); ++index) {
        if (tabs->tabText(index).contains(QLatin1String("Validators"))) {
            tabs->setCurrentIndex(index);
            break;
        }
    }
}

// The common start of activate, revoke and rotate. It returns an empty validator on every refusal,
// so callers only test validatorId and must not use the administrator unless that test passes. The
// record comes fresh from the ledger, so the status and revocation checks that follow do not rely
// on what the table shows.
Validator AdminValidatorsTab::selectedValidator(const QString& noSelectionText, GlobalIdentity* admin)
{
    const QString validatorId = getSelectedValidatorId();
    if (validatorId.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("No Selection"), noSelectionText);
        return {};
    }
    if (!m_context.blockchainStorage || !m_context.identityManager) {
        return {};
    }
    *admin = m_context.actingAdministrator();
    if (admin->userId.isEmpty()) {
        return {};
    }
    const Validator validator = m_context.blockchainStorage->getValidator(validatorId);
    if (validator.validatorId.isEmpty() || validator.publicKey.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Failed to load validator."));
        return {};
    }
    return validator;
}

void AdminValidatorsTab::onActivateValidator()
{
    GlobalIdentity admin;
    const Validator validator = selectedValidator(QStringLiteral("Please select a validator to activate."), &admin);
    if (validator.validatorId.isEmpty()) {
        return;
    }
    // Only an active status is refused, so a revoked validator can be brought back; a recorded
    // revocation time changes the question, not the steps.
    if (validator.status == Validator::StatusActive) {
        m_context.showErrorMessage(QStringLiteral("Already Active"), QStringLiteral("This validator is already active."));
        return;
    }
    const QString question = validator.revokedAt > 0
        ? QStringLiteral("Re-activate previously revoked validator %1?\n\nThis will clear the revocation and allow them "
                         "to participate in PoA consensus again.")
        : QStringLiteral("Activate validator %1?\n\nOnce activated, they can sign blocks and participate in PoA "
                         "consensus.");
    if (!m_context.confirmAction(QStringLiteral("Activate Validator"), question.arg(shortId(validator.validatorId)))) {
        return;
    }
    // The local registry decides first: if it refuses the change, the action ends before any peer
    // is told.
    if (!m_context.blockchainStorage->updateValidatorStatus(
            validator.validatorId, Validator::StatusActive, admin.userId, QStringLiteral("Manual activation"))) {
        m_context.showErrorMessage(QStringLiteral("Activation Failed"), QStringLiteral("Failed to activate validator."));
        return;
    }
    broadcast(QJsonObject { { QStringLiteral("action"), QStringLiteral("activate") },
                  { QStringLiteral("validatorId"), validator.validatorId } },
        admin.userId);
    m_context.showSuccessMessage(QStringLiteral("Validator activated successfully."));
    onRefreshValidators();
}

void AdminValidatorsTab::onRevokeValidator()
{
    GlobalIdentity admin;
    const Validator validator = selectedValidator(QStringLiteral("Please select a validator to revoke."), &admin);
    if (validator.validatorId.isEmpty()) {
        return;
    }
    // Tests the revocation time, not the status text, and onRotateValidatorKey uses the same test.
    if (validator.revokedAt > 0) {
        m_context.showErrorMessage(QStringLiteral("Already Revoked"), QStringLiteral("This validator has already been revoked."));
        return;
    }
    bool accepted = false;
    const QString reason = m_context.prompts()->text(m_context.window(), QStringLiteral("Revoke Validator"),
        QStringLiteral("Enter the reason for revoking this validator:"), QLineEdit::Normal, &accepted).trimmed();
    // The answer was trimmed, so a reason of spaces alone is empty. Cancelling the prompt is
    // treated in the same way and shows the same message.
    if (!accepted || reason.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("Reason Required"), QStringLiteral("A reason is required to revoke a validator."));
        return;
    }
    if (!m_context.confirmAction(QStringLiteral("Revoke Validator"),
            QStringLiteral("REVOKE validator %1?\n\nThis action is PERMANENT. The validator will no longer be able to "
                           "sign blocks.\n\nReason: %2")
                .arg(shortId(validator.validatorId), reason))) {
        return;
    }
    if (!m_context.blockchainStorage->revokeValidator(validator.validatorId, admin.userId, reason)) {
        m_context.showErrorMessage(QStringLiteral("Revocation Failed"), QStringLiteral("Failed to revoke validator."));
        return;
    }
    // The reason travels with the update, inside the part that the message signature covers.
    broadcast(QJsonObject { { QStringLiteral("action"), QStringLiteral("revoke") },
                  { QStringLiteral("validatorId"), validator.validatorId }, { QStringLiteral("reason"), reason } },
        admin.userId);
    m_context.showSuccessMessage(QStringLiteral("Validator revoked successfully."));
    onRefreshValidators();
}

// Asks for everything first, then makes and writes the key on a worker, and finishes in the
// watcher's handler. The private key is on disk before the registry learns the new public key, so
// a failed write leaves the old key in force. rotationFinished reports how the worker stage ended;
// a refusal or a cancelled prompt before that stage emits nothing.
void AdminValidatorsTab::onRotateValidatorKey()
{
    GlobalIdentity admin;
    const Validator validator = selectedValidator(QStringLiteral("Please select a validator to rotate key."), &admin);
    if (validator.validatorId.isEmpty()) {
        return;
    }
    if (validator.revokedAt > 0) {
        m_context.showErrorMessage(QStringLiteral("Revoked"), QStringLiteral("Cannot rotate key for a revoked validator."));
        return;
    }
    if (!m_context.confirmAction(QStringLiteral("Rotate Validator Key"),
            QStringLiteral("Generate a new signing key for validator %1?\n\nThe old key will be invalidated on every "
                           "node. The new private key is written, encrypted with a passphrase you choose, to a folder "
                           "you choose, for the validator to install.")
                .arg(shortId(validator.validatorId)))) {
        return;
    }
    const QString folder = m_context.prompts()->existingFolder(m_context.window(), QStringLiteral("Folder for the New Validator Key"));
    if (folder.isEmpty()) {
        return;
    }
    bool accepted = false;
    QString passphrase = m_context.prompts()->newPassphrase(m_context.window(), QStringLiteral("Rotate Validator Key"),
        QStringLiteral("Passphrase that protects the new private key:"), &accepted);
    if (!accepted || passphrase.isEmpty()) {
        return;
    }
    // The ids are copied for the handler, because the selection may change while the key is being
    // generated, and the rotation must still reach the validator that was confirmed.
    const QString validatorId = validator.validatorId;
    const QString adminId = admin.userId;
    m_context.showStatus(QStringLiteral("Generating a new validator key..."));
    auto* watcher = new QFutureWatcher<ReleaseKeyWriter::Result>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, validatorId, adminId] {
        watcher->deleteLater();
        const ReleaseKeyWriter::Result result = watcher->result();
        // The store is tested again, since time has passed since selectedValidator checked it.
        if (!result.ok || !m_context.blockchainStorage) {
            m_context.showErrorMessage(QStringLiteral("Key Rotation Failed"),
                QStringLiteral("Failed to rotate validator key.\n\n%1").arg(result.error));
            Q_EMIT rotationFinished(false);
            return;
        }
        // One key was requested, so the first is the one wanted. value(0) yields an empty entry
        // for an empty list, where indexing would not be allowed.
        const ReleaseKeyWriter::WrittenKey key = result.keys.value(0);
        if (!m_context.blockchainStorage->updateValidatorKey(validatorId, key.publicKey, key.keyId, adminId)) {
            m_context.showErrorMessage(QStringLiteral("Key Rotation Failed"), QStringLiteral("Failed to rotate validator key."));
            Q_EMIT rotationFinished(false);
            return;
        }
        // Peers get the new public key and its id. The private key stays in the written file, and
        // only its path is shown to the administrator.
        broadcast(QJsonObject { { QStringLiteral("action"), QStringLiteral("rotate_key") },
                      { QStringLiteral("validatorId"), validatorId }, { QStringLiteral("newPublicKey"), key.publicKey },
                      { QStringLiteral("newKeyId"), key.keyId } },
            adminId);
        m_context.showSuccessMessage(QStringLiteral("Key rotated successfully.\n\nNew Key ID: %1\nPrivate key: %2")
                                         .arg(key.keyId, key.privateKeyPath));
        onRefreshValidators();
        Q_EMIT rotationFinished(true);
    });
    const QString keyId = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    // The factory hands over ownership: the worker wraps the pointer in a unique_ptr and deletes
    // it there, so it must return a new heap object each time and not one that is shared or has a
    // parent.
    ReleaseKeyWriter* writer = keyWriterFactory ? keyWriterFactory() : new ReleaseKeyWriter();
    // mutable is needed because the lambda overwrites its own captured passphrase; captured copies
    // are otherwise const.
    watcher->setFuture(QtConcurrent::run([writer, folder, passphrase, keyId, validatorId]() mutable {
        std::unique_ptr<ReleaseKeyWriter> owned(writer);
        const ReleaseKeyWriter::Result result = owned->generateAndWrite(
            folder, { { QStringLiteral("validator_%1").arg(validatorId.left(8)), keyId, QStringLiteral("VALIDATOR") } },
            passphrase);
        passphrase.fill(QChar(u'\0'));
        return result;
    }));
    passphrase.fill(QChar(u'\0'));
}

// Sends one peer the kept updates, and only while an administrator is signed in. It returns
// quietly when a requirement is missing. Because the original signatures go along, the signed-in
// administrator may be someone other than the one who made the changes.
void AdminValidatorsTab::syncValidatorsToPeer(const QString& peerId)
{
    if (!m_context.blockchainStorage || !m_context.networkManager || !m_context.identityManager || peerId.isEmpty()
        || !m_context.isAdministratorSignedIn()) {
        return;
    }
    // Passed on as signed, never signed afresh: the receiver checks each against the
    // administrator who made the change.
    const QString adminId = m_context.identityManager->getCurrentIdentity().userId;
    const qint64 now = Clock::system().nowSecs();
    int sent = 0;
    // Each update is a copy, so the envelope fields added here do not reach the kept record.
    // "senderId" names who passes the update on, while "adminId" inside it still names who signed
    // it.
    for (QJsonObject update : m_context.blockchainStorage->keptSignedValidatorUpdates()) {
        update.insert(QStringLiteral("type"), QStringLiteral("validator_update"));
        update.insert(QStringLiteral("timestamp"), now);
        update.insert(QStringLiteral("senderId"), adminId);
        if (m_context.networkManager->sendMessageToPeer(peerId, update)) {
            ++sent;
        }
    }
    if (sent > 0) {
        qDebug() << "[ZirovaNetAdminWindow] Synced" << sent << "validator updates to peer:" << peerId;
    }
}

// Works from the id alone and does not go through selectedValidator, which refuses an entry
// without a public key; such an entry can still be removed here.
void AdminValidatorsTab::onDeleteValidator()
{
    const QString validatorId = getSelectedValidatorId();
    if (validatorId.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("No Selection"), QStringLiteral("Please select a validator to delete."));
        return;
    }
    if (!m_context.blockchainStorage) {
        return;
    }
    const GlobalIdentity admin = m_context.actingAdministrator();
    if (admin.userId.isEmpty()) {
        return;
    }
    if (!m_context.confirmAction(QStringLiteral("Delete Validator"),
            QStringLiteral("Permanently delete validator %1?\n\nThis removes the validator from the registry entirely "
                           "and cannot be undone.\nRemote peers will be notified via a revoke broadcast.")
                .arg(shortId(validatorId)))) {
        return;
    }
    // An id the registry no longer holds is not reported as deleted.
    if (m_context.blockchainStorage->getValidator(validatorId).validatorId.isEmpty()
        || !m_context.blockchainStorage->deleteValidator(validatorId)) {
        m_context.showErrorMessage(QStringLiteral("Delete Failed"), QStringLiteral("Failed to delete validator."));
        // Refreshing after a failure too removes the row of an entry that has already left the
        // registry.
        onRefreshValidators();
        return;
    }
    // On the wire a deletion is a revocation with the reason "deleted": the entry is removed from
    // this node's registry, while peers are told to revoke it.
    broadcast(QJsonObject { { QStringLiteral("action"), QStringLiteral("revoke") },
                  { QStringLiteral("validatorId"), validatorId }, { QStringLiteral("reason"), QStringLiteral("deleted") } },
        admin.userId);
    m_context.showSuccessMessage(QStringLiteral("Validator deleted successfully."));
    onRefreshValidators();
}
