/* KezPhonebookSearchListener: told the answers of phonebook searches (protocol thread). */
#pragma once

#include "kezphonebooksearchlistener.gen.h"
