/*
 * Tracks live windows by key, snapshots their placement into named layouts and puts a chosen
 * layout back on screen. Saving runs from the window registry through captureWindowInfo into the
 * layout map and on to the store. Loading runs the other way, and records of windows that are not
 * registered wait in a pending map until registerWindow picks them up. Reported changes set an
 * unsaved flag and start a single-shot timer, which saves over the current layout, or over the
 * auto-save layout when there is no current one. Windows must be registered before a save, because
 * a layout without a usable window is refused.
 */
#include "ui/main/workspacelayoutmanager.h"

#include "core/securesettingsmanager.h"
#include "ui/main/windowgeometry.h"

#include <QDebug>
#include <QMainWindow>
#include <QWidget>

namespace {

const char* yesNo(bool value)
{
    return value ? "true" : "false";
}

QString rectText(const QRect& rect)
{
    return QStringLiteral("QRect(%1,%2 %3x%4)")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

} // namespace

// The settings service is a child of this object, so it outlives the destructor body, which still
// writes through the store. Auto-save stays off until enableAutoSave supplies an interval; the 0
// set here is only a placeholder.
WorkspaceLayoutManager::WorkspaceLayoutManager(QObject* parent)
    : QObject(parent)
    , m_settings(new SecureSettingsManager(this))
    , m_store(m_settings)
{
    qDebug().noquote() << "[WorkspaceLayoutManager] Initializing workspace layout manager";
    m_autoSaveTimer.setSingleShot(true);
    m_autoSaveTimer.setInterval(0);
    connect(&m_autoSaveTimer, &QTimer::timeout, this, &WorkspaceLayoutManager::performAutoSave);
    loadLayoutsFromStorage();
    m_currentLayoutName = m_store.currentLayoutName();
    m_defaultLayoutName = m_store.defaultLayoutName();
    qDebug().noquote() << "[WorkspaceLayoutManager] Initialized with" << m_layouts.size() << "layouts";
    qDebug().noquote() << "[WorkspaceLayoutManager] Current layout:" << m_currentLayoutName;
    qDebug().noquote() << "[WorkspaceLayoutManager] Default layout:" << m_defaultLayoutName;
}

WorkspaceLayoutManager::~WorkspaceLayoutManager()
{
    qDebug().noquote() << "[WorkspaceLayoutManager] Destructor called";
    // Listeners may already be half torn down, so the final save must not reach them through
    // layoutSaved or autoSaveTriggered.
    blockSignals(true);
    m_autoSaveTimer.stop();
    // Changes still waiting for the timer are saved now. This comes before the name is stored
    // because the save can change it: with no current layout it makes the auto-save layout
    // current.
    if (m_autoSaveEnabled && m_hasUnsavedChanges) {
        performAutoSave();
    }
    m_store.setCurrentLayoutName(m_currentLayoutName);
    // Also writes the lastUsed times that loadLayout changed in memory only.
    saveLayoutsToStorage();
}

void WorkspaceLayoutManager::registerMainWindow(QMainWindow* window)
{
    if (!window) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Cannot register null main window";
        return;
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Registering main window";
    registerWindow(QLatin1String(MainWindowKey), window);
}

void WorkspaceLayoutManager::registerWindow(const QString& windowKey, QWidget* window)
{
    if (!window) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Cannot register null window for type:" << windowKey;
        return;
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Registering window type:" << windowKey;
    // A second registration under the same key replaces the first. The old window's destroyed
    // connection has to go first, or its later destruction would remove the new window's entry.
    if (m_windows.contains(windowKey)) {
        unregisterWindow(windowKey);
    }
    m_windows.insert(windowKey, window);
    // Removal goes by key, so the lambda never touches the window, which is already being
    // destroyed when the signal arrives.
    connect(window, &QObject::destroyed, this, [this, windowKey] {
        m_windows.remove(windowKey);
        m_pendingRestorations.remove(windowKey);
    });

    const auto pending = m_pendingRestorations.constFind(windowKey);
    if (pending == m_pendingRestorations.constEnd()) {
        return;
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Applying pending restoration for:" << windowKey;
    // Taken out of the map at once, so one deferred record is applied to one registration only.
    const WindowInfo info = m_pendingRestorations.take(windowKey);
    const QPointer<QWidget> target(window);
    // The manager as context object cancels the call if it is destroyed first, and the QPointer
    // covers a window closed during the delay.
    QTimer::singleShot(PendingRestoreDelayMs, Qt::PreciseTimer, this, [this, target, info] {
        if (!target) {
            return;
        }
        WindowInfo settled = info;
        // A window that is on screen by now was opened after the layout was restored. With a
        // record saved as hidden, restoreWindowInfo would make it vanish again, so the record is
        // switched to visible and only the placement is applied.
        if (target->isVisible()) {
            settled.isVisible = true;
        }
        restoreWindowInfo(target, settled);
    });
}

void WorkspaceLayoutManager::unregisterWindow(const QString& windowKey)
{
    const auto it = m_windows.find(windowKey);
    if (it == m_windows.end()) {
        return;
    }
    if (it.value()) {
        // Cuts all connections from this window to the manager, not just the destroyed handler
        // made in registerWindow. A deferred record under the key is left in place for the next
        // registration.
        disconnect(it.value(), nullptr, this, nullptr);
    }
    m_windows.erase(it);
    qDebug().noquote() << "[WorkspaceLayoutManager] Unregistered window type:" << windowKey;
}

// Reads the window without changing it; the caller must pass a non-null pointer. The rectangle
// excludes the window frame.
WorkspaceLayoutManager::WindowInfo WorkspaceLayoutManager::captureWindowInfo(
    QWidget* window, const QString& windowKey) const
{
    WindowInfo info;
    info.windowType = windowKey;
    info.geometry = window->geometry();
    info.isVisible = window->isVisible();
    info.isMaximized = window->windowState().testFlag(Qt::WindowMaximized);
    info.isMinimized = window->windowState().testFlag(Qt::WindowMinimized);
    // A main window also has docks and toolbars, and a normal size behind a maximised one, which
    // the plain rectangle cannot express. The raw bytes are stored as Base64 because JSON holds
    // text. The version 0 given to saveState must match the one in restoreWindowInfo, or Qt
    // refuses the state.
    if (const auto* mainWindow = qobject_cast<const QMainWindow*>(window)) {
        info.extraData.insert(
            QStringLiteral("windowState"), QString::fromLatin1(mainWindow->saveState(0).toBase64()));
        info.extraData.insert(
            QStringLiteral("windowGeometry"), QString::fromLatin1(mainWindow->saveGeometry().toBase64()));
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Captured info for" << windowKey
                       << "- Geometry:" << rectText(info.geometry) << "Visible:" << yesNo(info.isVisible)
                       << "Maximized:" << yesNo(info.isMaximized);
    return info;
}

// Builds a new record from the registered windows and makes it the current layout. An existing
// layout of that name is replaced as a whole. On failure, neither the map, the current name nor
// the storage is touched.
bool WorkspaceLayoutManager::saveCurrentLayout(const QString& name, const QString& description)
{
    if (name.isEmpty()) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Cannot save layout with empty name";
        return false;
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Saving current layout as:" << name;
    WorkspaceLayout layout;
    layout.name = name;
    layout.description = description;
    for (auto it = m_windows.constBegin(); it != m_windows.constEnd(); ++it) {
        if (!it.value()) {
            continue;
        }
        const WindowInfo info = captureWindowInfo(it.value(), it.key());
        // A window that has no size yet cannot be placed again; it must not cost the user the
        // placement of every other window.
        if (!info.isValid()) {
            qWarning().noquote() << "[WorkspaceLayoutManager] Leaving out window without a usable geometry:"
                                 << it.key();
            continue;
        }
        layout.windows.insert(it.key(), info);
    }
    // Reached with no windows when nothing is registered or every window was left out above.
    if (!layout.isValid()) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Invalid layout, cannot save";
        return false;
    }
    m_layouts.insert(name, layout);
    m_currentLayoutName = name;
    saveLayoutsToStorage();
    m_store.setCurrentLayoutName(name);
    Q_EMIT layoutSaved(name);
    qDebug().noquote() << "[WorkspaceLayoutManager] Successfully saved layout:" << name;
    return true;
}

// Returns true once the layout was found, even if some of its windows are only deferred. The new
// lastUsed time stays in memory until the next write of the whole set.
bool WorkspaceLayoutManager::loadLayout(const QString& name)
{
    const auto it = m_layouts.find(name);
    if (it == m_layouts.end()) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Layout not found:" << name;
        return false;
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Loading layout:" << name;
    it->lastUsed = QDateTime::currentDateTime();
    // A copy: a listener of the restore may change the map.
    const WorkspaceLayout layout = it.value();
    restoreLayout(layout);
    setCurrentLayoutName(name);
    Q_EMIT layoutLoaded(name);
    qDebug().noquote() << "[WorkspaceLayoutManager] Successfully loaded layout:" << name;
    return true;
}

// Works in two passes: it first asks for the windows that should be visible, then places what is
// registered and defers the rest. Windows saved as hidden are not asked for.
void WorkspaceLayoutManager::restoreLayout(const WorkspaceLayout& layout)
{
    qDebug().noquote() << "[WorkspaceLayoutManager] Restoring layout:" << layout.name;
    QStringList visibleKeys;
    for (auto it = layout.windows.constBegin(); it != layout.windows.constEnd(); ++it) {
        if (it.value().isVisible) {
            visibleKeys.append(it.key());
        }
    }
    if (!visibleKeys.isEmpty()) {
        // Must come before the placing loop: a directly connected listener can create and register
        // the windows during this call, so the lookup below already finds them.
        Q_EMIT windowsNeededForRestore(visibleKeys);
    }
    for (auto it = layout.windows.constBegin(); it != layout.windows.constEnd(); ++it) {
        qDebug().noquote() << "[WorkspaceLayoutManager] Processing window type:" << it.key()
                           << "from layout (visible:" << yesNo(it.value().isVisible) << ")";
        const QPointer<QWidget> window = m_windows.value(it.key());
        if (!window) {
            qDebug().noquote()
                << "[WorkspaceLayoutManager] Window not registered yet, will restore when available:"
                << it.key();
            // registerWindow applies this record later. A newer restore overwrites an older one
            // waiting under the same key.
            m_pendingRestorations.insert(it.key(), it.value());
            continue;
        }
        qDebug().noquote() << "[WorkspaceLayoutManager] Restoring registered window:" << it.key();
        restoreWindowInfo(window, it.value());
    }
}

void WorkspaceLayoutManager::restoreWindowInfo(QWidget* window, const WindowInfo& info)
{
    if (!window) {
        return;
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Restoring info for" << info.windowType
                       << "- Geometry:" << rectText(info.geometry) << "Visible:" << yesNo(info.isVisible)
                       << "Maximized:" << yesNo(info.isMaximized);
    // The rectangle is set even though the window gets hidden, so it is in the right place when it
    // is next shown.
    if (!info.isVisible) {
        window->setGeometry(info.geometry);
        window->hide();
        return;
    }
    // For a visible main window the saved bytes decide the placement and info.geometry is not
    // used; if an entry is absent, that part stays as it is. Geometry goes first so that docks and
    // toolbars are laid out in the restored window size.
    if (auto* mainWindow = qobject_cast<QMainWindow*>(window)) {
        const QJsonValue geometry = info.extraData.value(QStringLiteral("windowGeometry"));
        if (geometry.isString()) {
            WindowGeometry::restore(mainWindow, QByteArray::fromBase64(geometry.toString().toLatin1()));
        }
        const QJsonValue state = info.extraData.value(QStringLiteral("windowState"));
        if (state.isString()) {
            mainWindow->restoreState(QByteArray::fromBase64(state.toString().toLatin1()), 0);
        }
    } else {
        window->setGeometry(info.geometry);
    }
    // Maximised wins when both flags are set, as for a window minimised from its maximised state:
    // it comes back maximised, not minimised.
    if (info.isMaximized) {
        window->showMaximized();
    } else if (info.isMinimized) {
        window->showMinimized();
    } else {
        window->show();
    }
}

// Choosing a default also loads it, so the windows move at once unless that layout is already
// current.
void WorkspaceLayoutManager::saveAsDefaultLayout(const QString& name)
{
    if (!m_layouts.contains(name)) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Cannot set default to non-existent layout:" << name;
        return;
    }
    m_defaultLayoutName = name;
    m_store.setDefaultLayoutName(name);
    qDebug().noquote() << "[WorkspaceLayoutManager] Set default layout to:" << name;
    if (name == m_currentLayoutName) {
        qDebug().noquote() << "[WorkspaceLayoutManager] Layout already active, skipping redundant load";
        return;
    }
    loadLayout(name);
}

// Tries the default layout, then the last current one, and otherwise may schedule the creation of
// a first layout. The auto-save layout is not accepted as the fallback.
void WorkspaceLayoutManager::loadDefaultLayout()
{
    qDebug().noquote() << "[WorkspaceLayoutManager] Attempting to load default layout:"
                       << m_defaultLayoutName;
    qDebug().noquote() << "[WorkspaceLayoutManager] Available layouts:" << getLayoutNames();
    if (!m_defaultLayoutName.isEmpty() && m_layouts.contains(m_defaultLayoutName)) {
        // A copy, since loadLayout runs listeners that may change the member while the name is
        // still in use.
        const QString name = m_defaultLayoutName;
        qDebug().noquote() << "[WorkspaceLayoutManager] Loading default layout:" << name;
        loadLayout(name);
        setCurrentLayoutName(name);
        qDebug().noquote() << "[WorkspaceLayoutManager] Set current layout to default:" << name;
        return;
    }
    qDebug().noquote()
        << "[WorkspaceLayoutManager] No default layout to load (name empty or layout doesn't exist)";
    if (!m_currentLayoutName.isEmpty() && m_currentLayoutName != m_autoSaveLayoutName
        && m_layouts.contains(m_currentLayoutName)) {
        qDebug().noquote() << "[WorkspaceLayoutManager] Loading current layout as fallback:"
                           << m_currentLayoutName;
        loadLayout(m_currentLayoutName);
        return;
    }
    const QString defaultName = QLatin1String(WorkspaceLayoutStore::DefaultLayoutName);
    // Creation goes ahead with no layouts at all, or when the default name is "Default" but no
    // such layout exists. With only "Work" stored and a default of "Home", the method stops here;
    // with a default of "Default", it goes on.
    if (!m_layouts.isEmpty() && (m_layouts.contains(defaultName) || m_defaultLayoutName != defaultName)) {
        return;
    }
    qDebug().noquote()
        << "[WorkspaceLayoutManager] First run detected, creating initial Default layout after delay";
    // The delay gives windows time to register, as the new layout is a snapshot of them.
    QTimer::singleShot(
        InitialDefaultDelayMs, Qt::CoarseTimer, this, &WorkspaceLayoutManager::createInitialDefaultLayout);
}

void WorkspaceLayoutManager::createInitialDefaultLayout()
{
    if (m_windows.isEmpty()) {
        qDebug().noquote()
            << "[WorkspaceLayoutManager] No windows registered yet, cannot create initial layout";
        return;
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Creating initial Default layout with" << m_windows.size()
                       << "registered windows";
    const QString name = QLatin1String(WorkspaceLayoutStore::DefaultLayoutName);
    if (saveCurrentLayout(name, QStringLiteral("Initial default layout"))) {
        // The save has just made this layout current, so this call records the default without
        // reloading it.
        saveAsDefaultLayout(name);
        qDebug().noquote() << "[WorkspaceLayoutManager] Successfully created and set initial Default layout";
    }
}

bool WorkspaceLayoutManager::renameLayout(const QString& oldName, const QString& newName)
{
    if (!m_layouts.contains(oldName)) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Cannot rename layout, not found:" << oldName;
        return false;
    }
    // This also refuses renaming a layout to its own name, since that name is in the map.
    if (newName.isEmpty() || m_layouts.contains(newName)) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Invalid new name for layout:" << newName;
        return false;
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Renaming layout from" << oldName << "to" << newName;
    // The name is held twice, as map key and inside the record, and both must change together. The
    // current and default names follow below so that neither points at a missing layout.
    WorkspaceLayout layout = m_layouts.take(oldName);
    layout.name = newName;
    m_layouts.insert(newName, layout);
    if (m_currentLayoutName == oldName) {
        setCurrentLayoutName(newName);
    }
    if (m_defaultLayoutName == oldName) {
        m_defaultLayoutName = newName;
        m_store.setDefaultLayoutName(newName);
    }
    saveLayoutsToStorage();
    qDebug().noquote() << "[WorkspaceLayoutManager] Successfully renamed layout to:" << newName;
    return true;
}

bool WorkspaceLayoutManager::deleteLayout(const QString& name)
{
    if (!m_layouts.contains(name)) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Cannot delete layout, not found:" << name;
        return false;
    }
    // Keeping the default undeletable means the stored default name does not lose its layout here.
    if (name == m_defaultLayoutName) {
        qWarning().noquote() << "[WorkspaceLayoutManager] Cannot delete default layout:" << name;
        return false;
    }
    qDebug().noquote() << "[WorkspaceLayoutManager] Deleting layout:" << name;
    m_layouts.remove(name);
    if (m_currentLayoutName == name) {
        // With no current layout, the next auto-save goes to the auto-save layout instead of
        // bringing the deleted one back.
        setCurrentLayoutName(QString());
    }
    saveLayoutsToStorage();
    Q_EMIT layoutDeleted(name);
    qDebug().noquote() << "[WorkspaceLayoutManager] Successfully deleted layout:" << name;
    return true;
}

void WorkspaceLayoutManager::captureCurrentLayout()
{
    qDebug().noquote() << "[WorkspaceLayoutManager] Capturing current layout state";
    // Set even while auto-save is off, so a save after enabling it still knows about the change.
    m_hasUnsavedChanges = true;
    scheduleAutoSave();
    Q_EMIT layoutChanged();
}

void WorkspaceLayoutManager::onWindowGeometryChanged()
{
    captureCurrentLayout();
}

void WorkspaceLayoutManager::onWindowVisibilityChanged()
{
    captureCurrentLayout();
}

void WorkspaceLayoutManager::onWindowStateChanged()
{
    captureCurrentLayout();
}

void WorkspaceLayoutManager::scheduleAutoSave()
{
    // A running countdown is not restarted: the save follows the first change by one interval.
    if (m_autoSaveEnabled && !m_autoSaveTimer.isActive()) {
        m_autoSaveTimer.start();
    }
}

// Enabling does not start a countdown; the next reported change does. One already running starts
// over with the new interval.
void WorkspaceLayoutManager::enableAutoSave(bool enabled, int intervalMs)
{
    qDebug().noquote() << "[WorkspaceLayoutManager] Auto-save" << (enabled ? "enabled" : "disabled")
                       << "with interval:" << intervalMs << "ms";
    m_autoSaveEnabled = enabled;
    if (enabled) {
        m_autoSaveTimer.setInterval(intervalMs);
    } else {
        m_autoSaveTimer.stop();
    }
}

void WorkspaceLayoutManager::setAutoSaveLayoutName(const QString& name)
{
    m_autoSaveLayoutName = name.isEmpty() ? QStringLiteral("AutoSave") : name;
    qDebug().noquote() << "[WorkspaceLayoutManager] Auto-save layout name set to:" << m_autoSaveLayoutName;
}

// Called by the timer and the destructor, and open to outside callers, hence the repeated check of
// both flags.
void WorkspaceLayoutManager::performAutoSave()
{
    if (!m_autoSaveEnabled || !m_hasUnsavedChanges) {
        return;
    }
    // With "Work" current, "Work" itself is overwritten and described as "Auto-updated: Work".
    // With none current, the auto-save layout is written and becomes current through
    // saveCurrentLayout.
    const QString target = m_currentLayoutName.isEmpty() ? m_autoSaveLayoutName : m_currentLayoutName;
    qDebug().noquote() << "[WorkspaceLayoutManager] Performing auto-save to layout:" << target;
    const QString description = target == m_autoSaveLayoutName ? QStringLiteral("Auto-saved workspace layout")
                                                               : QStringLiteral("Auto-updated: ") + target;
    if (!saveCurrentLayout(target, description)) {
        // The unsaved flag stays set, so the next change or the destructor tries again.
        return;
    }
    m_hasUnsavedChanges = false;
    qDebug().noquote() << "[WorkspaceLayoutManager] Auto-save completed for layout:" << target;
    Q_EMIT autoSaveTriggered();
}

WorkspaceLayoutManager::WorkspaceLayout WorkspaceLayoutManager::getLayout(const QString& name) const
{
    return m_layouts.value(name);
}

void WorkspaceLayoutManager::saveLayoutsToStorage()
{
    m_store.saveLayouts(m_layouts);
}

void WorkspaceLayoutManager::loadLayoutsFromStorage()
{
    m_store.loadLayouts(&m_layouts);
}

// Changes the member and the stored value together, so the choice survives a restart without a
// write of all layouts.
void WorkspaceLayoutManager::setCurrentLayoutName(const QString& name)
{
    m_currentLayoutName = name;
    m_store.setCurrentLayoutName(name);
}
