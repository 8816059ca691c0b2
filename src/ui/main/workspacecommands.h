#pragma once

#include <QObject>
#include <QPointer>

class AccountPrompts;
class TileMainWindow;
class WorkspaceLayoutManager;

// The user's commands for named window layouts: the save dialog, the load chooser, the manage
// dialog (load, delete, set as default, rename) and the tray's two layout entries. The layouts
// themselves are the layout manager's; the dialogs live only while their command runs.
class WorkspaceCommands : public QObject
{
    Q_OBJECT

public:
    WorkspaceCommands(TileMainWindow* mainWindow, AccountPrompts* prompts, QObject* parent = nullptr);

    void saveCurrentWorkspace();
    void loadWorkspace();
    void manageWorkspaces();
    void loadDefaultLayoutFromTray();
    void saveCurrentLayoutFromTray();

    // The name the save dialog proposes: "Layout_" and the local date and time as "MMdd_hhmm".
    static QString proposedLayoutName();

private:
    WorkspaceLayoutManager* layouts() const;

    QPointer<TileMainWindow> m_mainWindow;
    AccountPrompts* m_prompts = nullptr;
};
