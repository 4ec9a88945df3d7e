/* KezControlSender: holds the transport a text control channel sends through. */
#pragma once

#include "kezcontrolsender.gen.h"
#include "kezcontroltransport.h"
