// The bar over the bottom of a video feed: the participant's name, an info button and a pair
// of increase and decrease buttons, each reported by a signal.
#pragma once

#include "zunaui-actor.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_FEED_INFOBAR (zunaui_feed_infobar_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiFeedInfobar, zunaui_feed_infobar, ZUNAUI, FEED_INFOBAR,
                         ZunauiActor)

struct _ZunauiFeedInfobarClass {
  ZunauiActorClass parent_class;
};

ClutterActor *zunaui_feed_infobar_new(void);
void zunaui_feed_infobar_set_name(ZunauiFeedInfobar *infobar, const gchar *text);
void zunaui_feed_infobar_set_info_visible(ZunauiFeedInfobar *infobar, gboolean visible);
gboolean zunaui_feed_infobar_get_info_visible(ZunauiFeedInfobar *infobar);
// Shows or hides the increase and decrease buttons together.
void zunaui_feed_infobar_set_adjust_visible(ZunauiFeedInfobar *infobar, gboolean visible);

G_END_DECLS
