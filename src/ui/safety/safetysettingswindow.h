#pragma once

#include "ui/safety/safetyprofilechange.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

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
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTextEdit;

// The current user's safety settings: rating ceiling, blocked warnings and keywords, parental
// controls with social restrictions and a contact address, blocked users, the stated age, and
// the state of the safety managers. Everything is read from and written to the user's profile
// through the content permission manager, and every confirmation says what was recorded.
class SafetySettingsWindow : public QMainWindow
{
    Q_OBJECT

public:
    using UserIdSource = std::function<QString()>;
    // The user id of the account kept on this computer under a user name; empty when none is.
    using LocalAccountLookup = std::function<QString(const QString& username)>;

    SafetySettingsWindow(ContentPermissionManager* permissions, AgeVerificationManager* ageVerification,
        ParentalControlManager* parentalControl, EnhancedContentManager* enhancedContent, QWidget* parent = nullptr,
        AccountPrompts* prompts = nullptr);
    ~SafetySettingsWindow() override;

    // Who "the current user" is (the network manager's user id unless set).
    void setCurrentUserIdSource(UserIdSource source);
    QString currentUserId() const;
    // How a parent's account on this computer is found when a child's account is linked to it.
    void setLocalAccountLookup(LocalAccountLookup lookup) { m_accountLookup = std::move(lookup); }

    QComboBox* ratingComboBox() const { return m_ratingCombo; }
    QCheckBox* strongLanguageCheckBox() const { return m_strongLanguage; }
    QCheckBox* violenceCheckBox() const { return m_violence; }
    QCheckBox* suggestiveCheckBox() const { return m_suggestive; }
    QPlainTextEdit* keywordsEdit() const { return m_keywords; }
    QCheckBox* parentalControlsCheckBox() const { return m_parentalControls; }
    QCheckBox* directMessagesCheckBox() const { return m_directMessages; }
    QCheckBox* groupChatsCheckBox() const { return m_groupChats; }
    QCheckBox* fileSharingCheckBox() const { return m_fileSharing; }
    QLineEdit* contactEmailEdit() const { return m_contactEmail; }
    QListWidget* blockedUsersList() const { return m_blockedList; }
    QLineEdit* blockUserEdit() const { return m_blockEdit; }
    QSpinBox* ageSpinBox() const { return m_ageSpin; }
    QLabel* ageLabel() const { return m_ageLabel; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QLabel* supervisionLabel() const { return m_supervisionLabel; }
    QLineEdit* verificationEmailEdit() const { return m_verificationEmail; }
    QTextEdit* debugText() const { return m_debugText; }
    QTabWidget* tabs() const { return m_tabs; }

public Q_SLOTS:
    void toggleMaximized();
    void onAgeVerificationRequested();
    void onParentalControlsToggled(bool enabled);
    void onContentRatingChanged();
    void onUserBlocked();
    void onUserUnblocked();
    void loadCurrentSettings();
    void saveSettings();
    void resetToDefaults();
    void checkUserAge();

protected:
    // Opened again, the window shows what the profile holds: changes left unsaved by Close are
    // gone, and another account's settings are not shown.
    void showEvent(QShowEvent* event) override;

private:
    void setupUI();
    QWidget* setupContentFiltersTab();
    QWidget* setupParentalControlsTab();
    QWidget* setupUserBlockingTab();
    QWidget* setupDebugTab();
    QWidget* setupAgeVerificationTab();
    void loadAge();
    void refreshBlockedUsers();
    // The user's profile, made when the user has none yet; false without a user or manager.
    bool ensureProfile(const QString& userId);
    SafetyProfileChange::Form profileForm() const;
    void saveWindowState();
    void restoreWindowState();

    QPointer<ContentPermissionManager> m_permissions;
    QPointer<AgeVerificationManager> m_ageVerification;
    QPointer<ParentalControlManager> m_parentalControl;
    QPointer<EnhancedContentManager> m_enhancedContent;
    AccountPrompts* m_prompts;
    UserIdSource m_userIdSource;
    LocalAccountLookup m_accountLookup;

    QTabWidget* m_tabs = nullptr;
    QComboBox* m_ratingCombo = nullptr;
    QCheckBox* m_strongLanguage = nullptr;
    QCheckBox* m_violence = nullptr;
    QCheckBox* m_suggestive = nullptr;
    QPlainTextEdit* m_keywords = nullptr;
    QCheckBox* m_parentalControls = nullptr;
    QCheckBox* m_directMessages = nullptr;
    QCheckBox* m_groupChats = nullptr;
    QCheckBox* m_fileSharing = nullptr;
    QLineEdit* m_contactEmail = nullptr;
    QListWidget* m_blockedList = nullptr;
    QLineEdit* m_blockEdit = nullptr;
    QSpinBox* m_ageSpin = nullptr;
    QLabel* m_ageLabel = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_supervisionLabel = nullptr;
    QLineEdit* m_verificationEmail = nullptr;
    QTextEdit* m_debugText = nullptr;
};
