#pragma once

#include <QPointer>
#include <QWidget>

class AccountPrompts;
class AgeVerificationManager;
class ContentPermissionManager;
class EnhancedContentManager;
class ParentalControlManager;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTextEdit;

// The "Safety" page of the preferences window: the user's content filters, parental controls,
// blocked users, and which content-safety managers the page was given. The values live in the
// plain settings store (group "safetyPreferences") and are read back at every refresh; the
// page changes no safety manager. Rating, parental controls and the blocked list are stored as
// they change, the rest with "Save Settings", which reports a save only when the store wrote it.
class SafetyPreferencesPage : public QWidget
{
    Q_OBJECT

public:
    SafetyPreferencesPage(ContentPermissionManager* contentPermissionManager,
        AgeVerificationManager* ageVerificationManager, ParentalControlManager* parentalControlManager,
        EnhancedContentManager* enhancedContentManager, QWidget* parent = nullptr, AccountPrompts* prompts = nullptr);
    ~SafetyPreferencesPage() override;

    void refreshPage();

    QComboBox* ratingBox() const { return m_ratingBox; }
    QCheckBox* strongLanguageBox() const { return m_strongLanguage; }
    QCheckBox* violenceBox() const { return m_violence; }
    QCheckBox* suggestiveBox() const { return m_suggestive; }
    QTextEdit* keywordsEdit() const { return m_keywords; }
    QCheckBox* parentalControlsBox() const { return m_parentalControls; }
    QCheckBox* directMessagesBox() const { return m_directMessages; }
    QCheckBox* groupChatsBox() const { return m_groupChats; }
    QCheckBox* fileSharingBox() const { return m_fileSharing; }
    QLineEdit* guardianEmailEdit() const { return m_guardianEmail; }
    QListWidget* blockedUsersList() const { return m_blockedUsers; }
    QLineEdit* blockInput() const { return m_blockInput; }
    QTextEdit* debugPanel() const { return m_debugPanel; }
    QPushButton* openSafetySettingsButton() const { return m_openSafetySettingsButton; }

public Q_SLOTS:
    void onContentRatingChanged();
    void onParentalControlsToggled(bool enabled);
    void onUserBlocked();
    void onUserUnblocked();
    void saveSettings();
    void resetToDefaults();

Q_SIGNALS:
    void settingsChanged();
    // The user asked for the safety settings window (age verification and the full filters).
    void openSafetySettingsRequested();

private:
    void buildUi();
    void connectSignals();
    void loadCurrentSettings();
    void updateDebugInfo();
    // Writes every value; false when the store could not be written.
    bool storeValues();

    QPointer<ContentPermissionManager> m_contentPermissionManager;
    QPointer<AgeVerificationManager> m_ageVerificationManager;
    QPointer<ParentalControlManager> m_parentalControlManager;
    QPointer<EnhancedContentManager> m_enhancedContentManager;
    AccountPrompts* m_prompts = nullptr;
    QComboBox* m_ratingBox = nullptr;
    QCheckBox* m_strongLanguage = nullptr;
    QCheckBox* m_violence = nullptr;
    QCheckBox* m_suggestive = nullptr;
    QTextEdit* m_keywords = nullptr;
    QCheckBox* m_parentalControls = nullptr;
    QCheckBox* m_directMessages = nullptr;
    QCheckBox* m_groupChats = nullptr;
    QCheckBox* m_fileSharing = nullptr;
    QLineEdit* m_guardianEmail = nullptr;
    QListWidget* m_blockedUsers = nullptr;
    QLineEdit* m_blockInput = nullptr;
    QPushButton* m_blockButton = nullptr;
    QPushButton* m_unblockButton = nullptr;
    QTextEdit* m_debugPanel = nullptr;
    QPushButton* m_openSafetySettingsButton = nullptr;
    // Set while the stored values are put into the widgets, so loading stores nothing.
    bool m_loading = false;
};
