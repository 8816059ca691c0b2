/*
 * Connects the widgets of the User page with the stored settings, the update manager and the
 * user's identity. Construction builds the form, connects the signals and then loads the values,
 * while the first share code follows from the event loop. Since the slots are already connected
 * during loading, loadSettings() blocks the signals of the boxes it sets, so that showing a value
 * does not count as a change by the user. The network and identity managers may be missing, in
 * which case the labels say offline.
 */
#include "ui/settings/userpreferencespage.h"

#include "core/securesettingsmanager.h"
#include "identity/globalidentitymanager.h"
#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/settings/userpreferencesform.h"
#include "update/binaryswitcher.h"
#include "update/updatemanager.h"

#include <QCheckBox>
#include <QDebug>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>

// Uses the application-wide network manager; the other constructor lets the caller supply one, or
// null.
UserPreferencesPage::UserPreferencesPage(QWidget* parent, AccountPrompts* prompts)
    : UserPreferencesPage(NetworkManager::instance(), parent, prompts)
{ }

UserPreferencesPage::UserPreferencesPage(NetworkManager* networkManager, QWidget* parent, AccountPrompts* prompts)
    : QWidget(parent)
    , m_networkManager(networkManager)
    , m_prompts(prompts ? prompts : &AccountPrompts::standard())
{
    m_binarySwitcher = new BinarySwitcher(this);
    // buildUi() has to come first, because the calls after it reach their widgets through m_form.
    buildUi();
    connectSignals();
    loadSettings();
    loadRefreshIntervalSetting();
    updateEncryptionStatus();
    m_form->shareStatusLabel->hide();
    connect(m_binarySwitcher, &BinarySwitcher::switchFailed, this, [this](const QString& message) {
        m_prompts->critical(this, tr("Switch Failed"), message);
    });
    // The first code comes from the event loop: producing it may start the P2P network.
    QTimer::singleShot(0, this, &UserPreferencesPage::refreshShareCode);
}

// Defined in this file, where UserPreferencesForm is a complete type, as the deletion of the form
// requires.
UserPreferencesPage::~UserPreferencesPage() = default;

void UserPreferencesPage::buildUi()
{
    m_form = std::make_unique<UserPreferencesForm>();
    m_form->setupUi(this);
    m_form->installUpdateButton->hide();
}

void UserPreferencesPage::connectSignals()
{
    // The form is const here but the widgets it points to are not, so they can still be connected
    // and changed.
    const UserPreferencesForm& ui = *m_form;
    connect(ui.changeDisplayNameButton, &QPushButton::clicked, this, &UserPreferencesPage::changeDisplayName);
    connect(ui.connectionInfoButton, &QPushButton::clicked, this, &UserPreferencesPage::showConnectionInfo);
    connect(ui.generateKeysButton, &QPushButton::clicked, this, &UserPreferencesPage::generateEncryptionKeys);
    connect(ui.exportKeysButton, &QPushButton::clicked, this, &UserPreferencesPage::exportEncryptionKeys);
    connect(ui.importKeysButton, &QPushButton::clicked, this, &UserPreferencesPage::importEncryptionKeys);
    connect(ui.refreshIntervalSpinBox, &QSpinBox::valueChanged, this, &UserPreferencesPage::onRefreshIntervalChanged);
    connect(ui.refreshShareCodeButton, &QPushButton::clicked, this, &UserPreferencesPage::refreshShareCode);
    connect(ui.copyShareCodeButton, &QPushButton::clicked, this, &UserPreferencesPage::copyShareCodeToClipboard);
    connect(ui.connectShareCodeButton, &QPushButton::clicked, this, &UserPreferencesPage::connectToShareCode);
    connect(ui.manualShareCodeInput, &QLineEdit::returnPressed, this, &UserPreferencesPage::connectToShareCode);
    // toggled also fires when code changes the box, unlike clicked; loadSettings() therefore needs
    // its signal blockers.
    connect(ui.developerModeCheckBox, &QCheckBox::toggled, this, &UserPreferencesPage::onDeveloperModeToggled);
    connect(ui.verboseLoggingCheckBox, &QCheckBox::toggled, this, &UserPreferencesPage::onVerboseLoggingToggled);
    // One change of mode calls the slot twice: going from auto to fresh, one button reports off
    // and the other on.
    for (QRadioButton* radio : { ui.autoSaveModeRadio, ui.freshModeRadio, ui.advancedModeRadio }) {
        connect(radio, &QRadioButton::toggled, this, &UserPreferencesPage::onWorkspaceModeToggled);
    }
    connect(ui.checkUpdatesButton, &QPushButton::clicked, this, &UserPreferencesPage::checkForUpdates);
    connect(ui.installUpdateButton, &QPushButton::clicked, this, &UserPreferencesPage::installUpdate);
    connect(ui.enableSeedingCheckBox, &QCheckBox::toggled, this, &UserPreferencesPage::onUpdateSeedingToggled);
    connect(ui.autoUpdateCheckBox, &QCheckBox::toggled, this, &UserPreferencesPage::onAutoUpdateToggled);
    connect(ui.shareUpdateFilesButton, &QPushButton::clicked, this, &UserPreferencesPage::manageSharedFiles);
}

// Null without a network manager, so callers must test the result.
SecureSettingsManager* UserPreferencesPage::secureStore() const
{
    return m_networkManager ? m_networkManager->secureSettings() : nullptr;
}

// Also null when the object returned is not an UpdateManager, as qobject_cast checks the actual
// type.
UpdateManager* UserPreferencesPage::updateManager() const
{
    return m_networkManager ? qobject_cast<UpdateManager*>(m_networkManager->getUpdateManager()) : nullptr;
}

// Runs during construction and again on each refreshPage(). Without a secure store the developer
// box and the workspace mode keep what they show, while verbose logging comes from QSettings and
// is loaded regardless.
void UserPreferencesPage::loadSettings()
{
    updateUsernameDisplay();
    updateDisplayNameDisplay();
    if (UpdateManager* updates = updateManager()) {
        connectUpdateManager(updates);
    }
    const UserPreferencesForm& ui = *m_form;
    SecureSettingsManager* store = secureStore();
    if (store) {
        const QSignalBlocker blocker(ui.developerModeCheckBox);
        ui.developerModeCheckBox->setChecked(store->getSecureValue(QStringLiteral("developer_mode"), false).toBool());
    }
    {
        const QSignalBlocker blocker(ui.verboseLoggingCheckBox);
        ui.verboseLoggingCheckBox->setChecked(QSettings().value(QStringLiteral("debug/verbose_logging"), false).toBool());
    }
    if (store) {
        const QString mode = store->getSecureValue(QStringLiteral("workspace/mode"), QStringLiteral("auto")).toString();
        // All three buttons are blocked together, because checking one also unchecks another and
        // both would emit toggled. With "fresh" stored and auto selected, clearing auto has no
        // effect at first; checking fresh is what moves the selection.
        const QSignalBlocker autoBlocker(ui.autoSaveModeRadio);
        const QSignalBlocker freshBlocker(ui.freshModeRadio);
        const QSignalBlocker advancedBlocker(ui.advancedModeRadio);
        // Exclusive radio buttons cannot all be cleared: an unknown mode keeps the selection.
        ui.autoSaveModeRadio->setChecked(mode == QLatin1String("auto"));
        ui.freshModeRadio->setChecked(mode == QLatin1String("fresh"));
        ui.advancedModeRadio->setChecked(mode == QLatin1String("advanced"));
    }
    refreshUpdateStatus();
}

// Reloads the stored values but leaves the share code alone, which has its own button.
void UserPreferencesPage::refreshPage()
{
    loadSettings();
    updateEncryptionStatus();
    loadRefreshIntervalSetting();
}

// Can be called after construction, hence the label update. With null the label shows "(offline)"
// again.
void UserPreferencesPage::setIdentityManager(GlobalIdentityManager* manager)
{
    m_identityManager = manager;
    updateDisplayNameDisplay();
}

void UserPreferencesPage::updateUsernameDisplay()
{
    m_form->usernameLabel->setText(m_networkManager ? tr("Username: %1").arg(m_networkManager->getUsername())
                                                    : tr("Username: (offline)"));
}

// Tells two cases apart: an identity with an empty name shows "(not set)", while a missing manager
// or no valid identity shows "(offline)".
void UserPreferencesPage::updateDisplayNameDisplay()
{
    if (m_identityManager && m_identityManager->hasValidIdentity()) {
        const QString name = m_identityManager->getCurrentIdentity().displayName;
        m_form->displayNameLabel->setText(tr("Display Name: %1").arg(name.isEmpty() ? tr("(not set)") : name));
        return;
    }
    m_form->displayNameLabel->setText(tr("Display Name: (offline)"));
}

void UserPreferencesPage::changeDisplayName()
{
    if (!m_identityManager) {
        m_prompts->warning(this, tr("Change Display Name"), tr("Identity manager not available."));
        return;
    }
    const QString current
        = m_identityManager->hasValidIdentity() ? m_identityManager->getCurrentIdentity().displayName : QString();
    bool accepted = false;
    const QString entered = m_prompts->textWithDefault(
        this, tr("Change Display Name"), tr("Enter new display name (1–50 characters):"), current, &accepted);
    if (!accepted) {
        return;
    }
    const QString name = entered.trimmed();
    // Compared after trimming, so entering " Ada " for "Ada" ends here without a message. As this
    // precedes the length check, leaving an unset name empty is no error either.
    if (name == current) {
        return;
    }
    // size() counts UTF-16 units, so many emoji count as two.
    if (name.isEmpty() || name.size() > GlobalIdentityManager::MaximumDisplayNameLength) {
        m_prompts->warning(this, tr("Change Display Name"), tr("Display name must be between 1 and 50 characters."));
        return;
    }
    if (!m_identityManager->updateDisplayName(entered)) {
        // The name reaches peers only as an update signed with the user's key.
        QString reason;
        // The causes are tested in order: a key is looked at only once an identity is known to
        // exist, and what remains is put down to the ledger.
        if (!m_identityManager->hasValidIdentity()) {
            reason = tr("The display name was not changed because nobody is signed in.");
        } else if (!m_identityManager->currentKeyPair().isValid()) {
            reason = tr("The display name was not changed because your signing key is locked. Unlock it from the "
                        "main window and try again.");
        } else {
            reason = tr("The display name could not be recorded in the ledger, so it was not changed. The log "
                        "file says why.");
        }
        m_prompts->warning(this, tr("Change Display Name"), reason);
        return;
    }
    // The label is read back from the identity manager before settingsChanged goes out, and both
    // happen only after a successful update.
    updateDisplayNameDisplay();
    Q_EMIT settingsChanged();
    m_prompts->information(this, tr("Display Name Changed"), tr("Display name changed to: %1").arg(name));
}
