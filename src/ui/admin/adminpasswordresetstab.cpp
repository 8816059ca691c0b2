/*
 * Lists password reset requests and unused reset tokens, and lets an administrator view, approve
 * or deny a request or issue a token directly. The table is read from the store on a worker thread
 * and filled on the GUI thread. Approving and issuing also prepare the token on a worker, then
 * finish on the GUI thread through PasswordResetAdministration, whose messages are broadcast
 * before the token is shown. A generation number discards outdated reads, and a flag keeps the
 * token buttons disabled while a token is being made. The status text in the table decides which
 * buttons are enabled.
 */
#include "ui/admin/adminpasswordresetstab.h"

#include "identity/globalidentitymanager.h"
#include "identity/passwordresetadministration.h"
#include "ledger/blockchainstorage.h"
#include "network/networkmanager.h"
#include "ui/admin/adminconsolecontext.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminprompts.h"
#include "ui/admin/adminuserstab.h"

#include <QClipboard>
#include <QDateTime>
#include <QDebug>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QHash>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTableWidget>
#include <QtConcurrent>

// Both references must outlive this tab. The users tab is asked only for its selected user, when a
// token is to be issued and no name was given.
AdminPasswordResetsTab::AdminPasswordResetsTab(AdminConsoleContext& context, AdminUsersTab& users, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_users(users)
{ }

namespace {

// The user part of a peer key ("user" or "user::device").
QString userOfPeerKey(const QString& peerKey)
{
    return peerKey.section(QStringLiteral("::"), 0, 0);
}

} // namespace

// Turns a peer key into readable text; an empty key means the request was made on this node. For
// "u1::abcdef1234567890" with the known name "ann" the result is "ann's node, device
// abcdef123456"; without a known name it begins "u1 (not in the ledger)".
QString AdminPasswordResetsTab::requestedFromText(const QString& peerKey, const QString& knownName)
{
    if (peerKey.isEmpty()) {
        return QStringLiteral("This node");
    }
    // Everything after the first separator is the device, and only its first 12 characters are
    // shown. A key without a device yields just the user's part.
    const QString device = peerKey.section(QStringLiteral("::"), 1);
    const QString who = knownName.isEmpty() ? QStringLiteral("%1 (not in the ledger)").arg(userOfPeerKey(peerKey))
                                            : QStringLiteral("%1's node").arg(knownName);
    return device.isEmpty() ? who : QStringLiteral("%1, device %2").arg(who, device.left(12));
}

// Three answers share one number: -1 gives "Not stated", 0 gives "No, never" and 1 gives "Yes, it
// says". The wording marks the answer as the other node's own statement.
QString AdminPasswordResetsTab::heldThereText(int accountOnRequestingNode)
{
    if (accountOnRequestingNode < 0) {
        return QStringLiteral("Not stated");
    }
    return accountOnRequestingNode > 0 ? QStringLiteral("Yes, it says") : QStringLiteral("No, never");
}

// Appends one row and expects sorting to be off, as populatePasswordResetRequestsTable arranges;
// otherwise the row could move between two cells. The order of the cells is relied on elsewhere:
// the id in column 0 is read back for the selection, the time in column 2 sorts the table, and the
// status decides the buttons. The time is in seconds.
void AdminPasswordResetsTab::addPasswordResetRequestToTable(const QString& requestId, const QString& username,
    qint64 requested, const QString& status, const QString& admin, const QString& from, const QString& held)
{
    QTableWidget* table = m_context.ui()->passwordResetTable;
    const int row = table->rowCount();
    table->insertRow(row);
    const QStringList cells { requestId, username,
        AdminConsoleContext::formatDateTime(QDateTime::fromSecsSinceEpoch(requested)), status, admin, from, held };
    for (int column = 0; column < cells.size(); ++column) {
        auto* item = new QTableWidgetItem(cells.at(column));
        // A narrow column still tells its whole text.
        item->setToolTip(cells.at(column));
        table->setItem(row, column, item);
    }
}

// Returns before the rows have changed: the read runs on a worker and the table is filled when it
// finishes. If the store is not available the present rows stay and passwordResetsPopulated is not
// emitted.
void AdminPasswordResetsTab::populatePasswordResetRequestsTable()
{
    const GatedPointer<BlockchainStorage> store = m_context.storeForWorker();
    if (store.isNull()) {
        return;
    }
    // Read on a worker: the store serialises its readers, and a long read elsewhere (the users
    // of a large ledger) would otherwise hold up the window. Only the newest read fills.
    struct Loaded
    {
        QList<BlockchainStorage::PasswordResetRequest> requests;
        QList<BlockchainStorage::PasswordResetToken> tokens;
        QHash<QString, QString> senderNames; // user id of a requesting node -> its ledger name
    };
    // Each call takes the next number and its result is used only if no later call has been made.
    // If reads 5 and 6 overlap, read 5 is dropped even when it finishes last, so older data cannot
    // replace newer. The counter is touched on the GUI thread only and needs no lock.
    const qint64 generation = ++m_requestGeneration;
    auto* watcher = new QFutureWatcher<Loaded>(this);
    // Connected before setFuture, so a read that ends quickly cannot finish unnoticed. The watcher
    // is a child of the tab, so after the tab's destruction this slot does not run.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_requestGeneration) {
            return;
        }
        const Loaded loaded = watcher->result();
        QTableWidget* table = m_context.ui()->passwordResetTable;
        // Sorting stays off until the last row is in; addPasswordResetRequestToTable fills a row
        // cell by cell and depends on its position.
        table->setSortingEnabled(false);
        table->setRowCount(0);
        // A request answered stays listed with its status; while the token it produced waits
        // to be used, its row says so.
        QSet<QString> requestsWithToken;
        for (const BlockchainStorage::PasswordResetToken& token : loaded.tokens) {
            requestsWithToken.insert(token.requestId);
        }
        QSet<QString> listedRequests;
        for (const BlockchainStorage::PasswordResetRequest& request : loaded.requests) {
            listedRequests.insert(request.requestId);
            // A pending request keeps its own status even if a token carries its id, because the
            // approve and deny buttons look for exactly "pending". An answered request with an
            // unused token reads "active_token" instead.
            const bool tokenWaiting = request.status != QLatin1String("pending")
                && requestsWithToken.contains(request.requestId);
            addPasswordResetRequestToTable(request.requestId, request.username, request.requestTimestamp,
                tokenWaiting ? QStringLiteral("active_token") : request.status, request.approvingAdmin,
                requestedFromText(request.requestedFrom, loaded.senderNames.value(userOfPeerKey(request.requestedFrom))),
                heldThereText(request.accountOnRequestingNode));
        }
        // Adds the tokens that no listed request accounts for: those without a request id, and
        // those whose request is not among the recent ones loaded. A token without a request gets
        // a made-up id, "TOKEN-" and the first 8 characters of its hash.
        for (const BlockchainStorage::PasswordResetToken& token : loaded.tokens) {
            if (!token.requestId.isEmpty() && listedRequests.contains(token.requestId)) {
                continue;
            }
            const QString id
                = token.requestId.isEmpty() ? QStringLiteral("TOKEN-") + token.tokenHash.left(8) : token.requestId;
            addPasswordResetRequestToTable(
                id, token.username, token.createdTimestamp, QStringLiteral("active_token"), token.generatedBy);
        }
        table->setSortingEnabled(true);
        // Column 2 is the time of the request, sorted in descending order each time the table is
        // filled, whatever column the administrator had sorted by before.
        table->sortItems(2, Qt::DescendingOrder);
        table->resizeColumnsToContents();
        // Refilling removes the selected rows, so the buttons are worked out afresh before the new
        // row count is announced.
        onResetRequestSelectionChanged();
        Q_EMIT passwordResetsPopulated(table->rowCount());
    });
    // The worker captures only the store handle and builds its own result; it touches neither the
    // tab nor a widget. If the store can no longer be entered, the result stays empty and the
    // table is cleared.
    watcher->setFuture(QtConcurrent::run([store]() {
        Loaded loaded;
        if (const auto ledger = store.enter()) {
            loaded.requests = ledger->getRecentPasswordResetRequests(RecentRequestsShown);
            loaded.tokens = ledger->getActivePasswordResetTokens();
            for (const BlockchainStorage::PasswordResetRequest& request : std::as_const(loaded.requests)) {
                const QString sender = userOfPeerKey(request.requestedFrom);
                // Looks up each requesting user once, however many requests came from that node.
                // Requests made on this node have no sender and are skipped. A user without a
                // ledger name stays empty, which requestedFromText shows as not in the ledger.
                if (!sender.isEmpty() && !loaded.senderNames.contains(sender)) {
                    loaded.senderNames.insert(sender, ledger->getIdentity(sender).username);
                }
            }
        }
        return loaded;
    }));
}

void AdminPasswordResetsTab::onRefreshPasswordResets()
{
    populatePasswordResetRequestsTable();
}

// The status line may speak before the new row appears, since the table is read in the background.
void AdminPasswordResetsTab::onPasswordResetRequestReceived(const QString& requestId, const QString& username)
{
    populatePasswordResetRequestsTable();
    m_context.showStatus(QStringLiteral("Password reset request %1 received for %2").arg(requestId, username), 5000);
}

// Returns column 0 of the first selected row, or an empty string. For a token without a request
// this is the "TOKEN-" label and not a request id, so callers look the request up and check that
// it was found.
QString AdminPasswordResetsTab::getSelectedResetRequestId() const
{
    QTableWidget* table = m_context.ui()->passwordResetTable;
    const QList<QTableWidgetItem*> selected = table->selectedItems();
    if (selected.isEmpty()) {
        return {};
    }
    const QTableWidgetItem* item = table->item(selected.first()->row(), 0);
    return item ? item->text() : QString();
}

// Sets the four buttons from the selection and from m_makingToken. Besides selection changes, it
// must be called after each refill and whenever the flag changes, or the buttons keep an outdated
// state.
void AdminPasswordResetsTab::onResetRequestSelectionChanged()
{
    AdminConsoleForm* ui = m_context.ui();
    QTableWidget* table = ui->passwordResetTable;
    const QList<QTableWidgetItem*> selectedItems = table->selectedItems();
    const bool selected = !selectedItems.isEmpty();
    // Only a request still waiting can be approved or denied.
    const QTableWidgetItem* status = selected ? table->item(selectedItems.first()->row(), StatusColumn) : nullptr;
    const bool pending = status && status->text() == QLatin1String("pending");
    ui->viewResetRequestButton->setEnabled(selected);
    ui->approveResetRequestButton->setEnabled(pending && !m_makingToken);
    ui->denyResetRequestButton->setEnabled(pending && !m_makingToken);
    ui->generateResetTokenButton->setEnabled(!m_makingToken);
}

// Makes a token on a worker thread and hands it to then on the GUI thread. The flag and the
// buttons are set before the work starts, so a second token cannot be begun from these buttons
// meanwhile. If the tab is destroyed first, then is never called and the token goes unused.
void AdminPasswordResetsTab::withPreparedToken(
    std::function<void(const PasswordResetAdministration::PreparedToken&)> then)
{
    m_makingToken = true;
    onResetRequestSelectionChanged();
    m_context.showStatus(QStringLiteral("Making the reset token..."), 0);
    auto* watcher = new QFutureWatcher<PasswordResetAdministration::PreparedToken>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, then = std::move(then)] {
        watcher->deleteLater();
        // The flag has to be cleared before the buttons are updated, or they would stay disabled.
        // Both happen before then runs, as it may open a box and wait for the administrator.
        m_makingToken = false;
        m_context.showStatus(QString());
        onResetRequestSelectionChanged();
        then(watcher->result());
    });
    // The preparation is given no user and no request; approve or issueToken ties the token to one
    // afterwards. So a token prepared for a request that has since been answered is not attached
    // to anything here.
    watcher->setFuture(QtConcurrent::run(&PasswordResetAdministration::prepareToken));
}

// Reads the request from the store again instead of trusting the row, and shows the stored status.
// A row reading "active_token" therefore shows here the status the request was answered with.
void AdminPasswordResetsTab::onViewResetRequest()
{
    const QString requestId = getSelectedResetRequestId();
    if (requestId.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("No Selection"), QStringLiteral("Please select a password reset request to view."));
        return;
    }
    if (!m_context.blockchainStorage) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Blockchain storage not available."));
        return;
    }
    const BlockchainStorage::PasswordResetRequest request = m_context.blockchainStorage->getPasswordResetRequest(requestId);
    if (request.requestId.isEmpty()) {
        m_context.showErrorMessage(QStringLiteral("Not Found"), QStringLiteral("Password reset request not found."));
        return;
    }
    QString text = QStringLiteral("Password Reset Request Details\n===============================\n\nRequest ID: %1\n"
                                  "Username: %2\nStatus: %3\nRequested: %4\n")
                       .arg(request.requestId, request.username, request.status,
                           QDateTime::fromSecsSinceEpoch(request.requestTimestamp).toString(Qt::TextDate));
    // The approval lines appear only if an administrator is recorded; otherwise there is no
    // approval time worth showing.
    if (!request.approvingAdmin.isEmpty()) {
        text += QStringLiteral("\nApproving Admin: %1\nApproved: %2\n")
                    .arg(request.approvingAdmin,
                        QDateTime::fromSecsSinceEpoch(request.approvedTimestamp).toString(Qt::TextDate));
    }
    if (!request.adminNotes.isEmpty()) {
        text += QStringLiteral("\nAdmin Notes: %1").arg(request.adminNotes);
    }
    const QString sender = userOfPeerKey(request.requestedFrom);
    text += QStringLiteral("\nRequested From: %1\nAccount Held There: %2")
                .arg(requestedFromText(request.requestedFrom,
                         sender.isEmpty() ? QString() : m_context.blockchainStorage->getIdentity(sender).username),
                    heldThereText(request.accountOnRequestingNode));
    m_context.prompts()->information(m_context.window(), QStringLiteral("Reset Request Details"), text);
}

// Broadcasts the messages in the order given. Without a network manager nothing goes out, and the
// callers still show their result. Only the type is logged, not the content.
void AdminPasswordResetsTab::send(const QList<QJsonObject>& messages)
{
    if (!m_context.networkManager) {
        return;
    }
    for (const QJsonObject& message : messages) {
        m_context.networkManager->broadcastMessage(message);
        qDebug() << "[ZirovaNetAdminWindow] Broadcasted" << message.value(QLatin1String("type")).toString();
    }
}

// The return value of showToken tells whether the administrator asked for a copy; otherwise the
// clipboard is left as it was.
void AdminPasswordResetsTab::presentToken(const QString& text, const QString& token)
{
    // Shown once; it goes to the clipboard only when the administrator asks.
    if (m_context.prompts()->showToken(m_context.window(), QStringLiteral("Password Reset Token Generated"), text, token)) {
        QGuiApplication::clipboard()->setText(token);
        m_context.showStatus(QStringLiteral("Token copied to clipboard"), 5000);
    }
}

// The checks and the question come before any token is made, so a refusal costs nothing. The rest
// runs later in the callback, after the worker has finished.
void AdminPasswordResetsTab::onApproveResetRequest()
{
    const QString requestId = getSelectedResetRequestId();
    if (requestId.isEmpty()) {
        m_context.showErrorMessage(
            QStringLiteral("No Selection"), QStringLiteral("Please select a password reset request to approve."));
        return;
    }
    if (!m_context.blockchainStorage || !m_context.identityManager) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Required services not available."));
        return;
    }
    // An empty user id means that nobody may act as administrator now, and the action ends before
    // the request is read.
    if (m_context.actingAdministrator().userId.isEmpty()) {
        return;
    }
    const BlockchainStorage::PasswordResetRequest request = m_context.blockchainStorage->getPasswordResetRequest(requestId);
    // The table may be older than the store, so the status is tested on the stored request. One
    // answered since the last refresh is turned away here.
    if (request.requestId.isEmpty() || request.status != QLatin1String("pending")) {
        m_context.showErrorMessage(QStringLiteral("Invalid Request"), QStringLiteral("This request cannot be approved."));
        return;
    }
    if (!m_context.confirmAction(QStringLiteral("Approve Password Reset"),
            QStringLiteral("Approve password reset for user: %1?\n\nA one-time reset token will be generated. It is "
                           "never sent to the network (only a key slowly derived from it); you hand the token to the user "
                           "yourself.")
                .arg(request.username))) {
        return;
    }
    // The request id is captured by value: the selection can change while the token is being made,
    // and the approval must still go to the request that was confirmed.
    withPreparedToken([this, requestId](const PasswordResetAdministration::PreparedToken& prepared) {
        // The request is checked again as it is approved: another administrator may have
        // answered it meanwhile.
        PasswordResetAdministration administration(m_context.identityManager, m_context.blockchainStorage);
        const PasswordResetAdministration::Outcome outcome = administration.approve(requestId, prepared);
        // On failure nothing is broadcast and no token is shown; the table is read again, since
        // its row may be out of date.
        if (!outcome.ok) {
            m_context.showErrorMessage(QStringLiteral("Error"), outcome.error);
            populatePasswordResetRequestsTable();
            return;
        }
        // Broadcast before the token box opens, so the other nodes do not wait for the
        // administrator to close it.
        send(outcome.messages);
        presentToken(QStringLiteral("Password reset approved for: %1\n\nShare this token with the user via external "
                                    "channel (Discord, phone, etc.):")
                         .arg(outcome.username),
            outcome.token);
        // The token box said it: one confirmation, one answer, no further box.
        m_context.showStatus(QStringLiteral("Password reset approved for %1").arg(outcome.username), 5000);
        populatePasswordResetRequestsTable();
    });
}

// Follows the same checks as approving, but needs no token and so finishes in this call without a
// worker. The reason prompt takes the place of a yes or no question.
void AdminPasswordResetsTab::onDenyResetRequest()
{
    const QString requestId = getSelectedResetRequestId();
    if (requestId.isEmpty()) {
        m_context.showErrorMessage(
            QStringLiteral("No Selection"), QStringLiteral("Please select a password reset request to deny."));
        return;
    }
    if (!m_context.blockchainStorage) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Blockchain storage not available."));
        return;
    }
    if (m_context.actingAdministrator().userId.isEmpty()) {
        return;
    }
    const BlockchainStorage::PasswordResetRequest request = m_context.blockchainStorage->getPasswordResetRequest(requestId);
    if (request.requestId.isEmpty() || request.status != QLatin1String("pending")) {
        m_context.showErrorMessage(QStringLiteral("Invalid Request"), QStringLiteral("This request cannot be denied."));
        return;
    }
    bool accepted = false;
    const QString reason = m_context.prompts()->multiLineText(m_context.window(), QStringLiteral("Deny Password Reset"),
        QStringLiteral("Enter reason for denying reset for: %1").arg(request.username), &accepted);
    // A blank reason counts as cancelling, so a denial always carries some text. The reason is
    // passed on as typed; trimming is only for the test.
    if (!accepted || reason.trimmed().isEmpty()) {
        return;
    }
    PasswordResetAdministration administration(m_context.identityManager, m_context.blockchainStorage);
    const PasswordResetAdministration::Outcome outcome = administration.deny(requestId, reason);
    // The request may have been answered while the prompt was open. The table is then refreshed
    // and nothing is broadcast.
    if (!outcome.ok) {
        m_context.showErrorMessage(QStringLiteral("Error"), outcome.error);
        populatePasswordResetRequestsTable();
        return;
    }
    send(outcome.messages);
    m_context.showSuccessMessage(QStringLiteral("Password reset denied for %1").arg(outcome.username));
    populatePasswordResetRequestsTable();
}

// Passes no name, which leaves the choice to the selected row of the users tab or, failing that,
// to a prompt.
void AdminPasswordResetsTab::onGenerateResetToken()
{
    onGenerateResetTokenForUser(QString());
}

// Issues a token for a user without a reset request being involved. The name comes from the
// argument first, then from the selected user if that row has an identity, and last from a prompt;
// an empty answer there ends the action. Whatever the source, the name is confirmed before the
// token is made.
void AdminPasswordResetsTab::onGenerateResetTokenForUser(const QString& requested)
{
    if (!m_context.blockchainStorage || !m_context.identityManager) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Required services not available."));
        return;
    }
    if (m_context.actingAdministrator().userId.isEmpty()) {
        return;
    }
    QString username = requested;
    if (username.isEmpty() && m_users.selectedRowHasIdentity()) {
        username = m_users.getSelectedUsername();
    }
    if (username.isEmpty()) {
        bool accepted = false;
        username = m_context.prompts()->text(m_context.window(), QStringLiteral("Generate Reset Token"),
            QStringLiteral("Enter username to generate reset token for:"), QLineEdit::Normal, &accepted);
        if (!accepted || username.isEmpty()) {
            return;
        }
    }
    if (!m_context.confirmAction(QStringLiteral("Generate Reset Token"),
            QStringLiteral("Generate password reset token for: %1?\n\nThis will create a token for admin-initiated "
                           "password reset.")
                .arg(username))) {
        return;
    }
    // The name is captured by value, so a new selection in the users tab during the wait does not
    // redirect the token.
    withPreparedToken([this, username](const PasswordResetAdministration::PreparedToken& prepared) {
        PasswordResetAdministration administration(m_context.identityManager, m_context.blockchainStorage);
        const PasswordResetAdministration::Outcome outcome = administration.issueToken(username, prepared);
        if (!outcome.ok) {
            // The title is chosen from the wording of the error: text beginning "User '", such as
            // "User 'ann' ...", gets "User Not Found". A change to that wording in
            // PasswordResetAdministration must be matched here, or the title falls back to
            // "Error".
            m_context.showErrorMessage(outcome.error.startsWith(QLatin1String("User '"))
                    ? QStringLiteral("User Not Found")
                    : QStringLiteral("Error"),
                outcome.error);
            return;
        }
        send(outcome.messages);
        presentToken(QStringLiteral("Token generated for: %1\n\nShare this token with the user:").arg(username),
            outcome.token);
        m_context.showStatus(QStringLiteral("Reset token generated for %1").arg(username), 5000);
        // Reads the table again so the new token shows up; one that names no request gets a row of
        // its own.
        populatePasswordResetRequestsTable();
    });
}
