/* KezContactList: the provisioned contact list service. */
#pragma once

#include "kezcontactlist.gen.h"
