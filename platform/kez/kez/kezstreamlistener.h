/* KezStreamListener: told of the remote streams a media session receives. */
#pragma once

#include "kezstreamlistener.gen.h"
