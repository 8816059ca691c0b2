/*
 * Brings up node drivers in one lab and puts each into the same state: accounts on its ledger,
 * logged in, listening. Both ways of starting share startNodes, which handles the nodes one by one
 * or in passes over all of them. Preparation is a batch of commands whose replies are matched by
 * id afterwards, so many nodes can work at once. m_nodes and m_accounts run in parallel: one index
 * names a node and its account. The static helpers dial between nodes and poll their peer records.
 */
#include "harnessnetwork.h"

#include "fixtureaccounts.h"
#include "ledgertestfixture.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// This account takes a path of its own: its user id comes from the ledger fixture, and
// sendPreparation uses seedFounder and loginFounder for it instead of register and login.
const QString s_founder = QStringLiteral("founder_test");

} // namespace

QString HarnessNetwork::userIdOf(const QString& account)
{
    return account == s_founder ? LedgerTestFixture::fixtureFounderUserId()
                                : ZirovaTest::fixtureUserId(account);
}

bool HarnessNetwork::start(
    const QStringList& accounts, QString* error, const std::function<void(HarnessNode& node, int index)>& beforeStart)
{
    return startNodes(accounts, error, beforeStart, false);
}

bool HarnessNetwork::startTogether(
    const QStringList& accounts, QString* error, const std::function<void(HarnessNode& node, int index)>& beforeStart)
{
    return startNodes(accounts, error, beforeStart, true);
}

bool HarnessNetwork::startNodes(const QStringList& accounts, QString* error,
    const std::function<void(HarnessNode& node, int index)>& beforeStart, bool together)
{
    if (!m_lab.isReady()) {
        *error = m_lab.error();
        return false;
    }
    // Set before any node is prepared, since sendPreparation registers the whole list on each
    // node, also accounts whose nodes start later.
    m_accounts = accounts;
    // Namespaces and addresses are given in the accounts' order either way.
    for (const QString& account : accounts) {
        auto node = std::make_unique<HarnessNode>(m_lab, account);
        if (beforeStart) {
            beforeStart(*node, int(m_nodes.size()));
        }
        if (!(together ? node->launch() : node->start())) {
            *error = node->error();
            return false;
        }
        if (!together && !prepare(*node, account, error)) {
            return false;
        }
        m_nodes.push_back(std::move(node));
    }
    if (!together) {
        return true;
    }
    // The waits overlap: waiting for one node runs the event loop, which also collects the output
    // of the others.
    for (const auto& node : m_nodes) {
        if (!node->waitUntilReady()) {
            *error = node->error();
            return false;
        }
    }
    QList<QList<QPair<int, QString>>> sent;
    for (size_t index = 0; index < m_nodes.size(); ++index) {
        // Node and account are paired by index, so a joint start needs a network that had no nodes
        // before.
        sent.append(sendPreparation(*m_nodes[index], accounts.at(int(index))));
    }
    for (size_t index = 0; index < m_nodes.size(); ++index) {
        if (!checkPreparation(*m_nodes[index], sent.at(int(index)), error)) {
            return false;
        }
    }
    return true;
}

bool HarnessNetwork::joinAsHost(QString* address, QString* error)
{
    QString host;
    if (!m_lab.addHost(&host, address) || !m_lab.enterHost(host)) {
        *error = m_lab.error();
        return false;
    }
    return true;
}

bool HarnessNetwork::prepare(HarnessNode& node, const QString& account, QString* error)
{
    return checkPreparation(node, sendPreparation(node, account), error);
}

// Sends without waiting and returns each id with its command name. With accounts founder_test,
// alice and bob, alice's node gets seedFounder, register alice, register bob, login alice and
// start, so the accounts are written ahead of the log-in.
QList<QPair<int, QString>> HarnessNetwork::sendPreparation(HarnessNode& node, const QString& account)
{
    QList<QPair<int, QString>> sent;
    const auto send = [&node, &sent](const QString& name, const QJsonObject& arguments = {}) {
        sent.append({ node.sendCommand(name, arguments), name });
    };
    send("seedFounder");
    for (const QString& other : std::as_const(m_accounts)) {
        if (other != s_founder) {
            send("register", { { "account", other } });
        }
    }
    if (account == s_founder) {
        send("loginFounder");
    } else {
        send("login", { { "account", account } });
    }
    send("start");
    return sent;
}

bool HarnessNetwork::checkPreparation(HarnessNode& node, const QList<QPair<int, QString>>& sent, QString* error)
{
    // Only the log-in and the listening decide; a registration the ledger already holds is fine.
    QJsonObject login;
    QJsonObject listening;
    for (const auto& [id, name] : sent) {
        // A time-out comes back as an object with "ok" false, so an unanswered log-in counts as a
        // failed one.
        const QJsonObject reply = node.awaitReply(id, name);
        if (name == QLatin1String("login") || name == QLatin1String("loginFounder")) {
            login = reply;
        } else if (name == QLatin1String("start")) {
            listening = reply;
        }
    }
    if (!login.value("ok").toBool() || !listening.value("ok").toBool()) {
        *error = QJsonDocument(login).toJson() + QJsonDocument(listening).toJson() + node.diagnostics();
        return false;
    }
    return true;
}

bool HarnessNetwork::addNode(const QString& account, const QString& namespaceName, const QString& address,
    QString* error, const QList<QPair<QString, QString>>& environment,
    const std::function<void(HarnessNode& node)>& beforeStart)
{
    auto node = std::make_unique<HarnessNode>(m_lab, account);
    node->placeIn(namespaceName, address);
    for (const auto& [name, value] : environment) {
        node->setEnvironmentVariable(name, value);
    }
    // Runs after the variables above are set, so a value it sets for the same name wins: the node
    // applies its changes in order.
    if (beforeStart) {
        beforeStart(*node);
    }
    // Listed before prepare(), which registers the accounts of this list; otherwise the node would
    // log in as an account it was never told to register.
    m_accounts.append(account);
    if (!node->start()) {
        *error = node->error();
        return false;
    }
    if (!prepare(*node, account, error)) {
        return false;
    }
    m_nodes.push_back(std::move(node));
    return true;
}

bool HarnessNetwork::restartNode(int index, QString* error)
{
    HarnessNode& restarted = node(index);
    if (!restarted.restart()) {
        *error = restarted.error();
        return false;
    }
    // The node kept its folders, so the registrations are sent a second time; checkPreparation
    // ignores how they end.
    return prepare(restarted, m_accounts.at(index), error);
}

bool HarnessNetwork::prepareRelaunchedNode(int index, QString* error)
{
    return prepare(node(index), m_accounts.at(index), error);
}

QJsonObject HarnessNetwork::peerRecord(HarnessNode& node, const QString& account)
{
    const QJsonArray peers = node.command("peers").value("peers").toArray();
    for (const QJsonValue& peer : peers) {
        if (peer.toObject().value("userId").toString() == userIdOf(account)) {
            return peer.toObject();
        }
    }
    return {};
}

// The limit is checked between polls only. A "peers" command that gets no answer adds its own
// reply time-out, and a limit of 0 returns false without asking.
bool HarnessNetwork::waitForVerifiedPeer(HarnessNode& node, const QString& account, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QJsonObject record = peerRecord(node, account);
        if (record.value("verified").toBool() && record.value("encrypted").toBool()) {
            return true;
        }
        QTest::qWait(50);
    }
    return false;
}

bool HarnessNetwork::connect(
    HarnessNode& from, const QString& fromAccount, HarnessNode& to, const QString& toAccount)
{
    from.command("connect",
        { { "address", to.address() }, { "port", DefaultPort }, { "peerId", userIdOf(toAccount) } });
    // The reply to "connect" is not looked at; the records on both sides decide. The waits follow
    // each other, each with its own limit.
    return waitForVerifiedPeer(from, toAccount) && waitForVerifiedPeer(to, fromAccount);
}

QJsonObject HarnessNetwork::note(const QString& text)
{
    return QJsonObject { { "type", "test_note" }, { "text", text } };
}

HarnessNode::EventMatch HarnessNetwork::noteWithText(const QString& text)
{
    return [text](const QJsonObject& event) {
        return event.value("event").toString() == "message"
            && event.value("body").toObject().value("text").toString() == text;
    };
}
