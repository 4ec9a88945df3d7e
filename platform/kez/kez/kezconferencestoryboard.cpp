/* KezConferenceStoryboard: the timeline of one call, kept by the conference and stored by the
 * recent-calls history. */
#include "kezconferencestoryboard.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include "kezassert.h"
#include "kezconferencestoryboard.priv.h"

namespace
{

// The end reason of a call the far end gave up (see the conference's end reasons).
constexpr gint kRemoteHangup = 2;
// Longest text a time is formatted into, terminator included.
constexpr size_t kMaxFormatted = 4096;

gint64 now()
{
  return (gint64)time(NULL);
}

// Stored times: decimal, "0x" hexadecimal or leading-zero octal; anything else is 0.
gint64 parse_time(const gchar *text)
{
  if (!text)
    return 0;
  const gchar *p = text;
  while (g_ascii_isspace(*p))
    p++;
  if (*p == '-' || *p == '+')
    return 0;
  gchar *end = NULL;
  errno = 0;
  guint64 v = g_ascii_strtoull(p, &end, 0);
  if (end == p || errno == ERANGE || v > (guint64)G_MAXINT64)
    return 0;
  return (gint64)v;
}

gint duration(gint64 from, gint64 to)
{
  if (from == 0 || to <= from)
    return 0;
  gint64 d = to - from;
  return d > G_MAXINT ? G_MAXINT : (gint)d;
}

gchar *format_time(gint64 t, const gchar *format)
{
  KEZ_ASSERT(format);
  time_t tt = (time_t)t;
  struct tm tm;
  if ((gint64)tt != t || !localtime_r(&tt, &tm))
    return NULL;
  // strftime gives 0 both for an empty result and for one that does not fit, so the buffer
  // grows to a bound and an empty text is what is left.
  std::vector<char> buffer(32);
  while (true) {
    size_t n = strftime(buffer.data(), buffer.size(), format, &tm);
    if (n > 0)
      return g_strndup(buffer.data(), n);
    if (format[0] == '\0' || buffer.size() >= kMaxFormatted)
      return g_strdup("");
    buffer.resize(MIN(buffer.size() * 2, kMaxFormatted));
  }
}

gint direction_of(KezConferenceStoryboard *self)
{
  gint direction = 0;
  g_object_get(self, "direction", &direction, NULL);
  return direction;
}

} // namespace

void kez_conference_storyboard_init_hook(KezConferenceStoryboard *self)
{
  KezConferenceStoryboardPrivate *priv = self->priv;
  priv->ended_reason = -1;
  priv->ended_reason_phrase = g_strdup("");
  priv->initiated = now();
}

void kez_conference_storyboard_finalize_hook(KezConferenceStoryboard *self)
{
  g_free(self->priv->ended_reason_phrase);
}

KezConferenceStoryboard *
kez_conference_storyboard_new_from_data(gint direction, const gchar *initiated,
                                        const gchar *started, const gchar *ended, gint ended_reason)
{
  KezConferenceStoryboard *self = kez_conference_storyboard_new(direction);
  KezConferenceStoryboardPrivate *priv = self->priv;
  priv->initiated = parse_time(initiated);
  priv->started = parse_time(started);
  priv->ended = parse_time(ended);
  priv->ended_reason = ended_reason;
  return self;
}

gboolean kez_conference_storyboard_mark_initiate(KezConferenceStoryboard *self)
{
  KEZ_ASSERT(self);
  KEZ_ASSERT(direction_of(self) == KEZ_CONFERENCE_OUTGOING);
  self->priv->initiated = now();
  kez_conference_storyboard_emit_changed(self);
  return TRUE;
}

gboolean kez_conference_storyboard_mark_start(KezConferenceStoryboard *self)
{
  KEZ_ASSERT(self);
  if (self->priv->started != 0)
    return FALSE;
  self->priv->started = now();
  kez_conference_storyboard_emit_changed(self);
  return TRUE;
}

gboolean kez_conference_storyboard_mark_end(KezConferenceStoryboard *self, gint ended_reason,
                                            const gchar *ended_reason_phrase)
{
  KEZ_ASSERT(self);
  KezConferenceStoryboardPrivate *priv = self->priv;
  if (priv->ended != 0)
    return FALSE;
  priv->ended_reason = ended_reason;
  g_free(priv->ended_reason_phrase);
  priv->ended_reason_phrase = g_strdup(ended_reason_phrase ? ended_reason_phrase : "");
  priv->ended = now();
  kez_conference_storyboard_emit_changed(self);
  return TRUE;
}

gint kez_conference_storyboard_get_ended_reason(KezConferenceStoryboard *self)
{
  KEZ_ASSERT(self);
  return self->priv->ended_reason;
}

guint32 kez_conference_storyboard_get_call_initiated_time(KezConferenceStoryboard *self)
{
  return (guint32)kez_conference_storyboard_get_call_initiated_time64(self);
}

guint32 kez_conference_storyboard_get_call_started_time(KezConferenceStoryboard *self)
{
  return (guint32)kez_conference_storyboard_get_call_started_time64(self);
}

guint32 kez_conference_storyboard_get_call_ended_time(KezConferenceStoryboard *self)
{
  return (guint32)kez_conference_storyboard_get_call_ended_time64(self);
}

gint64 kez_conference_storyboard_get_call_initiated_time64(KezConferenceStoryboard *self)
{
  KEZ_ASSERT(self);
  return self->priv->initiated;
}

gint64 kez_conference_storyboard_get_call_started_time64(KezConferenceStoryboard *self)
{
  KEZ_ASSERT(self);
  return self->priv->started;
}

gint64 kez_conference_storyboard_get_call_ended_time64(KezConferenceStoryboard *self)
{
  KEZ_ASSERT(self);
  return self->priv->ended;
}

gchar *kez_conference_storyboard_get_call_initiated_string(KezConferenceStoryboard *self,
                                                           const gchar *format)
{
  return format_time(kez_conference_storyboard_get_call_initiated_time64(self), format);
}

gchar *kez_conference_storyboard_get_call_started_string(KezConferenceStoryboard *self,
                                                         const gchar *format)
{
  return format_time(kez_conference_storyboard_get_call_started_time64(self), format);
}

gchar *kez_conference_storyboard_get_call_ended_string(KezConferenceStoryboard *self,
                                                       const gchar *format)
{
  return format_time(kez_conference_storyboard_get_call_ended_time64(self), format);
}

gboolean kez_conference_storyboard_is_started(KezConferenceStoryboard *self)
{
  return kez_conference_storyboard_get_call_started_time64(self) != 0;
}

gboolean kez_conference_storyboard_is_ended(KezConferenceStoryboard *self)
{
  return kez_conference_storyboard_get_call_ended_time64(self) != 0;
}

gboolean kez_conference_storyboard_is_missed(KezConferenceStoryboard *self)
{
  KEZ_ASSERT(self);
  KezConferenceStoryboardPrivate *priv = self->priv;
  return direction_of(self) == KEZ_CONFERENCE_INCOMING && priv->started == 0 && priv->ended != 0 &&
         priv->ended_reason == kRemoteHangup;
}

gint kez_conference_storyboard_get_call_duration_ringing(KezConferenceStoryboard *self)
{
  KEZ_ASSERT(self);
  KezConferenceStoryboardPrivate *priv = self->priv;
  if (priv->started == 0)
    return 0;
  gint64 base = priv->initiated != 0 ? priv->initiated : priv->ended;
  return duration(base, priv->started);
}

gint kez_conference_storyboard_get_call_duration_real(KezConferenceStoryboard *self)
{
  KEZ_ASSERT(self);
  return duration(self->priv->started, self->priv->ended);
}

gint kez_conference_storyboard_get_call_duration_total(KezConferenceStoryboard *self)
{
  KEZ_ASSERT(self);
  return duration(self->priv->initiated, self->priv->ended);
}
