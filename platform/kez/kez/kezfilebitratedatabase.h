/* KezFileBitrateDatabase: the bitrate history kept in bitratehistory.xml. */
#pragma once

#include "kezbitratedatabase.h"
#include "kezfilebitratedatabase.gen.h"
