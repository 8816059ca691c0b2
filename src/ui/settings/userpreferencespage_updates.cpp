/*
 * Runs the update, update-sharing and build-switching controls of the preferences page. User
 * actions go to the UpdateManager or the BinarySwitcher, and results come back through the signals
 * that connectUpdateManager() wires to the handlers here, which share one download window.
 * refreshUpdateStatus() copies stored and live state into the controls. m_appliedSeeding remembers
 * the last sharing choice passed on, and m_otherBuildWanted holds the direction of a pending fetch
 * of the other build until endOtherBuildFetch() clears it. A developer-mode choice is stored
 * before the switch is tried, so a failure after that point has to go through
 * revertDeveloperMode().
 */
#include "core/securesettingsmanager.h"
#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/main/mainwindowpointer.h"
#include "ui/main/tilemainwindow.h"
#include "ui/settings/userpreferencesform.h"
#include "ui/settings/userpreferencespage.h"
#include "ui/update/updatedownloadwindow.h"
#include "update/binaryswitcher.h"
#include "update/updatemanager.h"
#include "update/versionmanager.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>

#include <memory>
#include <QVBoxLayout>

namespace {

// Time in milliseconds between asking for a manual check and reading its result back from the
// manager.
constexpr int s_manualCheckResultDelayMs = 2000;

// Picks the unit by size with 1024 as the step: 1023 gives "1023 B", 1536 gives "1.5 KB" and
// 5242880 gives "5.00 MB". Bytes are printed whole, KB with one decimal and MB with two; MB is the
// largest unit, so bigger sizes just get a longer number.
QString fileSizeText(qint64 bytes)
{
    if (bytes <= 1023) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    if (bytes <= 1048575) {
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    }
    return QStringLiteral("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 2);
}

} // namespace

void UserPreferencesPage::connectUpdateManager(UpdateManager* manager)
{
    // Once per update manager: every reload of the page leaves one handler per event.
    if (m_connectedUpdateManager == manager) {
        return;
    }
    // Recorded before the connections are made, so a later call with the same manager stops at the
    // check above and no handler runs twice for one signal.
    m_connectedUpdateManager = manager;
    connect(manager, &UpdateManager::updateComplete, this, &UserPreferencesPage::onUpdateComplete);
    connect(manager, &UpdateService::updateError, this, &UserPreferencesPage::onUpdateError);
    connect(manager, &UpdateManager::offerRefused, this, &UserPreferencesPage::showRefusedOffer);
    connect(manager, &UpdateManager::downloadStarted, this,
        [this](int totalFiles, qint64) { onDownloadStarted(totalFiles); });
    // The per-file handlers only feed a window that already exists. Opening it is left to
    // onDownloadStarted() and downloadOtherBuild(), so progress that arrives without a window is
    // dropped.
    connect(manager, &UpdateManager::fileDownloadStarted, this, [this](const QString& name, qint64 size) {
        if (m_downloadWindow) {
            m_downloadWindow->addFile(name, size);
        }
    });
    connect(manager, &UpdateManager::fileDownloadProgress, this,
        [this](const QString& name, qint64 received, qint64 total, double speed, int eta) {
            if (m_downloadWindow) {
                m_downloadWindow->updateFileProgress(name, received, total, speed, eta);
            }
        });
    connect(manager, &UpdateManager::fileDownloadComplete, this, [this](const QString& name, bool success) {
        if (m_downloadWindow) {
            m_downloadWindow->setFileComplete(name, success);
        }
    });
    connect(manager, &UpdateManager::binaryTrackDownloadProgress, this,
        [this](int, qint64 received, qint64 total) {
            // The signal carries no file name, so the pending direction supplies the row's label.
            // Without a pending fetch of this page the progress is ignored. Speed and remaining
            // time are passed as 0 because this signal does not deliver them.
            if (m_downloadWindow && m_otherBuildWanted) {
                m_downloadWindow->updateFileProgress(
                    *m_otherBuildWanted ? tr("Debug Binary") : tr("Release Binary"), received, total, 0, 0);
            }
        });
    connect(manager, &UpdateManager::binaryTrackDownloadComplete, this, &UserPreferencesPage::onOtherBuildDownloaded);
    connect(manager, &UpdateManager::binaryTrackDownloadError, this, &UserPreferencesPage::onOtherBuildDownloadFailed);
}

// The color goes into a style sheet as it is, so it must be a Latin-1 string that Qt style sheets
// accept as a color: "green" becomes "color: green;".
void UserPreferencesPage::setUpdateStatus(const QString& text, const char* color)
{
    m_form->updateStatusLabel->setText(text);
    m_form->updateStatusLabel->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(color)));
}

// Keeps the label and the install button in step: the button shows only while the manager holds an
// offer. A null manager counts as no update. The caller chooses the wording for that case, "Up to
// date" on a page refresh and "No updates available" after a manual check.
void UserPreferencesPage::showAvailableUpdate(UpdateManager* manager, const QString& noUpdateText)
{
    if (manager && manager->hasUpdateAvailable()) {
        setUpdateStatus(tr("Update available: v%1").arg(manager->getAvailableVersion().toString()), "green");
        m_form->installUpdateButton->show();
    } else {
        setUpdateStatus(noUpdateText, "gray");
        m_form->installUpdateButton->hide();
    }
}

// An empty notice hides the label, so the same method both shows a refusal and clears an earlier
// one. It is reached from the offerRefused signal and from each refresh, which reads the notice
// the manager still holds.
void UserPreferencesPage::showRefusedOffer(const QString& notice)
{
    m_form->refusedOfferLabel->setText(notice);
    m_form->refusedOfferLabel->setVisible(!notice.isEmpty());
}

// Brings the update controls in line with the manager and the secure store. Without a manager it
// returns before touching anything, and the controls keep what they last showed.
void UserPreferencesPage::refreshUpdateStatus()
{
    UpdateManager* updates = updateManager();
    if (!updates) {
        return;
    }
    const UserPreferencesForm& ui = *m_form;
    if (VersionManager* versions = updates->getVersionManager()) {
        ui.currentVersionLabel->setText(tr("Current Version: v%1").arg(versions->getCurrentVersion().toString()));
    }
    SecureSettingsManager* store = secureStore();
    // One default with the update manager: a page that showed sharing off while the node shared
    // would, on being opened, stop the node serving the release it runs.
    const bool seeding = store
        && store->getSecureValue(QStringLiteral("update_seeding_enabled"), UpdateManager::SharingByDefault).toBool();
    {
        // The box is set from stored state, not by the user. With its signals blocked the change
        // cannot pass for a toggle, which would store the value again and start or stop sharing.
        const QSignalBlocker blocker(ui.enableSeedingCheckBox);
        ui.enableSeedingCheckBox->setChecked(seeding);
    }
    // Comes after the box is set, and may start or stop sharing if the stored choice differs from
    // the one last applied.
    applyStoredSeedingChoice(updates, seeding);
    ui.shareUpdateFilesButton->setEnabled(seeding);
    {
        const QSignalBlocker blocker(ui.autoUpdateCheckBox);
        // Unlike the sharing box, this one shows the manager's live setting, not the stored value.
        ui.autoUpdateCheckBox->setChecked(updates->isAutoUpdateEnabled());
    }
    showAvailableUpdate(updates, tr("Up to date"));
    showRefusedOffer(updates->refusedOfferNotice());
}

void UserPreferencesPage::applyStoredSeedingChoice(UpdateManager* manager, bool stored)
{
    // Sharing hashes the installation and announces this node: it runs when the stored
    // choice changes, never merely because the page was shown again.
    if (m_appliedSeeding == stored) {
        return;
    }
    // The choice is recorded even when the manager already agrees with it. With a stored true and
    // a manager that is already an update source, nothing is started, and the next refresh returns
    // at the check above.
    m_appliedSeeding = stored;
    if (manager->isUpdateSource() != stored) {
        manager->enableUpdateSharing(stored);
    }
}

// Starts a check and reports on it later. The call to the manager returns no result here, so the
// page waits a fixed time and then asks the manager whether it has an offer.
void UserPreferencesPage::checkForUpdates()
{
    if (!m_networkManager) {
        qWarning().noquote() << "[UserPreferencesPage] Cannot check updates - no NetworkManager";
        return;
    }
    UpdateManager* updates = updateManager();
    if (!updates) {
        qWarning().noquote() << "[UserPreferencesPage] Cannot check updates - no UpdateManager";
        setUpdateStatus(tr("Update system unavailable"), "red");
        return;
    }
    qInfo().noquote() << "[UserPreferencesPage] Manual update check triggered";
    // Disabled until the timer below fires, so that clicks cannot start overlapping checks and
    // timers.
    m_form->checkUpdatesButton->setEnabled(false);
    m_form->checkUpdatesButton->setText(tr("Checking..."));
    setUpdateStatus(tr("Checking for updates..."), "blue");
    updates->checkForUpdates();
    // Passing this as the context drops the callback if the page is destroyed during the wait. The
    // manager is looked up again when the timer fires instead of being captured, since it may be
    // gone by then; showAvailableUpdate() accepts null.
    QTimer::singleShot(s_manualCheckResultDelayMs, this, [this]() {
        m_form->checkUpdatesButton->setEnabled(true);
        m_form->checkUpdatesButton->setText(tr("Check for Updates Now"));
        showAvailableUpdate(updateManager(), tr("No updates available"));
    });
}

// Asks for confirmation and starts the update, but does not wait for it. The download window,
// errors and the final restart question all follow from the manager's signals.
void UserPreferencesPage::installUpdate()
{
    if (!m_networkManager) {
        qWarning().noquote() << "[UserPreferencesPage] Cannot install update - no NetworkManager";
        return;
    }
    UpdateManager* updates = updateManager();
    // The offer is checked again at the click, because the button reflects the state of the last
    // refresh or check, which may be out of date.
    if (!updates || !updates->hasUpdateAvailable()) {
        m_prompts->warning(this, tr("No Update"), tr("No update is available for installation."));
        return;
    }
    if (!m_prompts->question(this, tr("Install Update"),
            tr("Install update to version %1?\n\nThe application will restart after installation.")
                .arg(updates->getAvailableVersion().toString()))) {
        return;
    }
    qInfo().noquote() << "[UserPreferencesPage] Starting update installation...";
    setUpdateStatus(tr("Downloading update..."), "blue");
    updates->startUpdate();
}

// Applies the choice to the running manager first and then stores it. Without a manager nothing is
// stored or announced; without a secure store the choice still takes effect, but is not saved
// here.
void UserPreferencesPage::onAutoUpdateToggled(bool on)
{
    UpdateManager* updates = updateManager();
    if (!updates) {
        return;
    }
    qInfo().noquote() << "[UserPreferencesPage] Fully-automatic updates" << (on ? "enabled" : "disabled");
    updates->setAutoUpdateEnabled(on);
    if (SecureSettingsManager* store = secureStore()) {
        store->setSecureValue(QStringLiteral("auto_update_enabled"), on);
        // Writes the value out now, so it does not depend on a later orderly exit.
        store->sync();
        qInfo().noquote() << "[UserPreferencesPage] Saved auto_update_enabled to secure settings";
    }
    Q_EMIT settingsChanged();
}

// Handles a change made by the user, while applyStoredSeedingChoice() handles one found in the
// store.
void UserPreferencesPage::onUpdateSeedingToggled(bool on)
{
    UpdateManager* updates = updateManager();
    if (!updates) {
        return;
    }
    qInfo().noquote() << "[UserPreferencesPage] Update seeding" << (on ? "enabled" : "disabled");
    updates->enableUpdateSharing(on);
    // Keeps the next refreshUpdateStatus() from treating this choice as new and applying it a
    // second time.
    m_appliedSeeding = on;
    if (SecureSettingsManager* store = secureStore()) {
        store->setSecureValue(QStringLiteral("update_seeding_enabled"), on);
        store->sync();
        qInfo().noquote() << "[UserPreferencesPage] Saved update_seeding_enabled to secure settings";
    }
    m_form->shareUpdateFilesButton->setEnabled(on);
}

// Creates the download window on first use and hands out the same one afterwards. Its signals are
// connected only at creation, so reusing it cannot make one click on cancel, pause or resume act
// twice.
UpdateDownloadWindow* UserPreferencesPage::ensureDownloadWindow()
{
    if (m_downloadWindow) {
        return m_downloadWindow;
    }
    m_downloadWindow = new UpdateDownloadWindow(this, m_prompts);
    // The page stays the owner, but the flag makes the child a top-level window; otherwise it
    // would be drawn inside the page.
    m_downloadWindow->setWindowFlag(Qt::Window);
    if (UpdateManager* updates = updateManager()) {
        connect(m_downloadWindow, &UpdateDownloadWindow::cancelRequested, updates, &UpdateManager::cancelUpdate);
        connect(m_downloadWindow, &UpdateDownloadWindow::pauseRequested, updates, &UpdateManager::pauseUpdate);
        connect(m_downloadWindow, &UpdateDownloadWindow::resumeRequested, updates, &UpdateManager::resumeUpdate);
    }
    connect(m_downloadWindow, &UpdateDownloadWindow::backgroundRequested, this,
        &UserPreferencesPage::onDownloadInBackground);
    return m_downloadWindow;
}

// The file count is set before the window is shown, so the user does not first see a count left
// from an earlier download.
void UserPreferencesPage::onDownloadStarted(int totalFiles)
{
    UpdateDownloadWindow* window = ensureDownloadWindow();
    window->setTotalFiles(totalFiles);
    window->show();
}

void UserPreferencesPage::onDownloadInBackground()
{
    // The notice stays where the user looks for downloads: the main window's status bar.
    if (g_mainWindow) {
        g_mainWindow->showDownloadStatus(
            tr("Update is downloading in the background. You'll be notified when it's complete."));
    }
}

// The message goes to the download window if there is one and to a message box in either case,
// since an update can fail before any window was opened.
void UserPreferencesPage::onUpdateError(const QString& message)
{
    if (m_downloadWindow) {
        m_downloadWindow->setOverallStatus(message);
    }
    m_prompts->warning(this, tr("Update Error"), message);
}

// With automatic updates on, the page only reports the restart and asks nothing. Otherwise the
// user chooses, and any result but the first button leads to the notice that the new version
// starts next time.
void UserPreferencesPage::onUpdateComplete(const QString& message)
{
    if (m_downloadWindow) {
        m_downloadWindow->setComplete(true, message);
    }
    UpdateManager* updates = updateManager();
    if (updates && updates->isAutoUpdateEnabled()) {
        setUpdateStatus(tr("Update installed — restarting automatically..."), "green");
        return;
    }
    const int choice = m_prompts->choose(this, tr("Update Complete"),
        tr("The update has been installed successfully.\n\nWould you like to restart ZirovaNet now to use the new "
           "version?"),
        { tr("Restart Now"), tr("Restart Later") });
    // The result is the index into the button list above, so 0 is "Restart Now". Reordering the
    // buttons means changing this test too.
    if (choice == 0 && updates) {
        updates->restartNow();
        return;
    }
    m_prompts->information(this, tr("Restart Required"),
        tr("The new version will be activated the next time you start ZirovaNet."));
}

// Opens the dialog at once with a placeholder text and fills it from a worker thread. The sharing
// and version checks come first, so the dialog opens only when this node is an update source and
// its version can be read.
void UserPreferencesPage::manageSharedFiles()
{
    if (!m_networkManager) {
        return;
    }
    UpdateManager* updates = updateManager();
    if (!updates || !updates->isUpdateSource()) {
        m_prompts->information(this, tr("Update Sharing"), tr("Enable update seeding first to share update files."));
        return;
    }
    VersionManager* versions = updates->getVersionManager();
    if (!versions) {
        m_prompts->warning(this, tr("Error"), tr("Version manager unavailable."));
        return;
    }
    // One dialog at a time: a second request brings the open one forward and does not hash the
    // installation again.
    if (m_sharedFilesDialog) {
        m_sharedFilesDialog->raise();
        m_sharedFilesDialog->activateWindow();
        return;
    }
    SecureSettingsManager* store = secureStore();
    const bool developerMode = store && store->getSecureValue(QStringLiteral("developer_mode"), false).toBool();

    auto* dialog = new QDialog(this);
    // Closing destroys the dialog, so the next opening builds a new one with a fresh listing.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Shared Update Files"));
    dialog->setMinimumSize(500, 400);
    auto* layout = new QVBoxLayout(dialog);
    auto* summaryLabel = new QLabel(tr("Listing the shared files..."), dialog);
    summaryLabel->setObjectName(QStringLiteral("sharedFilesSummary"));
    // The summary includes a version and an installer file name; as plain text, neither can be
    // taken for markup.
    summaryLabel->setTextFormat(Qt::PlainText);
    summaryLabel->setWordWrap(true);
    layout->addWidget(summaryLabel);
    auto* files = new QPlainTextEdit(dialog);
    files->setObjectName(QStringLiteral("sharedFilesList"));
    files->setReadOnly(true);
    files->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(files);
    auto* note = new QLabel(tr("These files are automatically shared with peers requesting updates."), dialog);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* ok = new QPushButton(tr("OK"), dialog);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    layout->addWidget(ok);
    m_sharedFilesDialog = dialog;
    // open() returns immediately, unlike exec(), so the code below can start the worker while the
    // dialog is already visible.
    dialog->open();

    // Hashing every installed file takes as long as reading them: it runs on a worker thread,
    // and the dialog fills in when it is done.
    const QString directory = updates->applicationDirectory();
    const QString version = versions->getCurrentVersion().toString();
    // These values are read here on the page's thread and copied into the callbacks, so neither
    // one needs the manager after the method returns.
    const bool installer = updates->hasInstallerAvailable();
    const QString installerName = updates->getInstallerFilename();
    // Shared by the worker, which fills the list, and the finished handler, which reads it. Shared
    // ownership keeps the list alive for whichever needs it longest, even when the dialog closes
    // during hashing. The two never use it at once, because the handler runs after the worker's
    // function has returned.
    auto manifest = std::make_shared<QList<FileManifest>>();
    // The worker takes no pointer to the version manager: a QPointer checked on the worker
    // would not keep the manager from going (shut-down) while the files are hashed.
    QThread* worker = QThread::create([directory, developerMode, manifest]() {
        *manifest = VersionManager::generateManifest(directory, developerMode);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // With the dialog as context, the handler runs in the dialog's thread, where widgets may be
    // changed, and is dropped if the dialog is gone. That is also why the raw pointers to its
    // child widgets can be captured.
    connect(worker, &QThread::finished, dialog,
        [summaryLabel, files, manifest, version, developerMode, installer, installerName]() {
            qint64 totalBytes = 0;
            QString fileList;
            for (const FileManifest& file : std::as_const(*manifest)) {
                totalBytes += file.size;
                // Both values are put in by one arg() call, so a file name that itself contains
                // "%2" is not replaced. Files of 512 and 1024 bytes are listed as "512 B" and "1.0
                // KB", and their total of 1536 appears as "1.5 KB".
                fileList += QStringLiteral("  • %1 (%2)\n").arg(file.filename, fileSizeText(file.size));
            }
            QString summary = tr("Shared Update Files\n\n");
            summary += tr("Current Version: v%1").arg(version) + QLatin1Char('\n');
            summary += tr("Mode: %1\n").arg(developerMode ? tr("Developer/Tester") : tr("Release"));
            summary += tr("Runtime Files: %1\n").arg(manifest->size());
            summary += tr("Total Size: %1\n\n").arg(fileSizeText(totalBytes));
            summary += installer ? tr("Full Installer: %1\n\n").arg(installerName)
                                 : tr("Sharing update files only (no full installer)\n\n");
            summaryLabel->setText(summary);
            files->setPlainText(fileList);
        });
    worker->start();
}

// ---- developer mode and build track ----

void UserPreferencesPage::storeDeveloperMode(bool enabled)
{
    // Does nothing without a secure store. The sync matters because a switch of build may follow
    // directly and restart the program.
    if (SecureSettingsManager* store = secureStore()) {
        store->setSecureValue(QStringLiteral("developer_mode"), enabled);
        store->sync();
    }
}

// Takes the value that could not be reached, not the one to return to: after a failed switch to
// debug it is called with true, clears the box and stores false. The box's signals are blocked, or
// undoing the choice would count as a new toggle and ask the user again.
void UserPreferencesPage::revertDeveloperMode(bool enabled)
{
    {
        const QSignalBlocker blocker(m_form->developerModeCheckBox);
        m_form->developerModeCheckBox->setChecked(!enabled);
    }
    storeDeveloperMode(!enabled);
}

// Decides between three cases: the running build already fits the choice, the other build is
// installed and can be started, or it has to be fetched first. Nothing is stored until the user
// has confirmed, except in the first case, where no switch is needed.
void UserPreferencesPage::onDeveloperModeToggled(bool enabled)
{
    if (!m_networkManager) {
        return;
    }
    const QString track = m_networkManager->getCurrentBuildTrack();
    // Only the exact string "DEBUG" counts as the debug track; whatever else the network manager
    // reports is treated as release.
    const bool onDebugTrack = track == QLatin1String("DEBUG");
    qDebug().noquote() << "[UserPreferencesPage] Developer mode toggle requested:" << "enabled ="
                       << (enabled ? "true" : "false") << "| current track =" << ('"' + track + '"');
    // True when both say debug or both say release, for example the box ticked while the track is
    // "DEBUG".
    if (enabled == onDebugTrack) {
        qDebug().noquote() << "[UserPreferencesPage] Already in correct track, just saving preference";
        storeDeveloperMode(enabled);
        Q_EMIT settingsChanged();
        return;
    }
    // The confirmation names only what happens: the other build is started, after it has been
    // fetched from a peer and checked against the release signature when it is not installed.
    const bool installed = m_binarySwitcher->targetBinaryExists(enabled);
    const QString title = enabled ? tr("Switch to Developer Mode?") : tr("Switch to Release Mode?");
    QString text = enabled
        ? tr("This will:\n• Restart ZirovaNet into debug mode\n• Connect you to "
             "developers/testers\n• Expose you to pre-release bugs\n\nContinue?")
        : tr("This will:\n• Restart ZirovaNet into release mode\n• Connect you to "
             "stable release users\n\nContinue?");
    if (!installed) {
        text = enabled ? tr("The debug build is not installed beside this one. It "
                            "will be fetched from a peer that serves it and started only if it matches its signed "
                            "release. This can take a minute or more.\n\nContinue?")
                       : tr("The release build is not installed beside this one. It "
                            "will be fetched from a peer that serves it and started only if it matches its signed "
                            "release. This can take a minute or more.\n\nContinue?");
    }
    if (!m_prompts->question(this, title, text)) {
        qDebug().noquote() << "[UserPreferencesPage] User cancelled binary switch";
        // Nothing has been stored yet at this point, so putting the box back is enough and
        // revertDeveloperMode() is not needed.
        const QSignalBlocker blocker(m_form->developerModeCheckBox);
        m_form->developerModeCheckBox->setChecked(!enabled);
        return;
    }
    // Stored before the switch so that the choice is already saved when the program restarts. The
    // failure paths below undo it.
    storeDeveloperMode(enabled);
    qDebug().noquote() << "[UserPreferencesPage] Saved developer_mode to secure settings";
    if (!installed) {
        UpdateManager* updates = updateManager();
        if (!updates) {
            m_prompts->critical(this, tr("Download Error"),
                tr("The %1 build is not installed, and it cannot be fetched from peers right now.")
                    .arg(enabled ? tr("debug") : tr("release")));
            revertDeveloperMode(enabled);
            return;
        }
        qInfo().noquote() << "[UserPreferencesPage] Target binary does not exist; fetching it from peers";
        // The switch is not made here. It follows in onOtherBuildDownloaded() once the fetch
        // reports success.
        downloadOtherBuild(updates, enabled);
        return;
    }
    qDebug().noquote() << "[UserPreferencesPage] Target binary exists, initiating switch";
    if (!m_binarySwitcher->switchBinaryTrack(enabled)) {
        qDebug().noquote() << "[UserPreferencesPage] Binary switch failed";
        revertDeveloperMode(enabled);
    }
}

// Starts the fetch of the build that is not installed. The caller has already stored the new mode,
// so a refusal here has to revert it.
void UserPreferencesPage::downloadOtherBuild(UpdateManager* updates, bool toDebug)
{
    // The completion and error signals must reach this page even if no refresh has connected it
    // yet; a repeated call has no effect.
    connectUpdateManager(updates);
    // Checked before m_otherBuildWanted is set, so a refused request does not overwrite the
    // direction of a fetch already under way.
    if (updates->isBinaryTrackDownloadActive()) {
        m_prompts->critical(this, tr("Download Error"), tr("Download already in progress"));
        revertDeveloperMode(toDebug);
        return;
    }
    // Set before the download starts, because the progress, completion and error handlers ignore
    // their signals while it is empty.
    m_otherBuildWanted = toDebug;
    UpdateDownloadWindow* window = ensureDownloadWindow();
    window->setWindowTitle(toDebug ? tr("Downloading Debug Binary") : tr("Downloading Release Binary"));
    window->show();
    updates->downloadBinaryTrack(toDebug, toDebug ? m_binarySwitcher->getDebugBinaryPath()
                                                  : m_binarySwitcher->getReleaseBinaryPath());
}

// Claims the end of a fetch for the caller. It returns false when this page has none pending,
// which makes the handlers skip signals for fetches started elsewhere and a second signal for one
// already finished. *toDebug is written only when it returns true.
bool UserPreferencesPage::endOtherBuildFetch(bool* toDebug)
{
    if (!m_otherBuildWanted) {
        return false;
    }
    *toDebug = *m_otherBuildWanted;
    // Cleared before the window closes, so whatever reacts to the closing finds no fetch pending.
    m_otherBuildWanted.reset();
    if (m_downloadWindow) {
        m_downloadWindow->close();
    }
    return true;
}

void UserPreferencesPage::onOtherBuildDownloaded(bool success, const QString& path)
{
    bool toDebug = false;
    if (!endOtherBuildFetch(&toDebug)) {
        return;
    }
    if (m_downloadWindow) {
        // The window carries the title of this fetch. Once it is dropped, ensureDownloadWindow()
        // builds a new one for the next download. deleteLater() leaves the deletion to the event
        // loop, after any handler still running.
        m_downloadWindow->deleteLater();
        m_downloadWindow = nullptr;
    }
    qInfo().noquote() << "[UserPreferencesPage] Other build fetched to" << path;
    // The switch is tried only after a successful fetch. A failed fetch and a failed switch end
    // alike, with the box and the stored mode back at the running build's side.
    if (!success || !m_binarySwitcher->switchBinaryTrack(toDebug)) {
        revertDeveloperMode(toDebug);
    }
}

// The pending fetch is ended before the message box opens, so signals that arrive while the box is
// up find nothing left to handle.
void UserPreferencesPage::onOtherBuildDownloadFailed(const QString& error)
{
    bool toDebug = false;
    if (!endOtherBuildFetch(&toDebug)) {
        return;
    }
    m_prompts->critical(this, tr("Download Error"), error);
    revertDeveloperMode(toDebug);
}
