#pragma once

#include "ledger/globalidentity.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class AccountPrompts;

// The way into the administration console: somebody must be signed in, the ledger's chain of
// grants must make that user a network administrator (the identity's own flag is not enough),
// and, when the administrative signing key is not open yet, the user is asked for the password
// that opens it. A failed or cancelled unlock still lets the console open in a reduced form;
// a refused check does not. "Stay unlocked" lasts until logout.
class AdminConsoleAccess
{
public:
    // What the access check asks of the signed-in account (the identity manager's answers).
    struct Account
    {
        std::function<bool()> exists; // there is an identity manager
        std::function<bool()> hasValidIdentity;
        std::function<GlobalIdentity()> currentIdentity;
        std::function<bool(const QString& userId)> verifyAdminPrivileges;
        std::function<bool()> hasAdminPrivateKey;
        std::function<bool(const QString& password)> loadAdminPrivateKey;
    };

    // The answer of the unlock dialog.
    struct Unlock
    {
        bool accepted = false;
        QString password;
        bool staysUnlocked = false;
    };
    using UnlockPrompt = std::function<Unlock(QWidget* parent, bool founder, const QString& username)>;

    // The application's unlock dialog, run modally over parent.
    static Unlock askWithDialog(QWidget* parent, bool founder, const QString& username);

    AdminConsoleAccess(Account account, AccountPrompts* prompts, QWidget* parent, UnlockPrompt prompt = {});

    // Runs the checks and, where needed, the unlock; true when the console may open.
    bool requestAccess();

    enum class UnlockResult { Cancelled, Failed, Unlocked };
    // Asks the signed-in user for the password that opens their signing key (the founder: the
    // founder keystore passphrase) and opens it, for a validator that cannot sign without it.
    // A wrong password is reported in a box; a cancel is not.
    UnlockResult unlockSigningKey();
    bool isSessionUnlocked() const { return m_sessionUnlocked; }
    // Logout: the next opening asks again.
    void clearSession() { m_sessionUnlocked = false; }

private:
    void unlock(const GlobalIdentity& identity, bool founder);
    // Asks and opens the key; answer.staysUnlocked tells what the user ticked.
    UnlockResult askAndLoad(const GlobalIdentity& identity, bool founder, bool* staysUnlocked);
    void reportUnlockFailure(bool founder);

    Account m_account;
    AccountPrompts* m_prompts = nullptr;
    QPointer<QWidget> m_parent;
    UnlockPrompt m_prompt;
    bool m_sessionUnlocked = false;
};
