/*
 * Guards the administration console and opens the administrative signing key when it is needed.
 * Access runs as a chain: an identity manager, a valid identity, then the ledger's verification of
 * that user; the first check that fails shows a warning and ends the attempt. After that the key
 * is asked for, and the outcome of that step changes what the user is told but not whether the
 * console opens. A second entry point runs the same prompt and key loading for signing alone and
 * hands the result to its caller. The remembered session unlock lives in memory and spares the
 * user a new prompt on later openings.
 */
#include "ui/main/adminconsoleaccess.h"

#include "core/asynclogger.h"
#include "core/firstadminconfig.h"
#include "ui/accounts/accountprompts.h"
#include "ui/main/adminkeyunlockdialog.h"

#include <QCoreApplication>

namespace {

// The class is not a QObject and has no tr() of its own, so the translation context is spelled out
// here. Changing that string would detach the existing translations.
QString accessText(const char* text)
{
    return QCoreApplication::translate("AdminConsoleAccess", text);
}

void log(const QString& line)
{
    AsyncLogger::postIfRunning(line);
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// Blocks in the dialog's own event loop until the user answers. The fields are read after exec()
// returns, which works because the dialog still lives on the stack. They are filled after a cancel
// too, so a caller must look at accepted first.
AdminConsoleAccess::Unlock AdminConsoleAccess::askWithDialog(
    QWidget* parent, bool founder, const QString& username)
{
    AdminKeyUnlockDialog dialog(founder, username, parent);
    Unlock answer;
    answer.accepted = dialog.exec() == QDialog::Accepted;
    answer.password = dialog.password();
    answer.staysUnlocked = dialog.staysUnlocked();
    return answer;
}

// An empty prompt falls back to the real dialog, so tests can pass a function that answers at
// once. The prompts object is not owned and is used without a null check, so it must be valid and
// outlive this object.
AdminConsoleAccess::AdminConsoleAccess(
    Account account, AccountPrompts* prompts, QWidget* parent, UnlockPrompt prompt)
    : m_account(std::move(account))
    , m_prompts(prompts)
    , m_parent(parent)
    , m_prompt(prompt ? std::move(prompt) : UnlockPrompt(&AdminConsoleAccess::askWithDialog))
{ }

bool AdminConsoleAccess::requestAccess()
{
    log(QStringLiteral("Admin access attempt - checking prerequisites..."));
    // Tests the function itself before calling it, since calling an empty std::function throws.
    // The other account functions get no such test: whoever supplies exists must supply them as
    // well.
    if (!m_account.exists || !m_account.exists()) {
        log(QStringLiteral("Admin access blocked: No identity manager available"));
        m_prompts->warning(m_parent, accessText("Access Denied"),
            accessText("Admin access requires a valid user identity. No identity manager available."));
        return false;
    }
    if (!m_account.hasValidIdentity()) {
        log(QStringLiteral("Admin access blocked: No valid identity available"));
        m_prompts->warning(m_parent, accessText("Access Denied"),
            accessText("Admin access requires a valid user identity. Please log in first."));
        return false;
    }
    const GlobalIdentity identity = m_account.currentIdentity();
    // Being the founder only selects which secret is asked for and how a failure is worded; the
    // founder goes through the same verification below as everybody else.
    const bool founder = identity.userId == FirstAdminConfig::founderUserId();
    // One arg() call with all the strings replaces the markers in a single pass, so a username
    // containing "%2" is logged as it is. The last value is a plain true because an invalid
    // identity has already returned above.
    log(QStringLiteral("Admin access check - Username: %1 UserId: %2 isZirovaNetAdmin: %3 isVerified: %4 "
                       "hasValidIdentity: %5")
            .arg(identity.username, identity.userId, yesNo(identity.isZirovaNetAdmin),
                yesNo(identity.isVerified), yesNo(true)));

    // The ledger's chain of grants decides; a flag in the identity record grants nothing.
    const bool verified = m_account.verifyAdminPrivileges(identity.userId);
    log(QStringLiteral("Secure admin verification result: %1").arg(yesNo(verified)));
    if (!verified) {
        log(QStringLiteral("Admin access DENIED - User failed secure admin verification"));
        m_prompts->warning(m_parent, accessText("Access Denied"),
            accessText("Administrative access is restricted to ZirovaNet Administrators only.\n\nUsername: "
               "%1\nZirovaNet "
               "Admin: No\n\nContact a system administrator for access.")
                .arg(identity.username));
        return false;
    }

    log(QStringLiteral("Admin access GRANTED! Checking private key availability..."));
    // Either condition skips the prompt: a key that is loaded now, or an earlier unlock in this
    // session with the box ticked.
    if (m_account.hasAdminPrivateKey() || m_sessionUnlocked) {
        log(QStringLiteral("Admin private key already available - full administrative capabilities enabled"));
    } else {
        unlock(identity, founder);
    }
    log(QStringLiteral("Opening ZirovaNetAdminWindow..."));
    return true;
}

// Shared by both ways of unlocking; it shows no message, so each caller decides what to report.
// Accepting with an empty password counts as Cancelled, and the loader is never called with one.
// The tick is written out even on a cancel, so it means something only together with Unlocked.
AdminConsoleAccess::UnlockResult AdminConsoleAccess::askAndLoad(
    const GlobalIdentity& identity, bool founder, bool* staysUnlocked)
{
    Unlock answer = m_prompt(m_parent, founder, identity.username);
    *staysUnlocked = answer.staysUnlocked;
    if (!answer.accepted || answer.password.isEmpty()) {
        return UnlockResult::Cancelled;
    }
    // The password goes on exactly as typed and is dropped as soon as it has been used.
    const bool loaded = m_account.loadAdminPrivateKey(answer.password);
    answer.password.fill(QChar(u'\0'));
    answer.password.clear();
    return loaded ? UnlockResult::Unlocked : UnlockResult::Failed;
}

void AdminConsoleAccess::reportUnlockFailure(bool founder)
{
    m_prompts->warning(m_parent, accessText("Authentication Failed"),
        founder ? accessText(
            "Could not unlock the original founder signing key.\n\nEnter the founder keystore "
            "passphrase, not just the account login password. The original founder_keystore.json "
            "must be present in the blockchain data directory.\n\nNo signing key or login password "
            "has been replaced.")
                : accessText(
                    "Failed to load private key with the provided password.\n\nPlease check your password "
                    "and try again. Some administrative features may not work without private key access."));
}

// Returns nothing on purpose: requestAccess() lets the console open whatever happens here, and the
// boxes tell the user what will be missing.
void AdminConsoleAccess::unlock(const GlobalIdentity& identity, bool founder)
{
    log(QStringLiteral(
        "Admin private key not available, prompting for password to enable administrative operations"));
    bool staysUnlocked = false;
    const UnlockResult result = askAndLoad(identity, founder, &staysUnlocked);
    if (result == UnlockResult::Cancelled) {
        m_prompts->information(m_parent, accessText("Access Cancelled"),
            accessText(
                "Administrative access cancelled. Private key not loaded.\n\nNote: You can still view the "
                "admin console but some features (like setting verification status) may not work without "
                "private key access."));
        return;
    }
    if (result == UnlockResult::Failed) {
        reportUnlockFailure(founder);
        return;
    }
    log(QStringLiteral("Successfully loaded admin private key - full administrative capabilities enabled"));
    // Set only after the key has really loaded, so a ticked box with a wrong password does not
    // suppress the next prompt.
    if (staysUnlocked) {
        m_sessionUnlocked = true;
        log(QStringLiteral("Admin session persistence enabled for this session"));
    }
    m_prompts->information(m_parent, accessText("Private Key Loaded"),
        accessText(
            "Successfully loaded administrative private key.\n\nAll administrative features are now "
            "available. If Remember me was enabled at login, the verified key is also saved in protected "
            "local settings for future launches. Logging out clears that remembered key."));
}

// Prompts even when a key is already loaded, so the caller decides when asking makes sense.
// Without a valid identity it returns Cancelled and shows nothing, which the caller cannot tell
// from a user's cancel.
AdminConsoleAccess::UnlockResult AdminConsoleAccess::unlockSigningKey()
{
    if (!m_account.exists || !m_account.exists() || !m_account.hasValidIdentity()) {
        return UnlockResult::Cancelled;
    }
    const GlobalIdentity identity = m_account.currentIdentity();
    const bool founder = identity.userId == FirstAdminConfig::founderUserId();
    log(QStringLiteral("Signing key locked - asking %1 to unlock it").arg(identity.username));
    bool staysUnlocked = false;
    const UnlockResult result = askAndLoad(identity, founder, &staysUnlocked);
    if (result == UnlockResult::Failed) {
        reportUnlockFailure(founder);
    } else if (result == UnlockResult::Unlocked) {
        log(QStringLiteral("Signing key unlocked - this node signs again"));
    }
    return result;
}
