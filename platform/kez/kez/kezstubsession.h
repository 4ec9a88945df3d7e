/* One call as one simulated agent sees it. */
#pragma once

#include <glib-object.h>

typedef struct _KezContact KezContact;
typedef struct _KezStubCallAgent KezStubCallAgent;

struct KezStubSession {
  KezContact *contact;      /* the far end (owned reference) */
  gint call_id;             /* the caller's, kept by the callee */
  gint conference_id;       /* this agent's; 0 on the callee until alert_confirm */
  gint other_conference_id; /* the far end's; 0 until known */
  gboolean late_offer;
};
