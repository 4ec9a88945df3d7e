/* KezStreamPolicyData: the weight and requested quality of one received stream. */
#pragma once

#include "kezstreampolicydata.gen.h"
