/* KezMyContactsListener: told the outcome of each contact-list operation. */
#pragma once

#include "kezmycontactslistener.gen.h"
