#include "ui/main/accountdialogs.h"

#include "identity/globalidentitymanager.h"
#include "ui/accounts/userlogindialog.h"
#include "ui/accounts/userregistrationdialog.h"

StandardAccountDialogs::StandardAccountDialogs() = default;

bool StandardAccountDialogs::isRegistrationRequired(GlobalIdentityManager* identityManager)
{
    return UserRegistrationDialog::isRegistrationRequired(identityManager);
}

bool StandardAccountDialogs::isLoginRequired(GlobalIdentityManager* identityManager)
{
    return UserLoginDialog::isLoginRequired(identityManager);
}

QDialog* StandardAccountDialogs::createRegistrationDialog(GlobalIdentityManager* identityManager,
    BlockchainStorage* storage, QWidget* parent, const RegistrationOutcome& outcome)
{
    auto* dialog = new UserRegistrationDialog(identityManager, storage, parent);
    QObject::connect(dialog, &UserRegistrationDialog::registrationCompleted, dialog,
        [outcome](const QString& userId, const QString& username) { outcome.completed(userId, username); });
    QObject::connect(
        dialog, &UserRegistrationDialog::registrationCancelled, dialog, [outcome] { outcome.cancelled(); });
    return dialog;
}

QDialog* StandardAccountDialogs::createLoginDialog(GlobalIdentityManager* identityManager,
    BlockchainStorage* storage, QWidget* parent, const LoginOutcome& outcome)
{
    auto* dialog = new UserLoginDialog(identityManager, storage, parent);
    QObject::connect(dialog, &UserLoginDialog::loginSuccessful, dialog, [outcome] { outcome.succeeded(); });
    QObject::connect(dialog, &UserLoginDialog::loginCancelled, dialog, [outcome] { outcome.cancelled(); });
    QObject::connect(dialog, &UserLoginDialog::createAccountRequested, dialog,
        [outcome] { outcome.createAccountRequested(); });
    return dialog;
}

void StandardAccountDialogs::logout(GlobalIdentityManager* identityManager)
{
    if (identityManager) {
        identityManager->logout();
    }
}
