#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>

class QAction;
class QMenu;

// The system-tray icon with its menu and balloons. Its "Show Main Window" never bypasses the
// sign-in: while an authentication dialog is up it brings that dialog forward instead.
class TrayController : public QObject
{
    Q_OBJECT

public:
    struct Actions
    {
        std::function<void()> showMainWindow;
        std::function<void()> openToolingCenter;
        std::function<void()> loadDefaultLayout;
        std::function<void()> saveCurrentLayout;
        std::function<void()> exitApplication;
    };

    static constexpr int WelcomeDelayMs = 2000;

    explicit TrayController(QObject* parent = nullptr);

    // Builds the menu, then creates and shows the icon when one is wanted and the platform has
    // a system tray; false (and one log line) when there is no icon. The menu and the
    // activation handling work without an icon, so they can be exercised anywhere.
    bool setUp(const Actions& actions, bool iconWanted = true);
    static QIcon drawIcon();

    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    QMenu* menu() const { return m_trayMenu; }
    // The menu's entries in order, separators left out.
    QList<QAction*> menuActions() const;
    bool isVisible() const { return m_trayIcon && m_trayIcon->isVisible(); }
    // A balloon, when the icon exists and is shown.
    void showMessage(const QString& title, const QString& text,
        QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information, int milliseconds = 3000);
    void hide();

public Q_SLOTS:
    void onSystemTrayActivated(QSystemTrayIcon::ActivationReason reason);

private:
    void buildMenu();

    Actions m_actions;
    QPointer<QSystemTrayIcon> m_trayIcon;
    QPointer<QMenu> m_trayMenu;
};
