#pragma once

#include <QObject>

#include <functional>

class QWidget;

// Ends the node when the user closes its last visible window and nothing else (a tray icon)
// leads back to it. Qt's own rule sees only windows that really close; a window that hides
// itself when closed would otherwise leave the node running with no window at all.
class LastWindowWatch : public QObject
{
    Q_OBJECT

public:
    // wayBack: whether something outside the windows (a visible tray icon) still reaches the
    // node; endNode: what closing the last window does.
    LastWindowWatch(std::function<bool()> wayBack, std::function<void()> endNode, QObject* parent = nullptr);

    // Whether a visible window of this kind keeps the node alive: a top-level window or
    // dialog, never a menu, tool tip or splash screen.
    static bool keepsTheNodeAlive(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void checkAfterClose();

    std::function<bool()> m_wayBack;
    std::function<void()> m_endNode;
    bool m_checkPending = false;
};
