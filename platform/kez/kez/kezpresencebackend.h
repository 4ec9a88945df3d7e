/* KezPresenceBackend: publishes the own presence, subscribes to and queries that of others. */
#pragma once

#include "kezpresencebackend.gen.h"
