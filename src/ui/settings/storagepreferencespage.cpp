/*
 * Lets the user choose a folder for each storage location that DataPathManager lists, with one row
 * per path key. buildUi() creates the rows once and files their widgets under the key in m_rows;
 * refreshPage() then fills them from the manager, which holds the real values. Browsing, resetting
 * one row and resetting all end the same way: change the manager, refresh the rows, emit
 * settingsChanged. A folder picked by the user has to pass unusableReason() and, for private
 * locations, a check on who can read it.
 */
#include "ui/settings/storagepreferencespage.h"

#include "ui/accounts/accountprompts.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryFile>
#include <QVBoxLayout>

// Null prompts fall back to the standard ones. The folder dialog is held as a function, so
// setDirectoryChooser() can replace it without touching onBrowse().
StoragePreferencesPage::StoragePreferencesPage(QWidget* parent, AccountPrompts* prompts)
    : QWidget(parent)
    , m_prompts(prompts ? prompts : &AccountPrompts::standard())
    , m_chooser([](QWidget* owner, const QString& caption, const QString& start) {
        return QFileDialog::getExistingDirectory(owner, caption, start, QFileDialog::ShowDirsOnly);
    })
{
    // refreshPage() walks m_rows, so the rows have to be built first.
    buildUi();
    refreshPage();
}

StoragePreferencesPage::~StoragePreferencesPage() = default;

// The chooser returns the chosen folder, or an empty string when the user cancels. onBrowse()
// calls it without a test, so it must be callable.
void StoragePreferencesPage::setDirectoryChooser(DirectoryChooser chooser)
{
    m_chooser = std::move(chooser);
}

void StoragePreferencesPage::buildUi()
{
    // Kept in a member because populateRow() adds its boxes to it, so it must be set before the
    // loop over the keys.
    m_pageLayout = new QVBoxLayout(this);
    m_pageLayout->setContentsMargins(16, 16, 16, 16);
    m_pageLayout->setSpacing(6);
    auto* title = new QLabel(tr("<b>Storage Locations</b>"), this);
    title->setStyleSheet(QStringLiteral("font-size: 15px; margin-bottom: 4px;"));
    m_pageLayout->addWidget(title);
    auto* intro = new QLabel(tr("Customise where ZirovaNet stores its data.  Changes will take effect the next time the "
                                "application starts.  Existing files are <b>not</b> moved automatically — copy them "
                                "yourself if needed."),
        this);
    intro->setWordWrap(true);
    intro->setStyleSheet(QStringLiteral("color: #595959; margin-bottom: 12px;"));
    m_pageLayout->addWidget(intro);
    for (DataPathManager::PathKey key : DataPathManager::allKeys()) {
        populateRow(key);
    }
    m_pageLayout->addSpacing(12);
    m_resetAllButton = new QPushButton(tr("Reset All to Defaults"), this);
    m_resetAllButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #c0392b; color: white; padding: 6px 18px; border-radius: 4px; "
        "} QPushButton:hover { background-color: #a93226; }"));
    m_pageLayout->addWidget(m_resetAllButton, 0, Qt::AlignLeft);
    connect(m_resetAllButton, &QPushButton::clicked, this, &StoragePreferencesPage::resetAll);
    m_pageLayout->addStretch();
}

void StoragePreferencesPage::populateRow(DataPathManager::PathKey key)
{
    auto* box = new QGroupBox(DataPathManager::labelForKey(key), this);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(4);
    RowWidgets row;
    row.pathEdit = new QLineEdit(box);
    row.pathEdit->setReadOnly(true);
    row.pathEdit->setStyleSheet(QStringLiteral("QLineEdit { background: #535353; }"));
    layout->addWidget(row.pathEdit);
    row.statusLabel = new QLabel(box);
    row.statusLabel->setStyleSheet(QStringLiteral("color: #595959; font-size: 11px;"));
    layout->addWidget(row.statusLabel);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    row.browseButton = new QPushButton(tr("Browse…"), box);
    row.browseButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #2471a3; color: white; padding: 4px 14px; border-radius: 3px; "
        "} QPushButton:hover { background-color: #1f618d; }"));
    row.resetButton = new QPushButton(tr("Reset"), box);
    row.resetButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #5d6d7e; color: white; padding: 4px 14px; border-radius: 3px; "
        "} QPushButton:hover { background-color: #4d5d6e; }"));
    buttons->addWidget(row.browseButton);
    buttons->addWidget(row.resetButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    // The lambdas capture the key by value, since the parameter is gone by the time a button is
    // clicked.
    connect(row.browseButton, &QPushButton::clicked, this, [this, key]() { onBrowse(key); });
    connect(row.resetButton, &QPushButton::clicked, this, [this, key]() { onReset(key); });
    m_pageLayout->addWidget(box);
    // The map keeps a copy of the pointers only; the widgets belong to the group box.
    m_rows.insert(key, row);
}

void StoragePreferencesPage::refreshPage()
{
    DataPathManager* paths = DataPathManager::instance();
    // Without a manager the rows simply keep what they show.
    if (!paths) {
        return;
    }
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
        const RowWidgets& row = it.value();
        row.pathEdit->setText(QDir::toNativeSeparators(paths->path(it.key())));
        // An overridden path gets its own colours and names the default it replaces. Both branches
        // set the whole style, so a row changes back after a reset.
        if (paths->hasOverride(it.key())) {
            row.statusLabel->setText(tr("Default: %1").arg(QDir::toNativeSeparators(paths->defaultPath(it.key()))));
            row.pathEdit->setStyleSheet(
                QStringLiteral("QLineEdit { background: #3b3522; color: #f2f2f2; border: 1px solid #8a7a3f; "
                               "selection-background-color: #5a4f2f; }"));
        } else {
            row.statusLabel->setText(tr("(using default)"));
            row.pathEdit->setStyleSheet(
                QStringLiteral("QLineEdit { background: #3a3a3a; color: #f2f2f2; border: 1px solid #5a5a5a; "
                               "selection-background-color: #505050; }"));
        }
    }
}

// Returns the reason to show the user, or an empty string when the folder can be used. A relative
// path is turned down first, because its meaning would depend on the working directory.
QString StoragePreferencesPage::unusableReason(const QString& directory)
{
    const QFileInfo info(directory);
    if (!info.isAbsolute()) {
        return tr("The folder %1 is not a full path.").arg(QDir::toNativeSeparators(directory));
    }
    if (!info.exists() || !info.isDir()) {
        return tr("The folder %1 does not exist.").arg(QDir::toNativeSeparators(directory));
    }
    // Permission bits do not tell the whole story (read-only mounts, access lists): write a
    // file and see.
    QTemporaryFile probe(QDir(directory).filePath(QStringLiteral(".zirovanet-write-test-XXXXXX")));
    // Opening creates the file, with the X's replaced by a unique ending; the probe deletes it
    // again when it goes out of scope.
    if (!probe.open()) {
        return tr("ZirovaNet cannot write to the folder %1.").arg(QDir::toNativeSeparators(directory));
    }
    return {};
}

// Any one of the four bits is enough: mode 0750 gives true through the group bits, 0700 gives
// false.
bool StoragePreferencesPage::readableByOthers(const QString& directory)
{
    const QFileDevice::Permissions permissions = QFileInfo(directory).permissions();
    return permissions
        & (QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
}

void StoragePreferencesPage::onBrowse(DataPathManager::PathKey key)
{
    DataPathManager* paths = DataPathManager::instance();
    if (!paths) {
        return;
    }
    const QString label = DataPathManager::labelForKey(key);
    const QString directory = m_chooser(this, tr("Choose directory for %1").arg(label), paths->path(key));
    // The user cancelled, so nothing changes and no message appears.
    if (directory.isEmpty()) {
        return;
    }
    const QString reason = unusableReason(directory);
    if (!reason.isEmpty()) {
        m_prompts->warning(this, tr("Folder Not Usable"),
            tr("%1\n\nThe %2 location was not changed.").arg(reason, label));
        return;
    }
    // Asked only for private locations, and only once the folder has proved usable; the user may
    // still accept the exposure.
    if (DataPathManager::isPrivateLocation(key) && readableByOthers(directory)) {
        const bool useAnyway = m_prompts->question(this, tr("Folder Readable by Others"),
            tr("Other users of this computer can read the folder %1. The %2 kept there would be exposed to them.\n\n"
               "Restrict the folder to your account first, or choose another one. Use it anyway?")
                .arg(QDir::toNativeSeparators(directory), label));
        if (!useAnyway) {
            return;
        }
    }
    // Nothing is stored before this line, so each early return above leaves the old location in
    // place.
    paths->setOverride(key, directory);
    refreshPage();
    Q_EMIT settingsChanged();
    m_prompts->information(this, tr("Path Updated"),
        tr("The %1 path has been updated.\n\nThe change will take full effect after restarting ZirovaNet.\n\nIf you "
           "have existing data at the old location, you may want to copy or move it to the new directory.")
            .arg(label));
}

void StoragePreferencesPage::onReset(DataPathManager::PathKey key)
{
    DataPathManager* paths = DataPathManager::instance();
    // Without an override there is nothing to undo, so a click on a default row emits no
    // settingsChanged.
    if (!paths || !paths->hasOverride(key)) {
        return;
    }
    paths->setOverride(key, QString());
    refreshPage();
    Q_EMIT settingsChanged();
}

void StoragePreferencesPage::resetAll()
{
    // Asks first, since this drops the overrides of all rows together; settingsChanged is then
    // emitted once, not per row.
    if (!m_prompts->question(
            this, tr("Reset All Paths"), tr("Revert all storage paths to their platform defaults?"))) {
        return;
    }
    DataPathManager* paths = DataPathManager::instance();
    if (!paths) {
        return;
    }
    paths->clearAllOverrides();
    refreshPage();
    Q_EMIT settingsChanged();
}
