#pragma once

class NodeDriver;

// The overlay of a harness node: only for a driver started with ZIROVA_NODE_OVERLAY (the JSON
// defaults of the Yggdrasil provider), whose network manager then runs a real overlay manager.
namespace OverlayCommands {
void setUpNetwork();
void registerOn(NodeDriver& driver);
} // namespace OverlayCommands
