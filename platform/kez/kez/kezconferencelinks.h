/*
 * The call's operations that statistics, resilience and the decoder monitor use. The call
 * itself lives in a later module, so these are weak references: a caller checks that the
 * function is there before it calls it, and logs when it is not.
 */
#pragma once

#include <glib-object.h>

#include "kezapi.h"
#include "kezconferenceinfolistener.gen.h"

typedef struct _KezConference KezConference;

/* Default visibility, so that the call's own definitions stay exported once they link in. */
#define KEZ_CONFERENCE_LINK __attribute__((weak, visibility("default")))

G_BEGIN_DECLS

/* Asks the far end of the call for a full picture update by SIP. */
void kez_conference_send_fur(KezConference *conference) KEZ_CONFERENCE_LINK;
/* The latency of the call's RTP jitter buffers, milliseconds. */
gint kez_conference_get_jitterbuffer_latency(KezConference *conference) KEZ_CONFERENCE_LINK;
void kez_conference_set_jitterbuffer_latency(KezConference *conference,
                                             gint latency_ms) KEZ_CONFERENCE_LINK;
void kez_conference_add_conference_info_listener(
    KezConference *conference, KezConferenceInfoListener *listener) KEZ_CONFERENCE_LINK;
void kez_conference_remove_conference_info_listener(
    KezConference *conference, KezConferenceInfoListener *listener) KEZ_CONFERENCE_LINK;

G_END_DECLS

/* TRUE when @fn is linked in; otherwise logs that it is missing and answers FALSE. */
#define KEZ_CONFERENCE_LINKED(fn)                                                                  \
  ((fn) != NULL ? TRUE : (g_debug("%s is not linked in: the call was not reached", #fn), FALSE))
