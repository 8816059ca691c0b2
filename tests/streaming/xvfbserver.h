#pragma once

#include <QProcess>
#include <QSize>
#include <QString>

// An X server of the test's own (Xvfb) on a display number the server picks itself, so tests
// running in parallel never share or collide on a display.
class XvfbServer
{
public:
    ~XvfbServer();

    static bool isInstalled();
    // Starts the server with one screen of the given size; false, with a reason, on failure.
    bool start(const QSize& screenSize, QString* error = nullptr);
    // Ends the server at once, as a crash would.
    void kill();
    QString displayName() const { return m_displayName; }

private:
    QProcess m_process;
    QString m_displayName;
};
