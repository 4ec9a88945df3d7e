// A status indicator on the stage, shown and hidden by its presenter.
#pragma once

#include <clutter/clutter.h>

#include "zunaui-enums.h"

G_BEGIN_DECLS

typedef struct _ZunaView ZunaView;

#define ZUNA_TYPE_VIEW (zuna_view_get_type())
#define ZUNA_VIEW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), ZUNA_TYPE_VIEW, ZunaView))
#define ZUNA_IS_VIEW(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), ZUNA_TYPE_VIEW))
#define ZUNA_VIEW_GET_IFACE(obj)                                                                   \
  (G_TYPE_INSTANCE_GET_INTERFACE((obj), ZUNA_TYPE_VIEW, ZunaViewInterface))
typedef struct _ZunaViewInterface ZunaViewInterface;
struct _ZunaViewInterface {
  GTypeInterface parent_iface;
  void (*show)(ZunaView *self);
  void (*hide)(ZunaView *self);
};
GType zuna_view_get_type(void);
void zuna_view_show(ZunaView *self);

// What every view's show and hide do: put the view's actor into the container it was made for,
// or take it out (the view's owner keeps it alive). Nothing when already so.
void zunaui_view_add_to_container(ClutterActor *view, ClutterActor *container);
void zunaui_view_remove_from_container(ClutterActor *view, ClutterActor *container);

G_END_DECLS
