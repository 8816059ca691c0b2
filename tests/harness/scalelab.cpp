/*
 * Builds a network of many driver processes and measures whether their ledgers agree. start()
 * brings the nodes up together, tells each of them the validator, links them and has the first
 * node cut blocks until all share one tip; addNode() later joins one more in the same order. The
 * remaining methods look at nodes by command, or at a process through /proc. Node 0 runs account 0
 * and is the only validator, so everything here relies on those two staying matched.
 */
#include "scalelab.h"

#include "labaccounts.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

namespace {

// Long enough for a loaded machine to start a driver and open its ledger.
constexpr int NodeCommandTimeoutMs = 30000;

// Runs a query through the node and gives one line per row, such as "member c1|u1|active|owner"
// for the tag "member". A failed query gives the single line "tag: error" instead of an empty
// list, so it cannot pass for a table without rows. Columns have to arrive as strings; other JSON
// types would read as empty.
QStringList rowsOf(HarnessNode& node, const QString& tag, const QString& sql)
{
    const QJsonObject answer = node.command(QStringLiteral("ledgerSql"), { { "sql", sql } }, NodeCommandTimeoutMs);
    if (!answer.value(QStringLiteral("ok")).toBool()) {
        return { tag + QStringLiteral(": ") + answer.value(QStringLiteral("error")).toString() };
    }
    QStringList rows;
    for (const QJsonValue& row : answer.value(QStringLiteral("rows")).toArray()) {
        QStringList columns;
        for (const QJsonValue& column : row.toArray()) {
            columns.append(column.toString());
        }
        rows.append(tag + QLatin1Char(' ') + columns.join(QLatin1Char('|')));
    }
    return rows;
}

} // namespace

ScaleLab::ScaleLab(const NetworkLab::Layout& layout)
    : m_network(std::make_unique<HarnessNetwork>(layout))
{ }

QList<int> ScaleLab::allNodes() const
{
    QList<int> nodes;
    for (int index = 0; index < m_network->size(); ++index) {
        nodes.append(index);
    }
    return nodes;
}

// Returns true only when every node holds the same tip and has nothing pending. The spare accounts
// get their keys here, so that addNode() can use them later. "error" must point to a string, as it
// is written without a check.
bool ScaleLab::start(int count, int spareAccounts, int blockIntervalMs, QString* error)
{
    if (!LabAccounts::prepare(QStringLiteral(ZIROVA_LAB_KEYS_DIR), count + spareAccounts, error)) {
        return false;
    }
    // Kept so that addNode() can give later nodes the same interval; 0 or less leaves the node's
    // own setting alone.
    m_blockIntervalMs = blockIntervalMs;
    QStringList accounts;
    for (int index = 0; index < count; ++index) {
        accounts.append(LabAccounts::name(index));
    }
    const auto configure = [blockIntervalMs](HarnessNode& node, int) {
        if (blockIntervalMs > 0) {
            node.setSetting(QStringLiteral("ledger/blockIntervalMs"), blockIntervalMs);
        }
    };
    if (!m_network->startTogether(accounts, error, configure)) {
        return false;
    }
    // Every node knows the one validator before any node connects.
    QList<QPair<int, int>> sent;
    // All commands are sent before any reply is awaited, so the nodes work side by side and the
    // wait is about that of the slowest one.
    for (int index = 0; index < count; ++index) {
        sent.append({ index,
            node(index).sendCommand(QStringLiteral("addValidator"), { { "account", accounts.first() }, { "order", 0 } }) });
    }
    for (const auto& [index, id] : std::as_const(sent)) {
        const QJsonObject added = node(index).awaitReply(id, QStringLiteral("addValidator"), NodeCommandTimeoutMs);
        if (!added.value(QStringLiteral("ok")).toBool()) {
            *error = QStringLiteral("%1 refused the validator: %2")
                         .arg(accounts.at(index), added.value(QStringLiteral("error")).toString());
            return false;
        }
    }
    // Starts at 1: node 0 has no earlier node to dial, and the others reach it through the links
    // they ask for.
    for (int index = 1; index < count; ++index) {
        if (!introduce(index)) {
            *error = QStringLiteral("%1 found none of its first peers\n").arg(accounts.at(index))
                + node(index).diagnostics();
            return false;
        }
    }
    const QJsonObject acting
        = node(0).command(QStringLiteral("actAsValidator"), { { "account", accounts.first() } }, NodeCommandTimeoutMs);
    if (!acting.value(QStringLiteral("ok")).toBool()) {
        *error = QStringLiteral("the first node cannot act as the validator");
        return false;
    }
    // A block carries ten transactions at most: the validator cuts until the registrations
    // of every account are in blocks, without waiting for its block interval.
    QString report;
    const QDeadlineTimer deadline(180000);
    while (!deadline.hasExpired()) {
        // Each pass cuts once and then allows three seconds for the block to spread. With 25
        // pooled registrations and ten to a block, three cuts are needed. The reply is not looked
        // at, because the tips decide whether another pass follows.
        node(0).command(QStringLiteral("cutBlock"), {}, NodeCommandTimeoutMs);
        // Height 1 at least, so that nodes agreeing on a chain without these blocks do not count
        // as ready.
        if (!waitForCommonTip(allNodes(), 1, 3000, &report).isEmpty()) {
            return true;
        }
    }
    *error = QStringLiteral("the nodes did not agree on the registrations' blocks:\n") + report;
    return false;
}

// Links a node to the one before it and to the one at half its index. Node 5 dials 4 and 2, node 3
// dials 2 and 1, and node 2 dials only 1, as both rules name the same peer. The halving links keep
// paths short: node 40 reaches node 0 by 20, 10, 5, 2 and 1 instead of through 39 others. The
// index must be at least 1, as 0 would name peer -1.
bool ScaleLab::introduce(int index)
{
    QList<int> peers { index - 1 };
    if (index / 2 != index - 1 && index / 2 != index) {
        peers.append(index / 2);
    }
    // Peer lists may bring the node its peers before its own dials do, and two links that
    // cross are settled by closing one: the node has joined once it holds any verified peer.
    for (int attempt = 0; attempt < 3; ++attempt) {
        for (int peer : std::as_const(peers)) {
            node(index).command(QStringLiteral("connect"),
                { { "address", node(peer).address() }, { "port", HarnessNetwork::DefaultPort },
                    { "peerId", HarnessNetwork::userIdOf(m_network->account(peer)) } },
                NodeCommandTimeoutMs);
        }
        const QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            const QJsonArray held
                = node(index).command(QStringLiteral("peers"), {}, NodeCommandTimeoutMs).value(QStringLiteral("peers")).toArray();
            for (const QJsonValue& peer : held) {
                if (peer.toObject().value(QStringLiteral("verified")).toBool()
                    && peer.toObject().value(QStringLiteral("encrypted")).toBool()) {
                    return true;
                }
            }
            // Waits with the event loop running, so that the nodes' output can still be handled.
            QTest::qWait(200);
        }
    }
    return false;
}

// "account" numbers a lab account prepared by start(), while "peerIndex" numbers a running node.
// Success means that the link to that peer is verified, not that the new node has caught up with
// the ledger; waitForCommonTip() tells that.
bool ScaleLab::addNode(int account, int peerIndex, QString* error, int connectionLimit)
{
    const int blockIntervalMs = m_blockIntervalMs;
    const auto configure = [blockIntervalMs](HarnessNode& added) {
        if (blockIntervalMs > 0) {
            added.setSetting(QStringLiteral("ledger/blockIntervalMs"), blockIntervalMs);
        }
    };
    // An empty namespace: the node gets a new host of the lab.
    if (!m_network->addNode(LabAccounts::name(account), QString(), QString(), error, {}, configure)) {
        return false;
    }
    // The new node is the last in the network's list.
    const int index = m_network->size() - 1;
    // Set before the first dial, so that the limit already holds when the node joins. 0 or less
    // leaves the node's own limit.
    if (connectionLimit > 0) {
        node(index).command(QStringLiteral("connectionLimits"), { { "maximum", connectionLimit } });
    }
    // As in start(), the validator is made known before the node connects and receives blocks.
    const QJsonObject added = node(index).command(
        QStringLiteral("addValidator"), { { "account", LabAccounts::name(0) }, { "order", 0 } }, NodeCommandTimeoutMs);
    if (!added.value(QStringLiteral("ok")).toBool()) {
        *error = added.value(QStringLiteral("error")).toString();
        return false;
    }
    node(index).command(QStringLiteral("connect"),
        { { "address", node(peerIndex).address() }, { "port", HarnessNetwork::DefaultPort },
            { "peerId", HarnessNetwork::userIdOf(m_network->account(peerIndex)) } },
        NodeCommandTimeoutMs);
    // Unlike introduce(), this waits for the one peer that was asked for; any other link does not
    // count.
    if (!HarnessNetwork::waitForVerifiedPeer(node(index), m_network->account(peerIndex), 30000)) {
        *error = QStringLiteral("the new node found no peer\n") + node(index).diagnostics();
        return false;
    }
    return true;
}

// Polls until, within one pass, each node has reached the minimum height, has nothing pending and
// names the same tip. Returns that hash, or an empty string after the timeout, with the last pass
// described in "report". The deadline is checked after a pass, so there is at least one even with
// a timeout of 0, and slow replies can stretch the wait beyond it.
QString ScaleLab::waitForCommonTip(const QList<int>& nodes, qint64 minimumHeight, int timeoutMs, QString* report)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        QStringList lines;
        QStringList hashes;
        bool settled = true;
        for (int index : nodes) {
            const QJsonObject tip = node(index).command(QStringLiteral("tip"), {}, NodeCommandTimeoutMs);
            // A node that gives no proper answer reads as height -1 with -1 pending, which keeps
            // the pass from counting as settled.
            const qint64 height = tip.value(QStringLiteral("height")).toInteger(-1);
            const int pending = tip.value(QStringLiteral("pending")).toInt(-1);
            settled = settled && height >= minimumHeight && pending == 0;
            hashes.append(tip.value(QStringLiteral("hash")).toString());
            lines.append(QStringLiteral("%1: height %2, tip %3, %4 pooled")
                             .arg(m_network->account(index))
                             .arg(height)
                             .arg(hashes.last().left(12))
                             .arg(pending));
        }
        // One hash left means that all nodes agree: tips a, a, b leave two, and another pass
        // follows.
        hashes.removeDuplicates();
        if (settled && hashes.size() == 1 && !hashes.first().isEmpty()) {
            return hashes.first();
        }
        if (deadline.hasExpired()) {
            *report = lines.join(QLatin1Char('\n'));
            return QString();
        }
        QTest::qWait(500);
    }
}

// Lists what a node has worked out from its blocks, in a form that can be compared line by line
// with another node's. Every query is ordered by its key, because rows without an order could
// differ between nodes that hold the same data. The "carried" lines join transactions to blocks:
// pooled ones are left out, and the same transaction in blocks of different numbers shows up as a
// difference.
QStringList ScaleLab::derivedState(HarnessNode& node)
{
    return rowsOf(node, QStringLiteral("identity"),
               QStringLiteral("SELECT user_id, username, display_name, public_key, is_banned, is_zirovanet_admin "
                              "FROM identities ORDER BY user_id"))
        + rowsOf(node, QStringLiteral("community"),
            QStringLiteral("SELECT community_id, name, type, created_by, member_count FROM communities "
                           "ORDER BY community_id"))
        + rowsOf(node, QStringLiteral("member"),
            QStringLiteral("SELECT community_id, user_id, status, role FROM community_memberships "
                           "ORDER BY community_id, user_id"))
        + rowsOf(node, QStringLiteral("validator"),
            QStringLiteral("SELECT validator_id, user_id, status FROM validators ORDER BY validator_id"))
        + rowsOf(node, QStringLiteral("carried"),
            QStringLiteral("SELECT t.id, t.type, b.number FROM transactions t JOIN blocks b ON b.hash = t.block_hash "
                           "ORDER BY t.id"));
}

// True only when each id is found in some block, not merely in the pool. The ids must be distinct,
// since the query counts distinct transactions and the result is compared with the length of the
// list.
bool ScaleLab::holdsInBlocks(HarnessNode& node, const QStringList& ids)
{
    // The ids go into the query's text: only ids of the forms transactions have.
    static const QRegularExpression idForm(QStringLiteral("^[A-Za-z0-9_{}-]+$"));
    QStringList quoted;
    for (const QString& id : ids) {
        // The form allows no quote character, so an id cannot end the quoted text it is put into.
        // A single id of another form makes the answer false without asking the node.
        if (!idForm.match(id).hasMatch()) {
            return false;
        }
        quoted.append(QLatin1Char('\'') + id + QLatin1Char('\''));
    }
    const QStringList rows = rowsOf(node, QStringLiteral("held"),
        QStringLiteral("SELECT COUNT(DISTINCT t.id) FROM transactions t JOIN blocks b ON b.hash = t.block_hash "
                       "WHERE t.id IN (%1)")
            .arg(quoted.join(QLatin1Char(','))));
    // For three ids the expected line is "held 3". A failed query yields "held: " and the error,
    // which does not match and so gives false.
    return rows == QStringList { QStringLiteral("held %1").arg(ids.size()) };
}

// Reads the memory and processor time of a process from Linux's /proc. When a file cannot be
// opened, as after the process has ended, its figure keeps the default of Usage. The processor
// time adds up from the start of the process, so the cost of one phase is the difference between
// two calls.
ScaleLab::Usage ScaleLab::usageOf(qint64 pid)
{
    Usage usage;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                // A line such as "VmRSS:   51200 kB" loses its six-character label and the blanks
                // around it, and its first word gives 51200.
                usage.residentKilobytes = line.mid(6).trimmed().split(' ').value(0).toLongLong();
            }
        }
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        // The fields after the command name (which may hold spaces): state first, then
        // utime and stime as the 12th and 13th.
        const QByteArray text = stat.readAll();
        // Searches for the last bracket, because the name itself may contain one. Skipping it and
        // the blank after it makes the state field 0, so utime and stime are at 11 and 12.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        const long ticks = ::sysconf(_SC_CLK_TCK);
        if (fields.size() > 12 && ticks > 0) {
            // Multiplied before dividing, to keep fractions of a second: 150 and 50 ticks at 100
            // per second give 2000 ms.
            usage.processorMs = (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 / ticks;
        }
    }
    return usage;
}
