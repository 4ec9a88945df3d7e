/* KezMyContactsBackend: the user's own contact list. */
#pragma once

#include "kezmycontactsbackend.gen.h"
