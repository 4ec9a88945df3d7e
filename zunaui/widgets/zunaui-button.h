// The reactive base of the clickable widgets: a four-look background from a named image set,
// hover and press tracking, an enabled flag and an optional pointer grab. Buttons have no click
// signal: users connect to "button-release-event" and read the state.
#pragma once

#include "zunaui-actor.h"

G_BEGIN_DECLS

// Images of a symbol (one per look) and of a three-slice background (three per look).
#define ZUNAUI_IMAGE_STATES 4
#define ZUNAUI_IMAGE_BKG_STATES 12
// Images of a three-piece background of one look.
#define ZUNAUI_IMAGE_BACKGROUND 3

#define ZUNAUI_TYPE_BUTTON (zunaui_button_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiButton, zunaui_button, ZUNAUI, BUTTON, ZunauiActor)

struct _ZunauiButtonClass {
  ZunauiActorClass parent_class;

  // Every change of the state bits; overrides call their parent's first.
  void (*state_changed)(ZunauiButton *button, guint old_state, guint new_state);
};

void zunaui_button_set_enabled(ZunauiButton *button, gboolean enabled);
gboolean zunaui_button_is_enabled(ZunauiButton *button);
// Whether a pointer event counts as the button's own: it comes from the button itself (not a
// child or a grab elsewhere) and the button is enabled.
gboolean zunaui_button_event_counts(ClutterActor *button, ClutterEvent *event);
guint zunaui_button_get_state(ZunauiButton *button);
guint zunaui_button_get_previous_state(ZunauiButton *button);
// The background look (0 to 3) of a set of state bits.
guint zunaui_button_get_drawing_state(guint state);

#define ZUNAUI_TYPE_IMAGE_BUTTON (zunaui_image_button_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiImageButton, zunaui_image_button, ZUNAUI, IMAGE_BUTTON,
                         ZunauiButton)

struct _ZunauiImageButtonClass {
  ZunauiButtonClass parent_class;
};

ClutterActor *zunaui_image_button_new(ZunauiResource image, ZunauiResource background);
ClutterActor *zunaui_image_button_new_with_text(ZunauiResource image, ZunauiResource background,
                                                ZunauiResource text, const ClutterColor *color);
ClutterActor *zunaui_image_button_new_with_active(ZunauiResource image, ZunauiResource active,
                                                  ZunauiResource background);
void zunaui_image_button_set_active(ZunauiImageButton *button, gboolean active);
gboolean zunaui_image_button_get_active(ZunauiImageButton *button);

#define ZUNAUI_TYPE_TEXT_BUTTON (zunaui_text_button_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiTextButton, zunaui_text_button, ZUNAUI, TEXT_BUTTON,
                         ZunauiButton)

struct _ZunauiTextButtonClass {
  ZunauiButtonClass parent_class;
};

ClutterActor *zunaui_text_button_new(ZunauiResource text, ZunauiResource background);

G_END_DECLS
