// The preferences window's User page on a node of the harness: the share code it shows and
// what it reports when a code is pasted and "Connect" is pressed.
#include "nodedriver.h"
#include "ui/accounts/accountprompts.h"
#include "ui/settings/userpreferencesform.h"
#include "ui/settings/userpreferencespage.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <memory>

namespace SettingsCommands {

namespace {

// The page's message boxes are not shown on a node without a screen.
class SilentPrompts : public AccountPrompts
{
public:
    void information(QWidget*, const QString&, const QString&) override { }
    void warning(QWidget*, const QString&, const QString&) override { }
    void critical(QWidget*, const QString&, const QString&) override { }
};

UserPreferencesPage& page()
{
    static SilentPrompts prompts;
    static std::unique_ptr<UserPreferencesPage> instance;
    if (!instance) {
        instance = std::make_unique<UserPreferencesPage>(nullptr, &prompts);
    }
    return *instance;
}

QJsonObject shareStatus()
{
    const UserPreferencesForm& ui = *page().form();
    return QJsonObject { { "status", ui.shareStatusLabel->isVisible() || !ui.shareStatusLabel->isHidden()
                                         ? ui.shareStatusLabel->text()
                                         : QString() },
        { "style", ui.shareStatusLabel->styleSheet() }, { "code", ui.shareCodeTextEdit->toPlainText() },
        { "input", ui.manualShareCodeInput->text() } };
}

} // namespace

void registerOn(NodeDriver& driver)
{
    // {} -> {"code", "status", "style"}: what the page shows after "Refresh Code".
    driver.registerCommand("settingsRefreshShareCode", [](const QJsonObject&) {
        page().form()->refreshShareCodeButton->click();
        return shareStatus();
    });
    // {"code"} -> {"status", "style", "input"}: what the page shows after "Connect".
    driver.registerCommand("settingsConnectShareCode", [](const QJsonObject& command) {
        page().form()->manualShareCodeInput->setText(command.value("code").toString());
        page().form()->connectShareCodeButton->click();
        return shareStatus();
    });
}

} // namespace SettingsCommands

static const bool registered = NodeDriver::addCommandSet(&SettingsCommands::registerOn);
