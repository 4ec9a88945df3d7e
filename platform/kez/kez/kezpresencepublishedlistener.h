/* KezPresencePublishedListener: told the outcome of publishing the own presence (protocol thread).
 */
#pragma once

#include "kezpresencepublishedlistener.gen.h"
