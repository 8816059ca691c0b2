/*
 * Runs the tray icon, its menu and its balloons, and turns user choices into callbacks supplied by
 * the owner. setUp() has to come first: it stores the callbacks, builds the menu from them and
 * then creates the icon if one is wanted and possible. Menu entries run their own copies of the
 * callbacks, while a double-click on the icon reads the stored set. Balloons pass through a
 * visibility check, so callers need not know whether an icon exists.
 */
#include "ui/main/traycontroller.h"

#include "ui/icons/uiicons.h"

#include "core/asynclogger.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QTimer>

TrayController::TrayController(QObject* parent)
    : QObject(parent)
{ }

// Paints a blue disc with white dots on a transparent 16 by 16 pixmap. The shapes share the centre
// 8,8: the disc spans 2 to 14, the inner dot 6 to 10, and the corner dots start at 3 and 11 with a
// size of 2, leaving 3 pixels on either side.
QIcon TrayController::drawIcon()
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 1.0));
    painter.setBrush(QColor(52, 152, 219));
    painter.drawEllipse(QRect(2, 2, 12, 12));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRect(6, 6, 4, 4));
    for (const QPoint& corner : { QPoint(3, 3), QPoint(11, 3), QPoint(3, 11), QPoint(11, 11) }) {
        painter.drawEllipse(QRect(corner, QSize(2, 2)));
    }
    // Painting ends before the pixmap is handed to the icon, so the icon receives the finished
    // picture.
    painter.end();
    QIcon icon(pixmap);
    if (icon.isNull()) {
        icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    }
    return icon;
}

// The callbacks are stored before the menu is built because buildMenu() copies them into the
// entries. A false result still leaves a usable menu.
bool TrayController::setUp(const Actions& actions, bool iconWanted)
{
    m_actions = actions;
    buildMenu();
    if (!iconWanted) {
        return false;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        AsyncLogger::postIfRunning(QStringLiteral("System tray is not available on this system"));
        return false;
    }
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(drawIcon());
    m_trayIcon->setToolTip(tr("ZirovaNet - Right-click for options"));
    m_trayIcon->setContextMenu(m_trayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &TrayController::onSystemTrayActivated);
    m_trayIcon->setVisible(true);

    // With this as the timer's context, the welcome balloon is cancelled if the controller is
    // destroyed within the delay. An icon hidden by then shows none either.
    QTimer::singleShot(WelcomeDelayMs, Qt::CoarseTimer, this, [this] {
        showMessage(QStringLiteral("ZirovaNet"), tr("System tray icon is active - right-click for options"));
    });
    AsyncLogger::postIfRunning(QStringLiteral("System tray icon initialized and displayed"));
    return true;
}

void TrayController::buildMenu()
{
    if (m_trayMenu) {
        return;
    }
    // No parent widget: a menu of the tray lives apart from every window.
    m_trayMenu = new QMenu;
    // Without a parent nothing else would delete the menu, so its deletion is tied to the end of
    // the controller.
    connect(this, &QObject::destroyed, m_trayMenu, &QObject::deleteLater);
    // Wraps a callback so that an entry whose function was left empty does nothing; calling an
    // empty std::function would throw.
    const auto call = [](const std::function<void()>& action) {
        return [action] {
            if (action) {
                action();
            }
        };
    };
    m_trayMenu->addAction(UiIcons::icon(UiIcons::Pages), tr("Show Main Window"), this, call(m_actions.showMainWindow));
    m_trayMenu->addAction(UiIcons::icon(UiIcons::Settings), tr("Tooling Center"), this, call(m_actions.openToolingCenter));
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(UiIcons::icon(UiIcons::Open), tr("Load Default Layout"), this, call(m_actions.loadDefaultLayout));
    m_trayMenu->addAction(UiIcons::icon(UiIcons::Save), tr("Save Current Layout"), this, call(m_actions.saveCurrentLayout));
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(UiIcons::icon(UiIcons::Close), tr("Exit ZirovaNet"), this, call(m_actions.exitApplication));
}

// Gives an empty list before the menu exists. The built menu holds seven actions, two of them
// separators, so five are returned.
QList<QAction*> TrayController::menuActions() const
{
    QList<QAction*> entries;
    if (m_trayMenu) {
        for (QAction* action : m_trayMenu->actions()) {
            if (!action->isSeparator()) {
                entries.append(action);
            }
        }
    }
    return entries;
}

// Reacts to a double-click only; other activation reasons are ignored here.
void TrayController::onSystemTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick && m_actions.showMainWindow) {
        m_actions.showMainWindow();
    }
}

void TrayController::showMessage(
    const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int milliseconds)
{
    if (isVisible()) {
        m_trayIcon->showMessage(title, text, icon, milliseconds);
    }
}

// The icon object is kept, but isVisible() turns false, so later balloons are dropped.
void TrayController::hide()
{
    if (m_trayIcon) {
        m_trayIcon->hide();
    }
}
