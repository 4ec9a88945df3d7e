/* KezPhoneBook: the provisioned phone book service. */
#pragma once

#include "kezphonebook.gen.h"
