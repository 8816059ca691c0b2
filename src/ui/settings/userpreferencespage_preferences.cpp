/*
 * Moves settings between the page's widgets and the objects that keep them: the secure store,
 * plain QSettings, the network manager, the update manager and the cache manager. Loading and
 * change handling run in opposite directions. Loading puts a value into a widget while its signals
 * are blocked or not yet connected, so showing a setting is not taken for a change; a handler
 * stores or forwards the new value first and emits its signals last. The refresh interval has two
 * receivers, the secure store and the update manager. The cache widgets do not exist until
 * setContentCacheManager() has received a manager, so updateCacheDisplay() checks for both.
 */
#include "content/contentcachemanager.h"
#include "core/loggingutils.h"
#include "core/securesettingsmanager.h"
#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/settings/userpreferencesform.h"
#include "ui/settings/userpreferencespage.h"
#include "update/updatemanager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Used in both directions, dividing the manager's byte limit for display and multiplying the
// slider's value when it is applied, so a limit set as 200 MB is shown as 200 MB again.
constexpr qint64 s_bytesPerMegabyte = 1048576;

} // namespace

// ---- encryption keys ----

bool UserPreferencesPage::isEncryptionActive() const
{
    // Without a network manager the answer is no, even if the store already holds a new key.
    if (!m_networkManager) {
        return false;
    }
    if (m_networkManager->isEncryptionEnabled()) {
        return true;
    }
    // A key generated a moment ago already encrypts the settings: it counts as active too, so
    // the user is not offered to generate it again right after "Success".
    SecureSettingsManager* store = secureStore();
    // Both conditions must hold: a freshly generated key under any other encryption mode does not
    // count as active. A missing store gives false.
    return store && store->keyStatus() == SecureSettingsManager::NewKeyGenerated && store->encryptionMode() == 1;
}

// The three buttons follow one answer: generating and importing are offered only while no key is
// active, exporting only while one is. It has to run again after anything that changes the answer,
// as generateEncryptionKeys() does. Without a network manager the buttons keep their present
// state.
void UserPreferencesPage::updateEncryptionStatus()
{
    if (!m_networkManager) {
        return;
    }
    const bool active = isEncryptionActive();
    const UserPreferencesForm& ui = *m_form;
    ui.generateKeysButton->setEnabled(!active);
    ui.generateKeysButton->setToolTip(active ? tr("Encryption keys already generated and active")
                                             : tr("Generate new encryption keys to secure your settings"));
    ui.exportKeysButton->setEnabled(active);
    ui.exportKeysButton->setToolTip(
        active ? tr("Export your encryption keys for backup or device sync") : tr("No encryption keys to export"));
    ui.importKeysButton->setEnabled(!active);
    ui.importKeysButton->setToolTip(
        active ? tr("Encryption keys already active") : tr("Import encryption keys from another device"));
    qDebug().noquote() << "[UserPreferencesPage] Updated encryption status - Enabled:" << (active ? "true" : "false");
}

// Goes through its checks in order, and each early return leaves the settings untouched: no
// network manager, a key already active, the user declining. The active check is repeated here
// although the button is disabled in that state, because this is a public slot that can be called
// without the button.
void UserPreferencesPage::generateEncryptionKeys()
{
    if (!m_networkManager) {
        return;
    }
    if (isEncryptionActive()) {
        m_prompts->information(this, tr("Encryption Already Active"),
            tr("Encryption keys have already been generated and are currently active.\n\nYour settings are being "
               "encrypted with a secure key.\n\nTo generate new keys, you would need to export your current data "
               "first (this feature will be available in Phase 2)."));
        return;
    }
    if (!m_prompts->question(this, tr("Generate Encryption Keys"),
            tr("This will generate new encryption keys to secure your settings and user data.\n\nYour existing "
               "settings will be migrated to secure storage.\n\nContinue?"))) {
        return;
    }
    // A failure ends here with a warning, before the buttons are updated and before
    // settingsChanged(), so listeners hear only of keys that were really set up.
    if (!m_networkManager->initializeUserSecurity()) {
        m_prompts->warning(this, tr("Error"),
            tr("Failed to generate encryption keys.\n\nPlease check the debug log for more information."));
        return;
    }
    m_prompts->information(
        this, tr("Success"), tr("Encryption keys generated successfully!\n\nYour settings are now secured and encrypted."));
    // isEncryptionActive() now accepts the new key through the store's key status even if the
    // network manager does not report encryption yet, and that is what turns the generate button
    // off.
    updateEncryptionStatus();
    Q_EMIT settingsChanged();
}

void UserPreferencesPage::exportEncryptionKeys()
{
    m_prompts->information(this, tr("Export Keys"),
        tr("Key export functionality will be implemented in Phase 2.\n\nThis will allow you to backup your "
           "encryption keys\nand sync them to other devices."));
}

void UserPreferencesPage::importEncryptionKeys()
{
    m_prompts->information(this, tr("Import Keys"),
        tr("Key import functionality will be implemented in Phase 2.\n\nThis will allow you to restore encryption "
           "keys\nfrom backup or sync them from other devices."));
}

// ---- verbose logging ----

void UserPreferencesPage::onVerboseLoggingToggled(bool enabled)
{
    qDebug().noquote() << "[UserPreferencesPage] Verbose logging" << (enabled ? "enabled" : "disabled");
    // This flag goes to plain QSettings, not to the secure store, so storing it does not depend on
    // that store being available.
    QSettings settings;
    settings.setValue(QStringLiteral("debug/verbose_logging"), enabled);
    // Writes the value out at once instead of leaving it to Qt's delayed write, so the choice is
    // already stored when the new logging level takes effect.
    settings.sync();
    applyVerboseLogging(enabled);
    qDebug().noquote() << "[LoggingUtils] Verbose logging" << (enabled ? "ENABLED" : "DISABLED");
    Q_EMIT settingsChanged();
}

void UserPreferencesPage::handleRemoteVerboseLoggingChange(bool enabled, const QString& adminName)
{
    // The network manager accepted the change from a ledger-verified administrator and stored
    // it; the page only shows it.
    qInfo().noquote() << "[UserPreferencesPage] Admin" << ('"' + adminName + '"')
                      << "remotely changed verbose logging to" << (enabled ? "enabled" : "disabled");
    {
        // The value is already stored, so the checkbox must change silently; a toggled signal
        // would look like the local user's own change. The blocker's scope ends before the message
        // box opens, so the checkbox reacts normally again from then on.
        const QSignalBlocker blocker(m_form->verboseLoggingCheckBox);
        m_form->verboseLoggingCheckBox->setChecked(enabled);
    }
    // The box has no parent, so it is not tied to this page, which may be hidden when the change
    // arrives. Both values go into a single arg() call, which replaces the markers in one pass: an
    // administrator name containing "%2" is shown as it is.
    m_prompts->information(nullptr, tr("Verbose Logging Updated"),
        tr("Admin %1 has %2 verbose logging for troubleshooting.")
            .arg(adminName, enabled ? tr("enabled") : tr("disabled")));
}

// ---- refresh interval ----

void UserPreferencesPage::loadRefreshIntervalSetting()
{
    SecureSettingsManager* store = secureStore();
    if (!store) {
        return;
    }
    const QVariant stored = store->getSecureValue(QStringLiteral("peersWindow/refreshInterval"));
    // Never stored gives 15; anything else is forced into 5 to 300, so a stored 2 becomes 5 and
    // 1000 becomes 300. Text that is no number converts to 0 and also ends up as 5. The corrected
    // value is not written back.
    const int seconds = qBound(5, stored.isValid() ? stored.toInt() : 15, 300);
    {
        // Without the blocker, setValue() would emit valueChanged, and merely loading the page
        // could save the default as if the user had chosen it.
        const QSignalBlocker blocker(m_form->refreshIntervalSpinBox);
        m_form->refreshIntervalSpinBox->setValue(seconds);
    }
    qDebug().noquote() << "[UserPreferencesPage] Loaded refresh interval setting:" << seconds;
    // The update manager hears the stored interval, after it was loaded; it keeps its own
    // default while the user never chose one.
    if (stored.isValid()) {
        handOverUpdateCheckInterval(seconds);
    }
}

// Forwards an interval only when it differs from the last one handed over, so loading the page
// repeatedly with 30 stored makes one call. The remembered value starts at 0, which the loader's
// range excludes, so the first loaded interval gets through. It is recorded only after a real
// hand-over: while the update manager is missing nothing is remembered, and a later call tries
// again.
void UserPreferencesPage::handOverUpdateCheckInterval(int seconds)
{
    UpdateManager* updates = updateManager();
    if (!updates || seconds == m_handedOverInterval) {
        return;
    }
    updates->setUpdateCheckInterval(seconds);
    m_handedOverInterval = seconds;
    qDebug().noquote() << "[UserPreferencesPage] Synced update check interval to" << seconds << "seconds";
}

void UserPreferencesPage::saveRefreshIntervalSetting()
{
    SecureSettingsManager* store = secureStore();
    if (!store) {
        return;
    }
    // The value comes from the spin box, not from the argument of onRefreshIntervalChanged(), so
    // the box must already hold the new number when this runs.
    const int seconds = m_form->refreshIntervalSpinBox->value();
    store->setSecureValue(QStringLiteral("peersWindow/refreshInterval"), seconds);
    store->sync();
    qDebug().noquote() << "[UserPreferencesPage] Saved refresh interval setting:" << seconds;
}

void UserPreferencesPage::onRefreshIntervalChanged(int seconds)
{
    saveRefreshIntervalSetting();
    handOverUpdateCheckInterval(seconds);
    Q_EMIT settingsChanged();
    qDebug().noquote() << "[UserPreferencesPage] Refresh interval changed to:" << seconds << "seconds";
}

// ---- workspace mode ----

void UserPreferencesPage::onWorkspaceModeToggled(bool checked)
{
    // Choosing another radio button toggles two of them, the old one off and the new one on. Only
    // the second event counts; otherwise one choice would be stored and announced twice.
    if (!checked) {
        return;
    }
    const UserPreferencesForm& ui = *m_form;
    // Advanced is the fallback: it is stored whenever neither of the other two buttons is checked.
    const QString mode = ui.autoSaveModeRadio->isChecked() ? QStringLiteral("auto")
        : ui.freshModeRadio->isChecked()                   ? QStringLiteral("fresh")
                                                           : QStringLiteral("advanced");
    qDebug().noquote() << "[UserPreferencesPage] Workspace mode changed to:" << ('"' + mode + '"');
    if (SecureSettingsManager* store = secureStore()) {
        store->setSecureValue(QStringLiteral("workspace/mode"), mode);
        store->sync();
    }
    // Both signals go out even when there was no store to write to, so the new mode can still take
    // effect for the running session.
    Q_EMIT settingsChanged();
    Q_EMIT workspaceModeChanged(mode);
}

// ---- content cache ----

void UserPreferencesPage::setContentCacheManager(ContentCacheManager* manager)
{
    m_cacheManager = manager;
    // A null manager only clears the pointer. A group built earlier stays on the page, and its
    // handlers then skip the manager.
    if (!m_cacheManager) {
        return;
    }
    // The widgets must exist before the display is filled. A later call finds the slider present
    // and builds nothing, and the unique connections keep the same manager from being connected
    // twice.
    buildCacheSettingsUi();
    updateCacheDisplay();
    connect(m_cacheManager, &ContentCacheManager::cacheSizeChanged, this, &UserPreferencesPage::updateCacheDisplay,
        Qt::UniqueConnection);
    connect(m_cacheManager, &ContentCacheManager::cacheCleared, this, &UserPreferencesPage::updateCacheDisplay,
        Qt::UniqueConnection);
}

void UserPreferencesPage::buildCacheSettingsUi()
{
    auto* pageLayout = qobject_cast<QVBoxLayout*>(layout());
    // The slider pointer doubles as the mark that the group was built. The manager must be set
    // before this method is called, as it is read below without a check.
    if (m_cacheSlider || !pageLayout) {
        return;
    }
    m_cacheGroup = new QGroupBox(tr("Content Cache (Re-hosting)"), this);
    auto* column = new QVBoxLayout(m_cacheGroup);
    column->setSpacing(8);
    auto* help = new QLabel(tr("Favorited pages are cached locally so you can re-host them to other peers. Adjust the "
                               "maximum storage space below."),
        m_cacheGroup);
    help->setWordWrap(true);
    help->setStyleSheet(QStringLiteral("color: #595959; font-size: 10pt;"));
    column->addWidget(help);

    auto* sizeRow = new QHBoxLayout();
    sizeRow->addWidget(new QLabel(tr("Max cache size:"), m_cacheGroup));
    m_cacheSlider = new QSlider(Qt::Horizontal, m_cacheGroup);
    m_cacheSlider->setRange(10, 1000);
    m_cacheSlider->setSingleStep(10);
    m_cacheSlider->setPageStep(50);
    m_cacheSlider->setTickPosition(QSlider::TicksBelow);
    m_cacheSlider->setTickInterval(100);
    sizeRow->addWidget(m_cacheSlider, 1);
    m_cacheSizeLabel = new QLabel(m_cacheGroup);
    m_cacheSizeLabel->setMinimumWidth(70);
    sizeRow->addWidget(m_cacheSizeLabel);
    column->addLayout(sizeRow);

    auto* usageRow = new QHBoxLayout();
    usageRow->addWidget(new QLabel(tr("Current usage:"), m_cacheGroup));
    m_cacheUsageBar = new QProgressBar(m_cacheGroup);
    m_cacheUsageBar->setRange(0, 100);
    m_cacheUsageBar->setTextVisible(true);
    m_cacheUsageBar->setStyleSheet(QStringLiteral(
        "QProgressBar { border: 1px solid #ccc; border-radius: 3px; text-align: center; height: 18px; }"
        "QProgressBar::chunk { background-color: #3498db; border-radius: 3px; }"));
    usageRow->addWidget(m_cacheUsageBar, 1);
    m_cacheUsageLabel = new QLabel(m_cacheGroup);
    m_cacheUsageLabel->setMinimumWidth(140);
    usageRow->addWidget(m_cacheUsageLabel);
    column->addLayout(usageRow);

    auto* clearRow = new QHBoxLayout();
    clearRow->addStretch();
    m_clearCacheButton = new QPushButton(tr("Clear All Cached Content"), m_cacheGroup);
    m_clearCacheButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #c0392b; color: white; font-weight: bold; padding: 6px 16px; "
        "border-radius: 4px; }QPushButton:hover { background-color: #a93226; }"));
    clearRow->addWidget(m_clearCacheButton);
    clearRow->addStretch();
    column->addLayout(clearRow);
    column->addSpacing(12);

    auto* policyHelp = new QLabel(tr("<b>Attachment Downloads</b> — When viewing a shared page with videos or other "
                                     "large files, choose how they are fetched:"),
        m_cacheGroup);
    policyHelp->setWordWrap(true);
    policyHelp->setStyleSheet(QStringLiteral("color: #595959; font-size: 10pt;"));
    column->addWidget(policyHelp);
    auto* policyRow = new QHBoxLayout();
    policyRow->addWidget(new QLabel(tr("Download policy:"), m_cacheGroup));
    m_cachePolicyBox = new QComboBox(m_cacheGroup);
    m_cachePolicyBox->addItem(tr("Always download"), int(ContentCacheManager::AlwaysDownload));
    m_cachePolicyBox->addItem(tr("Favorites only"), int(ContentCacheManager::FavoritesOnly));
    m_cachePolicyBox->addItem(tr("Ask each time"), int(ContentCacheManager::AskEachTime));
    policyRow->addWidget(m_cachePolicyBox, 1);
    column->addLayout(policyRow);

    // Position and selection are set before the handlers are connected: building the group
    // changes no setting.
    m_cacheSlider->setValue(int(std::clamp<qint64>(m_cacheManager->maxCacheSize() / s_bytesPerMegabyte, 10, 1000)));
    connect(m_cacheSlider, &QSlider::valueChanged, this, [this](int megabytes) {
        m_cacheSizeLabel->setText(tr("%1 MB").arg(megabytes));
        // While the handle is dragged only the label follows: applying every intermediate
        // value would evict cached pages the user drags back past.
        if (!m_cacheSlider->isSliderDown()) {
            applyCacheLimit(megabytes);
        }
    });
    // Applies the final value of a drag, which the handler above held back. Keyboard and wheel
    // steps do not hold the handle down, so they are applied there directly.
    connect(m_cacheSlider, &QSlider::sliderReleased, this, [this]() { applyCacheLimit(m_cacheSlider->value()); });
    connect(m_clearCacheButton, &QPushButton::clicked, this, &UserPreferencesPage::clearCache);
    const int policyIndex = m_cachePolicyBox->findData(int(m_cacheManager->downloadPolicy()));
    // findData() returns -1 for a policy that is not in the list; the box then stays on its first
    // entry.
    if (policyIndex >= 0) {
        m_cachePolicyBox->setCurrentIndex(policyIndex);
    }
    connect(m_cachePolicyBox, &QComboBox::currentIndexChanged, this, &UserPreferencesPage::onCachePolicyChosen);
    // Places the group before the layout's last item, so with 8 items it goes in at index 7 and
    // the last one stays at the bottom.
    pageLayout->insertWidget(qMax(0, pageLayout->count() - 1), m_cacheGroup);
}

void UserPreferencesPage::updateCacheDisplay()
{
    if (!m_cacheManager || !m_cacheSlider) {
        return;
    }
    // With a limit of 104857600 bytes, 13107200 bytes used and 3 pages, the labels read "100 MB"
    // and "12.5 / 100 MB (3 page(s))". The slider is not moved here, so a size signal from the
    // manager cannot lead back into applyCacheLimit().
    const qint64 limit = m_cacheManager->maxCacheSize();
    m_cacheSizeLabel->setText(tr("%1 MB").arg(limit / s_bytesPerMegabyte));
    m_cacheUsageBar->setValue(int(m_cacheManager->cacheUsagePercent()));
    m_cacheUsageLabel->setText(tr("%1 / %2 MB (%n page(s))", nullptr, m_cacheManager->cachedPageCount())
                                   .arg(QString::number(double(m_cacheManager->currentCacheSize()) / s_bytesPerMegabyte, 'f', 1),
                                       QString::number(double(limit) / s_bytesPerMegabyte, 'f', 0)));
}

void UserPreferencesPage::applyCacheLimit(int megabytes)
{
    if (!m_cacheManager) {
        return;
    }
    // The product is computed in 64 bits, as an int would overflow from 2048 MB on.
    m_cacheManager->setMaxCacheSize(qint64(megabytes) * s_bytesPerMegabyte);
    qDebug().noquote() << "[UserPreferencesPage] Cache max size set to" << megabytes << "MB";
    updateCacheDisplay();
}

void UserPreferencesPage::clearCache()
{
    if (!m_prompts->question(
            this, tr("Clear Cache"), tr("This will remove all cached page content.\nAre you sure?"))) {
        return;
    }
    // Checked after the question, because the manager may be destroyed while the box is open; the
    // guarded pointer is null then.
    if (!m_cacheManager) {
        return;
    }
    m_cacheManager->clearAllCache();
    updateCacheDisplay();
    qDebug().noquote() << "[UserPreferencesPage] Cache cleared by user";
}

void UserPreferencesPage::onCachePolicyChosen(int index)
{
    // The policy is read from the entry's data, not from its position, so entries can be reordered
    // without changing what is set.
    const int policy = m_cachePolicyBox->itemData(index).toInt();
    if (m_cacheManager) {
        m_cacheManager->setDownloadPolicy(ContentCacheManager::DownloadPolicy(policy));
    }
    qDebug().noquote() << "[UserPreferencesPage] Attachment download policy set to" << policy;
    Q_EMIT settingsChanged();
}
