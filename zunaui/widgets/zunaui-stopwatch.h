// A text showing the time since it was started, as hours (unbounded), minutes and seconds.
#pragma once

#include <clutter/clutter.h>

G_BEGIN_DECLS

#define ZUNAUI_TYPE_STOPWATCH (zunaui_stopwatch_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiStopwatch, zunaui_stopwatch, ZUNAUI, STOPWATCH, ClutterText)

struct _ZunauiStopwatchClass {
  ClutterTextClass parent_class;
};

ClutterActor *zunaui_stopwatch_new(void);
// Restarts from zero and keeps the text current.
void zunaui_stopwatch_start(ZunauiStopwatch *stopwatch);
// As start, counting from `elapsed_us` microseconds ago (a call already running).
void zunaui_stopwatch_start_since(ZunauiStopwatch *stopwatch, gint64 elapsed_us);
// Stops the updates; the text keeps its last value.
void zunaui_stopwatch_stop(ZunauiStopwatch *stopwatch);

G_END_DECLS
