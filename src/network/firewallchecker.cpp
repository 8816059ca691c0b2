/*
 * Finds out whether the host's firewall lets inbound UDP through to a port and reports a flag with
 * a short reason. The questions to the system run on a thread-pool thread; a future watcher brings
 * the result back to the object's own thread, where the signal is emitted.
 */
#include "firewallchecker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

FirewallChecker::FirewallChecker(QObject* parent, FirewallProbe::Runner runner)
    : QObject(parent)
    , m_runner(std::move(runner))
{ }

// True only when the firewall is off or a rule exists; an unknown answer counts as false. Being an
// administrator changes the reason, not the flag. It is static and works on its arguments alone,
// so it can run on another thread.
QPair<bool, QString> FirewallChecker::runCheck(const FirewallProbe& probe, quint16 port)
{
    const FirewallProbe::Answer enabled = probe.isFirewallEnabled();
    if (enabled == FirewallProbe::Answer::No) {
        qInfo() << "[FirewallChecker] Firewall is disabled - no rules needed";
        return { true, QStringLiteral("Firewall disabled") };
    }
    if (enabled == FirewallProbe::Answer::Unknown) {
        qWarning() << "[FirewallChecker] The firewall state could not be read";
        return { false, QStringLiteral("Firewall state unknown") };
    }
    qInfo() << "[FirewallChecker] Firewall is enabled - checking UDP port rules...";
    const FirewallProbe::Answer rule = probe.hasInboundRule(port, QStringLiteral("UDP"));
    if (rule == FirewallProbe::Answer::Yes) {
        qInfo() << "[FirewallChecker] UDP firewall rule already exists for port" << port;
        return { true, QStringLiteral("Rules already exist") };
    }
    if (rule == FirewallProbe::Answer::Unknown) {
        qWarning() << "[FirewallChecker] The firewall rules for port" << port << "could not be read";
        return { false, QStringLiteral("Firewall state unknown") };
    }
    qWarning() << "[FirewallChecker] No UDP firewall rule found for port" << port;
    // Rules are the administrator's to add; the node never changes the host's firewall.
    if (!probe.isRunningAsAdmin()) {
        qWarning()
            << "[FirewallChecker] Not running as administrator - cannot add firewall rules automatically";
        return { false, QStringLiteral("No admin - rules not added") };
    }
    qWarning() << "[FirewallChecker] Firewall rules are not added automatically; allow inbound UDP port"
               << port << "in the host firewall";
    return { false, QStringLiteral("Rules not added") };
}

void FirewallChecker::checkFirewallAsync(quint16 port)
{
    auto* watcher = new QFutureWatcher<QPair<bool, QString>>(this);
    // Connected before setFuture() so that a check that finishes at once is not missed. Each call
    // has its own watcher, and the signal does not name the port.
    connect(watcher, &QFutureWatcher<QPair<bool, QString>>::finished, this, [this, watcher] {
        const QPair<bool, QString> result = watcher->result();
        watcher->deleteLater();
        Q_EMIT firewallCheckComplete(result.first, result.second);
    });
    // The worker gets a copy, because this object may be destroyed while the check is still
    // running.
    const FirewallProbe::Runner runner = m_runner;
    watcher->setFuture(QtConcurrent::run([runner, port] { return runCheck(FirewallProbe(runner), port); }));
}

// Unlike the asynchronous check, this runs on the calling thread and holds it until the probe has
// finished.
QString FirewallChecker::getFirewallDiagnostics(quint16 port)
{
    return FirewallProbe().getFirewallDiagnostics(port, QCoreApplication::applicationFilePath());
}
