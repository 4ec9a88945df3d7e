/* One call of the recent-calls list (private to KezRecentCalls). */
#pragma once

#include <glib-object.h>

typedef struct _KezPbContact KezPbContact;
typedef struct _KezConferenceStoryboard KezConferenceStoryboard;

/* Where a storyboard's "changed" is forwarded: the list that holds the call now. Owned by the
 * signal handler, so a forward that races with the call leaving the list finds no list. */
struct KezRecentCallsLink {
  GWeakRef owner;
};

struct KezRecentCallsEntry {
  KezPbContact *contact;
  KezConferenceStoryboard *storyboard;
  /* 0 when the storyboard had ended when it was added. */
  gulong handler_id;
  KezRecentCallsLink *link;
};
