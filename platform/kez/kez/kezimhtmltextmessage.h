/* KezImHtmlTextMessage: a text/html chat message; its plain text is worked out once. */
#pragma once

#include "kezimhtmltextmessage.gen.h"
#include "kezimmessage.h"
