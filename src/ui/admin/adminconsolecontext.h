#pragma once

#include "core/gatedpointer.h"
#include "ledger/globalidentity.h"

#include <QPointer>
#include <QString>

class AdminConsoleForm;
class AdminPrompts;
class BlockchainAsyncCommandHandler;
class BlockchainStorage;
class GlobalIdentityManager;
class NetworkManager;
class PermissionManager;
class QDateTime;
class QMainWindow;

// What every tab of the administration console shares: the window and its widgets, the
// services it was given, the way it talks to the administrator, and the check that the person
// signed in is still an administrator by the ledger's chain of grants. Each tab asks that
// check again when an action starts, so rights revoked while the console is open stop the
// next action.
class AdminConsoleContext
{
public:
    AdminConsoleContext(QMainWindow* window, AdminConsoleForm* ui, AdminPrompts* prompts);

    QMainWindow* window() const { return m_window; }
    AdminConsoleForm* ui() const { return m_ui; }
    AdminPrompts* prompts() const { return m_prompts; }
    void setPrompts(AdminPrompts* prompts) { m_prompts = prompts; }

    QPointer<GlobalIdentityManager> identityManager;
    QPointer<BlockchainStorage> blockchainStorage;
    QPointer<BlockchainAsyncCommandHandler> commandHandler;
    QPointer<NetworkManager> networkManager;
    QPointer<PermissionManager> permissionManager;

    // The ledger store for a tab's worker thread (GUI thread only): entered on the worker, it
    // keeps the store from closing until the read is done, or is refused once it closes. A
    // QPointer checked on the worker would not: the store can go right after the check.
    GatedPointer<BlockchainStorage> storeForWorker() const;

    // The signed-in administrator when the ledger still makes them one; otherwise an empty
    // identity, after telling the administrator why the action does not go ahead.
    GlobalIdentity actingAdministrator() const;
    // The same check without a box (for periodic work that simply stops).
    bool isAdministratorSignedIn() const;

    void showErrorMessage(const QString& title, const QString& message) const;
    void showSuccessMessage(const QString& message) const;
    bool confirmAction(const QString& title, const QString& message) const;
    void showStatus(const QString& text, int timeoutMs = 0) const;

    static QString formatDateTime(const QDateTime& dateTime);
    static QString formatUptime(qint64 milliseconds);

private:
    QMainWindow* m_window = nullptr;
    AdminConsoleForm* m_ui = nullptr;
    AdminPrompts* m_prompts = nullptr;
};
