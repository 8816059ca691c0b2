#pragma once

#include <QString>

class GlobalIdentityManager;
struct PeerInfo;

// How a person is named on screen: the display name, else the user name, else (while the
// identity is not known yet) the user id. The id itself belongs in a tooltip.
class PersonName
{
public:
    // Asks the network for an identity this node does not know yet, so a later refresh can
    // show its name.
    static QString of(GlobalIdentityManager* identities, const QString& userId);
    static QString idToolTip(const QString& userId);
    // A connected peer the same way, from what it introduced itself with: its display name,
    // else its user name, else its user id.
    static QString ofPeer(const PeerInfo& peer);
};
