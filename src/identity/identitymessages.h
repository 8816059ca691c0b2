#pragma once

#include "ledger/globalidentity.h"

#include <QJsonObject>
#include <QString>

// The peer messages of the identity exchange, apart from how a node handles them:
// "identity_request", "identity_response" and "identity_announcement". Writers build the
// objects; the reader takes the identity that a response or an announcement carries and
// refuses one that is incomplete or larger than any real identity.
class IdentityMessages
{
public:
    static const QString RequestType;
    static const QString ResponseType;
    static const QString AnnouncementType;

    static QJsonObject request(const QString& requestedUserId, const QString& requestId, qint64 nowMs);
    static QJsonObject foundResponse(const QString& requestId, const GlobalIdentity& identity);
    static QJsonObject notFoundResponse(const QString& requestId, const QString& requestedUserId);
    // About the node's own identity; overlayLastUpdated is sent as the identity holds it.
    static QJsonObject announcement(const GlobalIdentity& identity, qint64 nowMs);

    // The identity a response or an announcement carries: user id, names, status, key
    // (Base64 of the PEM text), registration time, reputation, verified flag and overlay
    // fields; lastKnownIP is the sender's peer id. lastSeen and overlayLastUpdated are the
    // message's own values (0 when absent): what stands in for them differs by message.
    // False, with *problem set, when the user id, the user name or the key is missing or a
    // member is out of bounds.
    static bool readIdentity(
        const QJsonObject& message, const QString& peerId, GlobalIdentity* identity, QString* problem);

    // Bounds of what a peer may send about one identity.
    static constexpr int MaximumIdLength = 64;
    static constexpr int MaximumNameLength = 128;
    static constexpr int MaximumStatusLength = 1024;
    static constexpr int MaximumKeyLength = 8192; // Base64 text
    static constexpr int MaximumOverlayAddresses = 16;
    static constexpr int MaximumAddressLength = 256;
};
