/* KezConferenceImListener: told incoming messages and delivery results of a chat (protocol thread).
 */
#pragma once

#include "kezconferenceimlistener.gen.h"
