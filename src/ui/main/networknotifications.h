#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class AccountPrompts;
class NetworkManager;
class QWidget;

// Turns the network manager's events into what a person sees: debug-console lines for peer and
// connection events, and message boxes for an administrator's announcement and for being kicked
// from the network. A box is never opened inside the network manager's signal: notices are
// queued and shown one at a time from the event loop, and a kick that arrives while another
// kick waits is merged into it.
class NetworkNotifications : public QObject
{
    Q_OBJECT

public:
    using ConsoleSink = std::function<void(const QString& line)>;

    NetworkNotifications(
        QWidget* mainWindow, AccountPrompts* prompts, ConsoleSink console, QObject* parent = nullptr);

    void connectTo(NetworkManager* networkManager);
    int pendingNotices() const { return int(m_queue.size()); }

    static QString announcementText(
        const QString& message, const QString& priority, const QString& adminName, qint64 timestampMs);
    static QString kickText(const QString& reason, qint64 timestampMs);
    // Why a peer was disconnected and refused for a while, as the user reads it.
    static QString refusalText(const QString& address, const QString& reason);

Q_SIGNALS:
    // A sentence for the main window's status bar.
    void statusNotice(const QString& text);

public Q_SLOTS:
    void onAdminAnnouncement(
        const QString& message, const QString& priority, const QString& adminName, qint64 timestampMs);
    void onAdminKick(const QString& reason, qint64 timestampMs);

private:
    struct Notice
    {
        bool isKick = false;
        QString title;
        QString text;
        QString consoleLine; // written once the box is closed
    };

    void enqueue(const Notice& notice);
    void showNext();
    void console(const QString& line) const;

    QPointer<QWidget> m_mainWindow;
    AccountPrompts* m_prompts = nullptr;
    ConsoleSink m_console;
    QList<Notice> m_queue;
    bool m_showing = false;
};
