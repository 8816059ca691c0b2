#pragma once

#include "network/networkmanager.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

// A real network manager listening on 127.0.0.1 (a free port), for tests that run several nodes
// in one process. It is logged in as a fixture account unless told otherwise, looks account
// keys up among the fixture accounts, and records every "test_note" message it receives.
class LoopbackNode : public QObject
{
    Q_OBJECT

public:
    static constexpr const char* NoteType = "test_note";

    // computer: the installation the node runs as, which its device id comes from. Nodes of one
    // process share one unless told otherwise, and so pass for one computer.
    explicit LoopbackNode(const QString& account = QString(), const QString& computer = QString());
    ~LoopbackNode() override;

    NetworkManager& manager() { return *m_manager; }
    QString userId() const { return m_manager->getUserId(); }
    quint16 port() const { return m_manager->serverPort(); }

    void dial(const LoopbackNode& other);
    // Until the peer is in the table (and verified, when asked); false on time-out. The
    // default bound is for a loaded machine, where a session's key agreement and signed proofs
    // take many times what they take on an idle one; the wait ends as soon as the peer is in.
    bool waitForPeer(const QString& userId, bool verified, int timeoutMs = 30000);
    bool waitForNotes(int count, int timeoutMs = 30000);
    static QJsonObject note(const QString& text);
    // Sends a note each way between two nodes that have had none yet, and waits for both;
    // true when each arrived with its sender known as the other.
    static bool exchangeNotes(LoopbackNode& alice, LoopbackNode& bob);

    QList<PeerMessage> notes;

private:
    std::unique_ptr<NetworkManager> m_manager;
};
