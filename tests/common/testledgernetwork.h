#pragma once

#include "network/ledgernetwork.h"

#include <QList>
#include <QString>
#include <QStringList>

// The base of the test networks: keeps what the identity manager asks a network for besides
// messages (the node's user name, overlay dials), so a test can check the calls.
class TestLedgerNetwork : public LedgerNetwork
{
public:
    struct OverlayCandidate
    {
        QString userId;
        QList<QString> addresses;
        quint16 port = 0;
    };

    using LedgerNetwork::LedgerNetwork;

    QString username() const override { return m_username; }
    void setUsername(const QString& name) override
    {
        m_username = name;
        usernameChanges.append(name);
    }
    void considerOverlayCandidate(
        const QString& userId, const QList<QString>& addresses, quint16 port) override
    {
        overlayCandidates.append({ userId, addresses, port });
    }

    QStringList usernameChanges; // every name set, in order
    QList<OverlayCandidate> overlayCandidates;

private:
    QString m_username;
};
