/*
 * Holds the out-of-line destructor for the abstract base of the camera sources.
 */
#include "streaming/camerasource.h"

CameraSource::~CameraSource() = default;
