#pragma once

#include "harnessnode.h"
#include "networklab.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

#include <memory>
#include <vector>

// A lab with one node per fixture account: each node has every account and the network's
// founder on its ledger, is logged in as its own account ("founder_test" logs in as the
// founder, a network administrator) and listens on the default port.
class HarnessNetwork
{
public:
    static constexpr int DefaultPort = 54321;

    HarnessNetwork() = default;
    explicit HarnessNetwork(const NetworkLab::Layout& layout)
        : m_lab(layout)
    { }

    // False with *error (the node's diagnostics included) when a node does not come up.
    // beforeStart, when given, sets up each node (its program, environment, configuration)
    // before its first start.
    bool start(const QStringList& accounts, QString* error,
        const std::function<void(HarnessNode& node, int index)>& beforeStart = {});
    // start() for labs of many nodes: the drivers start side by side and get their commands
    // together, so that the time to bring a lab up grows with its slowest node, not its size.
    bool startTogether(const QStringList& accounts, QString* error,
        const std::function<void(HarnessNode& node, int index)>& beforeStart = {});
    HarnessNode& node(int index) { return *m_nodes.at(size_t(index)); }
    int size() const { return int(m_nodes.size()); }
    QString account(int index) const { return m_accounts.at(index); }
    // Kills the node's driver with SIGKILL and starts it again logged in as before, listening;
    // its connections must be made again.
    bool restartNode(int index, QString* error);
    // After a node's driver replaced itself (the restart after an update) and reported "ready"
    // again: logs it in as before and starts it listening; its connections must be made again.
    bool prepareRelaunchedNode(int index, QString* error);
    // One more node of the account in a namespace the test made (a host behind a router), known
    // under address, prepared like the others (the last node).
    // environment: variables of the node's driver (an empty value removes one); beforeStart, when
    // given, sets the node up before its first start. An empty namespace gives the node a new
    // host of the lab.
    bool addNode(const QString& account, const QString& namespaceName, const QString& address, QString* error,
        const QList<QPair<QString, QString>>& environment = {},
        const std::function<void(HarnessNode& node)>& beforeStart = {});
    NetworkLab& lab() { return m_lab; }

    // Makes the calling thread a host of the lab (see NetworkLab::enterHost), so that network
    // services of the test process itself reach the nodes; its address in *address.
    bool joinAsHost(QString* address, QString* error);

    // The user id a node of the account announces.
    static QString userIdOf(const QString& account);

    // The record the node holds of the account's peer, empty when it holds none.
    static QJsonObject peerRecord(HarnessNode& node, const QString& account);
    // Waits until the node holds the account as a verified peer on an encrypted session.
    static bool waitForVerifiedPeer(
        HarnessNode& node, const QString& account, int timeoutMs = HarnessNode::ReplyTimeoutMs);
    // Dials from one node to the other and waits until both hold the other as verified.
    static bool connect(
        HarnessNode& from, const QString& fromAccount, HarnessNode& to, const QString& toAccount);

    // A "test_note" message, which nodes report when told to "listen" for that type; tests use
    // it as a marker, since a peer's messages arrive in the order it sent them.
    static QJsonObject note(const QString& text);
    static HarnessNode::EventMatch noteWithText(const QString& text);

private:
    bool startNodes(const QStringList& accounts, QString* error,
        const std::function<void(HarnessNode& node, int index)>& beforeStart, bool together);
    bool prepare(HarnessNode& node, const QString& account, QString* error);
    // prepare() in two halves: the commands sent, and their replies checked.
    QList<QPair<int, QString>> sendPreparation(HarnessNode& node, const QString& account);
    bool checkPreparation(HarnessNode& node, const QList<QPair<int, QString>>& sent, QString* error);

    NetworkLab m_lab;
    QStringList m_accounts;
    std::vector<std::unique_ptr<HarnessNode>> m_nodes;
};
