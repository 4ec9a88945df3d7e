/* KezFactory: the back ends of one sign-in (call agent, provisioning, floor control, ports,
 * directory, devices and bitrate components). */
#pragma once

#include "kezbitrateadaption.h"
#include "kezbitratedatabase.h"
#include "kezcallagent.h"
#include "kezconnectionmanager.h"
#include "kezfactory.gen.h"
#include "kezfloormanager.h"
#include "kezinitialbitrateselector.h"
#include "kezmainlooprunner.h"
#include "keznetworkagent.h"
#include "kezprovisioning.h"
