/*
 * Feeds FirewallProbe the output of firewall tools and checks what FirewallChecker makes of it: a
 * flag and a status text. In most tests CannedTools supplies the runner through which the probe
 * starts its tools; it returns fixed text, mimics a missing, hanging or failing tool, and records
 * the command lines. One test takes the checker's asynchronous path and its signal. The last one
 * sets real nft and iptables rules inside a namespace made by NetworkLab, and is skipped where the
 * lab or nft is not available.
 */
#include "network/firewallchecker.h"
#include "networklab.h"
#include "platform/firewallprobe.h"
#include "zirovatest.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

using Result = FirewallProbe::CommandResult;
using Tools = QMap<QString, QString>;
using Answer = FirewallProbe::Answer;

namespace {

// Canned tools: program -> output; a tool not in the map is not installed. "@timeout" makes a
// tool hang past its limit, "@fail" makes it exit with an error.
class CannedTools
{
public:
    explicit CannedTools(QMap<QString, QString> outputs)
        : m_outputs(std::move(outputs))
    { }

    // The lambda keeps a pointer to this object, so a CannedTools must outlive every probe and
    // checker that uses its runner.
    FirewallProbe::Runner runner()
    {
        return [this](const QString& program, const QStringList& arguments) {
            commands.append(QStringList { program } + arguments);
            Result result;
            const QString key = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
            // The full command line is looked up first, then the program alone, so one entry can
            // answer every call of a tool, or each argument list can have its own.
            const QString output = m_outputs.contains(key)
                ? m_outputs.value(key)
                : m_outputs.value(program, QStringLiteral("@missing"));
            if (output == QLatin1String("@missing")) {
                return result;
            }
            // Started but not finished is how a time-out looks to the probe; the untouched result
            // above is a tool that could not be started.
            result.started = true;
            if (output == QLatin1String("@timeout")) {
                return result;
            }
            result.finished = true;
            result.exitCode = output == QLatin1String("@fail") ? 1 : 0;
            result.output = output == QLatin1String("@fail") ? QByteArray() : output.toUtf8();
            return result;
        };
    }

    QList<QStringList> commands;

private:
    QMap<QString, QString> m_outputs;
};

// The input chain drops by default and accepts udp 54322. The tcp range 54000-54400 also holds
// 54322 and the output chain accepts another port, so chain and protocol both matter.
const QString NftDropWithUdpRule = QStringLiteral(R"(table inet filter {
	chain input {
		type filter hook input priority filter; policy drop;
		ct state established,related accept
		udp dport 54322 accept
		tcp dport { 22, 54000-54400 } accept
	}
	chain output {
		type filter hook output priority filter; policy accept;
		udp dport 9999 accept
	}
})");

// The accept for udp 54322 is in the output chain, so a search of the whole text would find it,
// while new inbound packets meet only the drop policy.
const QString NftDropWithoutRule = QStringLiteral(R"(table inet filter {
	chain input {
		type filter hook input priority filter; policy drop;
		ct state established,related accept
	}
	chain output {
		type filter hook output priority filter; policy accept;
		udp dport 54322 accept
	}
})");

} // namespace

class TestFirewallChecker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // ok is true in two cases, no active firewall or an inbound UDP rule for 54322; a drop without
    // such a rule and an unknown state both give false.
    void checkOutcome_data()
    {
        QTest::addColumn<Tools>("tools");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("status");
        QTest::newRow("no firewall tool") << Tools {} << true << "Firewall disabled";
        QTest::newRow("nft accepts nothing inbound")
            << Tools { { "nft", "table inet filter {\n}" } } << true << "Firewall disabled";
        QTest::newRow("nft rule for the port")
            << Tools { { "nft", NftDropWithUdpRule } } << true << "Rules already exist";
        QTest::newRow("nft drop, the rule only outbound")
            << Tools { { "nft", NftDropWithoutRule } } << false << "Rules not added";
        QTest::newRow("iptables rule")
            << Tools { { "iptables", "-P INPUT DROP\n-A INPUT -p udp -m udp --dport 54322 -j ACCEPT" } }
            << true << "Rules already exist";
        // The policy is ACCEPT, so it is the REJECT rule that can make the firewall count as on;
        // 54322 is matched as part of the range 54000:55000.
        QTest::newRow("iptables port range") << Tools { { "iptables",
            "-P INPUT ACCEPT\n-A INPUT -j REJECT\n-A INPUT -p udp -m multiport --dports 54000:55000 -j "
            "ACCEPT" } } << true << "Rules already exist";
        QTest::newRow("iptables rule for tcp only")
            << Tools { { "iptables", "-P INPUT DROP\n-A INPUT -p tcp -m tcp --dport 54322 -j ACCEPT" } }
            << false << "Rules not added";
        QTest::newRow("ufw rule") << Tools {
            { "ufw", "Status: active\n\nTo Action From\n54322/udp ALLOW IN Anywhere" }
        } << true << "Rules already exist";
        QTest::newRow("ufw inactive")
            << Tools { { "ufw", "Status: inactive" } } << true << "Firewall disabled";
        QTest::newRow("firewalld port") << Tools { { "firewall-cmd --state", "running" },
            { "firewall-cmd --list-ports", "8080/tcp 54322/udp" } }
                                        << true << "Rules already exist";
        // A tool that does not answer in time does not say "no firewall".
        QTest::newRow("time-out") << Tools { { "nft", "@timeout" } } << false << "Firewall state unknown";
        QTest::newRow("refused") << Tools { { "nft", "@fail" }, { "iptables", "@fail" } } << false
                                 << "Firewall state unknown";
        // A rule seen by one tool settles the outcome, even if another tool's state stays unknown.
        QTest::newRow("one tool sees the rule, another times out") << Tools { { "nft", NftDropWithUdpRule },
            { "ufw", "@timeout" } } << true << "Rules already exist";
    }

    void checkOutcome()
    {
        QFETCH(Tools, tools);
        CannedTools canned(tools);
        const QPair<bool, QString> outcome = FirewallChecker::runCheck(FirewallProbe(canned.runner()), 54322);
        QTEST(outcome.first, "ok");
        QTEST(outcome.second, "status");
        // The probe only reads: nothing it ran can change a rule.
        for (const QStringList& command : std::as_const(canned.commands)) {
            const QString line = command.join(QLatin1Char(' '));
            // A new read-only command in the probe has to be added to this list.
            QVERIFY2(line == "nft list ruleset" || line == "iptables -S" || line == "ufw status"
                    || line == "firewall-cmd --state" || line == "firewall-cmd --list-ports",
                qPrintable(line));
        }
    }

    void diagnosisNamesThePartialRules()
    {
        // The one rule is for TCP, so the TCP line finds it, the UDP line does not, and that mix
        // gives the partial warning. The program name is the last part of the path.
        CannedTools canned(
            { { "iptables", "-P INPUT DROP\n-A INPUT -p tcp -m tcp --dport 54321 -j ACCEPT" } });
        const QString text
            = FirewallProbe(canned.runner()).getFirewallDiagnostics(54321, "/opt/zirova/ZirovaNet");
        QVERIFY(text.contains("Firewall Enabled: YES"));
        QVERIFY(text.contains("TCP Port 54321 Inbound Rule: found"));
        QVERIFY(text.contains("UDP Port 54321 Inbound Rule: NOT FOUND"));
        QVERIFY(text.contains("Application Rule for 'ZirovaNet': NOT FOUND"));
        QVERIFY(text.endsWith("WARNING: Partial firewall rules - may cause connection issues\n"));
    }

    void asyncCheckReportsOnTheCallersThread()
    {
        CannedTools canned({ { "nft", NftDropWithUdpRule } });
        FirewallChecker checker(nullptr, canned.runner());
        QSignalSpy done(&checker, &FirewallChecker::firewallCheckComplete);
        checker.checkFirewallAsync(54322);
        // wait needs a signal emitted after it begins, so the result must arrive through the event
        // loop and not inside checkFirewallAsync.
        QVERIFY(done.wait(5000));
        QCOMPARE(done.first().at(0).toBool(), true);
        QCOMPARE(done.first().at(1).toString(), QString("Rules already exist"));
    }

    void realRulesInANamespace()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        if (QStandardPaths::findExecutable("nft").isEmpty()
            && QStandardPaths::findExecutable("nft", { "/usr/sbin" }).isEmpty()) {
            QSKIP("nft is not installed");
        }
        NetworkLab lab;
        QString ns;
        QString address;
        QVERIFY2(lab.addHost(&ns, &address), qPrintable(lab.error()));
        const auto inNamespace = [&ns](const QStringList& command) {
            QProcess process;
            process.start("ip", QStringList { "netns", "exec", ns } + command);
            return process.waitForFinished(10000) && process.exitCode() == 0;
        };
        // Only the tool under test runs, inside the lab's namespace.
        const auto only = [&ns](const QString& tool) -> FirewallProbe::Runner {
            // ns is held by reference and must outlive the probes; tool is copied, because the
            // parameter is gone once the outer lambda has returned.
            return [&ns, tool](const QString& program, const QStringList& arguments) {
                if (program != tool) {
                    return Result {};
                }
                return FirewallProbe::runProcess(
                    "ip", QStringList { "netns", "exec", ns, program } + arguments);
            };
        };

        const FirewallProbe nft(only("nft"));
        // The probe runs the tool anew when asked, so this one object first sees an empty ruleset
        // and later the new rules.
        QCOMPARE(nft.isFirewallEnabled(), Answer::No);
        QVERIFY(inNamespace({ "nft", "add", "table", "inet", "zirovatest" }));
        // The braces and semicolons go to nft as one argument; no shell is involved, so nothing is
        // escaped.
        QVERIFY(inNamespace({ "nft", "add", "chain", "inet", "zirovatest", "input",
            "{ type filter hook input priority 0 ; policy drop ; }" }));
        QVERIFY(inNamespace(
            { "nft", "add", "rule", "inet", "zirovatest", "input", "udp", "dport", "54322", "accept" }));
        QCOMPARE(nft.isFirewallEnabled(), Answer::Yes);
        QCOMPARE(nft.hasInboundRule(54322, "UDP"), Answer::Yes);
        // Protocol and port must both match: 54322 for TCP and 54323 for UDP get No from the same
        // ruleset.
        QCOMPARE(nft.hasInboundRule(54322, "TCP"), Answer::No);
        QCOMPARE(nft.hasInboundRule(54323, "UDP"), Answer::No);
        QVERIFY(inNamespace({ "nft", "delete", "table", "inet", "zirovatest" }));

        const FirewallProbe iptables(only("iptables"));
        QCOMPARE(iptables.isFirewallEnabled(), Answer::No);
        QVERIFY(inNamespace({ "iptables", "-P", "INPUT", "DROP" }));
        QVERIFY(inNamespace({ "iptables", "-A", "INPUT", "-p", "tcp", "--dport", "54321", "-j", "ACCEPT" }));
        QCOMPARE(iptables.isFirewallEnabled(), Answer::Yes);
        QCOMPARE(iptables.hasInboundRule(54321, "TCP"), Answer::Yes);
        QCOMPARE(iptables.hasInboundRule(54322, "UDP"), Answer::No);
        // The drop policy is on and the one accept is for TCP 54321, so UDP 54322 is reported as
        // not covered.
        QCOMPARE(FirewallChecker::runCheck(iptables, 54322).second, QString("Rules not added"));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestFirewallChecker)
#include "tst_firewallchecker.moc"
