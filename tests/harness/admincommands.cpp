/*
 * Opens the administration console inside a driven node and runs its moderation actions from
 * commands. One command signs the founder in and builds the window with its permission manager and
 * scripted boxes, all held in one static object. An action command then finds the user's row,
 * loads the answers, calls the handler of that action and runs the event loop until a box reports
 * how it ended. The console must be open before an action is sent.
 */
#include "admincommands.h"

#include "fixtureaccounts.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "network/networkmanager.h"
#include "nodedriver.h"
#include "scriptedadminprompts.h"
#include "ui/admin/adminconsoleform.h"
#include "ui/admin/adminsystemtab.h"
#include "ui/admin/adminuseractions.h"
#include "ui/accounts/edituserdialog.h"
#include "ui/admin/zirovanetadminwindow.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QLineEdit>
#include <QTableWidget>
#include <QTextEdit>

#include <memory>

namespace {

QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

// The console of this node and what it needs beside the driver's services.
struct Console
{
    // Declared before the window and so destroyed after it, because the window is given a plain
    // pointer to it.
    std::unique_ptr<PermissionManager> permissions;
    std::unique_ptr<ZirovaNetAdminWindow> window;
    ScriptedAdminPrompts prompts;
};

std::unique_ptr<Console>& console()
{
    // Empty until the console is first opened. Callers get a reference to the pointer itself, so
    // they can fill or reset it.
    static std::unique_ptr<Console> made;
    return made;
}

bool selectUser(QTableWidget* table, const QString& userId)
{
    // The user id is read from column 0; a row with no item there is passed over.
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) && table->item(row, 0)->text() == userId) {
            table->setCurrentCell(row, 0);
            table->selectRow(row);
            return true;
        }
    }
    return false;
}

// The box that ends an action: its title and text once the console has shown one after the
// first `before` boxes, or an empty object when none came in time.
QJsonObject waitForOutcome(const ScriptedAdminPrompts& prompts, qsizetype before, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Boxes below the given index belong to earlier actions, and boxes of other kinds do not
        // end one. With `before` at 4, a box of another kind at 4 and an information box at 5, the
        // one at 5 is returned.
        for (qsizetype index = before; index < prompts.shown.size(); ++index) {
            const ScriptedAdminPrompts::Shown& box = prompts.shown.at(index);
            if (box.kind == QLatin1String("information") || box.kind == QLatin1String("warning")
                || box.kind == QLatin1String("critical")) {
                return QJsonObject { { "title", box.title }, { "text", box.text } };
            }
        }
        // Handles pending events for about 50 ms at most, so the deadline is looked at in between.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return {};
}

} // namespace

static const bool registered = NodeDriver::addCommandSet(&AdminCommands::registerOn);

void AdminCommands::registerOn(NodeDriver& driver)
{
    // Widgets must not outlive the application object, and a static is destroyed after main
    // returns, so the window is taken down when the application quits.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { console().reset(); });

    // Signs the founder in on this node (its ledger key signs the administrative transactions)
    // and opens the console; after "seedFounder" and "identityStart".
    driver.registerCommand("adminConsole", [&driver](const QJsonObject&) {
        auto* identities = qobject_cast<GlobalIdentityManager*>(driver.service(QStringLiteral("identityManager")));
        if (!identities) {
            return failure(QStringLiteral("the identity manager has not been started"));
        }
        const QString founder = LedgerTestFixture::fixtureFounderUserId();
        const ZirovaCrypto::KeyPair key = ZirovaTest::fixtureKeyPair(QStringLiteral("founder_test"));
        const GlobalIdentity identity = driver.ledger()->getIdentity(founder);
        // The ledger's local user and validator key are set after this succeeds, so a failure
        // leaves them as they were.
        if (identity.userId.isEmpty() || !identities->activateIdentity(identity, key)) {
            return failure(QStringLiteral("the founder could not be signed in"));
        }
        driver.ledger()->setLocalUserId(founder);
        driver.ledger()->setLocalValidatorKeyPair(key);
        // A second call signs the founder in again but keeps the window and the boxes recorded so
        // far.
        if (!console()) {
            console() = std::make_unique<Console>();
            console()->permissions = std::make_unique<PermissionManager>();
            console()->permissions->initialize(identities, driver.ledger());
            console()->window = std::make_unique<ZirovaNetAdminWindow>(nullptr, &console()->prompts);
            console()->window->systemTab().showKeysDialog = false;
            console()->window->initialize(identities, driver.ledger(), driver.ledgerQueue(), driver.network(),
                console()->permissions.get());
            console()->window->show();
        }
        return QJsonObject { { "ok", console()->window->isInitialized() } };
    });

    // {"action": "ban" | "unban" | "edit" | "delete", "userId": id, "answers": [...],
    //  "displayName": text, "reason": text (edit)}: selects the user's row in the Users tab, runs
    // the action with the boxes answered in order, and replies with the box that ended it.
    driver.registerCommand("adminUserAction", [](const QJsonObject& command) {
        if (!console()) {
            return failure(QStringLiteral("the console is not open"));
        }
        ZirovaNetAdminWindow& window = *console()->window;
        ScriptedAdminPrompts& prompts = console()->prompts;
        QTableWidget* table = window.form()->usersTable;
        const QString userId = command.value("userId").toString();
        window.refreshAllData();
        const QDeadlineTimer listed(10000);
        // Rows may come in through the event loop after the refresh, so the search repeats for up
        // to 10 seconds.
        while (!selectUser(table, userId)) {
            if (listed.hasExpired()) {
                return failure(QStringLiteral("the Users tab does not list %1").arg(userId));
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        // Answers left over from an earlier action would otherwise be given to the boxes of this
        // one.
        prompts.answers.clear();
        for (const QJsonValue& answer : command.value("answers").toArray()) {
            prompts.answers.append(answer.toString());
        }
        const QString displayName = command.value("displayName").toString();
        const QString reason = command.value("reason").toString();
        // Stands in for a person at the edit dialog: it fills the fields in and reports Accepted.
        // The texts are captured by value because the function stays set after this command
        // returns. A dialog lacking either field counts as cancelled.
        window.userActions().runEditDialog = [displayName, reason](EditUserDialog& dialog) {
            auto* display = dialog.findChild<QLineEdit*>(QStringLiteral("displayNameEdit"));
            auto* reasonEdit = dialog.findChild<QTextEdit*>(QStringLiteral("reasonEdit"));
            if (!display || !reasonEdit) {
                return int(QDialog::Rejected);
            }
            display->setText(displayName);
            reasonEdit->setPlainText(reason);
            return int(QDialog::Accepted);
        };
        // Counted before the action runs, since its handler may show the closing box before it
        // returns and that box would then be missed.
        const qsizetype before = prompts.shown.size();
        const QString action = command.value("action").toString();
        if (action == QLatin1String("ban")) {
            window.userActions().onBanUser();
        } else if (action == QLatin1String("unban")) {
            window.userActions().onUnbanUser();
        } else if (action == QLatin1String("edit")) {
            window.userActions().onEditUser();
        } else if (action == QLatin1String("delete")) {
            window.userActions().onDeleteUser();
        } else {
            return failure(QStringLiteral("unknown action %1").arg(action));
        }
        const QJsonObject outcome = waitForOutcome(prompts, before, 15000);
        // A box that was found gives an object with title and text, so an empty one means the 15
        // seconds ran out.
        if (outcome.isEmpty()) {
            return failure(QStringLiteral("the console showed no outcome of %1").arg(action));
        }
        return outcome;
    });
}
