#include "overlaycontrol.h"

OverlayControl::~OverlayControl() = default;
