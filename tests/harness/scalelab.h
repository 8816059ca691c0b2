#pragma once

#include "harnessnetwork.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

// A lab of many nodes on one ledger, as a network of many users is: each node logged in as an
// account of its own (LabAccounts, registered on every node's ledger), the first node the only
// validator, and each node told of one or two others only (the one before it, and the one
// halfway to the start), as a new user is given a peer or two; the nodes meet the rest through
// the peer lists they exchange.
class ScaleLab
{
public:
    explicit ScaleLab(const NetworkLab::Layout& layout);

    // Starts count nodes with accounts for count + spareAccounts (the spare ones for nodes that
    // join later), blockIntervalMs as every node's block interval (0: the application's), and
    // waits until every node holds the block of the accounts' registrations. False with *error.
    bool start(int count, int spareAccounts, int blockIntervalMs, QString* error);

    HarnessNetwork& network() { return *m_network; }
    NetworkLab& lab() { return m_network->lab(); }
    HarnessNode& node(int index) { return m_network->node(index); }
    int size() const { return m_network->size(); }
    // The node's (namespace, address), for partitions.
    NetworkLab::HostAddress hostOf(int index) { return { node(index).namespaceName(), node(index).address() }; }

    // Dials from a node to the peers it is told of (see above); true once it holds a verified
    // peer.
    bool introduce(int index);
    // One more node of the spare account of that number, prepared like the others and
    // introduced to peerIndex; with connectionLimit above 0, it keeps at most that many
    // connections, as a build with a smaller limit would. False with *error.
    bool addNode(int account, int peerIndex, QString* error, int connectionLimit = 0);

    // Waits until every node of the list holds one chain of at least minimumHeight blocks and
    // pools nothing; the common tip, or empty with *report saying where the nodes stand.
    QString waitForCommonTip(const QList<int>& nodes, qint64 minimumHeight, int timeoutMs, QString* report);
    QList<int> allNodes() const;

    // The rows of the ledger's derived state a node holds (identities, communities, their
    // members, validators), one text per row: equal on nodes that agree.
    static QStringList derivedState(HarnessNode& node);
    // Whether every transaction of ids is in a block of the node's chain.
    static bool holdsInBlocks(HarnessNode& node, const QStringList& ids);

    // The resident memory (KiB) and processor time (ms) of a process so far; -1 each where
    // /proc cannot tell.
    struct Usage
    {
        qint64 residentKilobytes = -1;
        qint64 processorMs = -1;
    };
    static Usage usageOf(qint64 pid);

private:
    std::unique_ptr<HarnessNetwork> m_network;
    int m_blockIntervalMs = 0;
};
