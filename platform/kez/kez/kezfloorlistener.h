/* KezFloorListener: hears the floor manager's reports for one conference. The conference is
 * held weakly: a listener may outlive its call. */
#pragma once

#include "kezfloorlistener.gen.h"
