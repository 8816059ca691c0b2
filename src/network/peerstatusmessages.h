#pragma once

#include "network/peermessage.h"

#include <QObject>
#include <QString>

class NetworkManager;
class PeerTable;

// What peers say about themselves beyond "user_info": the short status text every node carries
// ("text_update", asked for with "text_request" and answered by "text_response"), and whether
// a peer is streaming ("stream_start", "stream_stop"; the stream sessions themselves belong to
// the streaming service). A notice changes the record of the connection it came on, whatever
// ids it names, so no peer can set another's text or streaming state.
class PeerStatusMessages : public QObject
{
    Q_OBJECT

public:
    PeerStatusMessages(NetworkManager* network, PeerTable& peers);

    QString textContent() const { return m_text; }
    // Stores the text for later requests; sends nothing.
    void setTextContent(const QString& text) { m_text = text; }
    void broadcastTextUpdate(const QString& text);
    void requestPeerText(const QString& peerId);

    void handleTextUpdate(const PeerMessage& message);
    void handleTextRequest(const PeerMessage& message);
    void handleTextResponse(const PeerMessage& message);
    void handleStreamStart(const PeerMessage& message);
    void handleStreamStop(const PeerMessage& message);

Q_SIGNALS:
    void textUpdateReceived(const QString& peerId, const QString& text);
    void peerTextReceived(const QString& peerId, const QString& text);

private:
    QString peerIdOf(const QString& key) const;

    NetworkManager* m_network;
    PeerTable& m_peers;
    QString m_text;
};
