/*
 * Shows the signed-in user's safety profile in a form and writes the form back on request. Loading
 * goes through loadCurrentSettings(), which runs at construction, on every show and after a
 * refused save; saving goes through storeValues(), shared by saveSettings() and resetToDefaults().
 * Both use the widget set from profileForm() and carry the keywords beside it. Blocking and
 * unblocking skip the form and call the content permission manager directly. The user id is asked
 * for again at each use and not cached.
 */
#include "ui/settings/safetypreferencespage.h"

#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "safety/parentalcontrolmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/safety/safetyprofilechange.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QCheckBox* addCheckBox(QGroupBox* group, QVBoxLayout* layout, const QString& text)
{
    auto* box = new QCheckBox(text, group);
    layout->addWidget(box);
    return box;
}

// Tells only whether a pointer is set, not whether the manager works. The members passed in are
// QPointers, so a manager destroyed later reads as "Not available" at the next updateDebugInfo().
QString statusOf(const QObject* manager)
{
    return manager ? SafetyPreferencesPage::tr("Initialized") : SafetyPreferencesPage::tr("Not available");
}

} // namespace

// Null prompts fall back to the standard ones. The page does not own the prompts it is given and
// keeps a plain pointer, so they must outlive it.
SafetyPreferencesPage::SafetyPreferencesPage(ContentPermissionManager* contentPermissionManager,
    AgeVerificationManager* ageVerificationManager, ParentalControlManager* parentalControlManager,
    EnhancedContentManager* enhancedContentManager, QWidget* parent, AccountPrompts* prompts)
    : QWidget(parent)
    , m_contentPermissionManager(contentPermissionManager)
    , m_ageVerificationManager(ageVerificationManager)
    , m_parentalControlManager(parentalControlManager)
    , m_enhancedContentManager(enhancedContentManager)
    , m_prompts(prompts ? prompts : &AccountPrompts::standard())
{
    // The widgets must exist first: connectSignals() connects them and loadCurrentSettings()
    // writes to them without null checks.
    buildUi();
    connectSignals();
    // What shows is what the profile holds, wherever it was changed.
    SafetyProfileChange::followProfile(
        m_contentPermissionManager, this, [this] { return currentUserId(); }, [this] { loadCurrentSettings(); },
        [this] { refreshBlockedUsers(); });
    // No user id source is set yet, so currentUserId() is empty here and the form starts with the
    // values of a default UserSafetyProfile. setCurrentUserIdSource() loads again.
    loadCurrentSettings();
}

SafetyPreferencesPage::~SafetyPreferencesPage() = default;

void SafetyPreferencesPage::buildUi()
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    // The safety settings window holds what this page does not: age verification.
    auto* windowRow = new QHBoxLayout();
    auto* windowHint = new QLabel(
        tr("Age verification and every safety control are in the Safety Settings window."), this);
    windowHint->setWordWrap(true);
    windowRow->addWidget(windowHint, 1);
    m_openSafetySettingsButton = new QPushButton(tr("Open Safety Settings..."), this);
    m_openSafetySettingsButton->setObjectName(QStringLiteral("openSafetySettingsButton"));
    windowRow->addWidget(m_openSafetySettingsButton);
    layout->addLayout(windowRow);

    auto* filters = new QGroupBox(tr("Content Filters"), this);
    auto* filtersLayout = new QVBoxLayout(filters);
    auto* ratingRow = new QHBoxLayout();
    ratingRow->addWidget(new QLabel(tr("Maximum Content Rating:"), filters));
    m_ratingBox = new QComboBox(filters);
    // The position in this list matters: resetToDefaults() picks "General" as index 0. Filling the
    // box moves the index from -1 to 0, which goes unannounced because connectSignals() has not
    // run yet.
    m_ratingBox->addItems({ tr("General"), tr("Teen"), tr("Mature"), tr("Adults Only") });
    ratingRow->addWidget(m_ratingBox, 1);
    filtersLayout->addLayout(ratingRow);
    auto* warnings = new QGroupBox(tr("Block Content Warnings"), filters);
    auto* warningsLayout = new QVBoxLayout(warnings);
    m_strongLanguage = addCheckBox(warnings, warningsLayout, tr("Strong Language"));
    m_violence = addCheckBox(warnings, warningsLayout, tr("Violence/Gore"));
    m_suggestive = addCheckBox(warnings, warningsLayout, tr("Suggestive Themes"));
    filtersLayout->addWidget(warnings);
    auto* keywords = new QGroupBox(tr("Custom Blocked Keywords"), filters);
    auto* keywordsLayout = new QVBoxLayout(keywords);
    keywordsLayout->addWidget(new QLabel(tr("Enter keywords to block (one per line):"), keywords));
    m_keywords = new QTextEdit(keywords);
    m_keywords->setMaximumHeight(100);
    keywordsLayout->addWidget(m_keywords);
    filtersLayout->addWidget(keywords);
    layout->addWidget(filters);

    auto* parental = new QGroupBox(tr("Parental Controls"), this);
    auto* parentalLayout = new QVBoxLayout(parental);
    m_supervisionLabel = new QLabel(parental);
    m_supervisionLabel->setObjectName(QStringLiteral("supervisionLabel"));
    m_supervisionLabel->setWordWrap(true);
    parentalLayout->addWidget(m_supervisionLabel);
    m_parentalControls = new QCheckBox(tr("Enable Parental Controls"), parental);
    m_parentalControls->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px;"));
    parentalLayout->addWidget(m_parentalControls);
    auto* social = new QGroupBox(tr("Social Restrictions"), parental);
    auto* socialLayout = new QVBoxLayout(social);
    m_directMessages = addCheckBox(social, socialLayout, tr("Allow Direct Messages"));
    m_groupChats = addCheckBox(social, socialLayout, tr("Allow Group Chats"));
    m_fileSharing = addCheckBox(social, socialLayout, tr("Allow File Sharing"));
    parentalLayout->addWidget(social);
    auto* contact = new QGroupBox(tr("Parent/Guardian Contact"), parental);
    auto* contactLayout = new QVBoxLayout(contact);
    contactLayout->addWidget(new QLabel(tr("Parent/Guardian Email:"), contact));
    m_guardianEmail = new QLineEdit(contact);
    m_guardianEmail->setPlaceholderText(tr("Enter parent/guardian email for notifications"));
    contactLayout->addWidget(m_guardianEmail);
    parentalLayout->addWidget(contact);
    layout->addWidget(parental);

    auto* blocking = new QGroupBox(tr("User Blocking"), this);
    auto* blockingLayout = new QVBoxLayout(blocking);
    auto* blocked = new QGroupBox(tr("Currently Blocked Users"), blocking);
    auto* blockedLayout = new QVBoxLayout(blocked);
    // Each row's text is the blocked name itself: onUserBlocked() compares it with the input and
    // onUserUnblocked() hands it back to the manager, so decorating the rows would break both.
    m_blockedUsers = new QListWidget(blocked);
    blockedLayout->addWidget(m_blockedUsers);
    m_unblockButton = new QPushButton(tr("Unblock Selected User"), blocked);
    blockedLayout->addWidget(m_unblockButton);
    blockingLayout->addWidget(blocked);
    auto* block = new QGroupBox(tr("Block User"), blocking);
    auto* blockLayout = new QVBoxLayout(block);
    blockLayout->addWidget(new QLabel(tr("Enter username or user ID to block:"), block));
    auto* blockRow = new QHBoxLayout();
    m_blockInput = new QLineEdit(block);
    m_blockInput->setPlaceholderText(tr("Username or User ID"));
    blockRow->addWidget(m_blockInput);
    m_blockButton = new QPushButton(tr("Block User"), block);
    blockRow->addWidget(m_blockButton);
    blockLayout->addLayout(blockRow);
    blockingLayout->addWidget(block);
    layout->addWidget(blocking);

    auto* debug = new QGroupBox(tr("Safety Manager Debug Information"), this);
    auto* debugLayout = new QVBoxLayout(debug);
    m_debugPanel = new QTextEdit(debug);
    m_debugPanel->setReadOnly(true);
    m_debugPanel->setFont(QFont(QStringLiteral("Consolas"), 9));
    debugLayout->addWidget(m_debugPanel);
    auto* buttonRow = new QHBoxLayout();
    buttonRow->addStretch();
    // These two act on the whole page although they sit in the debug group. Being local variables,
    // they are connected below and not in connectSignals().
    auto* save = new QPushButton(tr("Save Settings"), debug);
    auto* reset = new QPushButton(tr("Reset to Defaults"), debug);
    buttonRow->addWidget(save);
    buttonRow->addWidget(reset);
    debugLayout->addLayout(buttonRow);
    layout->addWidget(debug);
    layout->addStretch();

    connect(save, &QPushButton::clicked, this, &SafetyPreferencesPage::saveSettings);
    connect(reset, &QPushButton::clicked, this, &SafetyPreferencesPage::resetToDefaults);
}

void SafetyPreferencesPage::connectSignals()
{
    // This signal and toggled also fire when code changes the widget, as resetToDefaults() does,
    // so settingsChanged does not prove that the user clicked.
    connect(m_ratingBox, &QComboBox::currentIndexChanged, this, &SafetyPreferencesPage::onContentRatingChanged);
    connect(m_parentalControls, &QCheckBox::toggled, this, &SafetyPreferencesPage::onParentalControlsToggled);
    connect(m_blockButton, &QPushButton::clicked, this, &SafetyPreferencesPage::onUserBlocked);
    connect(m_unblockButton, &QPushButton::clicked, this, &SafetyPreferencesPage::onUserUnblocked);
    connect(m_openSafetySettingsButton, &QPushButton::clicked, this,
        &SafetyPreferencesPage::openSafetySettingsRequested);
}

// Reads the profile again each time, so keywords typed but not saved are lost when the page is
// hidden and shown again.
void SafetyPreferencesPage::showEvent(QShowEvent* event)
{
    loadCurrentSettings();
    QWidget::showEvent(event);
}

// Clears the list first, so it ends up empty when nobody is signed in or the manager is gone. The
// rest of the form is left alone, but the row selection is lost.
void SafetyPreferencesPage::refreshBlockedUsers()
{
    const QString userId = currentUserId();
    m_blockedUsers->clear();
    if (m_contentPermissionManager && !userId.isEmpty()) {
        m_blockedUsers->addItems(m_contentPermissionManager->getBlockedUsers(userId));
    }
}

void SafetyPreferencesPage::setCurrentUserIdSource(UserIdSource source)
{
    m_userIdSource = std::move(source);
    loadCurrentSettings();
}

// The members are matched to the fields of Form by position. Several neighbours are check boxes of
// the same type, so swapping two would compile and mix up the settings. The keyword box is not
// part of it.
SafetyProfileChange::Form SafetyPreferencesPage::profileForm() const
{
    return { m_ratingBox, m_strongLanguage, m_violence, m_suggestive, m_parentalControls, m_directMessages,
        m_groupChats, m_fileSharing, m_guardianEmail };
}

// An empty result means nobody is signed in. The test is needed because calling an empty
// std::function throws.
QString SafetyPreferencesPage::currentUserId() const
{
    return m_userIdSource ? m_userIdSource() : QString();
}

void SafetyPreferencesPage::loadCurrentSettings()
{
    const QString userId = currentUserId();
    // Nobody signed in (or no safety service): the defaults of a new profile.
    const SafetyProfileChange::Choices choices = SafetyProfileChange::fromProfile(
        m_contentPermissionManager && !userId.isEmpty() ? m_contentPermissionManager->getUserProfile(userId)
                                                        : UserSafetyProfile());
    SafetyProfileChange::show(choices, profileForm());
    // One keyword per line, the layout the label asks for: the list "foo", "bar" shows as two
    // lines. storeValues() passes the text back to SafetyProfileChange::read().
    m_keywords->setPlainText(choices.keywords.join(QLatin1Char('\n')));
    refreshBlockedUsers();
    m_supervisionLabel->setText(SafetyProfileChange::supervisionText(m_contentPermissionManager, userId));
    updateDebugInfo();
    qDebug().noquote() << "[SafetyPreferencesPage] Current settings loaded";
}

void SafetyPreferencesPage::refreshPage()
{
    loadCurrentSettings();
}

// Collects the form and the keywords into one set of choices and applies them together. Every
// outcome other than Refused gives true; a refusal is explained to the user here, so callers just
// return.
bool SafetyPreferencesPage::storeValues()
{
    const SafetyProfileChange::Choices choices
        = SafetyProfileChange::read(profileForm(), m_keywords->toPlainText());
    QString refusal;
    if (SafetyProfileChange::apply(m_contentPermissionManager, m_prompts, this, currentUserId(), choices, &refusal)
        == SafetyProfileChange::Outcome::Refused) {
        m_prompts->warning(this, tr("Settings Not Saved"), refusal);
        // What shows is what holds.
        loadCurrentSettings();
        return false;
    }
    return true;
}

// Rewrites the whole panel. Turning the QPointers into QObject pointers needs the full manager
// classes, hence the includes of their headers.
void SafetyPreferencesPage::updateDebugInfo()
{
    m_debugPanel->setPlainText(tr("Safety Managers Status:\n\n")
        + tr("ContentPermissionManager: %1\n").arg(statusOf(m_contentPermissionManager))
        + tr("AgeVerificationManager: %1\n").arg(statusOf(m_ageVerificationManager))
        + tr("ParentalControlManager: %1\n").arg(statusOf(m_parentalControlManager))
        + tr("EnhancedContentManager: %1\n").arg(statusOf(m_enhancedContentManager)));
}

void SafetyPreferencesPage::onContentRatingChanged()
{
    Q_EMIT settingsChanged();
    qDebug().noquote() << "[SafetyPreferencesPage] Max rating changed to index" << m_ratingBox->currentIndex();
}

void SafetyPreferencesPage::onParentalControlsToggled(bool enabled)
{
    // Switching off clears the three social boxes; switching on leaves them as they are. This
    // changes the form, not the profile, which waits for storeValues().
    if (!enabled) {
        m_directMessages->setChecked(false);
        m_groupChats->setChecked(false);
        m_fileSharing->setChecked(false);
    }
    Q_EMIT settingsChanged();
    qDebug().noquote() << "[SafetyPreferencesPage] Parental controls toggled ->" << (enabled ? "true" : "false");
}

void SafetyPreferencesPage::onUserBlocked()
{
    const QString name = m_blockInput->text().trimmed();
    if (name.isEmpty()) {
        m_prompts->warning(this, tr("Missing Information"), tr("Enter a user ID or username to block."));
        return;
    }
    const QString userId = currentUserId();
    // The calls on the manager further down have no null check of their own: they rely on this one
    // failing when the manager is missing.
    if (!SafetyProfileChange::ensureProfile(m_contentPermissionManager, userId)) {
        m_prompts->warning(this, tr("User Not Blocked"),
            tr("%1 could not be blocked because no user is signed in or the safety service is not available.")
                .arg(name));
        return;
    }
    // The comparison ignores case: with "Bob" in the list, typing "bob" counts as listed, so
    // blockUser() is skipped and the user still gets the success message.
    bool listed = false;
    for (int row = 0; row < m_blockedUsers->count() && !listed; ++row) {
        listed = m_blockedUsers->item(row)->text().compare(name, Qt::CaseInsensitive) == 0;
    }
    if (!listed && !m_contentPermissionManager->blockUser(userId, name, QStringLiteral("Blocked in the preferences"))) {
        m_prompts->warning(this, tr("User Not Blocked"), tr("%1 could not be blocked.").arg(name));
        return;
    }
    m_contentPermissionManager->saveUserProfiles();
    // Cleared only on success, so a name that was refused stays in the box to be corrected.
    m_blockInput->clear();
    refreshBlockedUsers();
    Q_EMIT settingsChanged();
    m_prompts->information(this, tr("User Blocked"), tr("%1 has been added to the blocked list.").arg(name));
}

void SafetyPreferencesPage::onUserUnblocked()
{
    QListWidgetItem* current = m_blockedUsers->currentItem();
    if (!current) {
        m_prompts->information(this, tr("No Selection"), tr("Select a user to unblock."));
        return;
    }
    // A copy is needed: refreshBlockedUsers() deletes the items, so current must not be used after
    // it, while the closing message still needs the name.
    const QString name = current->text();
    // The rows can outlast the manager, since its destruction does not clear the list here, so the
    // pointer is tested again.
    if (!m_contentPermissionManager || !m_contentPermissionManager->unblockUser(currentUserId(), name)) {
        m_prompts->warning(this, tr("User Not Unblocked"), tr("%1 could not be unblocked.").arg(name));
        return;
    }
    m_contentPermissionManager->saveUserProfiles();
    refreshBlockedUsers();
    Q_EMIT settingsChanged();
    m_prompts->information(this, tr("User Unblocked"), tr("%1 has been removed from the blocked list.").arg(name));
}

void SafetyPreferencesPage::saveSettings()
{
    if (!storeValues()) {
        return;
    }
    m_prompts->information(this, tr("Settings Saved"), tr("Safety settings have been saved successfully!"));
    qDebug().noquote() << "[SafetyPreferencesPage] Settings saved";
}

void SafetyPreferencesPage::resetToDefaults()
{
    if (!m_prompts->question(
            this, tr("Reset Settings"), tr("Are you sure you want to reset all safety settings to defaults?"))) {
        return;
    }
    // The defaults are written out here and not taken from UserSafetyProfile(), so a change to one
    // does not reach the other. Nothing is stored until storeValues() runs.
    m_ratingBox->setCurrentIndex(0);
    m_strongLanguage->setChecked(false);
    m_violence->setChecked(false);
    m_suggestive->setChecked(false);
    m_parentalControls->setChecked(false);
    m_keywords->clear();
    m_guardianEmail->clear();
    // The blocked users stay blocked: unblocking is a choice of its own, one user at a time.
    if (!storeValues()) {
        // storeValues() has shown the reason and reloaded the form, so the cleared widgets do not
        // stay on screen as if they had been stored.
        return;
    }
    m_prompts->information(this, tr("Settings Reset"), tr("All safety settings have been reset to defaults."));
    qDebug().noquote() << "[SafetyPreferencesPage] Settings reset to defaults";
}
