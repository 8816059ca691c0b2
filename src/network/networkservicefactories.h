#pragma once

#include <functional>

class NetworkManager;
class OverlayControl;
class UpdateService;

// Services of higher libraries that the network manager creates in its constructor (as its own
// children), registered by the composition root before the manager exists. A missing factory
// leaves that service out; the network manager works without it.
struct NetworkServiceFactories
{
    std::function<UpdateService*(NetworkManager* networkManager)> updateManager;
    std::function<OverlayControl*(NetworkManager* networkManager)> overlayManager;
};
