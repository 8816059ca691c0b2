#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The "user_info" record a node presents itself with, as the receiver reads it: missing or
// mistyped members read as empty, 0 or false. Texts longer than any real value are refused, so
// a peer cannot park megabytes in the peer table.
struct UserInfoMessage
{
    static constexpr int MaximumIdLength = 128;
    static constexpr int MaximumNameLength = 256;
    static constexpr int MaximumOverlayAddresses = 16;

    QString userId;
    QString deviceId;
    QString username;
    QString displayName;
    quint16 port = 0; // the low 16 bits of "port"
    QString connectionType;
    QString buildTrack;
    QString connectionId;
    QStringList overlayAddresses; // non-empty, without duplicates, in the sender's order
    std::optional<bool> logUploadOffer; // absent when the member is
    bool overlayEnabled = false;
    bool overlayAvailable = false;
    bool relayEnabled = false;
    QJsonObject sessionProof; // empty when the sender gave none

    // False, with the reason, when the record cannot be taken: no user id, or a member beyond
    // the limits above.
    static bool parse(const QJsonObject& message, UserInfoMessage& out, QString& error);
};
