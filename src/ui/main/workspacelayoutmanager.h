#pragma once

#include "ui/main/workspacelayoutrecord.h"
#include "ui/main/workspacelayoutstore.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QMainWindow;
class QWidget;
class SecureSettingsManager;

// Named window layouts: a registry of the open top-level windows under short window keys,
// capture of their placement into a named layout, restore of a layout (asking the main window
// for the windows it lacks and deferring windows that appear later), a current and a default
// layout, and an auto-save of the live placement a fixed time after the workspace changed.
// GUI thread only.
class WorkspaceLayoutManager : public QObject
{
    Q_OBJECT

public:
    using WindowInfo = WorkspaceWindowRecord;
    using WorkspaceLayout = WorkspaceLayoutRecord;

    static constexpr int DEFAULT_AUTO_SAVE_INTERVAL = 30000;
    static constexpr char MainWindowKey[] = "main";
    static constexpr char SessionLayoutName[] = "__session__";
    // A window that appears after its layout was restored is placed this long after it
    // registers, once it has settled.
    static constexpr int PendingRestoreDelayMs = 100;
    static constexpr int InitialDefaultDelayMs = 2000;

    explicit WorkspaceLayoutManager(QObject* parent = nullptr);
    ~WorkspaceLayoutManager() override;

    void registerMainWindow(QMainWindow* window);
    void registerWindow(const QString& windowKey, QWidget* window);
    void unregisterWindow(const QString& windowKey);
    bool isRegistered(const QString& windowKey) const { return m_windows.contains(windowKey); }

    bool saveCurrentLayout(const QString& name, const QString& description);
    bool loadLayout(const QString& name);
    void saveAsDefaultLayout(const QString& name);
    void loadDefaultLayout();
    bool renameLayout(const QString& oldName, const QString& newName);
    bool deleteLayout(const QString& name);

    // Reports a workspace change: schedules the auto-save. Captures nothing itself.
    void captureCurrentLayout();
    void enableAutoSave(bool enabled, int intervalMs);
    void setAutoSaveLayoutName(const QString& name);
    bool isAutoSavePending() const { return m_autoSaveTimer.isActive(); }
    bool hasUnsavedChanges() const { return m_hasUnsavedChanges; }

    QString getCurrentLayoutName() const { return m_currentLayoutName; }
    QString getDefaultLayoutName() const { return m_defaultLayoutName; }
    bool hasLayout(const QString& name) const { return m_layouts.contains(name); }
    // A copy; a default layout (empty name, no windows) when absent.
    WorkspaceLayout getLayout(const QString& name) const;
    QStringList getLayoutNames() const { return m_layouts.keys(); }
    QStringList pendingRestorations() const { return m_pendingRestorations.keys(); }

    // Record helpers (the JSON forms live on the records).
    static QJsonObject windowInfoToJson(const WindowInfo& info) { return info.toJson(); }
    static WindowInfo windowInfoFromJson(const QJsonObject& json) { return WindowInfo::fromJson(json); }
    static QJsonObject layoutToJson(const WorkspaceLayout& layout) { return layout.toJson(); }
    static WorkspaceLayout layoutFromJson(const QJsonObject& json) { return WorkspaceLayout::fromJson(json); }
    bool isValidWindowInfo(const WindowInfo& info) const { return info.isValid(); }
    bool isValidLayout(const WorkspaceLayout& layout) const { return layout.isValid(); }
    static QString getLayoutStorageKey() { return WorkspaceLayoutStore::layoutStorageKey(); }

public Q_SLOTS:
    void onWindowGeometryChanged();
    void onWindowVisibilityChanged();
    void scheduleAutoSave();
    void performAutoSave();
    void onWindowStateChanged();

Q_SIGNALS:
    void layoutSaved(const QString& name);
    void layoutLoaded(const QString& name);
    void layoutDeleted(const QString& name);
    void autoSaveTriggered();
    void layoutChanged();
    void windowsNeededForRestore(const QStringList& windowKeys);

private:
    WindowInfo captureWindowInfo(QWidget* window, const QString& windowKey) const;
    void restoreWindowInfo(QWidget* window, const WindowInfo& info);
    void restoreLayout(const WorkspaceLayout& layout);
    void createInitialDefaultLayout();
    void saveLayoutsToStorage();
    void loadLayoutsFromStorage();
    void setCurrentLayoutName(const QString& name);

    SecureSettingsManager* m_settings = nullptr;
    WorkspaceLayoutStore m_store;
    QMap<QString, QPointer<QWidget>> m_windows;
    QMap<QString, WorkspaceLayout> m_layouts;
    QString m_currentLayoutName;
    QString m_defaultLayoutName;
    QMap<QString, WindowInfo> m_pendingRestorations;
    QTimer m_autoSaveTimer;
    bool m_autoSaveEnabled = false;
    QString m_autoSaveLayoutName = QStringLiteral("AutoSave");
    bool m_hasUnsavedChanges = false;
};
