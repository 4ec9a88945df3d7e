/* KezControlTransportDelegate: carries a control transport's outgoing messages. */
#pragma once

#include "kezcontroltransportdelegate.gen.h"
