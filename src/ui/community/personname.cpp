/*
 * Turns a user or a connected peer into the text shown for them, and asks the network for an
 * identity when the id is all there is to show.
 */
#include "ui/community/personname.h"

#include "network/peerinfo.h"
#include "ui/governance/persondisplay.h"

#include <QCoreApplication>

QString PersonName::of(GlobalIdentityManager* identities, const QString& userId)
{
    const QString name = personDisplayName(identities, userId);
    // A name equal to the id means nothing better is known here; the id is shown until a later
    // call finds the identity.
    if (identities && !userId.isEmpty() && name == userId) {
        identities->requestIdentityFromNetwork(userId, QString());
    }
    return name;
}

QString PersonName::idToolTip(const QString& userId)
{
    return QCoreApplication::translate("PersonName", "User id: %1").arg(userId);
}

QString PersonName::ofPeer(const PeerInfo& peer)
{
    // Blank names count as missing, but a name that is used keeps its surrounding spaces.
    if (!peer.displayName.trimmed().isEmpty()) {
        return peer.displayName;
    }
    return peer.username.trimmed().isEmpty() ? peer.userId : peer.username;
}
