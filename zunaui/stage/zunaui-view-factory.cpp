// Registration and dispatch of the view factory interfaces: each public function calls the slot of
// the instance's interface as it is, unchecked, as the contract says.

#include "zunaui-view-factory.h"

#include "zunaui-fecc-pad.h"
#include "zunaui-hold-indicator.h"
#include "zunaui-info-panel.h"
#include "zunaui-infobar.h"
#include "zunaui-keypad.h"
#include "zunaui-text-indicator.h"
#include "zunaui-threads.h"
#include "zunaui-toolbar.h"

// Lets callers create conference views through an interface, and supplies the implementation that
// builds the stage's own widgets. A public call goes through the instance's interface table to a
// static maker, which checks the thread and the container, runs the widget's constructor and turns
// the floating result into a reference the caller owns. The stage's factory holds no state, so its
// makers ignore the instance and depend only on their arguments.
G_DEFINE_INTERFACE(ZunaViewFactory, zuna_view_factory, G_TYPE_OBJECT)

static void zuna_view_factory_default_init(ZunaViewFactoryInterface *) {}

ZunaHoldView *zuna_view_factory_create_hold_view(ZunaViewFactory *self, ClutterActor *container)
{
  // The instance must implement the interface and have this slot filled; the same holds for the
  // dispatchers below.
  return ZUNA_VIEW_FACTORY_GET_IFACE(self)->create_hold_view(self, container);
}

ZunaFeccView *zuna_view_factory_create_fecc_view(ZunaViewFactory *self, ClutterActor *container)
{
  return ZUNA_VIEW_FACTORY_GET_IFACE(self)->create_fecc_view(self, container);
}

ZunaInfobarView *zuna_view_factory_create_infobar_view(ZunaViewFactory *self,
                                                       ClutterActor *container)
{
  return ZUNA_VIEW_FACTORY_GET_IFACE(self)->create_infobar_view(self, container);
}

ZunaKeypadView *zuna_view_factory_create_keypad_view(ZunaViewFactory *self, ClutterActor *container)
{
  return ZUNA_VIEW_FACTORY_GET_IFACE(self)->create_keypad_view(self, container);
}

ZunaInfoView *zuna_view_factory_create_info_view(ZunaViewFactory *self, ClutterActor *container)
{
  return ZUNA_VIEW_FACTORY_GET_IFACE(self)->create_info_view(self, container);
}

ZunaToolbarView *zuna_view_factory_create_toolbar_view(ZunaViewFactory *self,
                                                       ClutterActor *container)
{
  return ZUNA_VIEW_FACTORY_GET_IFACE(self)->create_toolbar_view(self, container);
}

ZunaView *zuna_view_factory_create_indicator(ZunaViewFactory *self, ClutterActor *container,
                                             guint kind)
{
  // The kind is passed on as it is; judging its range is left to the implementation.
  return ZUNA_VIEW_FACTORY_GET_IFACE(self)->create_indicator(self, container, kind);
}

// ---- the stage's factory ----------------------------------------------------------------------

struct _ZunauiViewFactory {
  // Nothing beyond the parent: one factory can serve any number of containers, as the container
  // comes with each call.
  GObject parent_instance;
};

// Declared ahead because the type definition below names it before its body appears.
static void zunaui_view_factory_iface_init(ZunaViewFactoryInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiViewFactory, zunaui_view_factory, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_VIEW_FACTORY,
                                              zunaui_view_factory_iface_init))

static void zunaui_view_factory_class_init(ZunauiViewFactoryClass *) {}
static void zunaui_view_factory_init(ZunauiViewFactory *) {}

// The widgets are born floating; the caller gets a plain reference.
static gpointer owned(ClutterActor *actor) {
  // For a floating actor this converts the floating reference instead of adding one, so the
  // caller's g_object_unref balances it. NULL passes through, and the cast macros in the makers
  // accept NULL as well.
  return actor ? g_object_ref_sink(actor) : nullptr;
}

// A macro, because g_return_val_if_fail has to return from the maker itself. It expands to two
// statements, so it belongs at the top of a function body and not under an if without braces. A
// failed check logs a critical and yields NULL before any widget is made.
#define FACTORY_ENTRY(container)                                   \
  g_return_val_if_fail(zunaui_threads_is_main_thread(), nullptr); \
  g_return_val_if_fail(CLUTTER_IS_ACTOR(container), nullptr)

static ZunaHoldView *make_hold_view(ZunaViewFactory *, ClutterActor *container) {
  FACTORY_ENTRY(container);
  return ZUNA_HOLD_VIEW(owned(zunaui_hold_indicator_new(container)));
}

static ZunaFeccView *make_fecc_view(ZunaViewFactory *, ClutterActor *container) {
  FACTORY_ENTRY(container);
  return ZUNA_FECC_VIEW(owned(zunaui_fecc_view_new(container)));
}

static ZunaInfobarView *make_infobar_view(ZunaViewFactory *, ClutterActor *container) {
  FACTORY_ENTRY(container);
  return ZUNA_INFOBAR_VIEW(owned(zunaui_infobar_new(container)));
}

static ZunaKeypadView *make_keypad_view(ZunaViewFactory *, ClutterActor *container) {
  FACTORY_ENTRY(container);
  return ZUNA_KEYPAD_VIEW(owned(zunaui_keypad_new(container)));
}

static ZunaInfoView *make_info_view(ZunaViewFactory *, ClutterActor *container) {
  FACTORY_ENTRY(container);
  return ZUNA_INFO_VIEW(owned(zunaui_info_view_new(container)));
}

static ZunaToolbarView *make_toolbar_view(ZunaViewFactory *, ClutterActor *container) {
  FACTORY_ENTRY(container);
  return ZUNA_TOOLBAR_VIEW(owned(zunaui_toolbar_new(container)));
}

static ZunaView *make_indicator(ZunaViewFactory *, ClutterActor *container, guint kind) {
  FACTORY_ENTRY(container);
  using Make = ClutterActor *(*)(ClutterActor *);
  // The position in this table is the kind number that callers pass, so entries may be appended
  // but not reordered: kind 3 gives the volume-off indicator, kind 9 the low-quality one. The
  // header's list of kinds has to change along with it.
  static const Make kinds[] = {
      zunaui_text_indicator_new_camera_on,
      zunaui_text_indicator_new_camera_off,
      zunaui_text_indicator_new_volume_on,
      zunaui_text_indicator_new_volume_off,
      zunaui_text_indicator_new_microphone_on,
      zunaui_text_indicator_new_microphone_off,
      zunaui_text_indicator_new_farend_microphone_on,
      zunaui_text_indicator_new_farend_microphone_off,
      zunaui_text_indicator_new_quality_ok,
      zunaui_text_indicator_new_quality_low,
  };
  // With ten entries, kind 10 is the first one refused. The kind is unsigned, so a negative number
  // passed by mistake arrives as a huge one and is refused here too.
  if (kind >= G_N_ELEMENTS(kinds)) {
    // Logged in the form of a failed assertion, but the program goes on and the caller gets NULL,
    // unless GLib is set to make criticals fatal.
    g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__,
               "FALSE && \"Unable to create indicator\"");
    return nullptr;
  }
  // The constructor returns a plain actor; the cast to the view interface requires that the
  // indicator widget implements it.
  return ZUNA_VIEW(owned(kinds[kind](container)));
}

static void zunaui_view_factory_iface_init(ZunaViewFactoryInterface *iface) {
  // The interface's default init fills in nothing, so a slot left out here would stay NULL and its
  // dispatcher would call through a null pointer. A new slot in the interface needs a maker and a
  // line here.
  iface->create_hold_view = make_hold_view;
  iface->create_fecc_view = make_fecc_view;
  iface->create_infobar_view = make_infobar_view;
  iface->create_keypad_view = make_keypad_view;
  iface->create_info_view = make_info_view;
  iface->create_toolbar_view = make_toolbar_view;
  iface->create_indicator = make_indicator;
}

ZunaViewFactory *zunaui_view_factory_new(void) {
  // The cast only changes the pointer's type: the caller owns the single reference to the new
  // object and releases it with g_object_unref.
  return ZUNA_VIEW_FACTORY(g_object_new(ZUNAUI_TYPE_VIEW_FACTORY, nullptr));
}
