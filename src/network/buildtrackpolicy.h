#pragma once

#include <QString>

// The build track this node presents ("RELEASE" as compiled, or a temporary one while the
// update manager fetches the other build) and the rule that peers of another track are refused.
class BuildTrackPolicy
{
public:
    explicit BuildTrackPolicy(const QString& compiledTrack);

    QString compiledTrack() const { return m_compiledTrack; }
    QString temporaryTrack() const { return m_temporaryTrack; }
    QString currentTrack() const;
    // Peers that announce no track predate tracks and are always accepted; others must match
    // the current track, ignoring case.
    bool shouldAcceptPeerWithTrack(const QString& peerTrack) const;
    // False when the track is already the temporary one.
    bool setTemporaryTrack(const QString& track);
    // The temporary track that was cleared; empty when there was none.
    QString clearTemporaryTrack();

private:
    QString m_compiledTrack;
    QString m_temporaryTrack;
};
