#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A PulseAudio server of the test's own, in a runtime folder of its own, with a silent
// output and a sine-tone input ("module-sine-source"): a real microphone for machines that
// have none.
class PulseServer
{
public:
    ~PulseServer();

    static bool isInstalled();
    bool start(QString* error = nullptr);
    void kill();
    // The value for PULSE_SERVER that reaches this server.
    QString serverAddress() const;

private:
    QTemporaryDir m_runtimeDir;
    QProcess m_process;
};
