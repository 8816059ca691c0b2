#pragma once

class NodeDriver;

// Commands of the serverless mesh: its state, its peers, and text gossip.
namespace MeshCommands {
void registerOn(NodeDriver& driver);
}
