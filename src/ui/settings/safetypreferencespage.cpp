#include "ui/settings/safetypreferencespage.h"

#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "safety/parentalcontrolmanager.h"
#include "ui/accounts/accountprompts.h"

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
#include <QSettings>
#include <QSignalBlocker>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QSettings preferenceStore()
{
    return QSettings(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings"));
}

const QString s_group = QStringLiteral("safetyPreferences");

QCheckBox* addCheckBox(QGroupBox* group, QVBoxLayout* layout, const QString& text)
{
    auto* box = new QCheckBox(text, group);
    layout->addWidget(box);
    return box;
}

QString statusOf(const QObject* manager)
{
    return manager ? SafetyPreferencesPage::tr("✓ Initialized") : SafetyPreferencesPage::tr("✗ Not available");
}

} // namespace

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
    buildUi();
    connectSignals();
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
    connect(m_ratingBox, &QComboBox::currentIndexChanged, this, &SafetyPreferencesPage::onContentRatingChanged);
    connect(m_parentalControls, &QCheckBox::toggled, this, &SafetyPreferencesPage::onParentalControlsToggled);
    connect(m_blockButton, &QPushButton::clicked, this, &SafetyPreferencesPage::onUserBlocked);
    connect(m_unblockButton, &QPushButton::clicked, this, &SafetyPreferencesPage::onUserUnblocked);
    connect(m_openSafetySettingsButton, &QPushButton::clicked, this,
        &SafetyPreferencesPage::openSafetySettingsRequested);
}

void SafetyPreferencesPage::loadCurrentSettings()
{
    QSettings store = preferenceStore();
    store.beginGroup(s_group);
    m_loading = true;
    {
        const QSignalBlocker ratingBlocker(m_ratingBox);
        m_ratingBox->setCurrentIndex(qBound(0, store.value(QStringLiteral("maxContentRating"), 0).toInt(), 3));
    }
    m_strongLanguage->setChecked(store.value(QStringLiteral("blockStrongLanguage"), false).toBool());
    m_violence->setChecked(store.value(QStringLiteral("blockViolence"), false).toBool());
    m_suggestive->setChecked(store.value(QStringLiteral("blockSuggestiveThemes"), false).toBool());
    m_keywords->setPlainText(store.value(QStringLiteral("blockedKeywords")).toStringList().join(QLatin1Char('\n')));
    {
        const QSignalBlocker parentalBlocker(m_parentalControls);
        m_parentalControls->setChecked(store.value(QStringLiteral("parentalControlsEnabled"), false).toBool());
    }
    m_directMessages->setChecked(store.value(QStringLiteral("allowDirectMessages"), false).toBool());
    m_groupChats->setChecked(store.value(QStringLiteral("allowGroupChats"), false).toBool());
    m_fileSharing->setChecked(store.value(QStringLiteral("allowFileSharing"), false).toBool());
    m_guardianEmail->setText(store.value(QStringLiteral("guardianEmail")).toString());
    m_blockedUsers->clear();
    m_blockedUsers->addItems(store.value(QStringLiteral("blockedUsers")).toStringList());
    m_loading = false;
    updateDebugInfo();
    qDebug().noquote() << "[SafetyPreferencesPage] Current settings loaded";
}

void SafetyPreferencesPage::refreshPage()
{
    loadCurrentSettings();
}

bool SafetyPreferencesPage::storeValues()
{
    QStringList keywords;
    for (const QString& line : m_keywords->toPlainText().split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) {
            keywords.append(line.trimmed());
        }
    }
    QStringList blockedUsers;
    for (int row = 0; row < m_blockedUsers->count(); ++row) {
        blockedUsers.append(m_blockedUsers->item(row)->text());
    }
    QSettings store = preferenceStore();
    store.beginGroup(s_group);
    store.setValue(QStringLiteral("maxContentRating"), m_ratingBox->currentIndex());
    store.setValue(QStringLiteral("blockStrongLanguage"), m_strongLanguage->isChecked());
    store.setValue(QStringLiteral("blockViolence"), m_violence->isChecked());
    store.setValue(QStringLiteral("blockSuggestiveThemes"), m_suggestive->isChecked());
    store.setValue(QStringLiteral("blockedKeywords"), keywords);
    store.setValue(QStringLiteral("parentalControlsEnabled"), m_parentalControls->isChecked());
    store.setValue(QStringLiteral("allowDirectMessages"), m_directMessages->isChecked());
    store.setValue(QStringLiteral("allowGroupChats"), m_groupChats->isChecked());
    store.setValue(QStringLiteral("allowFileSharing"), m_fileSharing->isChecked());
    store.setValue(QStringLiteral("guardianEmail"), m_guardianEmail->text().trimmed());
    store.setValue(QStringLiteral("blockedUsers"), blockedUsers);
    store.endGroup();
    store.sync();
    if (store.status() != QSettings::NoError) {
        qWarning().noquote() << "[SafetyPreferencesPage] Could not write the safety settings to" << store.fileName();
        return false;
    }
    return true;
}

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
    if (!m_loading) {
        storeValues();
    }
    Q_EMIT settingsChanged();
    qDebug().noquote() << "[SafetyPreferencesPage] Max rating changed to index" << m_ratingBox->currentIndex();
}

void SafetyPreferencesPage::onParentalControlsToggled(bool enabled)
{
    if (!enabled) {
        m_directMessages->setChecked(false);
        m_groupChats->setChecked(false);
        m_fileSharing->setChecked(false);
    }
    if (!m_loading) {
        storeValues();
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
    bool listed = false;
    for (int row = 0; row < m_blockedUsers->count() && !listed; ++row) {
        listed = m_blockedUsers->item(row)->text().compare(name, Qt::CaseInsensitive) == 0;
    }
    if (!listed) {
        m_blockedUsers->addItem(name);
    }
    m_blockInput->clear();
    storeValues();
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
    const QString name = current->text();
    delete m_blockedUsers->takeItem(m_blockedUsers->row(current));
    storeValues();
    Q_EMIT settingsChanged();
    m_prompts->information(this, tr("User Unblocked"), tr("%1 has been removed from the blocked list.").arg(name));
}

void SafetyPreferencesPage::saveSettings()
{
    if (!storeValues()) {
        m_prompts->warning(this, tr("Settings Not Saved"),
            tr("The safety settings could not be written. Check that your settings folder is writable and try again."));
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
    m_ratingBox->setCurrentIndex(0);
    m_strongLanguage->setChecked(false);
    m_violence->setChecked(false);
    m_suggestive->setChecked(false);
    m_parentalControls->setChecked(false);
    m_keywords->clear();
    m_guardianEmail->clear();
    m_blockedUsers->clear();
    storeValues();
    m_prompts->information(this, tr("Settings Reset"), tr("All safety settings have been reset to defaults."));
    qDebug().noquote() << "[SafetyPreferencesPage] Settings reset to defaults";
}
