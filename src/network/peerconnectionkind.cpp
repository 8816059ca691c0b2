#include "peerconnectionkind.h"

#include "localnetworks.h"

#include <algorithm>

namespace {

bool isOverlayAddress(const QHostAddress& host, const QStringList& overlayAddresses)
{
    return std::any_of(overlayAddresses.cbegin(), overlayAddresses.cend(), [&host](const QString& text) {
        const QHostAddress overlay(text);
        return !overlay.isNull() && LocalNetworks::unmapped(overlay) == host;
    });
}

} // namespace

PeerConnectionKind::Kind PeerConnectionKind::classify(
    const Path& path, const std::function<bool(const QHostAddress&)>& inLocalSubnet)
{
    if (path.relayed) {
        return Kind::Relay;
    }
    const QHostAddress host = LocalNetworks::unmapped(path.address);
    if (host.isNull()) {
        return path.meshLink ? Kind::Mesh : Kind::Unknown;
    }
    // Overlay networks often use private ranges: the peer's overlay address wins over them.
    if (isOverlayAddress(host, path.overlayAddresses)) {
        return Kind::Mesh;
    }
    if (host.isLoopback() || LocalNetworks::isPrivateOrLinkLocal(host)
        || (inLocalSubnet && inLocalSubnet(host))) {
        return Kind::Lan;
    }
    return path.meshLink ? Kind::Mesh : Kind::Internet;
}

QString PeerConnectionKind::label(Kind kind)
{
    switch (kind) {
    case Kind::Lan:
        return QStringLiteral("LAN");
    case Kind::Mesh:
        return QStringLiteral("mesh");
    case Kind::Relay:
        return QStringLiteral("relay");
    case Kind::Internet:
        return QStringLiteral("internet");
    case Kind::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}
