#pragma once

class NodeDriver;

// The driver's commands for the identity registry: starting the node's identity manager the way
// the main window does once its ledger is ready, registering a user through it (with a fixture
// key pair, so no new RSA-4096 key has to be made), reading what the node knows of a user, and
// sending a peer an announcement that names a user with somebody else's key.
class IdentityCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
