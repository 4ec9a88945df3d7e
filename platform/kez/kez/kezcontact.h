/* KezContact: a remote party as a call or a chat sees it (a URI and a display name). */
#pragma once

#include "kezcontact.gen.h"
