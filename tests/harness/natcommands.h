#pragma once

class NodeDriver;

// Commands of reachability beyond a direct link: the discovery server, hole punching and the
// relay.
namespace NatCommands {
void registerOn(NodeDriver& driver);
}
