/*
 * Shows a round button whose menu passes layout, user settings and bring-to-front requests to the
 * main window. Construction creates the button and an empty menu, fills the menu according to the
 * three show flags, and then connects the click that opens it. The menu object lives as long as
 * the widget; only its entries are rebuilt by updateMenu(). The main window is held by a guarded
 * pointer, so it may be destroyed before this widget.
 */
#include "ui/main/universalsettingswidget.h"

#include "ui/icons/uiicons.h"

#include "ui/main/tilemainwindow.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>

// The order matters: updateMenu() uses the menu and the connection uses the button, and both are
// created by setupUI(). The flags still have their defaults here, so the first menu holds all the
// groups.
UniversalSettingsWidget::UniversalSettingsWidget(TileMainWindow* mainWindow, QWidget* parent)
    : QWidget(parent)
    , m_mainWindow(mainWindow)
{
    setupUI();
    updateMenu();
    connect(m_settingsButton, &QPushButton::clicked, this, &UniversalSettingsWidget::showSettingsMenu);
}

void UniversalSettingsWidget::setupUI()
{
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // The stretch takes up the spare width ahead of the button, which keeps the button at the
    // trailing edge of the layout.
    m_layout->addStretch();
    m_settingsButton = new QPushButton(this);
    m_settingsButton->setObjectName(QStringLiteral("universalSettingsButton"));
    m_settingsButton->setFixedSize(32, 32);
    m_settingsButton->setIcon(UiIcons::onColour(UiIcons::Settings));
    m_settingsButton->setIconSize(QSize(18, 18));
    m_settingsButton->setToolTip(tr("Settings Menu"));
    m_settingsButton->setAccessibleName(tr("Settings Menu"));
    // The 16 px radius is half of the fixed 32 px side, which makes the button a circle.
    m_settingsButton->setStyleSheet(
        QStringLiteral("QPushButton {    background-color: #34495e;    color: white;    border: none;    "
                       "border-radius: 16px;    "
                       "font-size: 16px;    font-weight: bold;}QPushButton:hover {    background-color: "
                       "#2c3e50;    transform: "
                       "scale(1.1);}QPushButton:pressed {    background-color: #1a252f;}"));
    m_layout->addWidget(m_settingsButton);
    m_settingsMenu = new QMenu(this);
}

// Clearing first keeps repeated calls from adding entries twice. With all flags on, the menu gets
// five entries and two separators; with showLayoutEntries off, it starts at the user settings,
// followed by one separator and the main window entry.
void UniversalSettingsWidget::updateMenu()
{
    m_settingsMenu->clear();
    if (!m_mainWindow) {
        return;
    }
    if (showLayoutEntries) {
        m_settingsMenu->addAction(UiIcons::icon(UiIcons::Save), tr("Save Layout..."), this, &UniversalSettingsWidget::onSaveLayout);
        m_settingsMenu->addAction(UiIcons::icon(UiIcons::Open), tr("Load Layout..."), this, &UniversalSettingsWidget::onLoadLayout);
        m_settingsMenu->addAction(
            UiIcons::icon(UiIcons::Settings), tr("Manage Layouts..."), this, &UniversalSettingsWidget::onManageLayouts);
        m_settingsMenu->addSeparator();
    }
    if (showUserSettingsEntry) {
        m_settingsMenu->addAction(UiIcons::icon(UiIcons::Communities), tr("User Settings..."), this, &UniversalSettingsWidget::onUserSettings);
        m_settingsMenu->addSeparator();
    }
    if (showBringToFrontEntry) {
        m_settingsMenu->addAction(UiIcons::icon(UiIcons::Pages), tr("Show Main Window"), this, &UniversalSettingsWidget::onBringMainToFront);
    }
}

// The point 0, height is the button's lower left corner, so the menu drops down directly below it.
// exec() returns once the menu has closed.
void UniversalSettingsWidget::showSettingsMenu()
{
    m_settingsMenu->exec(m_settingsButton->mapToGlobal(QPoint(0, m_settingsButton->height())));
}

// The pointer is checked again at the time of the click, because entries built earlier stay in the
// menu after the main window is gone. The other handlers do the same.
void UniversalSettingsWidget::onSaveLayout()
{
    if (m_mainWindow) {
        qDebug().noquote() << "[UniversalSettingsWidget] Save layout requested";
        m_mainWindow->saveCurrentWorkspace();
    }
}

void UniversalSettingsWidget::onLoadLayout()
{
    if (m_mainWindow) {
        qDebug().noquote() << "[UniversalSettingsWidget] Load layout requested";
        m_mainWindow->loadWorkspace();
    }
}

void UniversalSettingsWidget::onManageLayouts()
{
    if (m_mainWindow) {
        qDebug().noquote() << "[UniversalSettingsWidget] Manage layouts requested";
        m_mainWindow->manageWorkspaces();
    }
}

void UniversalSettingsWidget::onUserSettings()
{
    if (m_mainWindow) {
        qDebug().noquote() << "[UniversalSettingsWidget] User settings requested";
        m_mainWindow->openUserSettings();
    }
}

// Relies on bringToFront() to restore a minimized window and to alert the user when focus is
// refused.
void UniversalSettingsWidget::onBringMainToFront()
{
    if (m_mainWindow) {
        qDebug().noquote() << "[UniversalSettingsWidget] Bring main window to front requested";
        m_mainWindow->bringToFront();
    }
}
