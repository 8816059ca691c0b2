#pragma once

#include <QProcess>
#include <QString>

// Debian's stund, run inside a namespace of a test's lab with the two addresses and two ports
// a classic STUN server needs. The second address is added to the namespace's interface here.
class NetworkLab;

class StunServerProcess
{
public:
    ~StunServerProcess();

    // Whether stund is installed; the reason when not.
    static bool isAvailable(QString* reason);
    // Adds alternateAddress to the namespace and starts stund there; false with error() on failure.
    bool start(const QString& namespaceName, const QString& primaryAddress, const QString& alternateAddress,
        quint16 primaryPort, quint16 alternatePort);
    // A new host of the lab (on its bridge, so behind no NAT) running stund on its address and
    // a second one; false with error() on failure.
    bool startOnNewHost(NetworkLab& lab, quint16 primaryPort, quint16 alternatePort);
    // The primary address of a server started on a new host.
    QString address() const { return m_address; }
    QString error() const { return m_error; }
    QString output();

private:
    QProcess m_process;
    QString m_error;
    QString m_address;
};
