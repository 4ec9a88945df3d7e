/* Test objects of the simulated back end: a phonebook-search listener that can be waited on,
 * and a log appender writing plain lines to a file. */
#pragma once

#include "kezlogappender.h"
#include "kezphonebooksearchlistener.h"
#include "kezstubtestlisteners.gen.h"

G_BEGIN_DECLS

/* Waits (polling every 100 ms, at most 5 s) until @search_id was answered; TRUE when the answer
 * had a result. */
KEZ_API gboolean kez_mock_phonebook_search_listener_await_search_result(
    KezMockPhonebookSearchListener *listener, gint search_id);

G_END_DECLS
