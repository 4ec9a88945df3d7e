/* KezCallAgentPhonebookSearcher: phonebook searches as out-of-session requests of the call agent.
 * Every searcher over one agent receives every answer; the search id tells them apart. */
#pragma once

#include "kezcallagentphonebooksearcher.gen.h"
#include "kezphonebooksearcher.h"

G_BEGIN_DECLS

/* Returns: (transfer full): the SearchParameters request (eight lines, CR LF between them). */
KEZ_API gchar *kez_call_agent_phonebook_searcher_build_request(const gchar *text, gint offset,
                                                               gint max_results);

G_END_DECLS
