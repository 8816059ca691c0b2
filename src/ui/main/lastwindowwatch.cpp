#include "ui/main/lastwindowwatch.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

LastWindowWatch::LastWindowWatch(std::function<bool()> wayBack, std::function<void()> endNode, QObject* parent)
    : QObject(parent)
    , m_wayBack(std::move(wayBack))
    , m_endNode(std::move(endNode))
{
    qApp->installEventFilter(this);
}

bool LastWindowWatch::keepsTheNodeAlive(const QWidget* widget)
{
    if (!widget || !widget->isWindow() || !widget->isVisible()) {
        return false;
    }
    switch (widget->windowType()) {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::SplashScreen:
    case Qt::Desktop:
        return false;
    default:
        return true;
    }
}

bool LastWindowWatch::eventFilter(QObject* watched, QEvent* event)
{
    // Only the close of a window counts, not a hide: windows hidden while a user signs in or out
    // come back by themselves, and dialogs, splash screens and menus close on their own.
    // The verdict waits until the window has handled the close (closed, hidden itself, or
    // refused).
    if (event->type() == QEvent::Close && watched->isWidgetType()
        && static_cast<QWidget*>(watched)->windowType() == Qt::Window && !m_checkPending) {
        m_checkPending = true;
        QTimer::singleShot(0, this, &LastWindowWatch::checkAfterClose);
    }
    return QObject::eventFilter(watched, event);
}

void LastWindowWatch::checkAfterClose()
{
    m_checkPending = false;
    if (m_wayBack && m_wayBack()) {
        return;
    }
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (const QWidget* window : windows) {
        if (keepsTheNodeAlive(window)) {
            return;
        }
    }
    if (m_endNode) {
        m_endNode();
    }
}
