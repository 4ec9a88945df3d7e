/* KezFullUpdatePolicy: how a decoder monitor asks for a full picture update. */
#pragma once

#include "kezfullupdatepolicy.gen.h"
