/*
 * Shows one account's safety settings in tabs for filters, parental controls, blocked users, age
 * and manager status, and sends edits to the managers. Nearly everything on screen is refilled by
 * loadCurrentSettings, which runs at construction, on show, when the user source changes, after
 * profile changes and after saving. Filter and parental edits stay in the widgets until Save
 * Settings, whereas blocking, stating an age and linking a parent act at once. The user id is
 * looked up anew for each operation, so the window follows whoever is signed in. The widgets must
 * be built before anything is loaded.
 */
#include "ui/safety/safetysettingswindow.h"

#include "network/networkmanager.h"
#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "safety/parentalcontrolmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/main/windowgeometry.h"
#include "ui/safety/safetyprofilechange.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// These two names select a settings store of the window's own, used only for its geometry and
// state; the safety choices go to the profile instead.
const QString s_settingsOrganization = QStringLiteral("ZirovaNet");
const QString s_settingsApplication = QStringLiteral("SafetySettings");

// The colour text is placed in the style sheet unchanged, so it has to be something a Qt style
// sheet accepts, such as "#1e8449".
QPushButton* coloredButton(const QString& text, const QString& color, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: white; font-weight: bold; padding: 8px; "
                       "border: none; border-radius: 4px; }")
            .arg(color));
    return button;
}

} // namespace

SafetySettingsWindow::SafetySettingsWindow(ContentPermissionManager* permissions,
    AgeVerificationManager* ageVerification, ParentalControlManager* parentalControl,
    EnhancedContentManager* enhancedContent, QWidget* parent, AccountPrompts* prompts)
    : QMainWindow(parent)
    , m_permissions(permissions)
    , m_ageVerification(ageVerification)
    , m_parentalControl(parentalControl)
    , m_enhancedContent(enhancedContent)
    , m_prompts(prompts ? prompts : &AccountPrompts::standard())
    , m_userIdSource([] {
        // This default source asks the network manager on every call, and gives an empty id when
        // there is none. setCurrentUserIdSource can replace it.
        NetworkManager* network = NetworkManager::instance();
        return network ? network->getUserId() : QString();
    })
{
    setWindowTitle(tr("Safety Settings - ZirovaNet"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/safety.png")));
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint
        | Qt::WindowCloseButtonHint);
    setMinimumSize(600, 500);
    resize(800, 600);
    // Loading writes straight into the widgets, so setupUI has to come first.
    setupUI();
    loadCurrentSettings();
    // What shows is what the profile holds, wherever it was changed.
    SafetyProfileChange::followProfile(
        m_permissions, this, [this] { return currentUserId(); }, [this] { loadCurrentSettings(); },
        [this] { refreshBlockedUsers(); });
    // This comes after the default size is set, so stored geometry wins over 800 by 600 and a
    // first run keeps the default.
    restoreWindowState();
    qDebug().noquote() << "[SafetySettingsWindow] Initialized successfully";
}

// The state is saved here because the QMainWindow part is still intact while this destructor body
// runs.
SafetySettingsWindow::~SafetySettingsWindow()
{
    saveWindowState();
    qDebug().noquote() << "[SafetySettingsWindow] Destroyed";
}

// Reloads at once, since the new source may name another user whose settings differ from those on
// screen. An empty function is allowed and counts as nobody signed in.
void SafetySettingsWindow::setCurrentUserIdSource(UserIdSource source)
{
    m_userIdSource = std::move(source);
    loadCurrentSettings();
}

QString SafetySettingsWindow::currentUserId() const
{
    return m_userIdSource ? m_userIdSource() : QString();
}

// The signed-in user may have changed while the window was hidden, so the form is filled before it
// appears. Edits that were not saved are replaced by the stored values.
void SafetySettingsWindow::showEvent(QShowEvent* event)
{
    loadCurrentSettings();
    QMainWindow::showEvent(event);
}

void SafetySettingsWindow::setupUI()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);
    // The pages are created without a parent; addTab places them in the tab widget, which then
    // owns them.
    m_tabs = new QTabWidget(central);
    m_tabs->addTab(setupContentFiltersTab(), tr("Content Filters"));
    m_tabs->addTab(setupParentalControlsTab(), tr("Parental Controls"));
    m_tabs->addTab(setupUserBlockingTab(), tr("User Blocking"));
    m_tabs->addTab(setupAgeVerificationTab(), tr("Age"));
    m_tabs->addTab(setupDebugTab(), tr("Debug Info"));
    layout->addWidget(m_tabs);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    QPushButton* save = coloredButton(tr("Save Settings"), QStringLiteral("#1e8449"), central);
    QPushButton* reset = coloredButton(tr("Reset to Defaults"), QStringLiteral("#a04000"), central);
    QPushButton* close = coloredButton(tr("Close"), QStringLiteral("#5d6d7e"), central);
    save->setObjectName(QStringLiteral("saveSettingsButton"));
    reset->setObjectName(QStringLiteral("resetButton"));
    buttons->addWidget(save);
    buttons->addWidget(reset);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(save, &QPushButton::clicked, this, &SafetySettingsWindow::saveSettings);
    connect(reset, &QPushButton::clicked, this, &SafetySettingsWindow::resetToDefaults);
    // Closing does not save: edits in the filter and parental tabs reach the profile only through
    // the save button.
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    setCentralWidget(central);
}

QWidget* SafetySettingsWindow::setupContentFiltersTab()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* ratingGroup = new QGroupBox(tr("Maximum Content Rating"), page);
    auto* ratingLayout = new QVBoxLayout(ratingGroup);
    m_ratingCombo = new QComboBox(ratingGroup);
    // The order of the rows matters, because SafetyProfileChange reads and sets the row number and
    // not the item data. Row 2 is Mature and is saved as rating 2, so a new or moved row would
    // change what gets stored.
    for (ContentRating rating : { General, Teen, Mature, AdultsOnly }) {
        m_ratingCombo->addItem(ContentRatings::displayName(rating), int(rating));
    }
    ratingLayout->addWidget(m_ratingCombo);
    // Connected after the rows are added, since adding the first row to an empty combo box selects
    // it and would already send this signal.
    connect(m_ratingCombo, &QComboBox::currentIndexChanged, this, &SafetySettingsWindow::onContentRatingChanged);
    layout->addWidget(ratingGroup);

    auto* warningGroup = new QGroupBox(tr("Block Content Warnings"), page);
    auto* warningLayout = new QVBoxLayout(warningGroup);
    m_strongLanguage = new QCheckBox(tr("Strong Language"), warningGroup);
    m_violence = new QCheckBox(tr("Violence/Gore"), warningGroup);
    m_suggestive = new QCheckBox(tr("Suggestive Themes"), warningGroup);
    warningLayout->addWidget(m_strongLanguage);
    warningLayout->addWidget(m_violence);
    warningLayout->addWidget(m_suggestive);
    layout->addWidget(warningGroup);

    auto* keywordGroup = new QGroupBox(tr("Custom Blocked Keywords"), page);
    auto* keywordLayout = new QVBoxLayout(keywordGroup);
    keywordLayout->addWidget(new QLabel(tr("Enter keywords to block (one per line):"), keywordGroup));
    m_keywords = new QPlainTextEdit(keywordGroup);
    m_keywords->setMaximumHeight(100);
    keywordLayout->addWidget(m_keywords);
    layout->addWidget(keywordGroup);
    layout->addStretch();
    return page;
}

QWidget* SafetySettingsWindow::setupParentalControlsTab()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    m_supervisionLabel = new QLabel(page);
    m_supervisionLabel->setObjectName(QStringLiteral("supervisionLabel"));
    m_supervisionLabel->setWordWrap(true);
    layout->addWidget(m_supervisionLabel);
    m_parentalControls = new QCheckBox(tr("Enable Parental Controls"), page);
    m_parentalControls->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px;"));
    // The slot uses the three check boxes and the e-mail field created further down, so nothing
    // may toggle this box before they exist.
    connect(m_parentalControls, &QCheckBox::toggled, this, &SafetySettingsWindow::onParentalControlsToggled);
    layout->addWidget(m_parentalControls);

    auto* social = new QGroupBox(tr("Social Restrictions"), page);
    auto* socialLayout = new QVBoxLayout(social);
    m_directMessages = new QCheckBox(tr("Allow Direct Messages"), social);
    m_groupChats = new QCheckBox(tr("Allow Group Chats"), social);
    m_fileSharing = new QCheckBox(tr("Allow File Sharing"), social);
    socialLayout->addWidget(m_directMessages);
    socialLayout->addWidget(m_groupChats);
    socialLayout->addWidget(m_fileSharing);
    layout->addWidget(social);

    // This address is part of the profile and is saved with the other choices. The e-mail field on
    // the age tab is a separate one that is never stored.
    auto* contact = new QGroupBox(tr("Parent/Guardian Contact"), page);
    auto* contactLayout = new QVBoxLayout(contact);
    contactLayout->addWidget(new QLabel(tr("Parent/Guardian Email:"), contact));
    m_contactEmail = new QLineEdit(contact);
    m_contactEmail->setPlaceholderText(tr("Enter parent/guardian email for notifications"));
    contactLayout->addWidget(m_contactEmail);
    layout->addWidget(contact);
    layout->addStretch();
    return page;
}

QWidget* SafetySettingsWindow::setupUserBlockingTab()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* current = new QGroupBox(tr("Currently Blocked Users"), page);
    auto* currentLayout = new QVBoxLayout(current);
    m_blockedList = new QListWidget(current);
    currentLayout->addWidget(m_blockedList);
    auto* unblock = new QPushButton(tr("Unblock Selected User"), current);
    unblock->setObjectName(QStringLiteral("unblockButton"));
    connect(unblock, &QPushButton::clicked, this, &SafetySettingsWindow::onUserUnblocked);
    currentLayout->addWidget(unblock);
    layout->addWidget(current);

    auto* block = new QGroupBox(tr("Block User"), page);
    auto* blockLayout = new QVBoxLayout(block);
    blockLayout->addWidget(new QLabel(tr("Enter the user ID to block:"), block));
    auto* row = new QHBoxLayout;
    m_blockEdit = new QLineEdit(block);
    m_blockEdit->setPlaceholderText(tr("User ID"));
    auto* blockButton = new QPushButton(tr("Block User"), block);
    blockButton->setObjectName(QStringLiteral("blockButton"));
    connect(blockButton, &QPushButton::clicked, this, &SafetySettingsWindow::onUserBlocked);
    // Pressing Enter in the field takes the same path as the button, so both get the same checks.
    connect(m_blockEdit, &QLineEdit::returnPressed, this, &SafetySettingsWindow::onUserBlocked);
    row->addWidget(m_blockEdit);
    row->addWidget(blockButton);
    blockLayout->addLayout(row);
    layout->addWidget(block);
    layout->addStretch();
    return page;
}

QWidget* SafetySettingsWindow::setupAgeVerificationTab()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* status = new QGroupBox(tr("Age Verification Status"), page);
    auto* statusLayout = new QVBoxLayout(status);
    m_ageLabel = new QLabel(tr("Age: Not verified"), status);
    m_ageLabel->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold;"));
    m_statusLabel = new QLabel(tr("Status: No verification completed"), status);
    statusLayout->addWidget(m_ageLabel);
    statusLayout->addWidget(m_statusLabel);
    layout->addWidget(status);

    auto* verify = new QGroupBox(tr("Age Verification"), page);
    auto* verifyLayout = new QVBoxLayout(verify);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(tr("Your age:"), verify));
    m_ageSpin = new QSpinBox(verify);
    // The range only limits what can be typed. The age manager has the last word and can still
    // turn down a value from this box, which checkUserAge then reports.
    m_ageSpin->setRange(1, 120);
    m_ageSpin->setValue(18);
    row->addWidget(m_ageSpin);
    row->addStretch();
    verifyLayout->addLayout(row);
    auto* selfReport = new QPushButton(tr("Verify Age (Self-Reported)"), verify);
    selfReport->setObjectName(QStringLiteral("selfReportButton"));
    connect(selfReport, &QPushButton::clicked, this, &SafetySettingsWindow::checkUserAge);
    verifyLayout->addWidget(selfReport);
    verifyLayout->addWidget(new QLabel(QStringLiteral("\n") + tr("Parental Email Verification:"), verify));
    m_verificationEmail = new QLineEdit(verify);
    m_verificationEmail->setPlaceholderText(tr("Enter parent/guardian email for verification"));
    verifyLayout->addWidget(m_verificationEmail);
    auto* parental = new QPushButton(tr("Request Parental Verification"), verify);
    parental->setObjectName(QStringLiteral("parentalVerificationButton"));
    connect(parental, &QPushButton::clicked, this, &SafetySettingsWindow::onAgeVerificationRequested);
    verifyLayout->addWidget(parental);
    layout->addWidget(verify);
    layout->addStretch();
    return page;
}

QWidget* SafetySettingsWindow::setupDebugTab()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* group = new QGroupBox(tr("Safety Manager Debug Information"), page);
    auto* groupLayout = new QVBoxLayout(group);
    m_debugText = new QTextEdit(group);
    m_debugText->setReadOnly(true);
    m_debugText->setFont(QFont(QStringLiteral("Consolas"), 9));
    groupLayout->addWidget(m_debugText);
    auto* refresh = new QPushButton(tr("Refresh Debug Info"), group);
    // The button reloads the whole window and not just this text, so unsaved edits on the other
    // tabs give way to the stored values too.
    connect(refresh, &QPushButton::clicked, this, &SafetySettingsWindow::loadCurrentSettings);
    groupLayout->addWidget(refresh);
    layout->addWidget(group);
    return page;
}

// The one place that brings the window in line with the stored profile. It copes with a missing
// manager and with nobody signed in: the filters then show defaults, the blocked list is empty and
// the supervision text says there is no parent.
void SafetySettingsWindow::loadCurrentSettings()
{
    const QString userId = currentUserId();
    if (!m_permissions) {
        qDebug().noquote() << "[SafetySettingsWindow] ContentPermissionManager not available for loading settings";
    } else if (userId.isEmpty()) {
        qDebug().noquote() << "[SafetySettingsWindow] No current user ID available";
    }
    // A user without a profile, or nobody signed in, sees the defaults a new profile has.
    const SafetyProfileChange::Choices choices = SafetyProfileChange::fromProfile(
        m_permissions && !userId.isEmpty() ? m_permissions->getUserProfile(userId) : UserSafetyProfile());
    SafetyProfileChange::show(choices, profileForm());
    // The keywords are filled in separately because the form has no widget for them. One keyword
    // per line is also the format that keywordLines reads back on saving.
    m_keywords->setPlainText(choices.keywords.join(QLatin1Char('\n')));
    refreshBlockedUsers();
    m_supervisionLabel->setText(SafetyProfileChange::supervisionText(m_permissions, userId));
    loadAge();
    // The managers are passed as a yes or no, so a line tells only whether the window has that
    // manager and nothing about how well it works.
    const auto line = [](const QString& name, bool present) {
        return QStringLiteral("%1: %2\n").arg(name, present ? tr("Initialized") : tr("Not available"));
    };
    m_debugText->setPlainText(QStringLiteral("Safety Managers Status:\n\n")
        + line(QStringLiteral("ContentPermissionManager"), m_permissions)
        + line(QStringLiteral("AgeVerificationManager"), m_ageVerification)
        + line(QStringLiteral("ParentalControlManager"), m_parentalControl)
        + line(QStringLiteral("EnhancedContentManager"), m_enhancedContent));
    qDebug().noquote() << "[SafetySettingsWindow] Current settings loaded";
}

// Picks one of three displays. An age of 15 marked as verified shows "Age: 15 (verified)"; the
// same age with only a verification method recorded shows "Age: 15 (Self-Reported)"; without
// either, the label says "Not verified" and the spin box returns to 18.
void SafetySettingsWindow::loadAge()
{
    const QString userId = currentUserId();
    if (!m_permissions || userId.isEmpty()) {
        return;
    }
    const UserSafetyProfile profile = m_permissions->getUserProfile(userId);
    if (profile.userAge > 0 && profile.ageVerified) {
        m_ageSpin->setValue(profile.userAge);
        m_ageLabel->setText(tr("Age: %1 (verified)").arg(profile.userAge));
        m_statusLabel->setText(tr("Status: Age verification completed"));
    } else if (profile.userAge > 0 && !profile.verificationMethod.isEmpty()) {
        m_ageSpin->setValue(profile.userAge);
        m_ageLabel->setText(tr("Age: %1 (Self-Reported)").arg(profile.userAge));
        m_statusLabel->setText(tr("Status: Age stated by the user, not verified"));
    } else {
        m_ageSpin->setValue(18);
        m_ageLabel->setText(tr("Age: Not verified"));
        m_statusLabel->setText(tr("Status: No verification completed"));
    }
}

// The rows hold the ids exactly as the manager returns them, and onUserUnblocked passes the row
// text back as the id. Adding a name or other decoration to the text would break unblocking.
void SafetySettingsWindow::refreshBlockedUsers()
{
    m_blockedList->clear();
    if (m_permissions && !currentUserId().isEmpty()) {
        m_blockedList->addItems(m_permissions->getBlockedUsers(currentUserId()));
    }
}

// The values fill the Form fields by position, so they must follow the order in which that struct
// declares them. Most are check boxes, and two of them swapped would still compile but save under
// each other's setting.
SafetyProfileChange::Form SafetySettingsWindow::profileForm() const
{
    return { m_ratingCombo, m_strongLanguage, m_violence, m_suggestive, m_parentalControls, m_directMessages,
        m_groupChats, m_fileSharing, m_contactEmail };
}

bool SafetySettingsWindow::ensureProfile(const QString& userId)
{
    return SafetyProfileChange::ensureProfile(m_permissions, userId);
}

// Choosing a rating has no effect on the profile yet; the new row is read when the settings are
// saved.
void SafetySettingsWindow::onContentRatingChanged()
{
    qDebug().noquote() << "[SafetySettingsWindow] Content rating changed to:" << m_ratingCombo->currentText();
}

// Disabled boxes keep their ticks, and read still picks them up. Turning parental controls off
// therefore does not by itself change the stored permissions for messages, group chats and files.
void SafetySettingsWindow::onParentalControlsToggled(bool enabled)
{
    m_directMessages->setEnabled(enabled);
    m_groupChats->setEnabled(enabled);
    m_fileSharing->setEnabled(enabled);
    m_contactEmail->setEnabled(enabled);
    qDebug().noquote() << "[SafetySettingsWindow] Parental controls toggled:" << enabled;
}

void SafetySettingsWindow::saveSettings()
{
    // The form is copied before apply runs. Updating the profile can trigger the reload set up in
    // the constructor, which rewrites the widgets in the middle of the save, but the copy keeps
    // what the user chose.
    const SafetyProfileChange::Choices choices
        = SafetyProfileChange::read(profileForm(), m_keywords->toPlainText());
    QString refusal;
    const SafetyProfileChange::Outcome outcome
        = SafetyProfileChange::apply(m_permissions, m_prompts, this, currentUserId(), choices, &refusal);
    if (outcome == SafetyProfileChange::Outcome::Refused) {
        m_prompts->warning(this, tr("Settings Not Saved"), refusal);
        // After a refusal the form returns to what the profile really holds, so rejected edits do
        // not look as if they were in force.
        loadCurrentSettings();
        return;
    }
    if (outcome == SafetyProfileChange::Outcome::Saved) {
        m_prompts->information(this, tr("Settings Saved"), tr("Safety settings have been saved successfully!"));
    } else {
        m_prompts->information(this, tr("Settings Saved"),
            tr("Safety settings apply now. They will be written to disk once the encrypted settings are "
               "available."));
    }
    // Shows the values as stored and not as typed: keywords entered as "Spam" and "spam" come back
    // as the single line "Spam".
    loadCurrentSettings();
    qDebug().noquote() << "[SafetySettingsWindow] Settings saved";
}

// Changes only the widgets and writes nothing to the profile, so reopening the window without
// saving brings the stored settings back. Blocked users and a recorded age are not touched.
void SafetySettingsWindow::resetToDefaults()
{
    if (!m_prompts->question(this, tr("Reset Settings"),
            tr("Are you sure you want to reset all safety settings to defaults?"))) {
        return;
    }
    m_ageSpin->setValue(18);
    m_ratingCombo->setCurrentIndex(0);
    m_strongLanguage->setChecked(false);
    m_violence->setChecked(false);
    m_suggestive->setChecked(false);
    // If the box was ticked, this sends its toggled signal, and onParentalControlsToggled then
    // disables the permission boxes and the contact field.
    m_parentalControls->setChecked(false);
    m_keywords->clear();
    m_verificationEmail->clear();
    m_contactEmail->clear();
    m_prompts->information(this, tr("Settings Reset"),
        tr("The settings on screen are back to their defaults. Choose Save Settings to keep them."));
    qDebug().noquote() << "[SafetySettingsWindow] Settings reset to defaults";
}

void SafetySettingsWindow::onUserBlocked()
{
    const QString target = m_blockEdit->text().trimmed();
    if (target.isEmpty()) {
        m_prompts->warning(this, tr("Username Required"), tr("Please enter a username or user ID to block"));
        return;
    }
    const QString userId = currentUserId();
    // ensureProfile also returns false when the permission manager is missing or nobody is signed
    // in, so the calls on m_permissions below need no null check of their own.
    if (!ensureProfile(userId)) {
        m_prompts->warning(this, tr("Error"), tr("Permission manager not available"));
        return;
    }
    if (!m_permissions->blockUser(userId, target, QStringLiteral("Blocked in the safety settings"))) {
        m_prompts->warning(this, tr("User Not Blocked"), tr("User '%1' could not be blocked.").arg(target));
        return;
    }
    m_permissions->saveUserProfiles();
    // The field is cleared only after success; when the block fails, the typed id stays there to
    // be corrected.
    m_blockEdit->clear();
    refreshBlockedUsers();
    m_prompts->information(this, tr("User Blocked"), tr("User '%1' has been blocked").arg(target));
    qDebug().noquote() << "[SafetySettingsWindow] User blocked:" << target;
}

void SafetySettingsWindow::onUserUnblocked()
{
    QListWidgetItem* item = m_blockedList->currentItem();
    if (!item) {
        m_prompts->warning(this, tr("No Selection"), tr("Please select a user to unblock"));
        return;
    }
    // The text is copied now because refreshing the list deletes the item, and the id is still
    // needed for the message afterwards.
    const QString target = item->text();
    if (!m_permissions) {
        m_prompts->warning(this, tr("Error"), tr("Permission manager not available"));
        return;
    }
    if (!m_permissions->unblockUser(currentUserId(), target)) {
        m_prompts->warning(this, tr("User Not Unblocked"), tr("User '%1' could not be unblocked.").arg(target));
        // A failure can mean that the row is out of date, so the list is read again before the
        // user makes another choice.
        refreshBlockedUsers();
        return;
    }
    m_permissions->saveUserProfiles();
    refreshBlockedUsers();
    m_prompts->information(this, tr("User Unblocked"), tr("User '%1' has been unblocked").arg(target));
    qDebug().noquote() << "[SafetySettingsWindow] User unblocked:" << target;
}

void SafetySettingsWindow::checkUserAge()
{
    // The age is read before anything else happens. Creating a missing profile below can trigger a
    // reload that sets the spin box to 18, and a chosen 15 would then be lost.
    const int age = m_ageSpin->value();
    if (!m_ageVerification) {
        m_prompts->warning(this, tr("Error"), tr("Age verification manager not available"));
        return;
    }
    const QString userId = currentUserId();
    // The result is not checked here; if there is still no profile, the answer to the request
    // decides what the user is told.
    ensureProfile(userId);
    QString refusal;
    // Stays an empty connection when there is no permission manager; disconnecting an empty one
    // does nothing.
    QMetaObject::Connection refused;
    if (m_permissions) {
        // The handler stores the manager's explanation in a local variable, so it is disconnected
        // right after the request, before any return can leave it pointing at a variable that is
        // gone.
        refused = connect(m_permissions, &ContentPermissionManager::changeRefused, this,
            [&refusal](const QString&, const QString& message) { refusal = message; });
    }
    const QString requestId
        = m_ageVerification->requestAgeVerification(userId, age, AgeVerificationManager::SelfReported, QString());
    disconnect(refused);
    // An empty id means the age was not recorded. The manager's own message is preferred, and the
    // general text is used only if no message came.
    if (requestId.isEmpty()) {
        m_prompts->warning(this, tr("Age Not Recorded"),
            !refusal.isEmpty() ? refusal
                               : tr("The age could not be recorded. Ages from 3 to 120 can be stated, and only a "
                                    "limited number of times a day."));
        return;
    }
    // Refreshes the age labels and the spin box from the profile before the message appears, so
    // the window behind it already shows the new state.
    loadCurrentSettings();
    m_prompts->information(
        this, tr("Age Recorded"), tr("Your age of %1 years has been recorded as self-reported.").arg(age));
    qDebug().noquote() << "[SafetySettingsWindow] Self-reported age recorded";
}

// Runs as a chain of checks that each end the process with a message, except that cancelling a
// prompt ends it silently. Nothing is changed until the parent's name, account and password have
// all been collected.
void SafetySettingsWindow::onAgeVerificationRequested()
{
    // The supervision a parent gives: this account is linked to the parent's own account on
    // this computer, proven with the parent's password. From then on the child's protected
    // settings and stated age change only with that password.
    const QString childId = currentUserId();
    if (childId.isEmpty()) {
        m_prompts->warning(this, tr("Sign In Required"), tr("Sign in to the account the parent is to supervise."));
        return;
    }
    // m_accountLookup turns a user name into an account id and has to be set for this to work;
    // without it, the parent could not be found by name.
    if (!m_parentalControl || !m_permissions || !m_accountLookup) {
        m_prompts->warning(this, tr("Error"), tr("Parental supervision is not available. Please restart the application."));
        return;
    }
    // The address is optional and is used only for the notice below. With the field empty, the
    // prompt starts directly with the question about the parent's user name.
    const QString address = m_verificationEmail->text().trimmed();
    // There is no mail service in ZirovaNet: say so rather than pretend a message went out.
    const QString noMail = address.isEmpty()
        ? QString()
        : tr("ZirovaNet cannot send e-mail, so no message was sent to %1.\n\n").arg(address);
    bool accepted = false;
    const QString parentName = m_prompts
                                   ->text(this, tr("Link to a Parent's Account"),
                                       noMail
                                           + tr("The parent signs in to supervise this account. The parent's user "
                                                "name on this computer:"),
                                       QLineEdit::Normal, &accepted)
                                   .trimmed();
    // A name made only of spaces is empty after trimming and is treated like a cancelled prompt.
    if (!accepted || parentName.isEmpty()) {
        return;
    }
    const QString parentId = m_accountLookup(parentName);
    if (parentId.isEmpty()) {
        m_prompts->warning(this, tr("No Such Account"),
            tr("There is no account named %1 on this computer. The parent registers an account on this computer "
               "first, then links this account with their password.")
                .arg(parentName));
        return;
    }
    // The ids are compared and not the typed names, so this also catches another spelling that the
    // lookup resolves to the same account.
    if (parentId == childId) {
        m_prompts->warning(this, tr("Not Linked"), tr("An account cannot supervise itself. Enter the parent's own user name."));
        return;
    }
    const QString password = m_prompts->text(
        this, tr("Parent's Password"), tr("The password of %1:").arg(parentName), QLineEdit::Password, &accepted);
    // Only cancelling stops here; an empty password goes on to authenticateParent, which decides
    // about it.
    if (!accepted) {
        return;
    }
    // The child needs a profile before it can be linked. It is made only now, so a cancelled
    // prompt leaves no new profile behind.
    ensureProfile(childId);
    QString refusal;
    // As in checkUserAge, the handler writes to a local variable and must be disconnected before
    // the function returns.
    const QMetaObject::Connection refused = connect(m_parentalControl, &ParentalControlManager::actionRefused, this,
        [&refusal](const QString&, const QString& message) { refusal = message; });
    // The link is tried only if the password was accepted, because the second call is skipped when
    // the first returns false.
    const bool linked = m_parentalControl->authenticateParent(parentId, password)
        && m_parentalControl->linkChildAccount(parentId, childId, QString());
    disconnect(refused);
    // Runs whether or not the link succeeded, and before any message box opens, so the parent's
    // controls are not left unlocked while a message waits for an answer.
    m_parentalControl->lockParentControls(parentId);
    if (!linked) {
        // The text about an existing link is used when the attempt failed without the manager
        // giving a reason.
        m_prompts->warning(this, tr("Not Linked"),
            !refusal.isEmpty() ? refusal : tr("This account is linked to %1 already.").arg(parentName));
        return;
    }
    loadCurrentSettings();
    m_prompts->information(this, tr("Account Linked"),
        tr("This account is now supervised by %1. Its safety settings and stated age now change only with %1's "
           "password.")
            .arg(parentName));
    qDebug().noquote() << "[SafetySettingsWindow] Account linked to a parent's account";
}

void SafetySettingsWindow::toggleMaximized()
{
    if (isMaximized()) {
        showNormal();
    } else {
        showMaximized();
    }
}

void SafetySettingsWindow::saveWindowState()
{
    QSettings settings(s_settingsOrganization, s_settingsApplication);
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    // The 0 is a version number and must match the one given to restoreState, which ignores a
    // state saved under a different version. Raise both together if the window's toolbars or docks
    // change in a way that makes old states useless.
    settings.setValue(QStringLiteral("windowState"), QMainWindow::saveState(0));
}

void SafetySettingsWindow::restoreWindowState()
{
    const QSettings settings(s_settingsOrganization, s_settingsApplication);
    const QByteArray geometry = settings.value(QStringLiteral("geometry")).toByteArray();
    // Nothing is stored before the first save, so an empty value leaves the size from the
    // constructor as it is. The state below is handled in the same way.
    if (!geometry.isEmpty()) {
        WindowGeometry::restore(this, geometry);
    }
    const QByteArray state = settings.value(QStringLiteral("windowState")).toByteArray();
    if (!state.isEmpty()) {
        restoreState(state, 0);
    }
}
