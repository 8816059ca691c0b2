#pragma once

#include "loopbacknode.h"
#include "opensslreleasekey.h"
#include "releasefixture.h"

#include "network/peermessage.h"

#include <QHash>
#include <QList>
#include <QPair>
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

    // One chunk of a file: its name and index.
    using Chunk = QPair<QString, int>;

    Fault fault = Fault::None;
    int chunkAnswerLimit = -1; // stop answering after this many chunks (-1: never)
    // When not empty, only these chunks are answered: all at once, in this order, when the last
    // of them has been asked for. The others stay unanswered.
    QList<Chunk> chunksToAnswer;
    int chunksAnswered = 0;
    int fileRequests = 0;
    int chunksRequested = 0;
    QList<Chunk> requestedChunks; // every chunk asked for, in the order asked
    int requestIdsNotNumbers = 0; // file requests whose "requestId" is not a JSON number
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
    QByteArray fileBytes(const QString& filename) const;
    void sendChunk(const PeerMessage& request, const QString& filename, const QByteArray& bytes, int index);
    // Sends chunksToAnswer once every one of them is asked for.
    void answerChosenChunks();

    QList<PeerMessage> m_heldManifests;
    QHash<Chunk, PeerMessage> m_chosenRequests; // the request of each chosen chunk asked for
    LoopbackNode& m_node;
    ReleaseFixture m_release;
    const OpenSslReleaseKey& m_key;
};
