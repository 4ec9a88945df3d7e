/* KezJitterbufferManager: sizes a call's jitter buffers from its received audio jitter. */
#pragma once

#include "kezconferenceinfolistener.h"
#include "kezjitterbuffermanager.gen.h"
