#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// One run of a program a test starts (the application, a tool, a driver), as the test sees it
// once the program has ended.
class ProgramRun
{
public:
    // Starts program, gives it input on its standard input (then closes that) and waits for
    // it to end. A program that does not start, or not end within timeoutMs, is killed; the
    // run then has exit code -1 and no output.
    static ProgramRun run(const QString& program, const QStringList& arguments,
        const QProcessEnvironment& environment, const QByteArray& input = {}, int timeoutMs = 30000);

    // The code the program returned; -1 when it crashed, did not start or did not end.
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QString standardOutput;
    QString standardError;
};
