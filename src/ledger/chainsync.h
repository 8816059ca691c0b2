#pragma once

#include "ledger/answerbudget.h"
#include "ledger/syncedchain.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <algorithm>
#include <memory>

class LedgerNetwork;

namespace ZirovaBlockchain {
class ZirovaBlock;
}

// Keeps the local chain in step with the peers': pulls the blocks it lacks ("sync_request"),
// answers the peers' pulls from its own blocks, and takes in the answers to its own requests,
// settling a fork the same way on every node (the longer chain, then the smaller tip hash).
//
// Nothing of an answer is trusted before it is checked: the answer must match a request this
// node sent to that peer, every block must link to the one before it and pass the chain's
// validation, and only then may local blocks be replaced, never deeper than maxReorgDepth.
// Everything here runs on the owner's thread; every table a peer can grow is bounded.
class ChainSync
{
public:
    static constexpr quint64 maxBlocksPerRequest = 100;
    // Ranges of a pull asked for before the answer in hand is stored. With two, the answer
    // after next is usually here already and being opened off this thread while this one is
    // stored, so the store seldom waits for an answer's text to be read.
    static constexpr int rangesAhead = 2;
    // How long an answer in the middle of a pull waits for the next one before it is stored
    // on its own (see HeldAnswer), unless set otherwise.
    static constexpr int defaultHeldAnswerWaitMs = 100;
    // The deepest fork this node settles; deeper divergence keeps the local chain.
    static constexpr quint64 maxReorgDepth = 64;

    // context: the object on whose thread queued broadcasts are made.
    ChainSync(SyncedChain& chain, QObject* context);
    ~ChainSync();
    ChainSync(const ChainSync&) = delete;
    ChainSync& operator=(const ChainSync&) = delete;

    void setNetwork(LedgerNetwork* network) { m_network = network; }
    void setAnswerRate(qint64 bytesPerSecond, qint64 burstBytes) { m_answerBudget.setRate(bytesPerSecond, burstBytes); }
    void setHeldAnswerWait(int milliseconds) { m_heldAnswerWaitMs = std::max(0, milliseconds); }

    // The periodic pull: from the first block this node lacks, to every peer.
    void pullFromAll();
    void requestBlocksFromPeers(quint64 startBlock, quint64 count);
    // False when throttled (unless forced) or not sent.
    bool requestBlocksFromPeer(const QString& peerId, quint64 startBlock, quint64 count, bool force);
    // From the first block this node lacks, unless the peer was asked a moment ago.
    bool requestMissingBlocksFrom(const QString& peerId);
    void requestBlockByHash(const QString& hash);
    void onPeerConnected(const QString& peerId);
    void onSyncRequest(const QString& peerId, const QJsonObject& request);
    void onSyncResponse(const QString& peerId, const QJsonObject& response);

    quint64 syncHeight() const { return m_syncHeight; }
    // Drops the remembered request and answer ids and answer times older than the idle limit.
    void forgetOldAnswers();
    // Hands a message to the network for all peers once the current operation has returned.
    void queueBroadcast(const QJsonObject& message);

    // A whole number from a peer's message: a JSON number or a string of decimal digits.
    static bool readSyncInteger(const QJsonValue& value, qint64 absentValue, qint64* out);
    // The fork choice every node makes the same way: the longer chain, and at equal length
    // the one whose tip hash is smaller.
    static bool peerChainWins(
        quint64 peerHeight, const QString& peerTipHash, quint64 localHeight, const QString& localTipHash);

private:
    // A "sync_request" this node sent and still takes answers to. Answers to anything else
    // are ignored, so no peer can push blocks or a reorganisation on this node unasked.
    struct OutstandingRequest
    {
        QString peerId; // empty for a broadcast: every peer may answer it once
        quint64 startBlock = 0; // the first block asked for (0 for a request by hash)
        qint64 sentAtMs = 0;
        bool forkProbe = false; // asks for the blocks around the local tip to settle a fork
    };

    static QString newRequestId();
    static QString shortHash(const QString& hash);
    QJsonObject buildRequest(quint64 startBlock, quint64 count, const QString& requestId) const;
    void rememberRequest(const QString& requestId, const OutstandingRequest& request);
    bool takeRequest(const QString& peerId, const QString& requestId, OutstandingRequest* request);
    bool sendRequest(const QString& peerId, quint64 startBlock, quint64 count, bool force, bool forkProbe);
    void requestForkProbe(const QString& peerId);
    bool isThrottled(const QString& peerId, const QDateTime& now) const;
    bool isRepeatedRequest(const QString& peerId, const QString& rangeKey, qint64 nowMs);
    // A block that does not follow the local chain asks the peer for a fork probe, unless the
    // blocks are already the answer to one. peerHeight: the height the peer named; askedAtMs:
    // when the request it answers was sent.
    void storeAnswerBlocks(const QString& peerId, const QJsonArray& blocks, bool hasMore, quint64 peerHeight,
        qint64 askedAtMs, bool mayProbe = true);
    // Keeps the ranges after lastReceived asked of the peer, up to rangesAhead of them (none past
    // the height it named). Only requests sent since askedAtMs count as asked: an older one
    // belongs to a pull that ended and may never be answered. True when the range right after
    // lastReceived is asked for.
    bool askAhead(const QString& peerId, quint64 lastReceived, quint64 peerHeight, qint64 askedAtMs);
    // Stores what was read of an answer (following: see SyncedChain::extendWith) and takes the
    // pull on from what was stored.
    SyncedChain::RunResult storeRun(const QString& peerId, SyncedChain::OwnedBlocks& received, bool hasMore,
        bool askedAhead, bool mayProbe, const SyncedChain::OwnedBlocks* following);
    // Stores the held answer, if any; the next answer of its pull in view when given.
    SyncedChain::RunResult storeHeldAnswer(const SyncedChain::OwnedBlocks* following = nullptr);
    // Whether the first block of an answer follows a block this node holds.
    bool linksToLocalChain(const ZirovaBlockchain::ZirovaBlock& first);
    void settleFork(const QString& peerId, const QJsonArray& blocks, bool hasMore);

    SyncedChain& m_chain;
    QObject* m_context;
    LedgerNetwork* m_network = nullptr;
    quint64 m_syncHeight = 0;
    // Blocks stored since a pull last ended.
    qint64 m_storedInPull = 0;

    QHash<QString, OutstandingRequest> m_outstandingRequests;
    QMap<QString, QDateTime> m_lastBlockRequestTime; // peer id -> when this node last asked it
    QHash<QString, QPair<QString, qint64>> m_lastAnsweredRange; // peer id -> (range, ms)
    QSet<QString> m_processedRequests;
    QSet<QString> m_processedResponses;
    QHash<QString, qint64> m_lastResponseTime; // peer id -> ms of this node's last answer
    AnswerBudget m_answerBudget; // bytes of answers each peer may still draw

    // An answer in the middle of a pull is held back until the next answer of the pull is in,
    // for at most m_heldAnswerWaitMs. The held one is then stored with the next in view, and the
    // ledger verifies the next one's signatures while it commits the held one; when the wait runs
    // out, the held one is stored on its own.
    struct HeldAnswer
    {
        QString peerId;
        SyncedChain::OwnedBlocks blocks;
        bool hasMore = false;
        bool askedAhead = false;
        quint64 serial = 0;
    };
    std::unique_ptr<HeldAnswer> m_heldAnswer;
    int m_heldAnswerWaitMs = defaultHeldAnswerWaitMs;
    quint64 m_heldAnswers = 0; // answers held so far: tells a stale store-on-its-own from a current one
};
