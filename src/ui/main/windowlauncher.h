#pragma once

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class AccountPrompts;
class MainServices;
class QWidget;

// Opens every workspace window of the application by its window key, through one factory per
// key that the tiles, the header, the tray and the restore of a layout all share: a window is
// created once, wired once, registered with the workspace layout manager under its key and
// kept (hidden, never deleted) until the main window goes. A key whose window this build does
// not contain opens an information box that says so.
class WindowLauncher : public QObject
{
    Q_OBJECT

public:
    // One workspace window: its key, the name the user knows it by, and its part in the
    // workspace window set.
    struct WindowKind
    {
        QString key;
        QString title;
        bool registeredWhenOpen = false; // registerOpenWindows() files it
        bool createdForRestore = false; // ensureWindowsExist() may create it
    };

    using Factory = std::function<QWidget*()>;

    // The workspace window set, in its fixed order.
    static const QList<WindowKind>& windowKinds();
    static QString titleOf(const QString& key);

    WindowLauncher(
        MainServices& services, QWidget* mainWindow, AccountPrompts* prompts, QObject* parent = nullptr);

    // Whether this build can create the window of the key.
    bool isAvailable(const QString& key) const;
    QWidget* window(const QString& key) const;
    // A window made elsewhere (the debug console) joins the set under its key.
    void adoptWindow(const QString& key, QWidget* window);

    // Creates (once) and registers the window; presents it and reports the change. False when
    // it cannot be opened (not in this build, or a service it needs is missing: a box says so).
    bool open(const QString& key);
    // Creates and registers the windows a layout restore shows, hidden; only keys the restore
    // may create. Nothing while blocked (an authentication dialog is up).
    void ensureWindowsExist(const QStringList& keys);
    void registerOpenWindows();
    void hideAll();
    // Deletes every window, in the reverse order of the set (before the services go).
    void deleteWindows();
    // Closes and deletes the windows that show a user's own data (all but the node's debug
    // console and tool manager), when that user signs out; they open afresh for the next.
    void closeUserWindows();

    static void presentWindow(QWidget* window);
    static void promoteWindowToTopLevel(QWidget* window);

Q_SIGNALS:
    // A window was created (key), after it was wired and registered.
    void windowCreated(const QString& key);

private:
    QWidget* create(const QString& key);
    QWidget* createSettingsWindow();
    bool checkPreconditions(const QString& key);
    void registerWindow(const QString& key, QWidget* window);

    MainServices& m_services;
    QPointer<QWidget> m_mainWindow;
    AccountPrompts* m_prompts = nullptr;
    QMap<QString, Factory> m_factories;
    QMap<QString, QPointer<QWidget>> m_windows;
};
