#pragma once

#include "loopbacknode.h"
#include "opensslreleasekey.h"
#include "releasefixture.h"

#include "network/peermessage.h"

#include <QList>
#include <QObject>
#include <QString>

// What an offering peer does wrong, if anything.
enum class Fault {
    None,
    Unsigned,
    ForeignKey,
    AlteredManifest,
    OlderReplay,
    PathEscape,
    TruncatedChunk,
    SwappedChunk,
    OutOfRangeChunk,
    UnrequestedChunk,
};

// The peer offering a release, driven by the test so it can misbehave: it announces the
// release and answers manifest and file requests from the release folder, with the fault the
// test asks for.
class OfferingPeer : public QObject
{
public:
    OfferingPeer(LoopbackNode& node, const ReleaseFixture& release, const OpenSslReleaseKey& key);

    Fault fault = Fault::None;
    int chunkAnswerLimit = -1; // stop answering after this many chunks (-1: never)
    int chunksAnswered = 0;
    int fileRequests = 0;
    int chunksRequested = 0;
    QString buildTrack = QStringLiteral("RELEASE"); // the track it announces
    bool holdManifests = false; // keep manifest requests unanswered until answerHeldManifests()
    int manifestsToLose = 0;    // requests dropped unanswered, as a link still being set up loses them
    int manifestRequests = 0;

    void announce(const QString& peerKey);
    void answerHeldManifests();
    int heldManifests() const { return int(m_heldManifests.size()); }

    // The release after the one this build is.
    static AppVersion nextVersion();
    // Bytes of a recognisable pattern.
    static QByteArray pattern(int size, char seed);

private:
    void answerManifest(const PeerMessage& message);
    void answerFiles(const PeerMessage& message);

    QList<PeerMessage> m_heldManifests;
    LoopbackNode& m_node;
    ReleaseFixture m_release;
    const OpenSslReleaseKey& m_key;
};
