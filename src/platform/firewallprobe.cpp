/*
 * Finds out whether a Linux machine filters incoming traffic and lets a port in, by running the
 * firewall tools and reading their text output. Commands go through m_runner, which the creator
 * can supply; run() reduces a result to present, answered and text. NftablesView and the free
 * functions turn that text into yes or no, and combine() merges the tools: one that is not
 * installed adds nothing, while one that gives no usable answer can make the result Unknown.
 * getFirewallDiagnostics() builds its report from these answers. Nothing is cached, so each
 * question runs its commands again.
 */
#include "firewallprobe.h"

#include <QDebug>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <unistd.h>

namespace {

// Whether a port list ("54322", "54321,54322", "{ 80, 54000-55000 }", "54000:55000") names port.
bool portListContains(QString list, quint16 port)
{
    // nft may write a set with braces, and one left touching a number would keep toUInt() from
    // reading it.
    list.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
    const QStringList items = list.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (const QString& item : items) {
        // A single port becomes a range of one: "54322" gives low = high = 54322, while
        // "54000:55000" gives 54000 and 55000, both ends included. An item that is not a number,
        // such as a service name, matches no port.
        const QStringList bounds = item.split(QRegularExpression(QStringLiteral("[-:]")));
        bool lowOk = false;
        bool highOk = false;
        const uint low = bounds.value(0).toUInt(&lowOk);
        const uint high = bounds.size() > 1 ? bounds.value(1).toUInt(&highOk) : low;
        if (lowOk && (bounds.size() == 1 || highOk) && port >= low && port <= high) {
            return true;
        }
    }
    return false;
}

// nftables: chains hooked on input that drop or reject, and accepting rules naming the port.
struct NftablesView
{
    // Set by a drop policy or by a drop or reject rule in an input chain, whatever else that rule
    // matches on.
    bool filtersInput = false;
    bool accepts(quint16 port, const QString& protocol) const
    {
        for (const QString& rule : acceptRules) {
            // Captures either a whole braced set or one word after dport: "udp dport { 80,
            // 54000-55000 } accept" yields the set, "udp dport 54322 accept" yields 54322. A rule
            // that accepts without naming a port does not count.
            const QRegularExpression dport(
                QStringLiteral("\\b%1\\s+dport\\s+(\\{[^}]*\\}|\\S+)").arg(protocol.toLower()));
            const QRegularExpressionMatch match = dport.match(rule);
            if (match.hasMatch() && portListContains(match.captured(1), port)) {
                return true;
            }
        }
        return false;
    }
    // The lines of input chains that contain the word accept, trimmed but otherwise as nft printed
    // them.
    QStringList acceptRules;

    static NftablesView parse(const QString& ruleset)
    {
        // Brace depth tells where a chain ends. "table inet filter {" raises depth to 1; "chain
        // input {" stores 1 in chainDepth and raises depth to 2; the chain's closing brace brings
        // depth back to 1, which ends the chain. A set such as "{ 80, 443 }" on one line cancels
        // itself out.
        NftablesView view;
        bool inInputChain = false;
        int depth = 0;
        int chainDepth = -1;
        const QStringList lines = ruleset.split(QLatin1Char('\n'));
        for (const QString& raw : lines) {
            const QString line = raw.trimmed();
            if (line.startsWith(QLatin1String("chain "))) {
                // depth is still the level outside the chain here, because the braces of this line
                // are counted only at the end of the loop.
                chainDepth = depth;
                inInputChain = false;
            }
            // nft prints the hook line ahead of the chain's rules, so the flag is up before the
            // first rule is read. The hook line itself is not searched for accept, or its "policy
            // accept" would be kept as a rule. Rules of chains without this hook are not
            // collected.
            if (chainDepth >= 0 && line.contains(QLatin1String("hook input"))) {
                inInputChain = true;
                if (line.contains(QLatin1String("policy drop"))) {
                    view.filtersInput = true;
                }
            } else if (inInputChain) {
                if (QRegularExpression(QStringLiteral("\\b(drop|reject)\\b")).match(line).hasMatch()) {
                    view.filtersInput = true;
                }
                if (QRegularExpression(QStringLiteral("\\baccept\\b")).match(line).hasMatch()) {
                    view.acceptRules.append(line);
                }
            }
            depth += int(line.count(QLatin1Char('{'))) - int(line.count(QLatin1Char('}')));
            if (chainDepth >= 0 && depth <= chainDepth) {
                chainDepth = -1;
                inInputChain = false;
            }
        }
        return view;
    }
};

// iptables -S: the INPUT policy and rules of chains that handle input.
bool iptablesFiltersInput(const QString& rules)
{
    const QStringList lines = rules.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (QRegularExpression(QStringLiteral("^-P INPUT (DROP|REJECT)")).match(line).hasMatch()) {
            return true;
        }
        // A chain counts when its name contains "input" in upper or lower case, which takes in
        // chains such as ufw-user-input besides INPUT itself. The rule's other conditions are not
        // looked at: one rule that drops a single port is enough.
        if (QRegularExpression(QStringLiteral("^-A \\S*input\\S*\\s.*-j (DROP|REJECT)"),
                QRegularExpression::CaseInsensitiveOption)
                .match(line)
                .hasMatch()) {
            return true;
        }
    }
    return false;
}

bool iptablesAccepts(const QString& rules, quint16 port, const QString& protocol)
{
    const QStringList lines = rules.split(QLatin1Char('\n'));
    const QRegularExpression chain(
        QStringLiteral("^-A \\S*input\\S*\\s"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpression proto(QStringLiteral("-p %1\\b").arg(protocol.toLower()));
    // Fits --dport with one port and the multiport match's --dports with a list: "-A INPUT -p udp
    // -m multiport --dports 54321,54322 -j ACCEPT" captures "54321,54322", which contains 54322.
    const QRegularExpression dport(QStringLiteral("--dports? (\\S+)"));
    for (const QString& line : lines) {
        // The rule has to name the protocol; a general "-A INPUT -j ACCEPT" is not taken as a rule
        // for this port.
        if (!chain.match(line).hasMatch() || !line.contains(QLatin1String("-j ACCEPT"))
            || !proto.match(line).hasMatch()) {
            continue;
        }
        const QRegularExpressionMatch match = dport.match(line);
        if (match.hasMatch() && portListContains(match.captured(1), port)) {
            return true;
        }
    }
    return false;
}

// ufw status: "54322/udp  ALLOW  Anywhere", or a port without protocol for both.
bool ufwAllows(const QString& status, quint16 port, const QString& protocol)
{
    const QStringList lines = status.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // simplified() shrinks the column padding to single spaces, which makes the first field
        // the target. The status and heading lines drop out because they lack ALLOW.
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() < 2 || !line.contains(QLatin1String("ALLOW"))) {
            continue;
        }
        // "54322/udp" splits in two and its protocol must match, while "54322" stays whole and
        // holds for both. A target without a number, such as "Anywhere", allows no port here.
        const QStringList target = fields.first().split(QLatin1Char('/'));
        if (target.size() == 2 && target.last().compare(protocol, Qt::CaseInsensitive) != 0) {
            continue;
        }
        if (portListContains(target.first(), port)) {
            return true;
        }
    }
    return false;
}

// firewall-cmd --list-ports: "54322/udp 8000-8100/tcp".
bool firewalldAllows(const QString& ports, quint16 port, const QString& protocol)
{
    const QStringList entries = ports.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        // Unlike in ufwAllows(), an entry without a protocol is passed over. "8000-8100/tcp"
        // allows port 8050 for TCP but not for UDP.
        const QStringList parts = entry.split(QLatin1Char('/'));
        if (parts.size() == 2 && parts.last().compare(protocol, Qt::CaseInsensitive) == 0
            && portListContains(parts.first(), port)) {
            return true;
        }
    }
    return false;
}

// The combined answer of several tools: yes when one says yes, unknown when one that is
// installed could not tell, otherwise no.
FirewallProbe::Answer combine(bool yes, bool unknown)
{
    // Yes is tested first, so a tool that cannot be read does not hide what another one found.
    // With no tool installed both flags stay false and the answer is No.
    if (yes) {
        return FirewallProbe::Answer::Yes;
    }
    return unknown ? FirewallProbe::Answer::Unknown : FirewallProbe::Answer::No;
}

} // namespace

// An empty runner is replaced by runProcess(), so m_runner can be called without a check.
FirewallProbe::FirewallProbe(Runner runner)
    : m_runner(runner ? std::move(runner) : Runner(&FirewallProbe::runProcess))
{ }

FirewallProbe::CommandResult FirewallProbe::runProcess(const QString& program, const QStringList& arguments)
{
    CommandResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.start(QIODevice::ReadOnly);
    // Also taken when the program is not installed; run() reads a result that never started as a
    // tool that is not present.
    if (!process.waitForStarted(StartTimeoutMs)) {
        return result;
    }
    result.started = true;
    // started without finished means the tool exists but gave no answer. The bounded wait after
    // kill() gives the process time to end before the QProcess is destroyed.
    if (!process.waitForFinished(FinishTimeoutMs)) {
        qWarning() << "[FirewallChecker]" << program << "did not answer in time";
        process.kill();
        process.waitForFinished(1000);
        return result;
    }
    result.finished = true;
    // A crashed process has no exit code of its own; -1 makes run() treat it as not answered.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAllStandardOutput();
    return result;
}

FirewallProbe::ToolOutput FirewallProbe::run(const QString& program, const QStringList& arguments) const
{
    const CommandResult result = m_runner(program, arguments);
    ToolOutput output;
    output.present = result.started;
    // Kept apart from present: a missing tool can be skipped, but one that exits with an error,
    // for example for lack of rights, leaves the question open.
    output.answered = result.started && result.finished && result.exitCode == 0;
    output.text = QString::fromLocal8Bit(result.output).trimmed();
    return output;
}

FirewallProbe::Answer FirewallProbe::isFirewallEnabled() const
{
    bool yes = false;
    bool unknown = false;
    // The active test sees only the output of a command that exited with 0. Once yes is set the
    // test is skipped, though the remaining commands still run.
    const auto consider = [&](const ToolOutput& output, const std::function<bool(const QString&)>& active) {
        if (!output.present) {
            return;
        }
        if (!output.answered) {
            unknown = true;
            return;
        }
        yes = yes || active(output.text);
    };
    consider(run(QStringLiteral("nft"), { QStringLiteral("list"), QStringLiteral("ruleset") }),
        [](const QString& text) { return NftablesView::parse(text).filtersInput; });
    consider(run(QStringLiteral("iptables"), { QStringLiteral("-S") }), iptablesFiltersInput);
    // "Status: inactive" does not contain "Status: active", so a plain search tells them apart.
    consider(run(QStringLiteral("ufw"), { QStringLiteral("status") }),
        [](const QString& text) { return text.contains(QLatin1String("Status: active")); });
    // firewall-cmd answers "not running" with a non-zero exit: that is a clear "no".
    const CommandResult firewalld = m_runner(QStringLiteral("firewall-cmd"), { QStringLiteral("--state") });
    // The runner is called directly because run() would turn the non-zero exit into no answer.
    // Only a command that did not finish counts as unknown, and the text is compared whole since
    // "not running" also contains "running".
    if (firewalld.started) {
        if (!firewalld.finished) {
            unknown = true;
        } else {
            yes = yes || QString::fromLocal8Bit(firewalld.output).trimmed() == QLatin1String("running");
        }
    }
    return combine(yes, unknown);
}

FirewallProbe::Answer FirewallProbe::hasInboundRule(quint16 port, const QString& protocol) const
{
    // The tools are merged as in isFirewallEnabled(). The protocol may come in upper or lower
    // case: the nft and iptables patterns lower it, the ufw and firewalld checks compare without
    // case.
    bool yes = false;
    bool unknown = false;
    const auto consider = [&](const ToolOutput& output, const std::function<bool(const QString&)>& allows) {
        if (!output.present) {
            return;
        }
        if (!output.answered) {
            unknown = true;
            return;
        }
        yes = yes || allows(output.text);
    };
    consider(run(QStringLiteral("nft"), { QStringLiteral("list"), QStringLiteral("ruleset") }),
        [&](const QString& text) { return NftablesView::parse(text).accepts(port, protocol); });
    consider(run(QStringLiteral("iptables"), { QStringLiteral("-S") }),
        [&](const QString& text) { return iptablesAccepts(text, port, protocol); });
    consider(run(QStringLiteral("ufw"), { QStringLiteral("status") }),
        [&](const QString& text) { return ufwAllows(text, port, protocol); });
    const ToolOutput firewalld = run(QStringLiteral("firewall-cmd"), { QStringLiteral("--list-ports") });
    // firewall-cmd exits with an error when its daemon is not running, so a failure here adds no
    // rule and does not make the answer Unknown.
    if (firewalld.present && firewalld.answered) {
        yes = yes || firewalldAllows(firewalld.text, port, protocol);
    }
    return combine(yes, unknown);
}

FirewallProbe::Answer FirewallProbe::hasApplicationRule(const QString& applicationPath) const
{
    // The path has no influence: the answer is No for every program.
    Q_UNUSED(applicationPath)
    return Answer::No;
}

bool FirewallProbe::isRunningAsAdmin() const
{
    // The effective user id decides, since that is what the kernel checks rights against, not who
    // started the program.
    return ::geteuid() == 0;
}

QString FirewallProbe::answerText(Answer answer)
{
    switch (answer) {
    case Answer::Yes:
        return QStringLiteral("YES");
    case Answer::No:
        return QStringLiteral("NO");
    case Answer::Unknown:
        // Unknown shares the return below the switch, which also covers a value outside the
        // enumeration.
        break;
    }
    return QStringLiteral("UNKNOWN");
}

QString FirewallProbe::getFirewallDiagnostics(quint16 port, const QString& applicationPath) const
{
    QString text = QStringLiteral("=== FIREWALL DIAGNOSTICS ===\n\n");
    const Answer enabled = isFirewallEnabled();
    text += QStringLiteral("Firewall Enabled: %1\n").arg(answerText(enabled));
    // Only a clear No ends the report early. With Unknown it goes on, because the port rules may
    // still be found.
    if (enabled == Answer::No) {
        text += QStringLiteral("Firewall is disabled - connections should work\n\n");
        return text;
    }
    const auto marker = [](Answer answer) {
        switch (answer) {
        case Answer::Yes:
            return QStringLiteral("found");
        case Answer::No:
            return QStringLiteral("NOT FOUND");
        case Answer::Unknown:
            break;
        }
        return QStringLiteral("? UNKNOWN");
    };
    // Each call asks the four tools again, so together with the state check above a full report
    // runs twelve commands one after another.
    const Answer tcp = hasInboundRule(port, QStringLiteral("TCP"));
    const Answer udp = hasInboundRule(port, QStringLiteral("UDP"));
    const Answer application = hasApplicationRule(applicationPath);
    text += QStringLiteral("\n--- Port Rules ---\n");
    text += QStringLiteral("TCP Port %1 Inbound Rule: %2\n").arg(port).arg(marker(tcp));
    text += QStringLiteral("UDP Port %1 Inbound Rule: %2\n").arg(port).arg(marker(udp));
    text += QStringLiteral("\n--- Application Rules ---\n");
    // Both values go into a single arg() call, which fills them in one pass, so a "%2" inside the
    // file name stays as it is.
    text += QStringLiteral("Application Rule for '%1': %2\n")
                .arg(QFileInfo(applicationPath).fileName(), marker(application));
    text += QStringLiteral("\n--- Recommendations ---\n");
    // Counts the protocols that have a rule. The order of the tests below matters: TCP Yes with
    // UDP Unknown gives found = 1, but Unknown is tested first, so the report asks for more rights
    // instead of warning of partial rules. TCP Yes with UDP No reaches that warning.
    const int found = int(tcp == Answer::Yes) + int(udp == Answer::Yes);
    if (enabled == Answer::Unknown || tcp == Answer::Unknown || udp == Answer::Unknown) {
        text += QStringLiteral("? The firewall state could not be read - run the node's checks as a user "
                               "allowed to list the firewall rules\n");
    } else if (found == 2) {
        text += QStringLiteral("Port rules found - incoming connections should work\n");
    } else if (application == Answer::Yes) {
        text += QStringLiteral("Application rule found - incoming connections should work\n");
    } else if (found == 1) {
        text += QStringLiteral("WARNING: Partial firewall rules - may cause connection issues\n");
    } else {
        text += QStringLiteral("WARNING: No firewall rules found!\n");
        text += QStringLiteral("   This may block incoming connections.\n");
        text += QStringLiteral(
            "   Recommendation: Add firewall rules or test with firewall temporarily disabled.\n");
    }
    return text;
}
