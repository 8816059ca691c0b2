#pragma once

#include <QJsonObject>
#include <QObject>

#include <functional>

class GuiStallMeter;
class QAbstractItemView;
class QWidget;

// The requests a test can make of the application's windows. A request names a top-level
// window ("window": object name, class name, or the start of its title; without it the active
// modal dialog or window) and, for most commands, a widget in it ("object": object name, or
// "caption": a button's text, "label": the text of a label on a button (a dashboard tile),
// "class" to narrow, "index" among several). Answers carry "ok" and,
// on failure, an "error" in words. Commands:
//   windows                       every visible top-level window
//   describe                      the named, visible widgets of a window
//   read                          a widget's text, state, items and current item
//   click / doubleClick           a button or any widget, as the mouse would
//   type {"text", "clear"}        keystrokes into a widget (clear: select all and delete first)
//   key {"keys"}                  a key sequence ("Return", "Ctrl+N") to a widget or the focus
//   select {"item"}               makes the item whose text contains this the current one
//   activate {"item"}             double-clicks that item
//   trigger {"action"}            an action of the window (menus, context menus, tool bars) by its
//                                 text or tool tip
//   invoke {"method", "args"}     a slot of the window or widget, queued
//   grab {"path"} / grabAll {"directory", "prefix"}   screenshots of windows
//   stats {"reset"}               the GUI thread's longest stall so far, in milliseconds
class AutomationCommands : public QObject
{
    Q_OBJECT

public:
    explicit AutomationCommands(QObject* parent);

    // Runs one request; an action that must wait until the answer is sent goes to *afterAnswer.
    QJsonObject run(const QJsonObject& request, std::function<void()>* afterAnswer);

private:
    QWidget* findWindow(const QJsonObject& request, QString* error) const;
    QObject* findTarget(QWidget* window, const QJsonObject& request, QString* error) const;
    QJsonObject describeWidget(QWidget* widget) const;
    QJsonObject readObject(QObject* object) const;
    static QModelIndex findItem(QAbstractItemView* view, const QString& text);

    GuiStallMeter* m_stalls = nullptr;
};
