/* KezConferenceStoryboard: the timeline of one call, kept by the conference and stored by the
 * recent-calls history. */
#pragma once

#include "kezconferencestoryboard.gen.h"

G_BEGIN_DECLS

/*
 * A stored call: the three times are decimal, "0x" hexadecimal or leading-zero octal texts
 * (anything else counts as 0); no "changed" is emitted.
 */
KEZ_API KezConferenceStoryboard *kez_conference_storyboard_new_from_data(gint direction,
                                                                         const gchar *initiated,
                                                                         const gchar *started,
                                                                         const gchar *ended,
                                                                         gint ended_reason);
/* Marks (each emits "changed" when it changes something). Initiation is for outgoing calls
 * only and may be stamped again; start and end happen once and return FALSE after that. */
KEZ_API gboolean kez_conference_storyboard_mark_initiate(KezConferenceStoryboard *self);
KEZ_API gboolean kez_conference_storyboard_mark_start(KezConferenceStoryboard *self);
KEZ_API gboolean kez_conference_storyboard_mark_end(KezConferenceStoryboard *self,
                                                    gint ended_reason,
                                                    const gchar *ended_reason_phrase);
KEZ_API gint kez_conference_storyboard_get_ended_reason(KezConferenceStoryboard *self);
/* The times' low 32 bits, as the program has always read them. */
KEZ_API guint32 kez_conference_storyboard_get_call_initiated_time(KezConferenceStoryboard *self);
KEZ_API guint32 kez_conference_storyboard_get_call_started_time(KezConferenceStoryboard *self);
KEZ_API guint32 kez_conference_storyboard_get_call_ended_time(KezConferenceStoryboard *self);
/* The whole times, for the history files. */
KEZ_API gint64 kez_conference_storyboard_get_call_initiated_time64(KezConferenceStoryboard *self);
KEZ_API gint64 kez_conference_storyboard_get_call_started_time64(KezConferenceStoryboard *self);
KEZ_API gint64 kez_conference_storyboard_get_call_ended_time64(KezConferenceStoryboard *self);
/* A time as local time through a strftime @format. Returns: (transfer full) (nullable): the
 * text ("" when it is empty or longer than 4095 bytes), NULL when the time cannot be
 * converted. */
KEZ_API gchar *kez_conference_storyboard_get_call_initiated_string(KezConferenceStoryboard *self,
                                                                   const gchar *format);
KEZ_API gchar *kez_conference_storyboard_get_call_started_string(KezConferenceStoryboard *self,
                                                                 const gchar *format);
KEZ_API gchar *kez_conference_storyboard_get_call_ended_string(KezConferenceStoryboard *self,
                                                               const gchar *format);
KEZ_API gboolean kez_conference_storyboard_is_started(KezConferenceStoryboard *self);
KEZ_API gboolean kez_conference_storyboard_is_ended(KezConferenceStoryboard *self);
/* An incoming call that the caller gave up before it was answered. */
KEZ_API gboolean kez_conference_storyboard_is_missed(KezConferenceStoryboard *self);
/* Durations in seconds; 0 when the call did not get that far. */
KEZ_API gint kez_conference_storyboard_get_call_duration_ringing(KezConferenceStoryboard *self);
KEZ_API gint kez_conference_storyboard_get_call_duration_real(KezConferenceStoryboard *self);
KEZ_API gint kez_conference_storyboard_get_call_duration_total(KezConferenceStoryboard *self);

G_END_DECLS
