/* KezPhonebookSearcher: searches the organisation's phonebook page by page. */
#pragma once

#include "kezphonebooksearcher.gen.h"
