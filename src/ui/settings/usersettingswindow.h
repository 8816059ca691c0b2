#pragma once

#include <QDialog>
#include <QPointer>

class AccountPrompts;
class AdminPreferencesPage;
class AgeVerificationManager;
class BlockchainStorage;
class ContentCacheManager;
class ContentPermissionManager;
class EnhancedContentManager;
class GlobalIdentityManager;
class NetworkManager;
class OverlayManager;
class ParentalControlManager;
class QListWidget;
class QStackedWidget;
class SafetyPreferencesPage;
class StoragePreferencesPage;
class ThirdPartyToolManager;
class ToolsPreferencesPage;
class UniversalSettingsWidget;
class UserPreferencesPage;

// The one preferences window: a category list on the left selects one of five pages (User,
// Safety, Tools, Admin, Storage), each in its own scroll area. The window keeps no settings of
// its own and has no apply step: every page stores what the user changes as it happens (the
// safety page the account's profile with its "Save Settings"), and "Close" only hides the window. It refreshes a page each time it is selected, forwards the
// pages' requests as its own signals and remembers its geometry.
class UserSettingsWindow : public QDialog
{
    Q_OBJECT

public:
    enum Category { User = 0, Safety = 1, Tools = 2, Admin = 3, Storage = 4 };
    Q_ENUM(Category)

    // Every manager may be null. The window is always a top-level window of its own, whatever
    // parent holds. prompts answers the pages' message boxes (the standard boxes when null).
    UserSettingsWindow(NetworkManager* networkManager, ContentPermissionManager* contentPermissionManager,
        AgeVerificationManager* ageVerificationManager, ParentalControlManager* parentalControlManager,
        EnhancedContentManager* enhancedContentManager, OverlayManager* overlayManager,
        ThirdPartyToolManager* toolManager, GlobalIdentityManager* identityManager, BlockchainStorage* ledgerStore,
        QWidget* parent = nullptr, AccountPrompts* prompts = nullptr);
    ~UserSettingsWindow() override;

    void setActiveCategory(int index);
    void showCategory(Category category);
    void setContentCacheManager(ContentCacheManager* manager);

    QListWidget* categoryList() const { return m_categoryList; }
    QStackedWidget* pageStack() const { return m_pageStack; }
    UniversalSettingsWidget* settingsButton() const { return m_settingsButton; }
    UserPreferencesPage* userPage() const { return m_userPage; }
    SafetyPreferencesPage* safetyPage() const { return m_safetyPage; }
    ToolsPreferencesPage* toolsPage() const { return m_toolsPage; }
    AdminPreferencesPage* adminPage() const { return m_adminPage; }
    StoragePreferencesPage* storagePage() const { return m_storagePage; }

public Q_SLOTS:
    void handleCategorySelection(int row);
    void forwardSettingsChanged();

Q_SIGNALS:
    void settingsChanged();
    void openToolManagerRequested();
    void openAdminConsoleRequested();
    void openSafetySettingsRequested();
    // The Tools page replaced the local ledger with a fresh one; the services that keep state
    // derived from it must read it again.
    void ledgerReset();

private:
    void buildUi();
    void connectSignals();
    void saveWindowState();
    void restoreWindowState();
    void refreshPageAt(int index);

    QPointer<NetworkManager> m_networkManager;
    QPointer<OverlayManager> m_overlayManager;
    QPointer<ThirdPartyToolManager> m_toolManager;
    QPointer<ContentPermissionManager> m_contentPermissionManager;
    QPointer<AgeVerificationManager> m_ageVerificationManager;
    QPointer<ParentalControlManager> m_parentalControlManager;
    QPointer<EnhancedContentManager> m_enhancedContentManager;
    QPointer<GlobalIdentityManager> m_identityManager;
    QPointer<BlockchainStorage> m_ledgerStore;
    AccountPrompts* m_prompts = nullptr;

    QListWidget* m_categoryList = nullptr;
    QStackedWidget* m_pageStack = nullptr;
    UniversalSettingsWidget* m_settingsButton = nullptr;
    UserPreferencesPage* m_userPage = nullptr;
    SafetyPreferencesPage* m_safetyPage = nullptr;
    ToolsPreferencesPage* m_toolsPage = nullptr;
    AdminPreferencesPage* m_adminPage = nullptr;
    StoragePreferencesPage* m_storagePage = nullptr;
};
