#include "updateservice.h"

UpdateService::~UpdateService() = default;
