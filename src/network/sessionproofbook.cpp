#include "sessionproofbook.h"

#include <QDebug>

#include <algorithm>

using Standing = KeptSessionProof::Standing;

SessionProofBook::Session SessionProofBook::Session::tcp(quint64 serial, QTcpSocket* socket)
{
    return Session { Path::Tcp, QString::number(serial), socket };
}

SessionProofBook::Session SessionProofBook::Session::udp(const QString& endpointKey)
{
    return Session { Path::Udp, endpointKey, {} };
}

SessionProofBook::Session SessionProofBook::Session::relay(const QString& sessionId)
{
    return Session { Path::Relay, sessionId, {} };
}

qsizetype SessionProofBook::indexOf(const Session& session) const
{
    const auto it = std::find_if(m_entries.cbegin(), m_entries.cend(),
        [&session](const Entry& entry) { return entry.session == session; });
    return it == m_entries.cend() ? -1 : qsizetype(it - m_entries.cbegin());
}

int SessionProofBook::waitingCount() const
{
    return int(std::count_if(
        m_entries.cbegin(), m_entries.cend(), [](const Entry& entry) { return !entry.proof.isVerified(); }));
}

Standing SessionProofBook::introduce(const Session& session, const UserInfoMessage& info,
    const NetworkEncryption& cipher, const QString& ledgerKey, bool* kept)
{
    const qsizetype index = indexOf(session);
    std::optional<KeptSessionProof> proof = KeptSessionProof::keep(info, cipher);
    if (index >= 0) {
        m_entries.removeAt(index);
    }
    if (kept) {
        *kept = false;
    }
    if (!proof) {
        // None, or one too large to be a signature: it cannot verify.
        return info.sessionProof.isEmpty() ? Standing::Waiting : Standing::Refused;
    }
    const Standing standing = proof->judge(ledgerKey);
    if (standing == Standing::Waiting && waitingCount() >= MaximumWaitingProofs) {
        qWarning() << "[NetworkManager] Not keeping the session proof of" << info.userId << ":"
                   << MaximumWaitingProofs << "proofs already wait for their keys";
        return standing;
    }
    m_entries.append(Entry { session, std::move(*proof) });
    if (kept) {
        *kept = true;
    }
    return standing;
}

void SessionProofBook::forget(const Session& session)
{
    if (const qsizetype index = indexOf(session); index >= 0) {
        m_entries.removeAt(index);
    }
}

void SessionProofBook::rename(const Session& from, const Session& to)
{
    if (const qsizetype index = indexOf(from); index >= 0) {
        forget(to);
        m_entries[indexOf(from)].session = to;
    }
}

bool SessionProofBook::holdsProofFor(const QString& userId) const
{
    return std::any_of(m_entries.cbegin(), m_entries.cend(),
        [&userId](const Entry& entry) { return entry.proof.userId() == userId; });
}

QList<SessionProofBook::Change> SessionProofBook::rejudge(const QString& userId, const QString& ledgerKey)
{
    QList<Change> changes;
    for (qsizetype index = 0; index < m_entries.size();) {
        Entry& entry = m_entries[index];
        if (entry.session.path == Path::Tcp && !entry.session.socket) {
            m_entries.removeAt(index); // its connection is gone
            continue;
        }
        if (entry.proof.userId() != userId) {
            ++index;
            continue;
        }
        const bool wasVerified = entry.proof.isVerified();
        const Standing standing = entry.proof.judge(ledgerKey);
        if (wasVerified != (standing == Standing::Verified)) {
            changes.append(Change { entry.session, entry.proof.userInfo(), standing });
        }
        ++index;
    }
    std::stable_sort(changes.begin(), changes.end(), [](const Change& left, const Change& right) {
        return left.session.path == Path::Tcp && right.session.path != Path::Tcp;
    });
    return changes;
}

const KeptSessionProof* SessionProofBook::find(const Session& session) const
{
    const qsizetype index = indexOf(session);
    return index < 0 ? nullptr : &m_entries.at(index).proof;
}
