#pragma once

#include "platform/firewallprobe.h"

#include <QObject>
#include <QString>

// Checks, off the GUI thread, whether the host firewall lets peers reach the node's UDP port,
// and writes a diagnosis of the firewall for the log. It only reads the firewall (see
// FirewallProbe): a missing rule is reported, never added.
class FirewallChecker : public QObject
{
    Q_OBJECT

public:
    explicit FirewallChecker(
        QObject* parent = nullptr, FirewallProbe::Runner runner = FirewallProbe::Runner());

    // Starts the check on the global thread pool; the outcome arrives as firewallCheckComplete.
    void checkFirewallAsync(quint16 port);

    // The outcome of a check, on any thread: whether peers can come in, and a short status.
    static QPair<bool, QString> runCheck(const FirewallProbe& probe, quint16 port);
    static QString getFirewallDiagnostics(quint16 port);

Q_SIGNALS:
    void firewallCheckComplete(bool rulesOk, const QString& diagnostics);

private:
    FirewallProbe::Runner m_runner;
};
