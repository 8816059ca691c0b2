#include "ui/main/accountdialogs.h"

#include "identity/globalidentitymanager.h"
#include "ui/accounts/userlogindialog.h"
#include "ui/accounts/userregistrationdialog.h"

#include <memory>
#include <utility>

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
    // Each time the dialog closes, one outcome: Escape and the close box reject it without
    // its cancel signal, and a flow left waiting on a closed dialog would keep the node
    // running unseen.
    auto reported = std::make_shared<bool>(false);
    QObject::connect(dialog, &UserRegistrationDialog::registrationCompleted, dialog,
        [outcome, reported](const QString& userId, const QString& username) {
            *reported = true;
            outcome.completed(userId, username);
        });
    // Leaving for the sign-in closes it too, and is not a cancel.
    QObject::connect(dialog, &UserRegistrationDialog::signInRequested, dialog, [outcome, reported] {
        *reported = true;
        if (outcome.signInRequested) {
            outcome.signInRequested();
        }
    });
    QObject::connect(dialog, &QDialog::rejected, dialog, [outcome, reported] {
        if (!std::exchange(*reported, false)) {
            outcome.cancelled();
        }
    });
    QObject::connect(dialog, &QDialog::accepted, dialog, [reported] { *reported = false; });
    return dialog;
}

QDialog* StandardAccountDialogs::createLoginDialog(GlobalIdentityManager* identityManager,
    BlockchainStorage* storage, QWidget* parent, const LoginOutcome& outcome)
{
    auto* dialog = new UserLoginDialog(identityManager, storage, parent);
    // As for registration: however the dialog is closed, the flow hears one outcome. Leaving
    // for the registration closes it too, and is not a cancel.
    auto reported = std::make_shared<bool>(false);
    QObject::connect(dialog, &UserLoginDialog::loginSuccessful, dialog, [outcome, reported] {
        *reported = true;
        outcome.succeeded();
    });
    QObject::connect(dialog, &UserLoginDialog::createAccountRequested, dialog, [outcome, reported] {
        *reported = true;
        outcome.createAccountRequested();
    });
    QObject::connect(dialog, &QDialog::rejected, dialog, [outcome, reported] {
        if (!std::exchange(*reported, false)) {
            outcome.cancelled();
        }
    });
    QObject::connect(dialog, &QDialog::accepted, dialog, [reported] { *reported = false; });
    return dialog;
}

void StandardAccountDialogs::logout(GlobalIdentityManager* identityManager)
{
    if (identityManager) {
        identityManager->logout();
    }
}
