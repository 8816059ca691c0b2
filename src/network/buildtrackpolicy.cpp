#include "buildtrackpolicy.h"

#include <QDebug>

BuildTrackPolicy::BuildTrackPolicy(const QString& compiledTrack)
    : m_compiledTrack(compiledTrack)
{ }

QString BuildTrackPolicy::currentTrack() const
{
    return m_temporaryTrack.isEmpty() ? m_compiledTrack : m_temporaryTrack;
}

bool BuildTrackPolicy::shouldAcceptPeerWithTrack(const QString& peerTrack) const
{
    if (peerTrack.isEmpty()) {
        qDebug() << "[NetworkManager] Accepting peer with empty buildTrack (legacy peer)";
        return true;
    }
    const QString ours = currentTrack();
    const bool match = peerTrack.compare(ours, Qt::CaseInsensitive) == 0;
    qDebug() << "[NetworkManager] shouldAcceptPeerWithTrack check:"
             << "peerTrack=" << peerTrack << "ourTrack=" << ours << "actualTrack=" << m_compiledTrack
             << "tempTrack=" << m_temporaryTrack
             << "tempTrackEmpty=" << (m_temporaryTrack.isEmpty() ? "true" : "false")
             << "match=" << (match ? "true" : "false");
    if (!match) {
        qWarning() << "[NetworkManager] Rejecting peer with incompatible buildTrack:" << peerTrack
                   << "!= our track:" << ours;
    }
    return match;
}

bool BuildTrackPolicy::setTemporaryTrack(const QString& track)
{
    if (track == m_temporaryTrack) {
        return false;
    }
    m_temporaryTrack = track;
    return true;
}

QString BuildTrackPolicy::clearTemporaryTrack()
{
    return std::exchange(m_temporaryTrack, QString());
}
