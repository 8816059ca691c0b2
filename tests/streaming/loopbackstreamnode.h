#pragma once

#include "loopbacknode.h"
#include "streaming/networkstreamtransport.h"
#include "streaming/streamrouter.h"

// A real network manager on loopback with its stream routing, as a node runs it.
struct LoopbackStreamNode
{
    explicit LoopbackStreamNode(const QString& account)
        : node(account)
        , transport(&node.manager())
        , router(&transport)
    { }
    LoopbackNode node;
    NetworkStreamTransport transport;
    StreamRouter router;
};
