#include "ui/main/accountdialogs.h"

#include "identity/globalidentitymanager.h"
#include "identity/localaccountstore.h"

#include <QDebug>
#include <QDialog>

// The registration and login dialogs come with the accounts subsystem; a build without them
// still starts and says plainly that it cannot register or log in.
#if __has_include("ui/accounts/userregistrationdialog.h")
#include "ui/accounts/userregistrationdialog.h"
#define ZIROVA_HAS_REGISTRATION_DIALOG 1
#endif
#if __has_include("ui/accounts/userlogindialog.h")
#include "ui/accounts/userlogindialog.h"
#define ZIROVA_HAS_LOGIN_DIALOG 1
#endif

namespace {

// The identity manager's own logout, once the accounts subsystem gives it one.
template<typename Manager> bool logoutThrough(Manager* manager)
{
    if constexpr (requires { manager->logout(); }) {
        manager->logout();
        return true;
    } else {
        return false;
    }
}

} // namespace

StandardAccountDialogs::StandardAccountDialogs(SecureSettingsManager* settings)
    : m_settings(settings)
{ }

bool StandardAccountDialogs::isRegistrationRequired(GlobalIdentityManager* identityManager)
{
#ifdef ZIROVA_HAS_REGISTRATION_DIALOG
    return UserRegistrationDialog::isRegistrationRequired(identityManager);
#else
    return !identityManager || LocalAccountStore(m_settings).storedUsernames().isEmpty();
#endif
}

bool StandardAccountDialogs::isLoginRequired(GlobalIdentityManager* identityManager)
{
#ifdef ZIROVA_HAS_LOGIN_DIALOG
    return UserLoginDialog::isLoginRequired(identityManager);
#else
    return identityManager && !identityManager->hasValidIdentity()
        && !LocalAccountStore(m_settings).storedUsernames().isEmpty();
#endif
}

QDialog* StandardAccountDialogs::createRegistrationDialog(GlobalIdentityManager* identityManager,
    BlockchainStorage* storage, QWidget* parent, const RegistrationOutcome& outcome)
{
#ifdef ZIROVA_HAS_REGISTRATION_DIALOG
    auto* dialog = new UserRegistrationDialog(identityManager, storage, parent);
    QObject::connect(dialog, &UserRegistrationDialog::registrationCompleted, dialog,
        [outcome](const QString& userId, const QString& username) { outcome.completed(userId, username); });
    QObject::connect(
        dialog, &UserRegistrationDialog::registrationCancelled, dialog, [outcome] { outcome.cancelled(); });
    return dialog;
#else
    Q_UNUSED(identityManager)
    Q_UNUSED(storage)
    Q_UNUSED(parent)
    Q_UNUSED(outcome)
    return nullptr;
#endif
}

QDialog* StandardAccountDialogs::createLoginDialog(GlobalIdentityManager* identityManager,
    BlockchainStorage* storage, QWidget* parent, const LoginOutcome& outcome)
{
#ifdef ZIROVA_HAS_LOGIN_DIALOG
    auto* dialog = new UserLoginDialog(identityManager, storage, parent);
    QObject::connect(dialog, &UserLoginDialog::loginSuccessful, dialog, [outcome] { outcome.succeeded(); });
    QObject::connect(dialog, &UserLoginDialog::loginCancelled, dialog, [outcome] { outcome.cancelled(); });
    QObject::connect(dialog, &UserLoginDialog::createAccountRequested, dialog,
        [outcome] { outcome.createAccountRequested(); });
    return dialog;
#else
    Q_UNUSED(identityManager)
    Q_UNUSED(storage)
    Q_UNUSED(parent)
    Q_UNUSED(outcome)
    return nullptr;
#endif
}

void StandardAccountDialogs::logout(GlobalIdentityManager* identityManager)
{
    if (!identityManager) {
        return;
    }
    if (logoutThrough(identityManager)) {
        return;
    }
    // Without the manager's own logout: at least forget who signs in at the next start.
    qWarning().noquote()
        << "[TileMainWindow] The identity manager has no logout; forgetting the remembered user only";
    LocalAccountStore accounts(m_settings);
    accounts.removeLastUser();
    accounts.sync();
}
