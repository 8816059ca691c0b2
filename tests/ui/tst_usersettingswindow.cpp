// The preferences window: its frame, and every value the User, Safety and Storage pages store,
// through the window and through a restart of the process.
#include "content/contentcachemanager.h"
#include "core/cryptomanager.h"
#include "core/datapathmanager.h"
#include "core/securesettingsmanager.h"
#include "identity/globalidentitymanager.h"
#include "identitytestnode.h"
#include "ledger/blockchainstorage.h"
#include "ledger/zirovablock.h"
#include "ledgertestfixture.h"
#include "memorykeystore.h"
#include "network/networkmanager.h"
#include "overlay/overlaymanager.h"
#include "overlay/thirdpartytoolmanager.h"
#include "scriptedprompts.h"
#include "testchainbuilder.h"
#include "ui/main/universalsettingswidget.h"
#include "ui/settings/adminpreferencespage.h"
#include "ui/settings/safetypreferencespage.h"
#include "ui/settings/storagepreferencespage.h"
#include "ui/settings/toolspreferencespage.h"
#include "ui/settings/userpreferencesform.h"
#include "ui/settings/userpreferencespage.h"
#include "ui/settings/usersettingswindow.h"
#include "update/updatemanager.h"
#include "zirovatest.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSettings>
#include <QGroupBox>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTextEdit>
#include <QComboBox>
#include <QSlider>

#include <functional>
#include <memory>

namespace {

// Names the environment variable that carries the path of the result file from
// storesEveryKeyAndShowsItAgain to its child process. Without it showStoredValues skips itself.
const char* s_childResultVariable = "ZIROVA_SETTINGS_RESULT_FILE";

// Lines of the message log, for counting what ran.
QStringList& loggedLines()
{
    static QStringList lines;
    return lines;
}

// While installed, this takes the place of the normal output: messages are kept in the list and
// not passed on.
void recordingHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    loggedLines().append(message);
}

// Counts whole lines that match exactly; a line with anything added to it does not count.
int countLogged(const QString& line)
{
    return int(loggedLines().count(line));
}

// QSettings cannot be copied. Returning it by value works because the object is constructed
// directly in the caller, which C++17 guarantees for such a return.
QSettings userSettings()
{
    return QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings"));
}

// One stored preference: how the page sets it, what the store then holds, and what a window
// shows of it.
struct KeyRow
{
    // Serves as the test row's name and as the key in the child's JSON, so it must be unique
    // within the table.
    const char* name;
    // Works the page's own controls as a user would; the prompts are there for rows whose change
    // asks something.
    std::function<void(UserSettingsWindow&, ScriptedPrompts&)> set;
    // Reads the store directly, without the window, so a page that merely remembers its own value
    // does not pass.
    std::function<QVariant()> stored;
    // An invalid QVariant stands for the storage override directory, which
    // storesEveryKeyAndShowsItAgain fills in.
    QVariant expected;
    // Must give a value that survives conversion to JSON, because the child process reports it
    // that way.
    std::function<QVariant(UserSettingsWindow&)> shown;
};

// Empty until initTestCase sets it. The chooser in the table asks for it when it is clicked, not
// when the table is built.
QString& storageOverrideDirectory()
{
    static QString directory;
    return directory;
}

// Null while there is no network manager. The readers in keyRows use the result directly, so a
// Services object must be alive when they run.
SecureSettingsManager* secureStore()
{
    return NetworkManager::instance() ? NetworkManager::instance()->secureSettings() : nullptr;
}

// Builds the table anew on each call with the rows in the same order, so an index taken from one
// call is valid for the next. The values set here must differ from the defaults, because the test
// insists that the page shows a change.
QList<KeyRow> keyRows()
{
    // Returns a function, so the secure store is looked up when the value is read and not when the
    // table is built. Keeping the bare pointer is fine because the keys are string literals, which
    // live as long as the program.
    const auto secure = [](const char* key) {
        return [key]() { return secureStore()->getSecureValue(QLatin1String(key)); };
    };
    return {
        { "workspace/mode",
            [](UserSettingsWindow& w, ScriptedPrompts&) { w.userPage()->form()->advancedModeRadio->setChecked(true); },
            secure("workspace/mode"), QStringLiteral("advanced"),
            [](UserSettingsWindow& w) { return QVariant(w.userPage()->form()->advancedModeRadio->isChecked()); } },
        { "peersWindow/refreshInterval",
            [](UserSettingsWindow& w, ScriptedPrompts&) { w.userPage()->form()->refreshIntervalSpinBox->setValue(60); },
            secure("peersWindow/refreshInterval"), 60,
            [](UserSettingsWindow& w) { return QVariant(w.userPage()->form()->refreshIntervalSpinBox->value()); } },
        { "debug/verbose_logging",
            [](UserSettingsWindow& w, ScriptedPrompts&) { w.userPage()->form()->verboseLoggingCheckBox->setChecked(true); },
            []() { return QSettings().value(QStringLiteral("debug/verbose_logging")); }, true,
            [](UserSettingsWindow& w) { return QVariant(w.userPage()->form()->verboseLoggingCheckBox->isChecked()); } },
        { "update_seeding_enabled",
            // Sharing is on until the user turns it off, on the page as in the update manager.
            [](UserSettingsWindow& w, ScriptedPrompts&) { w.userPage()->form()->enableSeedingCheckBox->setChecked(false); },
            secure("update_seeding_enabled"), false,
            [](UserSettingsWindow& w) { return QVariant(w.userPage()->form()->enableSeedingCheckBox->isChecked()); } },
        { "auto_update_enabled",
            [](UserSettingsWindow& w, ScriptedPrompts&) { w.userPage()->form()->autoUpdateCheckBox->setChecked(true); },
            secure("auto_update_enabled"), true,
            [](UserSettingsWindow& w) { return QVariant(w.userPage()->form()->autoUpdateCheckBox->isChecked()); } },
        { "storage override",
            [](UserSettingsWindow& w, ScriptedPrompts&) {
                // Replaces the folder dialog with a function that answers at once, since a real
                // dialog would wait for a user.
                w.storagePage()->setDirectoryChooser(
                    [](QWidget*, const QString&, const QString&) { return storageOverrideDirectory(); });
                w.storagePage()->row(DataPathManager::Logs).browseButton->click();
            },
            []() { return QSettings().value(QStringLiteral("DataPaths/3")); },
            QVariant(),
            [](UserSettingsWindow& w) {
                // Leaves the window on the Storage page, unlike the readers of the other rows,
                // which do not change the page.
                w.setActiveCategory(UserSettingsWindow::Storage);
                return QVariant(w.storagePage()->row(DataPathManager::Logs).pathEdit->text());
            } },
    };
}

// The services a window of the application finds: the data locations and the network manager
// with its secure store and update manager (sharing a small folder, not the build tree).
class Services
{
public:
    // Create this before any window that needs the services. Locals are destroyed in reverse
    // order, so a window declared after it goes away while the network manager still exists.
    Services()
    {
        // Created at most once and not taken down by the destructor, so path overrides outlast a
        // Services object. The network manager, by contrast, is made anew for each one.
        if (!DataPathManager::instance()) {
            DataPathManager::createInstance(qApp);
        }
        // The folder holds a single file of 2048 bytes, so the update manager has little to read.
        const QString applicationFolder = qEnvironmentVariable("HOME") + QStringLiteral("/installation");
        QDir().mkpath(applicationFolder);
        ZirovaTest::writeFileBytes(applicationFolder + QStringLiteral("/ZirovaNet"), QByteArray(2048, 'z'));
        NetworkServiceFactories factories;
        // The folder is captured by value because the factory runs after it has been handed over
        // and may outlive this constructor.
        factories.updateManager = [applicationFolder](NetworkManager* network) -> UpdateService* {
            return new UpdateManager(network, network, applicationFolder);
        };
        // Must come before createInstance, or the manager would be made without the replacement
        // update manager.
        NetworkManager::setServiceFactories(factories);
        NetworkManager::createInstance(nullptr);
    }
    // Leaves no network manager behind, so a later Services starts from stored settings alone.
    ~Services() { NetworkManager::destroyInstance(); }
};

// An identity made current with its fixture key, as a login would.
bool signIn(GlobalIdentityManager& identities, const QString& keyName, const QString& displayName)
{
    GlobalIdentity identity;
    // The id is the same whichever key is used, and adminPageSummarisesIdentityLedgerAndPeers
    // expects it in its label text. Calling signIn again with another display name therefore
    // changes the same user and does not add one.
    identity.userId = QStringLiteral("0123456789abcdef");
    identity.username = keyName;
    identity.displayName = displayName;
    identity.publicKey = ZirovaTest::fixturePublicKey(keyName).toUtf8();
    return identities.activateIdentity(identity, ZirovaTest::fixtureKeyPair(keyName));
}

// A ledger where alice registered, with alice signed in under the display name given (as a
// login with her key would): a new display name then goes to the ledger as her signed update.
class LedgerUser
{
public:
    LedgerUser()
    {
        // Installed before the node, and with it the node's ledger, is created.
        LedgerTestFixture::installFixtureFounder();
        // The null pointer takes the place of a network connection: this user has a ledger but no
        // peers.
        m_node = std::make_unique<IdentityTestNode>(m_ledgers, QStringLiteral("settings"), nullptr);
    }

    // Registers alice on the ledger, then activates her identity with the given display name. The
    // name changes in the active copy alone; the ledger still holds "alice", which lets the tests
    // tell a local change from one that reached the ledger.
    bool signIn(const QString& displayName)
    {
        if (!m_node->isReady()) {
            return false;
        }
        FixtureKeyIdentityManager& identities = m_node->manager();
        // Makes registration use alice's fixture key, so that the same key pair can activate the
        // identity below.
        identities.registrationKeys = { QStringLiteral("alice") };
        if (!identities.registerUser(
                QStringLiteral("alice"), QStringLiteral("correct horse"), QString(), -1, true, false)) {
            return false;
        }
        // Starts from the ledger's own record, so everything except the display name agrees with
        // what was registered.
        GlobalIdentity identity = m_node->store()->getIdentity(identities.getCurrentIdentity().userId);
        identity.displayName = displayName;
        return identities.activateIdentity(identity, ZirovaTest::fixtureKeyPair(QStringLiteral("alice")));
    }

    GlobalIdentityManager& identities() { return m_node->manager(); }
    BlockchainStorage* store() const { return m_node->store(); }

private:
    // Declared before the node, which is built on it, so the node is destroyed first.
    LedgerTestFixture m_ledgers;
    std::unique_ptr<IdentityTestNode> m_node;
};

// Holds copies of the state at one moment, so a snapshot stays as it was when the buttons change
// later.
struct EncryptionButtons
{
    bool generate;
    bool exportKeys;
    bool import;
    QString generateTip;
};

EncryptionButtons encryptionButtons(UserPreferencesPage* page)
{
    const UserPreferencesForm& ui = *page->form();
    return { ui.generateKeysButton->isEnabled(), ui.exportKeysButton->isEnabled(), ui.importKeysButton->isEnabled(),
        ui.generateKeysButton->toolTip() };
}

// Looks up the network manager at the time of the call, so a Services object must exist already
// for the window to find its stores. The prompts are passed by address and have to outlive the
// window.
std::unique_ptr<UserSettingsWindow> makeWindow(ScriptedPrompts& prompts)
{
    return std::make_unique<UserSettingsWindow>(
        NetworkManager::instance(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &prompts);
}

} // namespace

// The slots run in the order they are declared and share one HOME directory and its stored
// settings. The first test needs a process without a network manager, and the encryption test
// replaces the key store, so moving a slot can change what another one finds.
class TestUserSettingsWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Runs in the child process too, because Qt Test calls initTestCase even when a single
        // test is named. The child thus works out the directory again for itself.
        storageOverrideDirectory() = qEnvironmentVariable("HOME") + QStringLiteral("/logs-elsewhere");
        QDir().mkpath(storageOverrideDirectory());
    }

    void buildsEveryPageWithAllManagersAbsent()
    {
        // A precondition rather than a result: an instance left over from elsewhere would give the
        // pages something to show.
        QVERIFY(!NetworkManager::instance());
        ScriptedPrompts prompts;
        UserSettingsWindow window(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &prompts);
        QCOMPARE(window.windowTitle(), QStringLiteral("ZirovaNet Preferences"));
        QVERIFY(!window.isModal());
        QCOMPARE(window.minimumSize(), QSize(700, 440));
        QStringList rows;
        for (int row = 0; row < window.categoryList()->count(); ++row) {
            rows << window.categoryList()->item(row)->text();
        }
        // The order matters as well as the names: row numbers double as category values, and the
        // page stack below has to follow the same order.
        QCOMPARE(rows, (QStringList { "User", "Safety", "Tools", "Admin", "Storage" }));
        QStringList scrollAreas;
        for (int index = 0; index < window.pageStack()->count(); ++index) {
            scrollAreas << window.pageStack()->widget(index)->objectName();
        }
        QCOMPARE(scrollAreas,
            (QStringList { "scrollArea_UserPreferencesPage", "scrollArea_SafetyPreferencesPage",
                "scrollArea_ToolsPreferencesPage", "scrollArea_AdminPreferencesPage",
                "scrollArea_StoragePreferencesPage" }));
        // Without a main window there is no workspace menu button.
        QVERIFY(!window.settingsButton());
        QCOMPARE(window.pageStack()->currentIndex(), 0);
        QCOMPARE(window.userPage()->form()->usernameLabel->text(), QStringLiteral("Username: (offline)"));
        QCOMPARE(window.userPage()->form()->displayNameLabel->text(), QStringLiteral("Display Name: (offline)"));
        QCOMPARE(window.adminPage()->peerStatusLabel()->text(), QStringLiteral("Network manager unavailable."));
        QCOMPARE(window.adminPage()->blockchainStatusLabel()->text(), QStringLiteral("Blockchain storage unavailable."));
        QCOMPARE(window.toolsPage()->overlayStatusLabel()->text(),
            QStringLiteral("Overlay subsystem unavailable on this platform."));
        QVERIFY(window.safetyPage()->debugPanel()->toPlainText().contains(
            QStringLiteral("ContentPermissionManager: Not available")));
        // Without a network manager the share-code buttons do nothing at all.
        window.userPage()->form()->connectShareCodeButton->click();
        window.userPage()->form()->refreshShareCodeButton->click();
        window.userPage()->form()->connectionInfoButton->click();
        // Covers the three clicks above together: had one of them opened a box, it would be
        // recorded here.
        QVERIFY(prompts.shown.isEmpty());
        QVERIFY(window.userPage()->form()->shareStatusLabel->isHidden());
        // A lone ampersand in a group's title is drawn as an underline under the next letter
        // ("Security _Encryption"); each must be doubled to show.
        const QList<QGroupBox*> groups = window.findChildren<QGroupBox*>();
        QVERIFY(!groups.isEmpty());
        for (const QGroupBox* group : groups) {
            // Drops the doubled ampersands, so one that is left over is a lone one. "A && B"
            // passes, while "A & B" keeps its ampersand and fails.
            const QString shown = QString(group->title()).replace(QStringLiteral("&&"), QString());
            QVERIFY2(!shown.contains(QLatin1Char('&')), qPrintable(group->title()));
        }
    }

    void eachSelectionRefreshesItsPageOnce()
    {
        ScriptedPrompts prompts;
        UserSettingsWindow window(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &prompts);
        // Emptied once the window is built, so the counts cover the selections below and nothing
        // recorded earlier.
        loggedLines().clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordingHandler);
        // The first change goes through the list, as a click would, and the next through the
        // window's own method. Both routes must refresh the page exactly once.
        window.categoryList()->setCurrentRow(UserSettingsWindow::Tools);
        window.setActiveCategory(UserSettingsWindow::Safety);
        // The categories run from 0 to 4, so -1 and 5 lie just outside on either side. Both must
        // lead to the User page, in the stack and in the list alike.
        window.setActiveCategory(-1);
        window.setActiveCategory(5);
        // Restored before the checks, because a failing QCOMPARE returns at once and would leave
        // the recording handler installed for later tests.
        qInstallMessageHandler(previous);
        QCOMPARE(countLogged(QStringLiteral("[ToolsPreferencesPage] Summary refreshed")), 1);
        QCOMPARE(countLogged(QStringLiteral("[SafetyPreferencesPage] Current settings loaded")), 1);
        QCOMPARE(window.pageStack()->currentIndex(), int(UserSettingsWindow::User));
        QCOMPARE(window.categoryList()->currentRow(), int(UserSettingsWindow::User));
    }

    void forwardsThePagesSignals()
    {
        ScriptedPrompts prompts;
        UserSettingsWindow window(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &prompts);
        QSignalSpy changed(&window, &UserSettingsWindow::settingsChanged);
        QSignalSpy tools(&window, &UserSettingsWindow::openToolManagerRequested);
        QSignalSpy console(&window, &UserSettingsWindow::openAdminConsoleRequested);
        QSignalSpy safety(&window, &UserSettingsWindow::openSafetySettingsRequested);
        // Emits the pages' signals directly, one from each of three pages, so the expected count
        // of 3 tests the forwarding without depending on a page's own logic.
        Q_EMIT window.storagePage()->settingsChanged();
        Q_EMIT window.safetyPage()->settingsChanged();
        Q_EMIT window.userPage()->settingsChanged();
        QCOMPARE(changed.count(), 3);
        window.toolsPage()->openToolManagerButton()->click();
        window.adminPage()->openAdminButton()->click();
        QCOMPARE(tools.count(), 1);
        QCOMPARE(console.count(), 1);
        window.safetyPage()->openSafetySettingsButton()->click();
        QCOMPARE(safety.count(), 1);
        // Still 3: asking to open another window is not a change of settings.
        QCOMPARE(changed.count(), 3);
        // A reset without a ledger store is refused and changes nothing.
        window.toolsPage()->resetButton()->click();
        QCOMPARE(prompts.last().title, QStringLiteral("Unavailable"));
    }

    void keepsItsGeometry()
    {
        // Removes a size stored by an earlier test, so the first window opens at its default of
        // 800 by 560.
        userSettings().remove(QStringLiteral("geometry"));
        ScriptedPrompts prompts;
        {
            // The inner scope destroys the window before the next one is built, so the new size
            // can reach it only through the settings.
            UserSettingsWindow window(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &prompts);
            QCOMPARE(window.size(), QSize(800, 560));
            window.show();
            window.resize(910, 620);
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }
        UserSettingsWindow again(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &prompts);
        QCOMPARE(again.size(), QSize(910, 620));
        // The minimise button has to survive the restoring of the geometry.
        QVERIFY(again.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    }

    void showsARemoteVerboseLoggingChangeWithoutStoringIt()
    {
        Services services;
        ScriptedPrompts prompts;
        auto window = makeWindow(prompts);
        QSignalSpy changed(window.get(), &UserSettingsWindow::settingsChanged);
        // Emits the manager's own signal in place of a message from an administrator elsewhere.
        Q_EMIT NetworkManager::instance()->adminVerboseLoggingChanged(true, QStringLiteral("Ada"), 1);
        QVERIFY(window->userPage()->form()->verboseLoggingCheckBox->isChecked());
        // The box changes on screen without settingsChanged being announced, since the local user
        // changed nothing.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(prompts.last().title, QStringLiteral("Verbose Logging Updated"));
        QCOMPARE(prompts.last().text, QStringLiteral("Admin Ada has enabled verbose logging for troubleshooting."));
    }

    void storageTakesOnlyUsableFoldersAndGuardsPrivateOnes()
    {
        // This test uses the page alone, without Services, so it creates the path manager itself
        // if no earlier test has.
        if (!DataPathManager::instance()) {
            DataPathManager::createInstance(qApp);
        }
        DataPathManager* paths = DataPathManager::instance();
        const QString home = qEnvironmentVariable("HOME");
        ScriptedPrompts prompts;
        StoragePreferencesPage page(nullptr, &prompts);
        QSignalSpy changed(&page, &StoragePreferencesPage::settingsChanged);
        QString chosen;
        // Captures the variable by reference, so each step below picks the next folder by
        // assigning to it.
        page.setDirectoryChooser([&chosen](QWidget*, const QString&, const QString&) { return chosen; });

        // A folder that is not there, or a file, is refused and changes nothing.
        ZirovaTest::writeFileBytes(home + QStringLiteral("/a-file"), "x");
        for (const QString& unusable : { home + QStringLiteral("/missing"), home + QStringLiteral("/a-file") }) {
            chosen = unusable;
            page.row(DataPathManager::Images).browseButton->click();
            QCOMPARE(prompts.last().title, QStringLiteral("Folder Not Usable"));
            // Looks at the path manager and not at the page, as the point is that nothing was
            // recorded.
            QVERIFY(!paths->hasOverride(DataPathManager::Images));
        }
        // Cancelling the chooser shows nothing.
        prompts.shown.clear();
        // An empty path is how the chooser reports that the user cancelled.
        chosen.clear();
        page.row(DataPathManager::Images).browseButton->click();
        QVERIFY(prompts.shown.isEmpty());

        // Keys in a folder others can read: the user is warned and may decline.
        const QString shared = home + QStringLiteral("/shared-keys");
        QDir().mkpath(shared);
        // Gives the owner everything and lets the group and others read and enter, which is
        // rwxr-xr-x. Set explicitly so the result does not depend on the umask.
        QFile::setPermissions(shared, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
        chosen = shared;
        prompts.answers = { QStringLiteral("no") };
        page.row(DataPathManager::Keys).browseButton->click();
        QCOMPARE(prompts.last().title, QStringLiteral("Folder Readable by Others"));
        QVERIFY(!paths->hasOverride(DataPathManager::Keys));
        // Covers all the refusals so far, namely two unusable folders, a cancelled chooser and a
        // declined warning. None of them may announce a change.
        QCOMPARE(changed.count(), 0);

        // A private folder is taken at once; the row shows it and the default beneath.
        const QString own = home + QStringLiteral("/own-keys");
        QDir().mkpath(own);
        // The same owner rights with nothing for the group or others, which is rwx------, so no
        // warning is due.
        QFile::setPermissions(own, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        chosen = own;
        prompts.shown.clear();
        page.row(DataPathManager::Keys).browseButton->click();
        // The list holds one title, which also shows that the warning about other readers did not
        // appear.
        QCOMPARE(prompts.titles(), QStringList { QStringLiteral("Path Updated") });
        QCOMPARE(paths->overridePath(DataPathManager::Keys), own);
        QCOMPARE(page.row(DataPathManager::Keys).pathEdit->text(), own);
        QVERIFY(page.row(DataPathManager::Keys).statusLabel->text().startsWith(QStringLiteral("Default: ")));
        QCOMPARE(changed.count(), 1);

        // A key location the registry has to create is made for this account alone.
        paths->setOverride(DataPathManager::SecureSettings, home + QStringLiteral("/new/secure"));
        paths->path(DataPathManager::SecureSettings);
        // The mask keeps the group's read bit and the others' read, write and execute bits. All
        // four must be clear; the owner's bits are not examined.
        QCOMPARE(QFileInfo(home + QStringLiteral("/new/secure")).permissions()
                & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::WriteOther),
            QFileDevice::Permissions());

        // "Reset" returns to the default; without an override it does nothing.
        page.row(DataPathManager::Keys).resetButton->click();
        QVERIFY(!paths->hasOverride(DataPathManager::Keys));
        QCOMPARE(page.row(DataPathManager::Keys).statusLabel->text(), QStringLiteral("(using default)"));
        page.row(DataPathManager::Keys).resetButton->click();
        // One change for taking the private folder and one for the first reset. The second reset
        // adds none, and neither does the override set directly on the path manager.
        QCOMPARE(changed.count(), 2);
        // Also removes the SecureSettings override made above, which would otherwise move the
        // secure store of the tests that follow.
        paths->clearAllOverrides();
    }

    // The safety values belong to an account's safety profile (tested with the safety
    // settings window): without one, nothing is kept in the node's plain settings either.
    void safetySaveReportsOnlyWhatWasStored()
    {
        ScriptedPrompts prompts;
        // Every manager is null, so there is no safety profile that could take the value.
        SafetyPreferencesPage page(nullptr, nullptr, nullptr, nullptr, nullptr, &prompts);
        page.guardianEmailEdit()->setText(QStringLiteral("guardian@example.org"));
        page.saveSettings();
        QCOMPARE(prompts.titles(), QStringList { QStringLiteral("Settings Not Saved") });
        QVERIFY(prompts.last().text.endsWith(QLatin1Char('.')));
        // Checks the plain settings too, so the address has not been written there as a fallback.
        QVERIFY(!userSettings().contains(QStringLiteral("safetyPreferences/guardianEmail")));
        // The field is cleared as well: the page must not go on showing a value that was not
        // stored.
        QVERIFY(page.guardianEmailEdit()->text().isEmpty());
    }

    void cacheLimitAppliesWhenTheSliderIsReleased()
    {
        ScriptedPrompts prompts;
        // Declared before the window, so it outlives the window that is given its address.
        ContentCacheManager cache;
        UserSettingsWindow window(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &prompts);
        QSignalSpy changed(&window, &UserSettingsWindow::settingsChanged);
        // The cache controls appear once the manager is set, so the slider is looked up after this
        // call.
        window.setContentCacheManager(&cache);
        UserPreferencesPage* page = window.userPage();
        QVERIFY(page->cacheSizeSlider());
        // Building the group changes no setting.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(page->cacheSizeSlider()->value(), 100);
        QCOMPARE(page->cacheUsageLabel()->text(), QStringLiteral("0.0 / 100 MB (0 pages)"));

        // Dragging down and back changes only the label; the release applies the value.
        page->cacheSizeSlider()->setSliderDown(true);
        page->cacheSizeSlider()->setValue(20);
        QCOMPARE(page->cacheSizeLabel()->text(), QStringLiteral("20 MB"));
        // The label already reads 20 MB while the cache keeps its old limit. Applying every step
        // of a drag would shrink the cache to a size the user merely passed through.
        QCOMPARE(cache.maxCacheSize(), ContentCacheManager::DefaultMaximumCacheSize);
        page->cacheSizeSlider()->setValue(60);
        // Letting go applies the value reached last: 60 MB is 60 × 1048576 = 62914560 bytes. The
        // 20 passed on the way is never applied.
        page->cacheSizeSlider()->setSliderDown(false);
        QCOMPARE(cache.maxCacheSize(), 60LL * 1048576);
        // A step from the keyboard applies at once.
        page->cacheSizeSlider()->setValue(70);
        // The slider is not held here, so the change counts as final without a release: 70 ×
        // 1048576 = 73400320 bytes.
        QCOMPARE(cache.maxCacheSize(), 70LL * 1048576);

        page->cachePolicyBox()->setCurrentIndex(2);
        QCOMPARE(cache.downloadPolicy(), ContentCacheManager::AskEachTime);
        // The spy has run since before the cache was attached, so this is the total: two applied
        // limits and one choice of policy give a single announcement.
        QCOMPARE(changed.count(), 1);
    }

    void toolsPageSummarisesTheOverlayAndTools()
    {
        ScriptedPrompts prompts;
        OverlayManager overlay;
        ToolsPreferencesPage page(nullptr, &overlay, overlay.toolManager(), nullptr, nullptr, &prompts);
        // Without a network manager the overlay counts as switched off.
        QCOMPARE(page.overlayStatusLabel()->text(), QStringLiteral("Overlay networking is currently disabled."));
        QCOMPARE(page.overlayDetailsLabel()->text(), QStringLiteral("No overlay addresses available."));
        const QStringList tools = overlay.toolManager()->toolIds();
        QVERIFY(!tools.isEmpty());
        // Counted from the same manager the page uses, so the test holds on any machine, whichever
        // tools are ready there.
        const auto ready = std::count_if(tools.cbegin(), tools.cend(),
            [&overlay](const QString& tool) { return overlay.toolManager()->isToolReady(tool); });
        QCOMPARE(page.toolStatusLabel()->text(), QStringLiteral("%1 of %2 tools ready.").arg(ready).arg(tools.size()));
    }

    void storesEveryKeyAndShowsItAgain_data()
    {
        QTest::addColumn<int>("index");
        // The data column carries an index because the rows hold functions; the test rebuilds the
        // table and picks its row by that index.
        const QList<KeyRow> rows = keyRows();
        for (int index = 0; index < rows.size(); ++index) {
            QTest::newRow(rows.at(index).name) << index;
        }
    }

    // Follows one preference through three stages: set on a page and read from the store, shown by
    // a second window in the same process, then shown by a new process. The rows use separate
    // keys, so a value left behind by one row does not disturb the next.
    void storesEveryKeyAndShowsItAgain()
    {
        QFETCH(int, index);
        const KeyRow row = keyRows().at(index);
        // Fills in the directory for the row that leaves its expected value invalid.
        const QVariant expected = row.expected.isValid() ? row.expected : QVariant(storageOverrideDirectory());
        QVariant shownBefore;
        {
            Services services;
            ScriptedPrompts prompts;
            // Given in advance for a row whose change asks for confirmation.
            prompts.answers = { QStringLiteral("yes") };
            auto window = makeWindow(prompts);
            // Taken before anything is set; the checks below rely on it to prove that the display
            // really changed.
            shownBefore = row.shown(*window);
            row.set(*window, prompts);
            QCOMPARE(row.stored().toString(), expected.toString());
            // Goes further than the comparison of texts above, since here the QVariants themselves
            // have to be equal.
            QCOMPARE(row.stored(), expected);
            const QVariant shown = row.shown(*window);
            // Destroys the first window before the second is made, so the value shown next cannot
            // come from a window still open.
            window.reset();
            auto again = makeWindow(prompts);
            QCOMPARE(row.shown(*again), shown);
            // Guards the test itself: if the value set were also the default, every other check
            // would pass even with nothing stored.
            QVERIFY2(shown != shownBefore, "the page showed the value before it was set");
        }

        // A fresh process shows the same value.
        const QString resultFile = qEnvironmentVariable("HOME") + QStringLiteral("/shown.json");
        // All rows use the same file, so the result of the previous row must go. Otherwise a child
        // that wrote nothing could be judged by old values.
        QFile::remove(resultFile);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child has to work on the settings this process has just stored, not on a fresh set
        // of its own.
        environment.insert(QStringLiteral("ZIROVA_TEST_SHARED_ENVIRONMENT"), QStringLiteral("1"));
        environment.insert(QLatin1String(s_childResultVariable), resultFile);
        child.setProcessEnvironment(environment);
        // Starts this same test program with the name of one slot, so it runs that slot together
        // with the setup and cleanup.
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("showStoredValues") });
        // Also false if the child could not be started at all.
        QVERIFY(child.waitForFinished(60000));
        // The exit code of a Qt Test program is non-zero when a check failed; the child's output
        // is then printed as the reason.
        QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
        const QJsonObject shownAfterRestart = QJsonDocument::fromJson(ZirovaTest::readFileBytes(resultFile)).object();
        // Created after the child has finished, so the two processes do not have the stores open
        // at the same time.
        Services services;
        ScriptedPrompts prompts;
        auto window = makeWindow(prompts);
        // Both sides go through QJsonValue because JSON has a single number type: an int of 60
        // comes back from the file as a JSON number and must be compared with a value converted
        // the same way.
        QCOMPARE(shownAfterRestart.value(QLatin1String(row.name)).toVariant(),
            QJsonValue::fromVariant(row.shown(*window)).toVariant());
        // The same guard for the restart: a child that fell back to defaults would show the
        // earlier value.
        QVERIFY(shownAfterRestart.value(QLatin1String(row.name)).toVariant() != QJsonValue::fromVariant(shownBefore).toVariant());
    }

    void displayNameStartsFromTheCurrentName_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("typed"); // null: the user cancels
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("boxes");
        // Exactly at the limit of fifty; the next length, 51, is refused in the row below it.
        const QString fifty(50, QLatin1Char('n'));
        const QStringList refused { QStringLiteral("Change Display Name") };
        const QStringList none;
        QTest::newRow("new name, trimmed") << "Ada" << "  Grace  " << "Grace" << QStringList { "Display Name Changed" };
        QTest::newRow("fifty characters") << "Ada" << fifty << fifty << QStringList { "Display Name Changed" };
        QTest::newRow("fifty-one characters") << "Ada" << fifty + "n" << "Ada" << refused;
        QTest::newRow("only spaces") << "Ada" << "   " << "Ada" << refused;
        // Trimming comes before the comparison, so " Ada " equals the current name and the dialog
        // ends without a further box.
        QTest::newRow("the same name") << "Ada" << " Ada " << "Ada" << none;
        QTest::newRow("cancelled") << "Ada" << QString() << "Ada" << none;
        QTest::newRow("no name yet") << "" << "Grace" << "Grace" << QStringList { "Display Name Changed" };
    }

    void displayNameStartsFromTheCurrentName()
    {
        QFETCH(QString, current);
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(QStringList, boxes);
        // Each row gets a ledger and a registration of its own, so a rename in one row is not seen
        // by the next.
        LedgerUser alice;
        QVERIFY(alice.signIn(current));
        GlobalIdentityManager& identities = alice.identities();
        ScriptedPrompts prompts;
        // A null string makes the prompt behave as if the user had cancelled, which differs from
        // typing only spaces.
        prompts.answers = { typed };
        UserPreferencesPage page(nullptr, &prompts);
        page.setIdentityManager(&identities);
        QSignalSpy changed(&page, &UserPreferencesPage::settingsChanged);
        page.form()->changeDisplayNameButton->click();

        // The box offers the name as it is now, for the user to edit.
        QCOMPARE(prompts.shown.first().kind, QStringLiteral("text"));
        QCOMPARE(prompts.shown.first().text, QStringLiteral("Enter new display name (1–50 characters):"));
        QCOMPARE(prompts.shown.first().initialText, current);
        // Leaves out the input box, which is always the first. For fifty-one characters the titles
        // are "Change Display Name" twice, and the second is the refusal.
        QCOMPARE(prompts.titles().mid(1), boxes);
        QCOMPARE(identities.getCurrentIdentity().displayName, stored);
        QCOMPARE(page.form()->displayNameLabel->text(),
            QStringLiteral("Display Name: %1").arg(stored.isEmpty() ? QStringLiteral("(not set)") : stored));
        // A refused, cancelled or unchanged name must not announce a change.
        QCOMPARE(changed.count(), stored != current ? 1 : 0);
        if (stored != current) {
            QCOMPARE(prompts.last().text, QStringLiteral("Display name changed to: %1").arg(stored));
        }
        // What the node shows is what the ledger holds, and so what peers will show.
        QCOMPARE(alice.store()->getIdentity(identities.getCurrentIdentity().userId).displayName,
            stored.isEmpty() || stored == current ? QStringLiteral("alice") : stored);
    }

    void displayNameNeedsASignedInUser()
    {
        ScriptedPrompts prompts;
        UserPreferencesPage page(nullptr, &prompts);
        // Without a manager the only box is the message; no name is asked for.
        page.form()->changeDisplayNameButton->click();
        QCOMPARE(prompts.titles(), QStringList { "Change Display Name" });
        QCOMPARE(prompts.last().text, QStringLiteral("Identity manager not available."));

        // Signed out: the box starts empty and the manager refuses the name.
        GlobalIdentityManager identities;
        page.setIdentityManager(&identities);
        QCOMPARE(page.form()->displayNameLabel->text(), QStringLiteral("Display Name: (offline)"));
        prompts.shown.clear();
        // The name itself is acceptable, so the refusal can come only from nobody being signed in.
        prompts.answers = { QStringLiteral("Grace") };
        page.form()->changeDisplayNameButton->click();
        QCOMPARE(prompts.shown.first().initialText, QString());
        QCOMPARE(prompts.last().text, QStringLiteral("The display name was not changed because nobody is signed in."));
        QCOMPARE(page.form()->displayNameLabel->text(), QStringLiteral("Display Name: (offline)"));
    }

    void adminPageSummarisesIdentityLedgerAndPeers()
    {
        LedgerTestFixture::installFixtureFounder();
        ZirovaCrypto::CryptoManager crypto;
        LedgerTestFixture ledgers;
        BlockchainStorage* store = ledgers.createInitializedStore(QStringLiteral("admin-summary"), nullptr, &crypto);
        QVERIFY(store);
        // Not attached to the ledger store, so its user appears in the identity line without
        // adding to the ledger's counts.
        GlobalIdentityManager identities;
        // The empty display name is deliberate: it makes the label fall back to the user name.
        QVERIFY(signIn(identities, QStringLiteral("alice"), QString()));
        Services services;
        AdminPreferencesPage page(NetworkManager::instance(), &identities, store);

        // A fresh ledger holds the genesis block; a name left empty shows the user name.
        QCOMPARE(page.identityStatusLabel()->text(), QStringLiteral("Active identity: alice (0123456789abcdef)"));
        QCOMPARE(page.blockchainStatusLabel()->text(), QStringLiteral("Blocks: 1, Transactions: 2"));
        QCOMPARE(page.peerStatusLabel()->text(), QStringLiteral("Connected peers: 0"));

        // Blocks arriving later show at the next "Refresh Status", not before.
        QObject owner;
        TestChainBuilder builder(LedgerTestFixture::fixtureFounderUserId(),
            LedgerTestFixture::fixtureKeyPair(QStringLiteral("founder_test")));
        // Three blocks of two transactions each on top of the genesis block: 1 + 3 = 4 blocks and
        // 2 + 3 × 2 = 8 transactions.
        for (const ZirovaBlockchain::ZirovaBlock* block :
            builder.buildBlocks(store->getGenesisBlockHash(), 0, 3, 2, QStringLiteral("admin"), &owner)) {
            QVERIFY(store->storeBlock(block, false, false));
        }
        // Changes the identity as well, so the refresh below has both a new name and new counts to
        // pick up.
        QVERIFY(signIn(identities, QStringLiteral("alice"), QStringLiteral("Alice Liddell")));
        // The blocks are stored by now, yet the label keeps its old text until a refresh is asked
        // for.
        QCOMPARE(page.blockchainStatusLabel()->text(), QStringLiteral("Blocks: 1, Transactions: 2"));
        page.findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
        QCOMPARE(page.blockchainStatusLabel()->text(), QStringLiteral("Blocks: 4, Transactions: 8"));
        QCOMPARE(page.identityStatusLabel()->text(),
            QStringLiteral("Active identity: Alice Liddell (0123456789abcdef)"));

        // A manager that goes away reads as unavailable; the other lines keep their values.
        NetworkManager::destroyInstance();
        // The page was given the manager when it was built, so it has to notice by itself that the
        // manager is gone. The Services destructor calls destroyInstance a second time when the
        // test ends.
        page.refreshPage();
        QCOMPARE(page.peerStatusLabel()->text(), QStringLiteral("Network manager unavailable."));
        QCOMPARE(page.blockchainStatusLabel()->text(), QStringLiteral("Blocks: 4, Transactions: 8"));
        QVERIFY(page.identityStatusLabel()->text().startsWith(QStringLiteral("Active identity: ")));

        // The console button is there for everyone and only asks; the page checks nothing.
        QSignalSpy console(&page, &AdminPreferencesPage::openAdminConsoleRequested);
        QVERIFY(page.openAdminButton()->isEnabled());
        page.openAdminButton()->click();
        QCOMPARE(console.count(), 1);
    }

    // Last: it moves the encrypted settings to a folder of its own and runs on a key store in
    // memory, so the tests above keep theirs.
    void encryptionKeysFollowTheSettingsKey()
    {
        DataPathManager::instance()->setOverride(
            DataPathManager::SecureSettings, qEnvironmentVariable("HOME") + QStringLiteral("/encryption-test"));
        // The state is shared between the test and the installed key store, so the test can make
        // reads fail or succeed later and can look at the stored key.
        auto keyStore = std::make_shared<MemoryKeyStore::State>();
        keyStore->failReads = true;
        // Must come before Services, because creating the network manager opens the secure
        // settings and thereby asks for the key.
        MemoryKeyStore::install(keyStore);
        ScriptedPrompts prompts;
        {
            // The key store does not answer: no key, nothing to export.
            Services services;
            SecureSettingsManager* settings = NetworkManager::instance()->secureSettings();
            QCOMPARE(settings->keyStatus(), int(SecureSettingsManager::KeyFailed));
            auto window = makeWindow(prompts);
            UserPreferencesPage* page = window->userPage();
            // Watches the page itself, so the counts below cover no other page of the window.
            QSignalSpy changed(page, &UserPreferencesPage::settingsChanged);
            const EncryptionButtons none = encryptionButtons(page);
            // Without an active key the user may create or import one, and there is nothing to
            // export.
            QVERIFY(none.generate && !none.exportKeys && none.import);
            QCOMPARE(none.generateTip, QStringLiteral("Generate new encryption keys to secure your settings"));
            QCOMPARE(page->form()->exportKeysButton->toolTip(), QStringLiteral("No encryption keys to export"));

            // "No" tries nothing.
            prompts.answers = { QStringLiteral("no") };
            page->form()->generateKeysButton->click();
            QCOMPARE(prompts.titles(), QStringList { "Generate Encryption Keys" });
            // The status is unchanged, so declining did not even try the key store again.
            QCOMPARE(settings->keyStatus(), int(SecureSettingsManager::KeyFailed));

            // "Yes" while the store still fails: an error, and the buttons stay.
            prompts.shown.clear();
            prompts.answers = { QStringLiteral("yes") };
            page->form()->generateKeysButton->click();
            QCOMPARE(prompts.titles(), (QStringList { "Generate Encryption Keys", "Error" }));
            // The button has to stay enabled after a failure, as the user needs it for the next
            // attempt.
            QVERIFY(encryptionButtons(page).generate);
            QCOMPARE(changed.count(), 0);

            // The store answers: a new key, which counts as active at once. The success box comes
            // before the buttons change and before the change is announced.
            keyStore->failReads = false;
            prompts.shown.clear();
            prompts.answers = { QStringLiteral("yes") };
            // This and the -1 below are values the later checks reject, so the test also fails if
            // the success box never appears.
            bool generateEnabledAtSuccess = false;
            int changesAtSuccess = -1;
            // Runs while the box is being shown, the one moment at which the order of the steps
            // can be observed.
            prompts.onShown = [&](const ScriptedPrompts::Shown& box) {
                if (box.title == QLatin1String("Success")) {
                    generateEnabledAtSuccess = page->form()->generateKeysButton->isEnabled();
                    changesAtSuccess = int(changed.count());
                }
            };
            page->form()->generateKeysButton->click();
            // The callback refers to variables of this block, while the prompts live on after it,
            // so it must be removed before the block ends.
            prompts.onShown = nullptr;
            QCOMPARE(prompts.titles(), (QStringList { "Generate Encryption Keys", "Success" }));
            QCOMPARE(settings->keyStatus(), int(SecureSettingsManager::NewKeyGenerated));
            // The key has to be in the key store and not just in memory, or the next start could
            // not load it.
            QVERIFY(!keyStore->key.isEmpty());
            QVERIFY(generateEnabledAtSuccess);
            QCOMPARE(changesAtSuccess, 0);
            const EncryptionButtons created = encryptionButtons(page);
            // The reverse of the state without a key: creating or importing would replace a key in
            // use, so both are disabled and export is offered.
            QVERIFY(!created.generate && created.exportKeys && !created.import);
            QCOMPARE(created.generateTip, QStringLiteral("Encryption keys already generated and active"));
            QCOMPARE(changed.count(), 1);
        }

        // The next start loads the key: active from the first look, and asking again only says so.
        Services services;
        QCOMPARE(NetworkManager::instance()->secureSettings()->keyStatus(),
            int(SecureSettingsManager::ExistingKeyLoaded));
        auto window = makeWindow(prompts);
        UserPreferencesPage* page = window->userPage();
        const EncryptionButtons loaded = encryptionButtons(page);
        QVERIFY(!loaded.generate && loaded.exportKeys && !loaded.import);
        QCOMPARE(page->form()->importKeysButton->toolTip(), QStringLiteral("Encryption keys already active"));
        const QString file = NetworkManager::instance()->secureSettings()->getSecureSettingsPath();
        // The file and the key are copied now, to show afterwards that asking again wrote to
        // neither.
        const QByteArray before = ZirovaTest::readFileBytes(file);
        const QByteArray key = keyStore->key;
        prompts.shown.clear();
        // Called directly because the button is disabled by now, and a click on a disabled button
        // does nothing.
        page->generateEncryptionKeys();
        page->form()->exportKeysButton->click();
        QCOMPARE(prompts.titles(), (QStringList { "Encryption Already Active", "Export Keys" }));
        // A new key would have meant writing the settings again, so unchanged bytes together with
        // an unchanged key show that nothing was generated.
        QCOMPARE(ZirovaTest::readFileBytes(file), before);
        QCOMPARE(keyStore->key, key);

        // The empty factory takes away the key store in memory, and the overrides are cleared so
        // that the secure settings return to their usual place.
        SecureSettingsManager::setKeyStoreFactory({});
        DataPathManager::instance()->clearAllOverrides();
    }

    // Run only as the child of storesEveryKeyAndShowsItAgain: what a new process shows.
    void showStoredValues()
    {
        const QString resultFile = qEnvironmentVariable(s_childResultVariable);
        if (resultFile.isEmpty()) {
            // In an ordinary run of the whole class the variable is not set, so this counts as
            // skipped and not as failed.
            QSKIP("Runs as the restarted process of storesEveryKeyAndShowsItAgain");
        }
        Services services;
        ScriptedPrompts prompts;
        auto window = makeWindow(prompts);
        QJsonObject shown;
        // Writes every row, although the parent looks up just the one it is testing.
        for (const KeyRow& row : keyRows()) {
            shown.insert(QLatin1String(row.name), QJsonValue::fromVariant(row.shown(*window)));
        }
        // The file is the only way the values reach the parent. If writing fails, this check makes
        // the exit code non-zero, which the parent tests first.
        QVERIFY(ZirovaTest::writeFileBytes(resultFile, QJsonDocument(shown).toJson()));
    }
};

ZIROVA_TEST_GUI_MAIN(TestUserSettingsWindow)
#include "tst_usersettingswindow.moc"
