#pragma once

#include "ui/safety/safetyprofilechange.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class AccountPrompts;
class AgeVerificationManager;
class ContentPermissionManager;
class EnhancedContentManager;
class ParentalControlManager;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTextEdit;

// The "Safety" page of the preferences window: the signed-in user's content filters, parental
// controls, blocked users, and which content-safety managers the page was given. The values
// are the account's safety profile (the content permission manager's), read back at every
// refresh, so each account finds its own. The blocked list changes at once; the rest with
// "Save Settings", which a supervised child's protected settings pass only with the parent's
// password, and which reports a save only when the profile took it.
class SafetyPreferencesPage : public QWidget
{
    Q_OBJECT

public:
    using UserIdSource = std::function<QString()>;

    SafetyPreferencesPage(ContentPermissionManager* contentPermissionManager,
        AgeVerificationManager* ageVerificationManager, ParentalControlManager* parentalControlManager,
        EnhancedContentManager* enhancedContentManager, QWidget* parent = nullptr, AccountPrompts* prompts = nullptr);
    ~SafetyPreferencesPage() override;

    void refreshPage();
    // Whose profile the page shows (nobody's until set).
    void setCurrentUserIdSource(UserIdSource source);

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
    QLabel* supervisionLabel() const { return m_supervisionLabel; }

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

protected:
    // Shown again, the page shows what the profile holds.
    void showEvent(QShowEvent* event) override;

private:
    void buildUi();
    void connectSignals();
    void refreshBlockedUsers();
    void loadCurrentSettings();
    void updateDebugInfo();
    QString currentUserId() const;
    SafetyProfileChange::Form profileForm() const;
    // Applies every value to the user's profile; false (after saying why) when it was refused.
    bool storeValues();

    QPointer<ContentPermissionManager> m_contentPermissionManager;
    QPointer<AgeVerificationManager> m_ageVerificationManager;
    QPointer<ParentalControlManager> m_parentalControlManager;
    QPointer<EnhancedContentManager> m_enhancedContentManager;
    AccountPrompts* m_prompts = nullptr;
    UserIdSource m_userIdSource;
    QComboBox* m_ratingBox = nullptr;
    QCheckBox* m_strongLanguage = nullptr;
    QCheckBox* m_violence = nullptr;
    QCheckBox* m_suggestive = nullptr;
    QTextEdit* m_keywords = nullptr;
    QLabel* m_supervisionLabel = nullptr;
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
};
