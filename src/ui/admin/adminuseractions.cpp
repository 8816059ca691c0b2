/*
 * Carries out what an administrator does to the accounts in the users table: granting and revoking
 * administrator rights, creating, banning, unbanning, editing and deleting, plus the row's context
 * menu. Actions on the selected user begin with startAction, which yields the target id and the
 * acting administrator, and call stillAdministrator after the prompts, right before the write.
 * Rights changes run straight through the permission manager. Ban, unban, edit and delete are
 * chains instead: an asynchronous ledger read, a hop through post, the prompts, an asynchronous
 * write, a second hop, then the result message and refreshAll. Callbacks hold a QPointer to this
 * object because it may be destroyed while a command is pending.
 */
#include "ui/admin/adminuseractions.h"

#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "ui/accounts/adminusercreationdialog.h"
#include "ui/accounts/edituserdialog.h"
#include "ui/admin/adminconsolecontext.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminprompts.h"
#include "ui/admin/adminuserstab.h"

#include <QDebug>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QTableWidget>

namespace {

const QString s_noSelection = QStringLiteral("No Selection");

} // namespace

// The context and the users tab are kept as references and not owned, so both must outlive this
// object.
AdminUserActions::AdminUserActions(AdminConsoleContext& context, AdminUsersTab& users, QObject* parent)
    : QObject(parent)
    , m_context(context)
    , m_users(users)
{
    // showMenu goes through this member, so another function can take the place of the blocking
    // exec. The menu it receives is a local variable of showMenu, so a replacement must be
    // finished with it when it returns.
    execMenu = [](QMenu& menu, const QPoint& globalPosition) { menu.exec(globalPosition); };
    // onEditUser compares the returned value with QDialog::Accepted; a replacement has to return
    // that value for the edit to go on.
    runEditDialog = [](EditUserDialog& dialog) { return dialog.exec(); };
}

// Runs the continuation from the event loop of the window's thread, where widgets may be touched.
// The queued connection applies even when the caller is already on that thread, so the calling
// callback finishes first. Qt drops the call if the window is destroyed in the meantime, but the
// window says nothing about this object, which is why continuations test their own pointer to it
// again.
void AdminUserActions::post(std::function<void()> continuation)
{
    QMetaObject::invokeMethod(m_context.window(), std::move(continuation), Qt::QueuedConnection);
}

// Common gate of the actions on a selected user. Both pointers must be valid; userId is written in
// any case, while admin is written only once the selection, the managers and the row have passed.
// Callers may use the results only after true.
bool AdminUserActions::startAction(const QString& noSelectionText, QString* userId, GlobalIdentity* admin)
{
    *userId = m_users.getSelectedUserId();
    if (userId->isEmpty()) {
        m_context.showErrorMessage(s_noSelection, noSelectionText);
        return false;
    }
    // After true, callers use these three pointers without testing them again for their first
    // ledger access. The permission manager is not covered here, so changeRights tests it itself.
    if (!m_context.identityManager || !m_context.blockchainStorage || !m_context.commandHandler) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Required managers not available."));
        return false;
    }
    if (!m_users.selectedRowHasIdentity()) {
        m_context.showErrorMessage(QStringLiteral("No Ledger Identity"),
            QStringLiteral("This row is a connected peer that has no identity on the ledger yet, so there is "
                           "nothing to act on."));
        return false;
    }
    *admin = m_context.actingAdministrator();
    // An identity with an empty userId stands for no acting administrator. The action then ends
    // without a message from this method.
    return !admin->userId.isEmpty();
}

// Compares the administrator captured at the start of an action with the one acting now, since
// prompts and ledger reads leave time for a sign-out or a change of user. If A opened the action
// and administrator B has signed in since, the ids differ and the write, which would carry A's id,
// is not sent.
bool AdminUserActions::stillAdministrator(const GlobalIdentity& admin) const
{
    const GlobalIdentity now = m_context.actingAdministrator();
    // Losing the administrator altogether is handled before the comparison, so the message about a
    // different user appears only when another administrator is really there.
    if (now.userId.isEmpty()) {
        return false;
    }
    if (now.userId != admin.userId) {
        m_context.showErrorMessage(QStringLiteral("Access Denied"),
            QStringLiteral("A different user signed in while the action was open. The action was not carried out."));
        return false;
    }
    return true;
}

// True only for an identity found on the ledger that holds administrator rights now and is not the
// signed-in user's own, so administrators cannot revoke their own rights through this path.
bool AdminUserActions::canDemoteUser(const QString& userId) const
{
    if (!m_context.blockchainStorage || !m_context.identityManager) {
        return false;
    }
    // A missing identity shows as an empty userId, and the rights are then not looked up at all.
    const GlobalIdentity stored = m_context.blockchainStorage->getIdentity(userId);
    if (stored.userId.isEmpty() || !m_context.identityManager->verifyAdminPrivileges(userId)) {
        return false;
    }
    // Without a valid signed-in identity there is no own account to compare with, so this test is
    // passed over.
    if (m_context.identityManager->hasValidIdentity()
        && m_context.identityManager->getCurrentIdentity().userId == userId) {
        return false;
    }
    return true;
}

// ---- rights ----

// The texts of one direction of a rights change.
struct AdminUserActions::RightsChange
{
    // Besides going with the texts, this flag selects the eligibility test and the permission
    // manager call in changeRights.
    bool grant = true;
    QString noSelection;
    QString refusalTitle;
    QString refusal;
    QString reasonTitle;
    QString reasonLabel;
    QString confirmTitle;
    QString confirmText; // %1 username, %2 reason
    QString failureTitle;
    QString failure;
    QString success; // %1 username
};

// Supplies only the wording and the direction; the checks, prompts and the write are in
// changeRights. confirmText needs both %1 and %2, because two arguments are filled in there, while
// success takes the username alone.
void AdminUserActions::onPromoteUser()
{
    RightsChange change;
    change.grant = true;
    change.noSelection = QStringLiteral("Please select a user to promote.");
    change.refusalTitle = QStringLiteral("Cannot Promote");
    change.refusal = QStringLiteral("This user cannot be promoted or is already at maximum role.");
    change.reasonTitle = QStringLiteral("Promotion Reason");
    change.reasonLabel = QStringLiteral("Enter reason for promoting this user to ZirovaNet Admin:");
    change.confirmTitle = QStringLiteral("Promote to ZirovaNet Admin");
    change.confirmText = QStringLiteral("Are you sure you want to promote user %1 to ZirovaNet Admin?\n\nThis will "
                                        "grant full platform-level control including:\n• User management\n• System "
                                        "configuration\n• Access to all features\n\nReason: %2");
    change.failureTitle = QStringLiteral("Promotion Failed");
    change.failure = QStringLiteral("Unable to grant ZirovaNet Admin privileges. Check logs for details.");
    change.success = QStringLiteral("User %1 has been promoted to ZirovaNet Admin.");
    changeRights(change);
}

// Counterpart of onPromoteUser. With grant set to false, changeRights asks canDemoteUser, so the
// administrator's own account is refused before any reason is asked for.
void AdminUserActions::onDemoteUser()
{
    RightsChange change;
    change.grant = false;
    change.noSelection = QStringLiteral("Please select a user to demote.");
    change.refusalTitle = QStringLiteral("Cannot Demote");
    change.refusal = QStringLiteral("This user cannot be demoted or is already at minimum role.");
    change.reasonTitle = QStringLiteral("Demotion Reason");
    change.reasonLabel = QStringLiteral("Enter reason for revoking ZirovaNet Admin privileges:");
    change.confirmTitle = QStringLiteral("Revoke ZirovaNet Admin");
    change.confirmText = QStringLiteral("Are you sure you want to revoke ZirovaNet Admin privileges from user "
                                        "%1?\n\nThey will lose:\n• User management access\n• System configuration "
                                        "access\n• Admin panel access\n\nReason: %2");
    change.failureTitle = QStringLiteral("Demotion Failed");
    change.failure = QStringLiteral("Unable to revoke ZirovaNet Admin privileges. Check logs for details.");
    change.success = QStringLiteral("ZirovaNet Admin privileges revoked from user %1.");
    changeRights(change);
}

// Runs both directions in a fixed order: eligibility, reason, confirmation, a second look at the
// administrator, then the write. It uses no asynchronous command, so the result is known when the
// permission manager returns and no hop through post is needed.
void AdminUserActions::changeRights(const RightsChange& change)
{
    QString userId;
    GlobalIdentity admin;
    // Tested before startAction, which does not look at this manager, so that nobody types a
    // reason for a change that cannot be made.
    if (!m_context.permissionManager) {
        m_context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Required managers not available."));
        return;
    }
    if (!startAction(change.noSelection, &userId, &admin)) {
        return;
    }
    // Supplies the username for the texts and, when granting, the ban flag. An id unknown to the
    // ledger gives an empty userId, which the test below refuses.
    const GlobalIdentity target = m_context.blockchainStorage->getIdentity(userId);
    // Rights are read from the ledger's chain, not from the row's flag.
    const bool allowed = change.grant
        ? !target.userId.isEmpty() && !target.isBanned && !m_context.identityManager->verifyAdminPrivileges(userId)
        : canDemoteUser(userId);
    // Granting needs a known identity that is not banned and not yet an administrator. A banned
    // user without rights, for example, fails on the ban flag and gets the refusal text, although
    // the rights alone would allow a promotion.
    if (!allowed) {
        m_context.showErrorMessage(change.refusalTitle, change.refusal);
        return;
    }
    bool accepted = false;
    const QString reason = m_context.prompts()->text(
        m_context.window(), change.reasonTitle, change.reasonLabel, QLineEdit::Normal, &accepted);
    // Cancelling and a reason of blanks both end the action silently. Trimming serves only this
    // test; the reason is passed on as typed.
    if (!accepted || reason.trimmed().isEmpty()) {
        return;
    }
    // Both arguments go into one arg call, which fills %1 and %2 together. With two chained calls,
    // a username such as a%2 would have its own %2 replaced by the reason. The administrator is
    // checked again only after the confirmation was accepted.
    if (!m_context.confirmAction(change.confirmTitle, change.confirmText.arg(target.username, reason))
        || !stillAdministrator(admin)) {
        return;
    }
    // Both calls take the acting administrator first and the target second; swapping the ids would
    // turn the change round.
    const bool done = change.grant ? m_context.permissionManager->grantZirovaNetAdmin(admin.userId, userId, reason)
                                   : m_context.permissionManager->revokeZirovaNetAdmin(admin.userId, userId, reason);
    if (!done) {
        qWarning() << "[ZirovaNetAdminWindow] Failed to change the administrator rights of" << userId;
        m_context.showErrorMessage(change.failureTitle, change.failure);
        return;
    }
    m_context.showSuccessMessage(change.success.arg(target.username));
    refreshAll();
    qDebug() << "[ZirovaNetAdminWindow]" << (change.grant ? "Promoted user to" : "Revoked") << "ZirovaNet Admin:"
             << userId << "Reason:" << reason;
}

// Needs no selected row, so it makes its own checks in place of startAction. The dialog does the
// creating and reports back through signals after this method has returned.
void AdminUserActions::onCreateUser()
{
    if (!m_context.identityManager || !m_context.blockchainStorage) {
        m_context.showErrorMessage(
            QStringLiteral("Error"), QStringLiteral("Identity manager or blockchain storage not available."));
        return;
    }
    if (m_context.actingAdministrator().userId.isEmpty()) {
        return;
    }
    // One creation dialog at a time: a second click brings the open one forward.
    if (auto* open = m_context.window()->findChild<AdminUserCreationDialog*>()) {
        // The dialog is a child of the window, which is how the search finds it without a member
        // to keep up to date.
        open->raise();
        open->activateWindow();
        return;
    }
    auto* dialog = new AdminUserCreationDialog(m_context.identityManager, m_context.blockchainStorage,
        m_context.permissionManager, m_context.window());
    // Deleting on close also removes the dialog from the window's children. A closed but living
    // dialog would still be found by the search above and raised while hidden, and no new one
    // would open.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Passing this as the context object ends the connection when this object is destroyed; the
    // dialog belongs to the window and could otherwise still call into it.
    connect(dialog, &AdminUserCreationDialog::userCreated, this, [this](const QString& userId, const QString& username) {
        qDebug() << "[ZirovaNetAdminWindow] User created successfully:" << username << "ID:" << userId;
        refreshAll();
        m_context.showStatus(QStringLiteral("User '%1' created successfully").arg(username), 5000);
    });
    connect(dialog, &AdminUserCreationDialog::creationCancelled, this, [this] {
        qDebug() << "[ZirovaNetAdminWindow] User creation cancelled";
        m_context.showStatus(QStringLiteral("User creation cancelled"), 3000);
    });
    dialog->show();
}

// ---- moderation ----

void AdminUserActions::onBanUser()
{
    // Two ledger commands in a row: the ban status is read first, and its answer decides whether
    // the prompts open and the ban is sent.
    QString userId;
    GlobalIdentity admin;
    if (!startAction(QStringLiteral("Please select a user to ban."), &userId, &admin)) {
        return;
    }
    // The callbacks capture this pointer by value. It turns null once the object is destroyed,
    // which a captured this would not do.
    QPointer<AdminUserActions> self(this);
    m_context.commandHandler->isUserBannedAsync(userId, [self, userId, admin](bool banned, const QString& error) {
        if (!self) {
            return;
        }
        self->post([self, userId, admin, banned, error] {
            // Tested a second time because the object may have been destroyed while the call
            // waited in the event queue.
            if (!self) {
                return;
            }
            AdminConsoleContext& context = self->m_context;
            if (!error.isEmpty()) {
                context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Failed to check ban status: ") + error);
                return;
            }
            // The ledger decides here, not the table row, which may be older than the last ban.
            if (banned) {
                context.showErrorMessage(QStringLiteral("Already Banned"), QStringLiteral("This user is already banned."));
                return;
            }
            bool accepted = false;
            const QString reason = context.prompts()->text(context.window(), QStringLiteral("Ban User"),
                QStringLiteral("Enter reason for banning user ") + userId + QLatin1Char(':'), QLineEdit::Normal,
                &accepted);
            // A reason made of blanks says nothing: it counts as none.
            if (!accepted || reason.trimmed().isEmpty()) {
                // Cancelling the prompt ends here as well, with the same message as a blank
                // reason.
                context.showErrorMessage(
                    QStringLiteral("Required"), QStringLiteral("You must provide a reason for banning a user."));
                return;
            }
            // The tests run from left to right, so the administrator is checked only after a
            // confirmed question. The command handler is tested again because startAction saw it
            // before the ledger read and the prompts.
            if (!context.confirmAction(QStringLiteral("Ban User"),
                    QStringLiteral("Are you sure you want to ban user %1?\nReason: %2").arg(userId, reason))
                || !self->stillAdministrator(admin) || !context.commandHandler) {
                return;
            }
            // The id captured at the start is sent as the banning administrator;
            // stillAdministrator has just found it to be the current one.
            context.commandHandler->banUserAsync(userId, admin.userId, reason,
                [self, userId, reason](bool ok, const QString& banError) {
                    if (!self) {
                        return;
                    }
                    self->post([self, userId, reason, ok, banError] {
                        if (!self) {
                            return;
                        }
                        AdminConsoleContext& context = self->m_context;
                        // An empty error text is replaced by a general one, so a failed ban never
                        // shows an empty message.
                        if (!ok) {
                            context.showErrorMessage(QStringLiteral("Ban Failed"),
                                banError.isEmpty() ? QStringLiteral("Failed to ban user in blockchain storage.") : banError);
                            return;
                        }
                        // Reached only after the ledger has taken the ban, so a failed one leaves
                        // the identity manager untouched. Without that manager the ban still
                        // counts as done and is reported.
                        if (context.identityManager) {
                            context.identityManager->reportUser(userId, reason);
                            context.identityManager->blockUser(userId);
                        }
                        context.showSuccessMessage(
                            QStringLiteral("User %1 has been banned.\nReason: %2").arg(userId, reason));
                        self->refreshAll();
                        qDebug() << "Admin banned user:" << userId << "Reason:" << reason;
                    });
                });
        });
    });
}

// Follows the path of onBanUser with the status test reversed: a user who is not banned ends the
// action. The reason is optional here.
void AdminUserActions::onUnbanUser()
{
    QString userId;
    GlobalIdentity admin;
    if (!startAction(QStringLiteral("Please select a user to unban."), &userId, &admin)) {
        return;
    }
    QPointer<AdminUserActions> self(this);
    m_context.commandHandler->isUserBannedAsync(userId, [self, userId, admin](bool banned, const QString& error) {
        if (!self) {
            return;
        }
        self->post([self, userId, admin, banned, error] {
            if (!self) {
                return;
            }
            AdminConsoleContext& context = self->m_context;
            if (!error.isEmpty()) {
                context.showErrorMessage(QStringLiteral("Error"), QStringLiteral("Failed to check ban status: ") + error);
                return;
            }
            if (!banned) {
                context.showErrorMessage(QStringLiteral("Not Banned"), QStringLiteral("This user is not currently banned."));
                return;
            }
            bool accepted = false;
            QString reason = context.prompts()->text(context.window(), QStringLiteral("Unban User"),
                QStringLiteral("Enter reason for unbanning user (optional):"), QLineEdit::Normal, &accepted);
            // Cancelling this prompt only means no reason is given. The action goes on with an
            // empty one, and the question that follows is where it can be called off.
            if (!accepted) {
                reason.clear();
            }
            if (!context.confirmAction(
                    QStringLiteral("Unban User"), QStringLiteral("Are you sure you want to unban user %1?").arg(userId))
                || !self->stillAdministrator(admin) || !context.commandHandler) {
                return;
            }
            context.commandHandler->unbanUserAsync(
                userId, admin.userId, reason, [self, userId](bool ok, const QString& unbanError) {
                    if (!self) {
                        return;
                    }
                    self->post([self, userId, ok, unbanError] {
                        if (!self) {
                            return;
                        }
                        AdminConsoleContext& context = self->m_context;
                        if (!ok) {
                            context.showErrorMessage(QStringLiteral("Unban Failed"),
                                unbanError.isEmpty() ? QStringLiteral("Failed to unban user in blockchain storage.")
                                                     : unbanError);
                            return;
                        }
                        // Takes back the blockUser call made after a ban, again only once the
                        // ledger has accepted the change.
                        if (context.identityManager) {
                            context.identityManager->unblockUser(userId);
                        }
                        context.showSuccessMessage(QStringLiteral("User %1 has been unbanned.").arg(userId));
                        self->refreshAll();
                        qDebug() << "Admin unbanned user:" << userId;
                    });
                });
        });
    });
}

// Edits the identity as the ledger returns it, not the texts of the row, and sends the dialog's
// whole identity back as the update.
void AdminUserActions::onEditUser()
{
    QString userId;
    GlobalIdentity admin;
    if (!startAction(QStringLiteral("Please select a user to edit."), &userId, &admin)) {
        return;
    }
    QPointer<AdminUserActions> self(this);
    m_context.commandHandler->getIdentityAsync(userId, [self, userId, admin](const GlobalIdentity& found, const QString& error) {
        if (!self) {
            return;
        }
        self->post([self, userId, admin, found, error] {
            if (!self) {
                return;
            }
            AdminConsoleContext& context = self->m_context;
            // A failed read and an answer without an identity get the same message, and the dialog
            // never opens on empty data.
            if (!error.isEmpty() || found.userId.isEmpty()) {
                context.showErrorMessage(
                    QStringLiteral("User Not Found"), QStringLiteral("Could not retrieve user from blockchain."));
                return;
            }
            // A local object is enough because the dialog is run to its end right here. It stays
            // alive after closing, so its identity and reason can still be read below.
            EditUserDialog dialog(context.window());
            dialog.setPrompts(context.prompts());
            dialog.setIdentity(found);
            if (self->runEditDialog(dialog) != QDialog::Accepted) {
                return;
            }
            // Accepting the dialog without a change writes nothing to the ledger.
            if (!dialog.hasChanges()) {
                context.showErrorMessage(QStringLiteral("No Changes"), QStringLiteral("No changes were made to the user."));
                return;
            }
            // Checked after the dialog has closed, since it may stay open long enough for another
            // user to sign in.
            if (!self->stillAdministrator(admin) || !context.commandHandler) {
                return;
            }
            // Copied out because the success message needs the reason after the dialog is gone.
            const QString reason = dialog.getReason();
            context.commandHandler->updateIdentityAsync(dialog.getIdentity(), admin.userId, reason,
                [self, userId, reason](bool ok, const QString& updateError) {
                    if (!self) {
                        return;
                    }
                    self->post([self, userId, reason, ok, updateError] {
                        if (!self) {
                            return;
                        }
                        AdminConsoleContext& context = self->m_context;
                        if (!ok) {
                            context.showErrorMessage(QStringLiteral("Update Failed"),
                                updateError.isEmpty() ? QStringLiteral("Failed to update user in blockchain storage.")
                                                      : updateError);
                            return;
                        }
                        context.showSuccessMessage(
                            QStringLiteral("User %1 has been updated.\nReason: %2").arg(userId, reason));
                        self->refreshAll();
                        qDebug() << "[ZirovaNetAdminWindow] Admin edited user:" << userId << "Reason:" << reason;
                    });
                });
        });
    });
}

// Asks three times before the write: for a reason, for a confirmation and for the typed username.
// Stopping at any of these leaves the ledger unchanged.
void AdminUserActions::onDeleteUser()
{
    QString userId;
    GlobalIdentity admin;
    if (!startAction(QStringLiteral("Please select a user to delete."), &userId, &admin)) {
        return;
    }
    QPointer<AdminUserActions> self(this);
    m_context.commandHandler->getIdentityAsync(userId, [self, userId, admin](const GlobalIdentity& found, const QString& error) {
        if (!self) {
            return;
        }
        self->post([self, userId, admin, found, error] {
            if (!self) {
                return;
            }
            AdminConsoleContext& context = self->m_context;
            // Only an error ends the action at this point. An answer without a username goes on,
            // with the id standing in for the name.
            if (!error.isEmpty()) {
                context.showErrorMessage(
                    QStringLiteral("Error"), QStringLiteral("Could not retrieve user for deletion: ") + error);
                return;
            }
            // This name is shown in the prompts and must be typed at the end. For the id u7 with
            // an empty username, the administrator has to type u7. It is never empty, because
            // startAction refuses an empty id.
            const QString name = found.username.isEmpty() ? userId : found.username;
            bool accepted = false;
            const QString reason = context.prompts()->text(context.window(), QStringLiteral("Delete User"),
                QStringLiteral("Enter reason for deleting user %1:").arg(name), QLineEdit::Normal, &accepted);
            if (!accepted || reason.trimmed().isEmpty()) {
                context.showErrorMessage(
                    QStringLiteral("Required"), QStringLiteral("You must provide a reason for deleting a user."));
                return;
            }
            if (!context.confirmAction(QStringLiteral("Delete User - PERMANENT"),
                    QStringLiteral("WARNING: This will PERMANENTLY delete user %1 from the blockchain.\n\nThis "
                                   "action cannot be undone!\n\nReason: %2\n\nAre you absolutely sure?")
                        .arg(name, reason))) {
                return;
            }
            // The name is escaped because it is placed inside markup; a name such as a<b would
            // otherwise be read as the start of a tag. The comparison below uses the plain name,
            // which is what the user reads and types.
            const QString typed = context.prompts()->typedConfirmation(context.window(),
                QStringLiteral("Final Confirmation"),
                QStringLiteral("Type the username '<b>%1</b>' to confirm deletion:").arg(name.toHtmlEscaped()));
            // The match is exact, including case and blanks: anna does not confirm the deletion of
            // Anna.
            if (typed.isNull() || typed != name) {
                context.showErrorMessage(QStringLiteral("Cancelled"), QStringLiteral("User deletion cancelled."));
                return;
            }
            // The last check before a write that cannot be undone, placed after all three prompts
            // so that their waiting time is covered.
            if (!self->stillAdministrator(admin) || !context.commandHandler) {
                return;
            }
            context.commandHandler->deleteIdentityAsync(userId, admin.userId, reason,
                [self, userId, name, reason](bool ok, const QString& deleteError) {
                    if (!self) {
                        return;
                    }
                    self->post([self, userId, name, reason, ok, deleteError] {
                        if (!self) {
                            return;
                        }
                        AdminConsoleContext& context = self->m_context;
                        if (!ok) {
                            context.showErrorMessage(QStringLiteral("Deletion Failed"),
                                deleteError.isEmpty() ? QStringLiteral("Failed to delete user from blockchain storage.")
                                                      : deleteError);
                            return;
                        }
                        context.showSuccessMessage(
                            QStringLiteral("User %1 has been permanently deleted.\nReason: %2").arg(name, reason));
                        self->refreshAll();
                        qDebug() << "Admin deleted user:" << userId << "Reason:" << reason;
                    });
                });
        });
    });
}

// ---- context menu ----

void AdminUserActions::onUsersTableContextMenu(const QPoint& position)
{
    // Reads the ledger before opening the menu, because the validator entry depends on it: one
    // read for a user who is no administrator, a second one for the validator record of an
    // administrator.
    QTableWidget* table = m_context.ui()->usersTable;
    const QTableWidgetItem* clicked = table->itemAt(position);
    // A click on an empty part of the table hits no item, and no menu opens.
    if (!clicked || !m_context.commandHandler) {
        return;
    }
    // Column 0 holds the user id and column 1 the username. Both are copied as text before the
    // read, since the table may be reloaded and its items deleted before the answer comes.
    const QTableWidgetItem* idItem = table->item(clicked->row(), 0);
    const QTableWidgetItem* nameItem = table->item(clicked->row(), 1);
    if (!idItem || !nameItem) {
        return;
    }
    const QString userId = idItem->text();
    const QString username = nameItem->text();
    QPointer<AdminUserActions> self(this);
    m_context.commandHandler->getIdentityAsync(
        userId, [self, userId, username, position](const GlobalIdentity& identity, const QString& error) {
            if (!self) {
                return;
            }
            // Only administrators can be offered validator promotion, so for others the second
            // read is skipped. A failed read comes this way too: the menu still opens, without
            // that entry.
            if (!error.isEmpty() || !identity.isZirovaNetAdmin || !self->m_context.commandHandler) {
                self->post([self, userId, username, position, identity] {
                    if (self) {
                        self->showMenu(userId, username, position, identity, false);
                    }
                });
                return;
            }
            self->m_context.commandHandler->getValidatorByUserIdAsync(
                userId, [self, userId, username, position, identity](const Validator& validator, const QString&) {
                    if (!self) {
                        return;
                    }
                    // The entry is offered when there is no validator record or when the record
                    // has no public key. A record v1 with an empty key gives true; with a key it
                    // gives false and the entry is left out.
                    const bool offer = validator.validatorId.isEmpty() || validator.publicKey.isEmpty();
                    self->post([self, userId, username, position, identity, offer] {
                        if (self) {
                            self->showMenu(userId, username, position, identity, offer);
                        }
                    });
                });
        });
}

// Builds the menu for one row and runs it at once. It must be called on the window's thread, which
// is why both callers go through post.
void AdminUserActions::showMenu(const QString& userId, const QString& username, const QPoint& position,
    const GlobalIdentity& identity, bool offerValidator)
{
    QMenu menu(m_context.window());
    menu.addAction(QIcon(), QStringLiteral("Generate Password Reset Token"), this, [this, username] {
        // The function is looked up when the entry is chosen, not when the menu is built; if none
        // has been set, the entry does nothing.
        if (generateResetTokenForUser) {
            generateResetTokenForUser(username);
        }
    });
    menu.addSeparator();
    menu.addAction(QStringLiteral("Edit User"), this, &AdminUserActions::onEditUser);
    menu.addAction(QStringLiteral("View Details"), &m_users, &AdminUsersTab::onViewUserDetails);
    if (offerValidator) {
        menu.addSeparator();
        // The identity read for this menu is handed on, so the receiver gets it without a read of
        // its own.
        menu.addAction(QStringLiteral("Promote to Validator"), this, [this, userId, identity] {
            if (promoteToValidator) {
                promoteToValidator(userId, identity);
            }
        });
    }
    // The position was used with itemAt and so counts from the viewport's corner. Mapping it from
    // the table itself would shift the menu by the size of the headers.
    execMenu(menu, m_context.ui()->usersTable->viewport()->mapToGlobal(position));
}
