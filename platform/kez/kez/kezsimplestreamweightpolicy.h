/* KezSimpleStreamWeightPolicy: requests each stream's quality where set, else its weight. */
#pragma once

#include "kezsimplestreamweightpolicy.gen.h"
#include "kezstreammanagerpolicy.h"
