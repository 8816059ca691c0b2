#pragma once

#include "network/keptsessionproof.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

class NetworkEncryption;

// The session proofs the node keeps, one for each session of any kind (TCP link, reliable-UDP
// session, relay session) whose latest introduction carried one, so that every kind is judged
// alike: when the introduction arrives, and again whenever the ledger's key for the account
// may have changed. Unverified proofs are bounded in number; a verified one is kept as long as
// its session lasts, since its session must lose its standing when the key is replaced.
class SessionProofBook
{
public:
    static constexpr int MaximumWaitingProofs = 256;

    enum class Path { Tcp, Udp, Relay };

    // A session of one of the paths.
    struct Session
    {
        Path path = Path::Tcp;
        // TCP: the connection's serial; UDP: the session's endpoint key; relay: the session id.
        QString id;
        QPointer<QTcpSocket> socket; // TCP only

        static Session tcp(quint64 serial, QTcpSocket* socket);
        static Session udp(const QString& endpointKey);
        static Session relay(const QString& sessionId);
        bool operator==(const Session& other) const { return path == other.path && id == other.id; }
    };

    // A session whose standing changed: it became verified, or it lost its verification
    // (Waiting).
    struct Change
    {
        Session session;
        UserInfoMessage userInfo;
        KeptSessionProof::Standing standing;
    };

    // The session's latest introduction, judged against ledgerKey (the key the ledger holds for
    // its account now, empty when none). Replaces what the session held: an introduction without
    // a proof leaves nothing, one too large to be a signature is Refused and not kept. kept
    // tells whether the proof is kept to be judged again (a waiting one is not when
    // MaximumWaitingProofs wait already).
    KeptSessionProof::Standing introduce(const Session& session, const UserInfoMessage& info,
        const NetworkEncryption& cipher, const QString& ledgerKey, bool* kept = nullptr);
    void forget(const Session& session);
    // A UDP session's peer answers from another endpoint: its proof moves with it.
    void rename(const Session& from, const Session& to);
    bool holdsProofFor(const QString& userId) const;
    // Judges every proof kept for userId against ledgerKey again; the sessions whose standing
    // changed, TCP sessions first.
    QList<Change> rejudge(const QString& userId, const QString& ledgerKey);
    const KeptSessionProof* find(const Session& session) const;
    int size() const { return int(m_entries.size()); }

private:
    struct Entry
    {
        Session session;
        KeptSessionProof proof;
    };
    qsizetype indexOf(const Session& session) const;
    int waitingCount() const;

    QList<Entry> m_entries;
};
