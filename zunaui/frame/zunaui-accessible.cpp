// The application object as a component, and role and name helpers for drawn widgets.
// The accessibility bridge answers a component request on any object with an assertion when the
// object is not one; with GLib's criticals fatal, a screen reader asking the application object
// for its extents would end the program.
#include "zunaui-accessible.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

namespace Zunaui
{
namespace
{
// The bounds of the application's mapped windows (frames included); the application has no
// window or parent of its own, so those coordinates start at 0.
void application_get_extents(AtkComponent *component, gint *x, gint *y, gint *width, gint *height,
                             AtkCoordType coord_type)
{
  GdkRectangle all{0, 0, 0, 0};
  bool any = false;
  for (GList *l = gtk_toplevel_accessible_get_children(GTK_TOPLEVEL_ACCESSIBLE(component)); l;
       l = l->next) {
    GtkWidget *window = GTK_WIDGET(l->data);
    GdkWindow *gdk_window = gtk_widget_get_window(window);
    if (!gdk_window || !gtk_widget_get_mapped(window))
      continue;
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk_window, &r);
    if (any)
      gdk_rectangle_union(&all, &r, &all);
    else
      all = r;
    any = true;
  }
  const bool screen = coord_type == ATK_XY_SCREEN;
  *x = screen ? all.x : 0;
  *y = screen ? all.y : 0;
  *width = all.width;
  *height = all.height;
}

AtkLayer application_get_layer(AtkComponent *)
{
  return ATK_LAYER_WINDOW;
}

void application_component_init(gpointer iface, gpointer)
{
  auto *component = static_cast<AtkComponentIface *>(iface);
  component->get_extents = application_get_extents;
  component->get_layer = application_get_layer;
}
} // namespace

void prepare_accessibility()
{
  static gsize once = 0;
  if (!g_once_init_enter(&once))
    return;
  // An interface cannot join a class GTK has already built: too late is left as it is.
  const GType type = GTK_TYPE_TOPLEVEL_ACCESSIBLE;
  if (!g_type_class_peek(type) && !g_type_is_a(type, ATK_TYPE_COMPONENT)) {
    const GInterfaceInfo info{application_component_init, nullptr, nullptr};
    g_type_add_interface_static(type, ATK_TYPE_COMPONENT, &info);
  }
  g_once_init_leave(&once, 1);
}

void set_accessible_role(Gtk::Widget &widget, AtkRole role)
{
  if (AtkObject *accessible = gtk_widget_get_accessible(widget.gobj()))
    atk_object_set_role(accessible, role);
}

void set_accessible_name(Gtk::Widget &widget, const Glib::ustring &name)
{
  if (name.empty())
    return;
  if (AtkObject *accessible = gtk_widget_get_accessible(widget.gobj()))
    atk_object_set_name(accessible, name.c_str());
}

void set_accessible_description(Gtk::Widget &widget, const Glib::ustring &description)
{
  if (AtkObject *accessible = gtk_widget_get_accessible(widget.gobj()))
    atk_object_set_description(accessible, description.c_str());
}
} // namespace Zunaui
