#pragma once

#include <QString>
#include <QStringList>

// Starts a program again once this process has exited, without a script and without a
// shell: a small child process waits until this process is gone, then replaces itself with the
// program, given exactly the arguments passed here. The new instance therefore never meets the
// old one's single-instance lock or listening port.
class Relauncher
{
public:
    Relauncher() = delete;

    // After this returns true the caller should quit promptly; the program is started when it
    // has. waitLimitMs bounds the wait: a process still running by then is not joined by a
    // second instance (the child gives up). False, with a reason in errorText, when the
    // program is not an executable file or the helper could not be started.
    static bool relaunchAfterExit(const QString& program, const QStringList& arguments,
        int waitLimitMs = 60000, QString* errorText = nullptr);
};
