#pragma once

#include "ledger/globalidentity.h"

#include <QObject>
#include <QPoint>
#include <QString>

#include <functional>

class AdminConsoleContext;
class AdminUsersTab;
class EditUserDialog;
class QMenu;

// What an administrator does to one user from the Users tab: grant and revoke administrator
// rights, create an account, ban, unban, edit and delete, and the table's context menu. Each
// action takes its target from the current row and checks, when it starts and again just
// before it changes anything, that the signed-in user is still a ledger administrator. The
// command queue's answers are posted back to the window, so prompts open from the event loop.
class AdminUserActions : public QObject
{
    Q_OBJECT

public:
    AdminUserActions(AdminConsoleContext& context, AdminUsersTab& users, QObject* parent = nullptr);

    bool canDemoteUser(const QString& userId) const;

    // Run after every successful change (the console's full refresh).
    std::function<void()> refreshAll;
    // The context menu's password-reset and validator entries.
    std::function<void(const QString& username)> generateResetTokenForUser;
    std::function<void(const QString& userId, const GlobalIdentity& identity)> promoteToValidator;
    // Shows the menu; tests replace it to read the entries and pick one.
    std::function<void(QMenu& menu, const QPoint& globalPosition)> execMenu;
    // Runs the edit dialog modally; tests replace it to fill the form.
    std::function<int(EditUserDialog& dialog)> runEditDialog;

public Q_SLOTS:
    void onPromoteUser();
    void onDemoteUser();
    void onCreateUser();
    void onBanUser();
    void onUnbanUser();
    void onEditUser();
    void onDeleteUser();
    void onUsersTableContextMenu(const QPoint& position);

private:
    struct RightsChange;
    void changeRights(const RightsChange& change);
    // The selected user and the acting administrator, after the common refusals; false when
    // the action must not go on.
    bool startAction(const QString& noSelectionText, QString* userId, GlobalIdentity* admin);
    // The administrator is still the one who started the action and still has the right.
    bool stillAdministrator(const GlobalIdentity& admin) const;
    void post(std::function<void()> continuation);
    void showMenu(const QString& userId, const QString& username, const QPoint& position,
        const GlobalIdentity& identity, bool offerValidator);

    AdminConsoleContext& m_context;
    AdminUsersTab& m_users;
};
