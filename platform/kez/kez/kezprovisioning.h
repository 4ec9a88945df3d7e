/* KezProvisioning: bootstrap attempts and the provisioning document they deliver. */
#pragma once

#include "kezbootstrapconfig.h"
#include "kezprovdata.h"
#include "kezprovisioning.gen.h"
