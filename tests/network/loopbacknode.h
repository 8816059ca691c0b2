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

    explicit LoopbackNode(const QString& account = QString());
    ~LoopbackNode() override;

    NetworkManager& manager() { return *m_manager; }
    QString userId() const { return m_manager->getUserId(); }
    quint16 port() const { return m_manager->serverPort(); }

    void dial(const LoopbackNode& other);
    // Until the peer is in the table (and verified, when asked); false on time-out.
    bool waitForPeer(const QString& userId, bool verified, int timeoutMs = 5000);
    bool waitForNotes(int count, int timeoutMs = 5000);
    static QJsonObject note(const QString& text);

    QList<PeerMessage> notes;

private:
    std::unique_ptr<NetworkManager> m_manager;
};
