#pragma once

#include <QString>

#include <functional>

class BlockchainStorage;
class GlobalIdentityManager;
class QDialog;
class QWidget;

// How the start-up authentication flow reaches the account dialogs and the account operations
// it needs: whether this machine needs a registration or a login, the two dialogs with their
// outcomes as callbacks, and logout. The flow depends only on this, so its branches can be
// tested with dialogs that answer at once.
class AccountDialogs
{
public:
    struct RegistrationOutcome
    {
        std::function<void(const QString& userId, const QString& username)> completed;
        std::function<void()> cancelled;
        // The person has an account already (made elsewhere or by an administrator).
        std::function<void()> signInRequested;
    };
    struct LoginOutcome
    {
        std::function<void()> succeeded;
        std::function<void()> cancelled;
        std::function<void()> createAccountRequested;
    };

    virtual ~AccountDialogs() = default;

    // No account is stored on this machine (also true without an identity manager).
    virtual bool isRegistrationRequired(GlobalIdentityManager* identityManager) = 0;
    // Accounts are stored here but nobody is signed in.
    virtual bool isLoginRequired(GlobalIdentityManager* identityManager) = 0;
    // The dialog, parented to parent and wired to the outcome.
    virtual QDialog* createRegistrationDialog(GlobalIdentityManager* identityManager,
        BlockchainStorage* storage, QWidget* parent, const RegistrationOutcome& outcome)
        = 0;
    virtual QDialog* createLoginDialog(GlobalIdentityManager* identityManager, BlockchainStorage* storage,
        QWidget* parent, const LoginOutcome& outcome)
        = 0;
    // Signs the current user out and forgets the remembered login.
    virtual void logout(GlobalIdentityManager* identityManager) = 0;
};

// The application's registration and login dialogs and the identity manager's logout.
class StandardAccountDialogs : public AccountDialogs
{
public:
    StandardAccountDialogs();

    bool isRegistrationRequired(GlobalIdentityManager* identityManager) override;
    bool isLoginRequired(GlobalIdentityManager* identityManager) override;
    QDialog* createRegistrationDialog(GlobalIdentityManager* identityManager, BlockchainStorage* storage,
        QWidget* parent, const RegistrationOutcome& outcome) override;
    QDialog* createLoginDialog(GlobalIdentityManager* identityManager, BlockchainStorage* storage,
        QWidget* parent, const LoginOutcome& outcome) override;
    void logout(GlobalIdentityManager* identityManager) override;
};
