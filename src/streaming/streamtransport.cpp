#include "streaming/streamtransport.h"

StreamTransport::~StreamTransport() = default;
