#pragma once

#include "ui/update/updatedownloadwindow.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class AccountPrompts;
class BinarySwitcher;
class ContentCacheManager;
class GlobalIdentityManager;
class NetworkManager;
class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class SecureSettingsManager;
class UpdateManager;
class UserPreferencesForm;

// The first page of the preferences window, titled "User", and the busiest one: who the user
// is and how peers reach them, how the workspace is laid out, share codes for pairing with a
// peer by hand, the key that encrypts stored settings, how often the peers window refreshes,
// developer mode and verbose logging, peer-to-peer updates, and the content cache (that group
// only appears once the cache manager is handed in). Nothing waits for an OK button: every
// control saves or forwards its value the moment the user changes it.
//
// The network manager is looked up once, at construction; every service is held guarded and
// each part of the page does nothing (or shows "(offline)") while its service is missing.
// The methods are split over sources by concern:
//   userpreferencespage.cpp              construction, loading, the account group
//   userpreferencespage_sharing.cpp      connection details and share codes
//   userpreferencespage_updates.cpp      updates, the update download window, developer mode
//   userpreferencespage_preferences.cpp  encryption keys, cache, logging, refresh, workspace
class UserPreferencesPage : public QWidget
{
    Q_OBJECT

public:
    // On the process's network manager (NetworkManager::instance()).
    explicit UserPreferencesPage(QWidget* parent = nullptr, AccountPrompts* prompts = nullptr);
    // On a network manager of the caller's (tests run several nodes in one process).
    UserPreferencesPage(NetworkManager* networkManager, QWidget* parent, AccountPrompts* prompts);
    ~UserPreferencesPage() override;

    void setIdentityManager(GlobalIdentityManager* manager);
    void setContentCacheManager(ContentCacheManager* manager);
    void refreshPage();
    void handleRemoteVerboseLoggingChange(bool enabled, const QString& adminName);

    const UserPreferencesForm* form() const { return m_form.get(); }
    UpdateDownloadWindow* downloadWindow() const { return m_downloadWindow; }
    // The "Shared Update Files" dialog while it is open.
    QDialog* sharedFilesDialog() const { return m_sharedFilesDialog; }
    BinarySwitcher* binarySwitcher() const { return m_binarySwitcher; }
    QSlider* cacheSizeSlider() const { return m_cacheSlider; }
    QLabel* cacheSizeLabel() const { return m_cacheSizeLabel; }
    QLabel* cacheUsageLabel() const { return m_cacheUsageLabel; }
    QComboBox* cachePolicyBox() const { return m_cachePolicyBox; }
    QPushButton* clearCacheButton() const { return m_clearCacheButton; }

public Q_SLOTS:
    void changeDisplayName();
    void showConnectionInfo();
    void generateEncryptionKeys();
    void exportEncryptionKeys();
    void importEncryptionKeys();
    void onRefreshIntervalChanged(int seconds);
    void refreshShareCode();
    void copyShareCodeToClipboard();
    void connectToShareCode();
    void checkForUpdates();
    void installUpdate();
    void onUpdateSeedingToggled(bool on);
    void onAutoUpdateToggled(bool on);
    void onDeveloperModeToggled(bool enabled);
    void onVerboseLoggingToggled(bool enabled);
    void onWorkspaceModeToggled(bool checked);
    void manageSharedFiles();

Q_SIGNALS:
    void settingsChanged();
    void workspaceModeChanged(const QString& mode);

private:
    // userpreferencespage.cpp
    void buildUi();
    void connectSignals();
    void loadSettings();
    void updateUsernameDisplay();
    void updateDisplayNameDisplay();
    SecureSettingsManager* secureStore() const;
    UpdateManager* updateManager() const;

    // userpreferencespage_sharing.cpp
    void showShareStatusMessage(const QString& text, bool success);

    // userpreferencespage_updates.cpp
    void connectUpdateManager(UpdateManager* manager);
    void refreshUpdateStatus();
    void applyStoredSeedingChoice(UpdateManager* manager, bool stored);
    void setUpdateStatus(const QString& text, const char* color);
    void showAvailableUpdate(UpdateManager* manager, const QString& noUpdateText);
    // A release a peer offered on its own and this node refused: shown in the update section
    // for whoever looks after the computer, never as a box over someone's work.
    void showRefusedOffer(const QString& notice);
    UpdateDownloadWindow* ensureDownloadWindow();
    void onDownloadStarted(int totalFiles);
    void onUpdateError(const QString& message);
    void onUpdateComplete(const QString& message);
    void onDownloadInBackground();
    void revertDeveloperMode(bool enabled);
    void storeDeveloperMode(bool enabled);
    // Fetches the other build from peers into the switcher's target, then switches to it.
    void downloadOtherBuild(UpdateManager* updates, bool toDebug);
    void onOtherBuildDownloaded(bool success, const QString& path);
    void onOtherBuildDownloadFailed(const QString& error);
    // Ends a running fetch (the download window closes); false when none runs.
    bool endOtherBuildFetch(bool* toDebug);

    // userpreferencespage_preferences.cpp
    void updateEncryptionStatus();
    bool isEncryptionActive() const;
    void loadRefreshIntervalSetting();
    void saveRefreshIntervalSetting();
    void handOverUpdateCheckInterval(int seconds);
    void buildCacheSettingsUi();
    void updateCacheDisplay();
    void applyCacheLimit(int megabytes);
    void clearCache();
    void onCachePolicyChosen(int index);

    std::unique_ptr<UserPreferencesForm> m_form;
    QPointer<NetworkManager> m_networkManager;
    QPointer<GlobalIdentityManager> m_identityManager;
    QPointer<UpdateDownloadWindow> m_downloadWindow;
    QPointer<QDialog> m_sharedFilesDialog;
    BinarySwitcher* m_binarySwitcher = nullptr;
    QPointer<ContentCacheManager> m_cacheManager;
    QGroupBox* m_cacheGroup = nullptr;
    QSlider* m_cacheSlider = nullptr;
    QLabel* m_cacheSizeLabel = nullptr;
    QProgressBar* m_cacheUsageBar = nullptr;
    QLabel* m_cacheUsageLabel = nullptr;
    QPushButton* m_clearCacheButton = nullptr;
    QComboBox* m_cachePolicyBox = nullptr;
    AccountPrompts* m_prompts = nullptr;

    QPointer<UpdateManager> m_connectedUpdateManager;
    // The build being fetched for a switch (true: the debug build), while a fetch runs.
    std::optional<bool> m_otherBuildWanted;
    // The seeding choice last handed to the update manager: it hears the stored choice once,
    // and again only when the choice changes, so a page load never re-hashes the installation.
    std::optional<bool> m_appliedSeeding;
    // The update-check interval last handed over (0: none yet).
    int m_handedOverInterval = 0;
};
