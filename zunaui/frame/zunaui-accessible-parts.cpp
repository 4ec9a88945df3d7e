// Accessible children for the controls a window paints itself. The widget's accessible (a
// window's or a plain widget's, GTK's own behaviour kept) lists the parts after its toolkit
// children; each part is a component with a role, a name, states and a click action, and asks
// its widget's AccessibleParts afresh on every question. A part whose widget or index is gone
// answers as defunct, never with an error.
#include "zunaui-accessible.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

namespace Zunaui
{
namespace
{
constexpr char kPartsKey[] = "zunaui-accessible-parts";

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

struct ZunauiPart {
  AtkObject parent;
  AtkObject *owner; // weak
  int index;
  gchar *name;
  gchar *description;
};
struct ZunauiPartClass {
  AtkObjectClass parent_class;
};

GType zunaui_part_get_type();
void zunaui_part_component_init(AtkComponentIface *iface);
void zunaui_part_action_init(AtkActionIface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiPart, zunaui_part, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, zunaui_part_component_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, zunaui_part_action_init))

ZunauiPart *as_part(gpointer object)
{
  return G_TYPE_CHECK_INSTANCE_CAST(object, zunaui_part_get_type(), ZunauiPart);
}

// The part as its window tells it now; false when it is gone.
bool describe(ZunauiPart *self, AccessiblePart &part)
{
  AccessibleParts *parts = parts_of(self->owner);
  return parts && self->index < parts->accessible_part_count() &&
         parts->accessible_part(self->index, part);
}

const gchar *zunaui_part_get_name(AtkObject *object)
{
  ZunauiPart *self = as_part(object);
  AccessiblePart part;
  g_free(self->name);
  self->name = g_strdup(describe(self, part) ? part.name.c_str() : "");
  return self->name;
}

const gchar *zunaui_part_get_description(AtkObject *object)
{
  ZunauiPart *self = as_part(object);
  AccessiblePart part;
  g_free(self->description);
  self->description = g_strdup(describe(self, part) ? part.description.c_str() : "");
  return self->description;
}

AtkRole zunaui_part_get_role(AtkObject *object)
{
  AccessiblePart part;
  return describe(as_part(object), part) ? part.role : ATK_ROLE_UNKNOWN;
}

AtkObject *zunaui_part_get_parent(AtkObject *object)
{
  return as_part(object)->owner;
}

gint zunaui_part_get_index_in_parent(AtkObject *object)
{
  ZunauiPart *self = as_part(object);
  AccessiblePart part;
  return describe(self, part) ? toolkit_children(self->owner) + self->index : -1;
}

AtkStateSet *zunaui_part_ref_state_set(AtkObject *object)
{
  ZunauiPart *self = as_part(object);
  AtkStateSet *states = ATK_OBJECT_CLASS(zunaui_part_parent_class)->ref_state_set(object);
  AccessiblePart part;
  if (!describe(self, part)) {
    atk_state_set_add_state(states, ATK_STATE_DEFUNCT);
    return states;
  }
  GtkWidget *widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(self->owner));
  // A part is seen only where its widget is, as the toolkit tells it.
  if (AtkStateSet *owner = atk_object_ref_state_set(self->owner)) {
    for (AtkStateType seen : {ATK_STATE_VISIBLE, ATK_STATE_SHOWING})
      if (atk_state_set_contains_state(owner, seen) && (part.in_view || seen != ATK_STATE_SHOWING))
        atk_state_set_add_state(states, seen);
    g_object_unref(owner);
  }
  if (part.role == ATK_ROLE_TOGGLE_BUTTON)
    atk_state_set_add_state(states, ATK_STATE_CHECKABLE);
  if (part.checked) {
    atk_state_set_add_state(states, ATK_STATE_CHECKED);
    atk_state_set_add_state(states, ATK_STATE_PRESSED);
  }
  if (part.selectable)
    atk_state_set_add_state(states, ATK_STATE_SELECTABLE);
  if (part.selected)
    atk_state_set_add_state(states, ATK_STATE_SELECTED);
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

void zunaui_part_init(ZunauiPart *self)
{
  self->owner = nullptr;
  self->index = 0;
  self->name = nullptr;
  self->description = nullptr;
}

void zunaui_part_dispose(GObject *object)
{
  ZunauiPart *self = as_part(object);
  if (self->owner)
    g_object_remove_weak_pointer(G_OBJECT(self->owner), reinterpret_cast<gpointer *>(&self->owner));
  self->owner = nullptr;
  G_OBJECT_CLASS(zunaui_part_parent_class)->dispose(object);
}

void zunaui_part_finalize(GObject *object)
{
  g_free(as_part(object)->name);
  g_free(as_part(object)->description);
  G_OBJECT_CLASS(zunaui_part_parent_class)->finalize(object);
}

void zunaui_part_class_init(ZunauiPartClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = zunaui_part_dispose;
  object_class->finalize = zunaui_part_finalize;
  AtkObjectClass *atk_class = ATK_OBJECT_CLASS(klass);
  atk_class->get_name = zunaui_part_get_name;
  atk_class->get_description = zunaui_part_get_description;
  atk_class->get_role = zunaui_part_get_role;
  atk_class->get_parent = zunaui_part_get_parent;
  atk_class->get_index_in_parent = zunaui_part_get_index_in_parent;
  atk_class->ref_state_set = zunaui_part_ref_state_set;
}

// In the owner's coordinates (its window or screen) plus the part's place in it.
void zunaui_part_get_extents(AtkComponent *component, gint *x, gint *y, gint *width, gint *height,
                             AtkCoordType coord_type)
{
  ZunauiPart *self = as_part(component);
  *x = *y = *width = *height = 0;
  AccessiblePart part;
  if (!describe(self, part) || !ATK_IS_COMPONENT(self->owner))
    return;
  gint ox = 0, oy = 0, ow = 0, oh = 0;
  if (coord_type != ATK_XY_PARENT)
    atk_component_get_extents(ATK_COMPONENT(self->owner), &ox, &oy, &ow, &oh, coord_type);
  *width = part.width;
  *height = part.height;
  // An owner off the screen has no place (the toolkit says G_MININT): neither have its parts.
  if (ox == G_MININT || oy == G_MININT) {
    *x = *y = G_MININT;
    return;
  }
  *x = ox + part.x;
  *y = oy + part.y;
}

void zunaui_part_component_init(AtkComponentIface *iface)
{
  iface->get_extents = zunaui_part_get_extents;
}

gint zunaui_part_get_n_actions(AtkAction *action)
{
  AccessiblePart part;
  return describe(as_part(action), part) && part.clickable ? 1 : 0;
}

gboolean zunaui_part_do_action(AtkAction *action, gint i)
{
  ZunauiPart *self = as_part(action);
  AccessiblePart part;
  if (i != 0 || !describe(self, part) || !part.clickable || !part.enabled)
    return FALSE;
  return parts_of(self->owner)->activate_accessible_part(self->index);
}

const gchar *zunaui_part_get_action_name(AtkAction *, gint i)
{
  return i == 0 ? "click" : nullptr;
}

void zunaui_part_action_init(AtkActionIface *iface)
{
  iface->get_n_actions = zunaui_part_get_n_actions;
  iface->do_action = zunaui_part_do_action;
  iface->get_name = zunaui_part_get_action_name;
  iface->get_localized_name = zunaui_part_get_action_name;
}

// ---- the owners: a window's and a plain widget's accessible with the parts after their own ----

// The parts made so far, by index; each holds its owner weakly.
struct PartCache {
  GPtrArray *parts = nullptr;

  AtkObject *ref(AtkObject *owner, int index)
  {
    if (!parts)
      // Slots not asked for yet stay empty: a reader may ask for a later part first.
      parts = g_ptr_array_new_with_free_func([](gpointer part) {
        if (part)
          g_object_unref(part);
      });
    while (int(parts->len) <= index)
      g_ptr_array_add(parts, nullptr);
    auto *part = static_cast<ZunauiPart *>(g_ptr_array_index(parts, index));
    if (!part) {
      part = as_part(g_object_new(zunaui_part_get_type(), nullptr));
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

// An owner type: the toolkit's accessible of that kind with the parts after its children.
#define ZUNAUI_PARTS_OWNER(TypeName, type_name, ParentStruct, ParentClass, PARENT_TYPE)            \
  struct TypeName {                                                                                \
    ParentStruct parent;                                                                           \
    PartCache cache;                                                                               \
  };                                                                                               \
  struct TypeName##Class {                                                                         \
    ParentClass parent_class;                                                                      \
  };                                                                                               \
  GType type_name##_get_type();                                                                    \
  G_DEFINE_TYPE(TypeName, type_name, PARENT_TYPE)                                                  \
  AtkObject *type_name##_ref_child(AtkObject *owner, gint i)                                       \
  {                                                                                                \
    return owner_ref_child(owner, i, reinterpret_cast<TypeName *>(owner)->cache);                  \
  }                                                                                                \
  void type_name##_init(TypeName *self)                                                            \
  {                                                                                                \
    new (&self->cache) PartCache();                                                                \
  }                                                                                                \
  void type_name##_dispose(GObject *object)                                                        \
  {                                                                                                \
    reinterpret_cast<TypeName *>(object)->cache.clear();                                           \
    G_OBJECT_CLASS(type_name##_parent_class)->dispose(object);                                     \
  }                                                                                                \
  void type_name##_class_init(TypeName##Class *klass)                                              \
  {                                                                                                \
    G_OBJECT_CLASS(klass)->dispose = type_name##_dispose;                                          \
    ATK_OBJECT_CLASS(klass)->get_n_children = owner_get_n_children;                                \
    ATK_OBJECT_CLASS(klass)->ref_child = type_name##_ref_child;                                    \
  }

ZUNAUI_PARTS_OWNER(ZunauiPartsWindow, zunaui_parts_window, GtkWindowAccessible,
                   GtkWindowAccessibleClass, GTK_TYPE_WINDOW_ACCESSIBLE)
ZUNAUI_PARTS_OWNER(ZunauiPartsWidget, zunaui_parts_widget, GtkWidgetAccessible,
                   GtkWidgetAccessibleClass, GTK_TYPE_WIDGET_ACCESSIBLE)
ZUNAUI_PARTS_OWNER(ZunauiPartsContainer, zunaui_parts_container, GtkContainerAccessible,
                   GtkContainerAccessibleClass, GTK_TYPE_CONTAINER_ACCESSIBLE)
#undef ZUNAUI_PARTS_OWNER

// The accessible a widget with parts gets instead of its class's: made here for that widget
// alone, so its class's other widgets (every window, every drawing area) keep the toolkit's
// own, whatever type their class gives them.
constexpr char kOwnerTypeKey[] = "zunaui-accessible-owner-type";
constexpr char kOwnerKey[] = "zunaui-accessible-owner";

using GetAccessible = AtkObject *(*)(GtkWidget *);

// The class's own get_accessible, for every class whose function was replaced.
GHashTable *replaced_classes()
{
  static GHashTable *table = g_hash_table_new(g_direct_hash, g_direct_equal);
  return table;
}

void release_owner(gpointer data)
{
  gtk_accessible_set_widget(GTK_ACCESSIBLE(data), nullptr);
  g_object_unref(data);
}

AtkObject *owner_get_accessible(GtkWidget *widget)
{
  if (auto *own = static_cast<AtkObject *>(g_object_get_data(G_OBJECT(widget), kOwnerKey)))
    return own;
  const GType type = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kOwnerTypeKey));
  if (type != 0) {
    AtkObject *own = ATK_OBJECT(g_object_new(type, "widget", widget, nullptr));
    atk_object_initialize(own, widget);
    g_object_set_data_full(G_OBJECT(widget), kOwnerKey, own, release_owner);
    return own;
  }
  // Any other widget of the class: the class's own function, found from its type up.
  for (GType t = G_OBJECT_TYPE(widget); t; t = g_type_parent(t))
    if (auto own = reinterpret_cast<GetAccessible>(
            g_hash_table_lookup(replaced_classes(), g_type_class_peek(t))))
      return own(widget);
  return nullptr;
}
} // namespace

void expose_accessible_parts(Gtk::Widget &widget, AccessibleParts *parts)
{
  GtkWidget *w = widget.gobj();
  // The toolkit's accessible of that kind is the base: a window's, a drawing area's (the plain
  // widget accessible) or a plain container's. Other widgets keep theirs.
  GType type = G_TYPE_INVALID;
  if (GTK_IS_WINDOW(w))
    type = zunaui_parts_window_get_type();
  else if (GTK_IS_DRAWING_AREA(w))
    type = zunaui_parts_widget_get_type();
  else if (GTK_IS_CONTAINER(w))
    type = zunaui_parts_container_get_type();
  if (type == G_TYPE_INVALID)
    return;
  GtkWidgetClass *klass = GTK_WIDGET_GET_CLASS(w);
  if (klass->get_accessible != owner_get_accessible) {
    g_hash_table_insert(replaced_classes(), klass,
                        reinterpret_cast<gpointer>(klass->get_accessible));
    klass->get_accessible = owner_get_accessible;
  }
  if (!g_object_get_data(G_OBJECT(w), kOwnerKey))
    g_object_set_data(G_OBJECT(w), kOwnerTypeKey, GSIZE_TO_POINTER(type));
  g_object_set_data(G_OBJECT(w), kPartsKey, parts);
}

void withdraw_accessible_parts(Gtk::Widget &widget)
{
  g_object_set_data(G_OBJECT(widget.gobj()), kPartsKey, nullptr);
}
} // namespace Zunaui
