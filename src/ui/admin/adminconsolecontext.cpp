/*
 * Answers, for the console's tabs, whether the signed-in user may act as administrator, and shows
 * boxes, status text and formatted times for them. Both checks ask the identity manager afresh at
 * every call and keep no answer, so a result holds only for the moment it was asked. Boxes go
 * through the prompts object with the console window as parent, and setPrompts can swap that
 * object between calls.
 */
#include "ui/admin/adminconsolecontext.h"

#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminprompts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMainWindow>
#include <QStatusBar>

namespace {

// AdminConsoleContext is no QObject and has no tr of its own, so its texts are looked up under the
// window's translation context.
QString tr(const char* text)
{
    return QCoreApplication::translate("ZirovaNetAdminWindow", text);
}

} // namespace

AdminConsoleContext::AdminConsoleContext(QMainWindow* window, AdminConsoleForm* ui, AdminPrompts* prompts)
    : m_window(window)
    , m_ui(ui)
    , m_prompts(prompts)
{ }

// Applies the same conditions as actingAdministrator, so a change to one belongs in the other too.
bool AdminConsoleContext::isAdministratorSignedIn() const
{
    if (!identityManager || !identityManager->hasValidIdentity()) {
        return false;
    }
    const QString userId = identityManager->getCurrentIdentity().userId;
    return !userId.isEmpty() && identityManager->verifyAdminPrivileges(userId);
}

GatedPointer<BlockchainStorage> AdminConsoleContext::storeForWorker() const
{
    return GatedPointer<BlockchainStorage>(blockchainStorage.data());
}

GlobalIdentity AdminConsoleContext::actingAdministrator() const
{
    if (!identityManager || !identityManager->hasValidIdentity()) {
        showErrorMessage(tr("Access Denied"),
            tr("Nobody is signed in on this node. Please sign in as a ZirovaNet administrator first."));
        return {};
    }
    const GlobalIdentity identity = identityManager->getCurrentIdentity();
    // The empty id is tested first, so the privilege check never runs for a user without one.
    if (identity.userId.isEmpty() || !identityManager->verifyAdminPrivileges(identity.userId)) {
        qWarning().noquote() << "[ZirovaNetAdminWindow] Refused an action: the signed-in user is not a ledger "
                                "administrator";
        showErrorMessage(tr("Access Denied"),
            tr("Your account is no longer a ZirovaNet administrator on the ledger. The action was not carried "
               "out."));
        return {};
    }
    return identity;
}

void AdminConsoleContext::showErrorMessage(const QString& title, const QString& message) const
{
    m_prompts->critical(m_window, title, message);
}

void AdminConsoleContext::showSuccessMessage(const QString& message) const
{
    m_prompts->information(m_window, QStringLiteral("Success"), message);
}

bool AdminConsoleContext::confirmAction(const QString& title, const QString& message) const
{
    return m_prompts->question(m_window, title, message);
}

void AdminConsoleContext::showStatus(const QString& text, int timeoutMs) const
{
    m_window->statusBar()->showMessage(text, timeoutMs);
}

QString AdminConsoleContext::formatDateTime(const QDateTime& dateTime)
{
    return dateTime.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// Minutes and seconds wrap at 60 but hours run on past a day: 90061000 ms gives 25:01:01. Two
// digits is a minimum width, so 100 hours shows three.
QString AdminConsoleContext::formatUptime(qint64 milliseconds)
{
    const qint64 hours = milliseconds / 3600000;
    const qint64 minutes = (milliseconds / 60000) % 60;
    const qint64 seconds = (milliseconds / 1000) % 60;
    return QStringLiteral("%1:%2:%3")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
}
