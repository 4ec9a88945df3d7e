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

G_BEGIN_DECLS

/* Asks the far end of the call for a full picture update by SIP. */
KEZ_API void kez_conference_send_fur(KezConference *conference) __attribute__((weak));
/* The latency of the call's RTP jitter buffers, milliseconds. */
KEZ_API gint kez_conference_get_jitterbuffer_latency(KezConference *conference)
    __attribute__((weak));
KEZ_API void kez_conference_set_jitterbuffer_latency(KezConference *conference, gint latency_ms)
    __attribute__((weak));
KEZ_API void kez_conference_add_conference_info_listener(KezConference *conference,
                                                         KezConferenceInfoListener *listener)
    __attribute__((weak));
KEZ_API void kez_conference_remove_conference_info_listener(KezConference *conference,
                                                            KezConferenceInfoListener *listener)
    __attribute__((weak));

G_END_DECLS

/* TRUE when @fn is linked in; otherwise logs once per call site that @name is missing. */
#define KEZ_CONFERENCE_LINKED(fn)                                                                  \
  ((fn) != NULL ? TRUE : (g_debug("%s is not linked in: the call was not reached", #fn), FALSE))
