// Accessible children for the controls a window paints itself. The widget's accessible (a
// window's or a plain widget's, GTK's own behaviour kept) lists the parts after its toolkit
// children; each part is a component with a role, a name, states and a click action, and asks
// its widget's AccessibleParts afresh on every question. A part whose widget or index is gone
// answers as defunct, never with an error.
#include "accessible.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

namespace Rux::GUI
{
namespace
{
constexpr char kPartsKey[] = "rux-accessible-parts";

AccessibleParts *parts_of(AtkObject *owner)
{
  if (!owner || !GTK_IS_ACCESSIBLE(owner))
    return nullptr;
  GtkWidget *widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(owner));
  return widget ? static_cast<AccessibleParts *>(g_object_get_data(G_OBJECT(widget), kPartsKey))
                : nullptr;
}

// The toolkit's own children of an owner, before the parts. GTK's window accessible counts
// them without looking whether its window still exists.
int toolkit_children(AtkObject *owner)
{
  if (!gtk_accessible_get_widget(GTK_ACCESSIBLE(owner)))
    return 0;
  auto *base = ATK_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(owner)));
  return base->get_n_children ? base->get_n_children(owner) : 0;
}

// ---- one part ----

struct RuxPart {
  AtkObject parent;
  AtkObject *owner; // weak
  int index;
  gchar *name;
};
struct RuxPartClass {
  AtkObjectClass parent_class;
};

GType rux_part_get_type();
void rux_part_component_init(AtkComponentIface *iface);
void rux_part_action_init(AtkActionIface *iface);

G_DEFINE_TYPE_WITH_CODE(RuxPart, rux_part, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, rux_part_component_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, rux_part_action_init))

RuxPart *as_part(gpointer object)
{
  return G_TYPE_CHECK_INSTANCE_CAST(object, rux_part_get_type(), RuxPart);
}

// The part as its window tells it now; false when it is gone.
bool describe(RuxPart *self, AccessiblePart &part)
{
  AccessibleParts *parts = parts_of(self->owner);
  return parts && self->index < parts->accessible_part_count() &&
         parts->accessible_part(self->index, part);
}

const gchar *rux_part_get_name(AtkObject *object)
{
  RuxPart *self = as_part(object);
  AccessiblePart part;
  g_free(self->name);
  self->name = g_strdup(describe(self, part) ? part.name.c_str() : "");
  return self->name;
}

AtkRole rux_part_get_role(AtkObject *object)
{
  AccessiblePart part;
  return describe(as_part(object), part) ? part.role : ATK_ROLE_UNKNOWN;
}

AtkObject *rux_part_get_parent(AtkObject *object)
{
  return as_part(object)->owner;
}

gint rux_part_get_index_in_parent(AtkObject *object)
{
  RuxPart *self = as_part(object);
  AccessiblePart part;
  return describe(self, part) ? toolkit_children(self->owner) + self->index : -1;
}

AtkStateSet *rux_part_ref_state_set(AtkObject *object)
{
  RuxPart *self = as_part(object);
  AtkStateSet *states = ATK_OBJECT_CLASS(rux_part_parent_class)->ref_state_set(object);
  AccessiblePart part;
  if (!describe(self, part)) {
    atk_state_set_add_state(states, ATK_STATE_DEFUNCT);
    return states;
  }
  GtkWidget *widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(self->owner));
  atk_state_set_add_state(states, ATK_STATE_VISIBLE);
  if (widget && gtk_widget_is_drawable(widget))
    atk_state_set_add_state(states, ATK_STATE_SHOWING);
  if (part.enabled) {
    atk_state_set_add_state(states, ATK_STATE_ENABLED);
    atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
  }
  if (part.clickable)
    atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
  if (part.focused && widget && gtk_widget_has_focus(widget))
    atk_state_set_add_state(states, ATK_STATE_FOCUSED);
  return states;
}

void rux_part_init(RuxPart *self)
{
  self->owner = nullptr;
  self->index = 0;
  self->name = nullptr;
}

void rux_part_dispose(GObject *object)
{
  RuxPart *self = as_part(object);
  if (self->owner)
    g_object_remove_weak_pointer(G_OBJECT(self->owner), reinterpret_cast<gpointer *>(&self->owner));
  self->owner = nullptr;
  G_OBJECT_CLASS(rux_part_parent_class)->dispose(object);
}

void rux_part_finalize(GObject *object)
{
  g_free(as_part(object)->name);
  G_OBJECT_CLASS(rux_part_parent_class)->finalize(object);
}

void rux_part_class_init(RuxPartClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = rux_part_dispose;
  object_class->finalize = rux_part_finalize;
  AtkObjectClass *atk_class = ATK_OBJECT_CLASS(klass);
  atk_class->get_name = rux_part_get_name;
  atk_class->get_role = rux_part_get_role;
  atk_class->get_parent = rux_part_get_parent;
  atk_class->get_index_in_parent = rux_part_get_index_in_parent;
  atk_class->ref_state_set = rux_part_ref_state_set;
}

// In the owner's coordinates (its window or screen) plus the part's place in it.
void rux_part_get_extents(AtkComponent *component, gint *x, gint *y, gint *width, gint *height,
                          AtkCoordType coord_type)
{
  RuxPart *self = as_part(component);
  *x = *y = *width = *height = 0;
  AccessiblePart part;
  if (!describe(self, part) || !ATK_IS_COMPONENT(self->owner))
    return;
  gint ox = 0, oy = 0, ow = 0, oh = 0;
  if (coord_type != ATK_XY_PARENT)
    atk_component_get_extents(ATK_COMPONENT(self->owner), &ox, &oy, &ow, &oh, coord_type);
  *x = ox + part.bounds.left;
  *y = oy + part.bounds.top;
  *width = part.bounds.width();
  *height = part.bounds.height();
}

void rux_part_component_init(AtkComponentIface *iface)
{
  iface->get_extents = rux_part_get_extents;
}

gint rux_part_get_n_actions(AtkAction *action)
{
  AccessiblePart part;
  return describe(as_part(action), part) && part.clickable ? 1 : 0;
}

gboolean rux_part_do_action(AtkAction *action, gint i)
{
  RuxPart *self = as_part(action);
  AccessiblePart part;
  if (i != 0 || !describe(self, part) || !part.clickable || !part.enabled)
    return FALSE;
  return parts_of(self->owner)->activate_accessible_part(self->index);
}

const gchar *rux_part_get_action_name(AtkAction *, gint i)
{
  return i == 0 ? "click" : nullptr;
}

void rux_part_action_init(AtkActionIface *iface)
{
  iface->get_n_actions = rux_part_get_n_actions;
  iface->do_action = rux_part_do_action;
  iface->get_name = rux_part_get_action_name;
  iface->get_localized_name = rux_part_get_action_name;
}

// ---- the owners: a window's and a plain widget's accessible with the parts after their own ----

// The parts made so far, by index; each holds its owner weakly.
struct PartCache {
  GPtrArray *parts = nullptr;

  AtkObject *ref(AtkObject *owner, int index)
  {
    if (!parts)
      parts = g_ptr_array_new_with_free_func(g_object_unref);
    while (int(parts->len) <= index)
      g_ptr_array_add(parts, nullptr);
    auto *part = static_cast<RuxPart *>(g_ptr_array_index(parts, index));
    if (!part) {
      part = as_part(g_object_new(rux_part_get_type(), nullptr));
      part->owner = owner;
      part->index = index;
      g_object_add_weak_pointer(G_OBJECT(owner), reinterpret_cast<gpointer *>(&part->owner));
      atk_object_initialize(ATK_OBJECT(part), nullptr);
      g_ptr_array_index(parts, index) = part;
    }
    return ATK_OBJECT(g_object_ref(part));
  }
  void clear()
  {
    if (parts)
      g_ptr_array_unref(parts);
    parts = nullptr;
  }
};

gint owner_get_n_children(AtkObject *owner)
{
  AccessibleParts *parts = parts_of(owner);
  return toolkit_children(owner) + (parts ? std::max(parts->accessible_part_count(), 0) : 0);
}

AtkObject *owner_ref_child(AtkObject *owner, gint i, PartCache &cache)
{
  const int own = toolkit_children(owner);
  if (i < 0)
    return nullptr;
  if (i < own) {
    auto *base = ATK_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(owner)));
    return base->ref_child ? base->ref_child(owner, i) : nullptr;
  }
  AccessibleParts *parts = parts_of(owner);
  if (!parts || i - own >= parts->accessible_part_count())
    return nullptr;
  return cache.ref(owner, i - own);
}

struct RuxPartsWindow {
  GtkWindowAccessible parent;
  PartCache cache;
};
struct RuxPartsWindowClass {
  GtkWindowAccessibleClass parent_class;
};
GType rux_parts_window_get_type();
G_DEFINE_TYPE(RuxPartsWindow, rux_parts_window, GTK_TYPE_WINDOW_ACCESSIBLE)

AtkObject *rux_parts_window_ref_child(AtkObject *owner, gint i)
{
  return owner_ref_child(owner, i, reinterpret_cast<RuxPartsWindow *>(owner)->cache);
}

void rux_parts_window_init(RuxPartsWindow *self)
{
  new (&self->cache) PartCache();
}

void rux_parts_window_dispose(GObject *object)
{
  reinterpret_cast<RuxPartsWindow *>(object)->cache.clear();
  G_OBJECT_CLASS(rux_parts_window_parent_class)->dispose(object);
}

void rux_parts_window_class_init(RuxPartsWindowClass *klass)
{
  G_OBJECT_CLASS(klass)->dispose = rux_parts_window_dispose;
  ATK_OBJECT_CLASS(klass)->get_n_children = owner_get_n_children;
  ATK_OBJECT_CLASS(klass)->ref_child = rux_parts_window_ref_child;
}

struct RuxPartsWidget {
  GtkWidgetAccessible parent;
  PartCache cache;
};
struct RuxPartsWidgetClass {
  GtkWidgetAccessibleClass parent_class;
};
GType rux_parts_widget_get_type();
G_DEFINE_TYPE(RuxPartsWidget, rux_parts_widget, GTK_TYPE_WIDGET_ACCESSIBLE)

AtkObject *rux_parts_widget_ref_child(AtkObject *owner, gint i)
{
  return owner_ref_child(owner, i, reinterpret_cast<RuxPartsWidget *>(owner)->cache);
}

void rux_parts_widget_init(RuxPartsWidget *self)
{
  new (&self->cache) PartCache();
}

void rux_parts_widget_dispose(GObject *object)
{
  reinterpret_cast<RuxPartsWidget *>(object)->cache.clear();
  G_OBJECT_CLASS(rux_parts_widget_parent_class)->dispose(object);
}

void rux_parts_widget_class_init(RuxPartsWidgetClass *klass)
{
  G_OBJECT_CLASS(klass)->dispose = rux_parts_widget_dispose;
  ATK_OBJECT_CLASS(klass)->get_n_children = owner_get_n_children;
  ATK_OBJECT_CLASS(klass)->ref_child = rux_parts_widget_ref_child;
}
} // namespace

void expose_accessible_parts(Gtk::Widget &widget, AccessibleParts *parts)
{
  GtkWidget *w = widget.gobj();
  // GTK accepts only a type derived from the class's own: a window's, else a drawing area's
  // (the plain widget accessible). Other widgets keep theirs.
  GType type = G_TYPE_INVALID;
  if (GTK_IS_WINDOW(w))
    type = rux_parts_window_get_type();
  else if (GTK_IS_DRAWING_AREA(w))
    type = rux_parts_widget_get_type();
  if (type == G_TYPE_INVALID)
    return;
  gtk_widget_class_set_accessible_type(GTK_WIDGET_GET_CLASS(w), type);
  g_object_set_data(G_OBJECT(w), kPartsKey, parts);
}

void withdraw_accessible_parts(Gtk::Widget &widget)
{
  g_object_set_data(G_OBJECT(widget.gobj()), kPartsKey, nullptr);
}
} // namespace Rux::GUI
