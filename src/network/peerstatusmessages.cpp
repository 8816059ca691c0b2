/*
 * Exchanges status texts and streaming notices with peers through handlers registered on the
 * network manager. Updates and stream notices find their record by the key of the connection they
 * came on and change it in place. A text request is answered on its own socket, from the node's
 * own text or from the record held of another peer. An answer that arrives is only passed on as a
 * signal. Texts from peers are cut to MaximumTextLength before they are stored or emitted.
 */
#include "network/peerstatusmessages.h"

#include "core/loggingutils.h"
#include "network/hybridnetworkengine.h"
#include "network/networkmanager.h"
#include "network/peertable.h"

#include <QDateTime>
#include <QDebug>

namespace {

// A status text is a line or two; a longer one is cut rather than stored whole for every peer.
constexpr qsizetype MaximumTextLength = 4096;

// A member that is missing or not a string reads as an empty string, so the handlers need no type
// checks of their own.
QString textOf(const QJsonObject& body, const char* member)
{
    return body.value(QLatin1String(member)).toString();
}

} // namespace

// The table is kept by reference and must outlive this object, which is itself a child of network.
PeerStatusMessages::PeerStatusMessages(NetworkManager* network, PeerTable& peers)
    : QObject(network)
    , m_network(network)
    , m_peers(peers)
{
    network->registerMessageHandler(QStringLiteral("text_update"), this,
        [this](const PeerMessage& message) { handleTextUpdate(message); });
    network->registerMessageHandler(QStringLiteral("text_request"), this,
        [this](const PeerMessage& message) { handleTextRequest(message); });
    network->registerMessageHandler(QStringLiteral("text_response"), this,
        [this](const PeerMessage& message) { handleTextResponse(message); });
    network->registerMessageHandler(QStringLiteral("stream_start"), this,
        [this](const PeerMessage& message) { handleStreamStart(message); });
    network->registerMessageHandler(QStringLiteral("stream_stop"), this,
        [this](const PeerMessage& message) { handleStreamStop(message); });
}

// Falls back to the key when the record names no peer id; an unknown key yields a blank record and
// so comes back unchanged.
QString PeerStatusMessages::peerIdOf(const QString& key) const
{
    const PeerInfo record = m_peers.value(key);
    return record.peerId.isEmpty() ? key : record.peerId;
}

void PeerStatusMessages::broadcastTextUpdate(const QString& text)
{
    // Stored before sending, so a request that arrives afterwards is answered with the new text.
    m_text = text;
    m_network->broadcastMessage(QJsonObject { { "type", "text_update" }, { "userId", m_network->getUserId() },
        { "text", text }, { "timestamp", double(QDateTime::currentMSecsSinceEpoch()) } });
    const auto mode = m_network->connectionMode();
    // The message above goes out in every mode; the hybrid engine gets the text as well only when
    // P2P is enabled and the mode uses it.
    if (m_network->isP2PEnabled() && (mode == NetworkSettings::P2POnly || mode == NetworkSettings::Hybrid)) {
        m_network->getHybridEngine()->broadcastTextUpdate(text);
    }
}

void PeerStatusMessages::requestPeerText(const QString& peerId)
{
    const std::optional<PeerInfo> record = m_network->getPeerInfo(peerId);
    // A known peer is asked for by its user id, because the receiving node compares requestedPeer
    // with its own user id. An unknown id is sent as it stands.
    const QString requested = record ? record->userId : peerId;
    m_network->broadcastMessage(QJsonObject {
        { "type", "text_request" }, { "userId", m_network->getUserId() }, { "requestedPeer", requested } });
}

void PeerStatusMessages::handleTextUpdate(const PeerMessage& message)
{
    PeerInfo* record = message.peerKey.isEmpty() ? nullptr : m_peers.find(message.peerKey);
    if (!record) {
        return;
    }
    const QString text = textOf(message.body, "text").left(MaximumTextLength);
    record->text = text;
    record->lastSeen = QDateTime::currentMSecsSinceEpoch();
    // Emitted last: a slot may change the table, after which record would no longer be valid.
    Q_EMIT textUpdateReceived(peerIdOf(message.peerKey), text);
}

void PeerStatusMessages::handleTextRequest(const PeerMessage& message)
{
    if (!message.socket) {
        return;
    }
    const QString requested = textOf(message.body, "requestedPeer");
    QJsonObject reply { { "type", "text_response" } };
    QString deviceId;
    if (!requested.isEmpty() && requested == m_network->getUserId()) {
        reply.insert(QStringLiteral("userId"), m_network->getUserId());
        reply.insert(QStringLiteral("text"), m_text);
        deviceId = m_network->getDeviceId();
    } else {
        // An empty or unknown id resolves to no key, and the request then goes unanswered. A peer
        // that is known is answered for with the text last recorded, which may be older than its
        // current one.
        const QString key = m_peers.resolvePeerKey(requested);
        if (key.isEmpty() || !m_peers.contains(key)) {
            return;
        }
        const PeerInfo record = m_peers.value(key);
        reply.insert(QStringLiteral("userId"), record.userId);
        reply.insert(QStringLiteral("text"), record.text);
        deviceId = record.deviceId;
    }
    // Lets the asking node tell an account's computers apart: user "u" with device "d" resolves to
    // "u::d" there, while "u" alone may resolve to another computer.
    if (!deviceId.isEmpty()) {
        reply.insert(QStringLiteral("deviceId"), deviceId);
    }
    m_network->sendMessage(message.socket, reply);
}

void PeerStatusMessages::handleTextResponse(const PeerMessage& message)
{
    // An answer about a peer as the answering node knows it: reported, never stored.
    const QString userId = textOf(message.body, "userId");
    const QString key = m_peers.resolvePeerKey(userId, textOf(message.body, "deviceId"));
    // A peer this node holds no record of is reported under the user id the answer gave.
    const QString peerId = !key.isEmpty() && m_peers.contains(key) ? peerIdOf(key) : userId;
    Q_EMIT peerTextReceived(peerId, textOf(message.body, "text").left(MaximumTextLength));
}

void PeerStatusMessages::handleStreamStart(const PeerMessage& message)
{
    PeerInfo* record = message.peerKey.isEmpty() ? nullptr : m_peers.find(message.peerKey);
    if (!record) {
        return;
    }
    record->isStreaming = true;
    // A notice without title or description blanks the earlier ones, whereas one without streamId,
    // below, leaves the recorded id in place.
    record->streamTitle = textOf(message.body, "stream_title").left(MaximumTextLength);
    record->streamDescription = textOf(message.body, "stream_description").left(MaximumTextLength);
    const QString streamId = textOf(message.body, "streamId");
    if (!streamId.isEmpty()) {
        record->streamId = streamId.left(MaximumTextLength);
    }
}

// Clears the id too, so that a later start which names none does not inherit the id of the ended
// stream.
void PeerStatusMessages::handleStreamStop(const PeerMessage& message)
{
    PeerInfo* record = message.peerKey.isEmpty() ? nullptr : m_peers.find(message.peerKey);
    if (!record) {
        return;
    }
    record->isStreaming = false;
    record->streamId.clear();
    record->streamTitle.clear();
    record->streamDescription.clear();
}
