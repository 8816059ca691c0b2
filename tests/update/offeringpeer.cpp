/*
 * Plays the offering side of an update over a loopback node: it announces a release, then answers
 * manifest and file requests from its message handlers while counting what was asked and sent. The
 * public fields steer it and are read as messages arrive, so a test can change them between
 * requests. Manifest faults are worked into a copy of the release package, chunk faults into a
 * single answer, and the release itself stays unchanged. Answers go to the peer key the request
 * came from.
 */
#include "offeringpeer.h"

#include "update/appversion.h"
#include "update/updatedownload.h"
#include "update/versionmanager.h"
#include "zirovatest.h"

#include <QJsonArray>

#include <utility>

// The release is copied, but node and key are held by reference and must outlive this object.
OfferingPeer::OfferingPeer(LoopbackNode& node, const ReleaseFixture& release, const OpenSslReleaseKey& key)
    : m_node(node)
    , m_release(release)
    , m_key(key)
{
    node.manager().registerMessageHandler(QStringLiteral("manifest_request"), this, [this](const PeerMessage& message) {
        ++manifestRequests;
        // A lost request still counts in manifestRequests. With manifestsToLose at 2, the third
        // request is the first to be answered.
        if (manifestsToLose > 0) {
            --manifestsToLose;
            return;
        }
        answerManifest(message);
    });
    node.manager().registerMessageHandler(
        QStringLiteral("file_request"), this, [this](const PeerMessage& message) { answerFiles(message); });
}

void OfferingPeer::announce(const QString& peerKey)
{
    m_node.manager().sendMessageToPeer(peerKey,
        QJsonObject { { "type", "version_announcement" }, { "userId", m_node.userId() },
            { "version", m_release.package.version.toJson() }, { "isUpdateSource", true },
            { "buildTrack", buildTrack } });
}

void OfferingPeer::answerHeldManifests()
{
    // Cleared before the loop, or answerManifest() would put every message straight back on hold.
    holdManifests = false;
    const QList<PeerMessage> held = std::exchange(m_heldManifests, {});
    for (const PeerMessage& message : held) {
        answerManifest(message);
    }
}

void OfferingPeer::answerManifest(const PeerMessage& message)
{
    if (holdManifests) {
        m_heldManifests.append(message);
        return;
    }
    UpdatePackage package = m_release.package;
    switch (fault) {
    // An empty signature is not valid, so the response below carries no "signature" member at all.
    case Fault::Unsigned:
        package.signature = ZirovaCrypto::DigitalSignature();
        break;
    case Fault::ForeignKey: {
        OpenSslReleaseKey other;
        ReleaseFixture::sign(package, other);
        break;
    }
    // Changed after signing and not signed again, so the signature no longer fits the content.
    case Fault::AlteredManifest:
        package.files[0].hash = QString(64, QLatin1Char('0'));
        break;
    // This case and PathEscape sign again with the release's own key. The signature then holds,
    // and only a check of the version or the file name can refuse the package.
    case Fault::OlderReplay:
        package.version = VersionManager::compiledVersion();
        package.version.patch -= 1;
        ReleaseFixture::sign(package, m_key);
        break;
    case Fault::PathEscape:
        package.files[0].filename = QStringLiteral("../escaped");
        ReleaseFixture::sign(package, m_key);
        break;
    default:
        break;
    }
    QJsonArray files;
    for (const FileManifest& file : package.files) {
        files.append(file.toJson());
    }
    QJsonObject response { { "type", "manifest_response" }, { "senderId", m_node.userId() },
        { "targetPeerId", message.body.value("requesterId") }, { "manifest", files },
        { "releaseDate", AppVersion::dateTimeText(package.releaseDate) }, { "releaseNotes", package.releaseNotes },
        { "version", package.version.toJson() } };
    if (package.signature.isValid()) {
        response.insert("signature", package.signature.toJson());
    }
    m_node.manager().sendMessageToPeer(message.peerKey, response);
}

void OfferingPeer::answerFiles(const PeerMessage& message)
{
    ++fileRequests;
    requestIdsNotNumbers += message.body.value("requestId").isDouble() ? 0 : 1;
    const QString filename = message.body.value("filename").toString();
    const QJsonArray indices = message.body.value("chunkIndices").toArray();
    chunksRequested += indices.size();
    for (const QJsonValue& value : indices) {
        requestedChunks.append({ filename, value.toInt() });
    }
    if (!chunksToAnswer.isEmpty()) {
        for (const QJsonValue& value : indices) {
            const Chunk chunk { filename, value.toInt() };
            if (chunksToAnswer.contains(chunk)) {
                // A chunk asked for again replaces its earlier request, so the answer carries the
                // newest request id.
                m_chosenRequests.insert(chunk, message);
            }
        }
        answerChosenChunks();
        return;
    }
    const QByteArray bytes = fileBytes(filename);
    for (const QJsonValue& value : indices) {
        // The limit counts over all requests: at a limit of 3 with 2 chunks sent, a request for
        // five more gets one. Chosen chunks do not pass through here and are not limited.
        if (chunkAnswerLimit >= 0 && chunksAnswered >= chunkAnswerLimit) {
            return;
        }
        sendChunk(message, filename, bytes, value.toInt());
    }
}

void OfferingPeer::answerChosenChunks()
{
    for (const Chunk& chunk : std::as_const(chunksToAnswer)) {
        if (!m_chosenRequests.contains(chunk)) {
            return;
        }
    }
    for (const Chunk& chunk : std::as_const(chunksToAnswer)) {
        // take() forgets the request, so another round needs every chosen chunk to be asked for
        // again.
        sendChunk(m_chosenRequests.take(chunk), chunk.first, fileBytes(chunk.first), chunk.second);
    }
}

QByteArray OfferingPeer::fileBytes(const QString& filename) const
{
    return ZirovaTest::readFileBytes(m_release.directory + "/" + filename);
}

void OfferingPeer::sendChunk(const PeerMessage& request, const QString& filename, const QByteArray& bytes, int index)
{
    ++chunksAnswered;
    // The multiplication is done in 64 bits to keep large offsets from overflowing. mid() stops at
    // the end of the file: with two and a half chunks, index 2 yields the last half.
    QByteArray data = bytes.mid(qint64(index) * UpdateDownload::ChunkSize, UpdateDownload::ChunkSize);
    QJsonValue requestId = request.body.value("requestId");
    switch (fault) {
    case Fault::TruncatedChunk:
        data.chop(1);
        break;
    case Fault::SwappedChunk:
        // Index 0 gets the bytes of chunk 1 and any other index those of chunk 0, still labelled
        // with the index asked for. The file needs at least two chunks for this to be a swap.
        data = bytes.mid(qint64(index == 0 ? 1 : 0) * UpdateDownload::ChunkSize, UpdateDownload::ChunkSize);
        break;
    case Fault::OutOfRangeChunk:
        // The data was cut before this, so the bytes are right and only the index is wrong.
        index += 1000;
        break;
    case Fault::UnrequestedChunk:
        requestId = 999999;
        break;
    default:
        break;
    }
    m_node.manager().sendMessageToPeer(request.peerKey,
        QJsonObject { { "type", "file_response" }, { "senderId", m_node.userId() },
            { "targetPeerId", request.body.value("requesterId") }, { "filename", filename }, { "chunkIndex", index },
            { "requestId", requestId }, { "data", QString::fromLatin1(data.toBase64()) } });
}

AppVersion OfferingPeer::nextVersion()
{
    AppVersion version = VersionManager::compiledVersion();
    version.patch += 1;
    version.buildHash = QStringLiteral("Release_next_build");
    version.buildDate = version.buildDate.addDays(30);
    return version;
}

QByteArray OfferingPeer::pattern(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        // The values repeat every 251 bytes, since 7 and 251 share no factor. Neighbouring chunks
        // therefore differ unless the chunk size is a multiple of 251; with seed 1 the bytes start
        // 1, 8, 15.
        bytes[i] = char(seed + (i * 7) % 251);
    }
    return bytes;
}
