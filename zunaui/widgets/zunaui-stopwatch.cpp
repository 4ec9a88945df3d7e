// The stopwatch counts on the monotonic clock, so a change of the wall clock during a call
// cannot make it jump.

#include "zunaui-stopwatch.h"

#include <cinttypes>

namespace {

// The elapsed time is worked out afresh from a stored start time at each timeout, so a late
// timeout delays the text but loses no time. Starting always stops first, which keeps at most one
// timeout alive, and dispose stops it too because the timeout holds no reference to the stopwatch.
// The period is half a second since the text shows whole seconds: at a full second, small delays
// would now and then skip one.
constexpr guint kUpdateMs = 500;

}  // namespace

typedef struct {
  gint64 started;  // monotonic microseconds
  // 0 while no timeout is running.
  guint update_id;
} ZunauiStopwatchPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiStopwatch, zunaui_stopwatch, CLUTTER_TYPE_TEXT)

static ZunauiStopwatchPrivate *stopwatch_priv(ZunauiStopwatch *stopwatch) {
  return static_cast<ZunauiStopwatchPrivate *>(zunaui_stopwatch_get_instance_private(stopwatch));
}

// Negative times count as 0. For 3725 seconds the parts are 1, 62 % 60 = 2 and 5, shown as
// 01:02:05; 100 hours simply take three digits.
static void show_elapsed(ZunauiStopwatch *stopwatch, gint64 elapsed_us) {
  gint64 seconds = MAX(elapsed_us, 0) / G_USEC_PER_SEC;
  gchar *text = g_strdup_printf("%02" G_GINT64_FORMAT ":%02d:%02d", seconds / 3600,
                                static_cast<int>(seconds / 60 % 60),
                                static_cast<int>(seconds % 60));
  clutter_text_set_text(CLUTTER_TEXT(stopwatch), text);
  g_free(text);
}

static gboolean update(gpointer data) {
  auto *stopwatch = ZUNAUI_STOPWATCH(data);
  show_elapsed(stopwatch, g_get_monotonic_time() - stopwatch_priv(stopwatch)->started);
  return G_SOURCE_CONTINUE;
}

static void zunaui_stopwatch_dispose(GObject *object) {
  zunaui_stopwatch_stop(ZUNAUI_STOPWATCH(object));
  G_OBJECT_CLASS(zunaui_stopwatch_parent_class)->dispose(object);
}

static void zunaui_stopwatch_class_init(ZunauiStopwatchClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zunaui_stopwatch_dispose;
}

static void zunaui_stopwatch_init(ZunauiStopwatch *stopwatch) {
  stopwatch_priv(stopwatch)->started = g_get_monotonic_time();
  show_elapsed(stopwatch, 0);
}

ClutterActor *zunaui_stopwatch_new(void) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_STOPWATCH, nullptr));
}

void zunaui_stopwatch_start(ZunauiStopwatch *stopwatch) {
  zunaui_stopwatch_start_since(stopwatch, 0);
}

void zunaui_stopwatch_start_since(ZunauiStopwatch *stopwatch, gint64 elapsed_us) {
  g_return_if_fail(ZUNAUI_IS_STOPWATCH(stopwatch));
  zunaui_stopwatch_stop(stopwatch);
  ZunauiStopwatchPrivate *priv = stopwatch_priv(stopwatch);
  // Moving the start back makes update need no offset: 90000000 gives a start 90 seconds ago and
  // 00:01:30 at once.
  priv->started = g_get_monotonic_time() - MAX(elapsed_us, 0);
  show_elapsed(stopwatch, MAX(elapsed_us, 0));
  priv->update_id = g_timeout_add(kUpdateMs, update, stopwatch);
}

void zunaui_stopwatch_stop(ZunauiStopwatch *stopwatch) {
  g_return_if_fail(ZUNAUI_IS_STOPWATCH(stopwatch));
  ZunauiStopwatchPrivate *priv = stopwatch_priv(stopwatch);
  if (!priv->update_id)
    return;
  g_source_remove(priv->update_id);
  priv->update_id = 0;
}
