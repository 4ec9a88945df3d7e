/* In-memory directory back ends: a phonebook searcher with one canned answer, a presence back
 * end granting or refusing by switches, and contact-list and recent-calls stores. All answer
 * synchronously, on the calling thread, before the operation returns. */
#pragma once

#include "kezmycontactsbackend.h"
#include "kezphonebooksearcher.h"
#include "kezpresencebackend.h"
#include "kezrecentcallsbackend.h"
#include "kezstubdirectory.gen.h"
