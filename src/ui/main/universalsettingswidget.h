#pragma once

#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QMenu;
class QPushButton;
class TileMainWindow;

// A small round button with a drop-down menu that workspace windows place in their own layout,
// so the layout commands, the user settings and the main window are one click away from any of
// them. Every choice is forwarded to the main window; without one the menu stays empty.
class UniversalSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit UniversalSettingsWidget(TileMainWindow* mainWindow, QWidget* parent = nullptr);

    // Which groups of entries updateMenu() builds; all on after construction. A change takes
    // effect at the next updateMenu().
    bool showLayoutEntries = true;
    bool showUserSettingsEntry = true;
    bool showBringToFrontEntry = true;

    QPushButton* button() const { return m_settingsButton; }
    QMenu* menu() const { return m_settingsMenu; }
    // Clears the menu and fills it again.
    void updateMenu();

public Q_SLOTS:
    void showSettingsMenu();
    void onSaveLayout();
    void onLoadLayout();
    void onManageLayouts();
    void onUserSettings();
    void onBringMainToFront();

private:
    void setupUI();

    QPointer<TileMainWindow> m_mainWindow;
    QPushButton* m_settingsButton = nullptr;
    QMenu* m_settingsMenu = nullptr;
    QHBoxLayout* m_layout = nullptr;
};
