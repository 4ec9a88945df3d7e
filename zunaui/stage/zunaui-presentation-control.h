// A running or startable presentation of one shared window, as the presenters see it.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define ZUNAUI_TYPE_PRESENTATION_CONTROL (zunaui_presentation_control_get_type())
G_DECLARE_INTERFACE(ZunauiPresentationControl, zunaui_presentation_control, ZUNAUI,
                    PRESENTATION_CONTROL, GObject)

struct _ZunauiPresentationControlInterface {
  GTypeInterface parent_iface;

  void (*start)(ZunauiPresentationControl *control, gint window_id);
  void (*stop)(ZunauiPresentationControl *control);
  // The shared window, or -1 when none.
  gint (*get_window_id)(ZunauiPresentationControl *control);
};

void zunaui_presentation_control_start(ZunauiPresentationControl *control, gint window_id);
void zunaui_presentation_control_stop(ZunauiPresentationControl *control);
gint zunaui_presentation_control_get_window_id(ZunauiPresentationControl *control);

G_END_DECLS
