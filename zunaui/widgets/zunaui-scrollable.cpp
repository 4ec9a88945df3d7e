// The interface's two properties are installed once, when its default vtable is made.

#include "zunaui-scrollable.h"

// Registers the interface for Clutter actors and passes a request for the adjustments on to the
// implementing type, which keeps them; nothing is stored here.
G_DEFINE_INTERFACE(ZunauiScrollable, zunaui_scrollable, CLUTTER_TYPE_ACTOR)

static void zunaui_scrollable_default_init(ZunauiScrollableInterface *iface) {
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_interface_install_property(
      iface, g_param_spec_object("hadjustment", "ZunauiAdjustment", "Horizontal adjustment",
                                 ZUNAUI_TYPE_ADJUSTMENT, flags));
  g_object_interface_install_property(
      iface, g_param_spec_object("vadjustment", "ZunauiAdjustment", "Vertical adjustment",
                                 ZUNAUI_TYPE_ADJUSTMENT, flags));
}

void zunaui_scrollable_get_adjustments(ZunauiScrollable *self, ZunauiAdjustment **hadjustment,
                                       ZunauiAdjustment **vadjustment) {
  ZunauiScrollableInterface *iface = ZUNAUI_SCROLLABLE_GET_IFACE(self);
  // The slot has no default, so an implementer has to fill it; otherwise the program stops here
  // instead of calling a null pointer.
  g_assert(iface->get_adjustments);
  iface->get_adjustments(self, hadjustment, vadjustment);
}
