// The scenes of zunaui-scene. Each is boxed by the whole stage and names the actors a test
// looks at.

#include <cstdio>
#include <string>

#include "scene.h"
#include "zunaui-actor.h"
#include "zunaui-layout-manager.h"
#include "zunaui-win32-resource-provider.h"

namespace zunaui_scene
{

namespace
{

// An actor whose allocation a callback decides.
struct BoxData {
  AllocateFunction allocate;
  gpointer data;
  GDestroyNotify destroy;
};

} // namespace
} // namespace zunaui_scene

// ---- SceneBox: a plain actor with its allocation handed to a callback.
#define SCENE_TYPE_BOX (scene_box_get_type())
G_DECLARE_FINAL_TYPE(SceneBox, scene_box, SCENE, BOX, ClutterActor)
struct _SceneBox {
  ClutterActor parent_instance;
  zunaui_scene::BoxData box;
};
G_DEFINE_TYPE(SceneBox, scene_box, CLUTTER_TYPE_ACTOR)

static void scene_box_allocate(ClutterActor *actor, const ClutterActorBox *box,
                               ClutterAllocationFlags flags)
{
  CLUTTER_ACTOR_CLASS(scene_box_parent_class)->allocate(actor, box, flags);
  SceneBox *self = SCENE_BOX(actor);
  ClutterActorBox inner = {0, 0, box->x2 - box->x1, box->y2 - box->y1};
  if (self->box.allocate)
    self->box.allocate(actor, &inner, flags, self->box.data);
}

static void scene_box_finalize(GObject *object)
{
  SceneBox *self = SCENE_BOX(object);
  if (self->box.destroy)
    self->box.destroy(self->box.data);
  G_OBJECT_CLASS(scene_box_parent_class)->finalize(object);
}

static void scene_box_class_init(SceneBoxClass *klass)
{
  CLUTTER_ACTOR_CLASS(klass)->allocate = scene_box_allocate;
  G_OBJECT_CLASS(klass)->finalize = scene_box_finalize;
}
static void scene_box_init(SceneBox *) {}

// ---- SceneElement: a video element stand-in, painted in one colour, whose frame size is
// the size of its (unshown) texture.
#define SCENE_TYPE_ELEMENT (scene_element_get_type())
G_DECLARE_FINAL_TYPE(SceneElement, scene_element, SCENE, ELEMENT, ClutterActor)
struct _SceneElement {
  ClutterActor parent_instance;
  guint origin;
  ClutterActor *texture;
  gboolean drop_shadow, reflection, feed_infobar, draggable;
  gfloat border_size;
};
G_DEFINE_TYPE(SceneElement, scene_element, CLUTTER_TYPE_ACTOR)
enum { EP_0, EP_ORIGIN, EP_TEXTURE, EP_SHADOW, EP_BORDER, EP_REFLECTION, EP_INFOBAR, EP_DRAG };

static void scene_element_set(GObject *object, guint id, const GValue *value, GParamSpec *)
{
  SceneElement *e = SCENE_ELEMENT(object);
  switch (id) {
  case EP_ORIGIN:
    e->origin = g_value_get_uint(value);
    break;
  case EP_SHADOW:
    e->drop_shadow = g_value_get_boolean(value);
    break;
  case EP_BORDER:
    e->border_size = g_value_get_float(value);
    break;
  case EP_REFLECTION:
    e->reflection = g_value_get_boolean(value);
    break;
  case EP_INFOBAR:
    e->feed_infobar = g_value_get_boolean(value);
    break;
  case EP_DRAG:
    e->draggable = g_value_get_boolean(value);
    break;
  }
}

static void scene_element_get(GObject *object, guint id, GValue *value, GParamSpec *)
{
  SceneElement *e = SCENE_ELEMENT(object);
  if (id == EP_ORIGIN)
    g_value_set_uint(value, e->origin);
  else if (id == EP_TEXTURE)
    g_value_set_object(value, e->texture);
}

static void scene_element_finalize(GObject *object)
{
  g_object_unref(SCENE_ELEMENT(object)->texture);
  G_OBJECT_CLASS(scene_element_parent_class)->finalize(object);
}

static void scene_element_class_init(SceneElementClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = scene_element_set;
  oc->get_property = scene_element_get;
  oc->finalize = scene_element_finalize;
  auto rw = G_PARAM_READWRITE;
  g_object_class_install_property(
      oc, EP_ORIGIN,
      g_param_spec_uint("origin", "", "", 0, 3, 0,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY)));
  g_object_class_install_property(
      oc, EP_TEXTURE, g_param_spec_object("texture", "", "", CLUTTER_TYPE_ACTOR, G_PARAM_READABLE));
  g_object_class_install_property(oc, EP_SHADOW,
                                  g_param_spec_boolean("drop-shadow", "", "", FALSE, rw));
  g_object_class_install_property(oc, EP_BORDER,
                                  g_param_spec_float("border-size", "", "", 0, 64, 0, rw));
  g_object_class_install_property(oc, EP_REFLECTION,
                                  g_param_spec_boolean("reflection", "", "", FALSE, rw));
  g_object_class_install_property(oc, EP_INFOBAR,
                                  g_param_spec_boolean("feed-infobar", "", "", FALSE, rw));
  g_object_class_install_property(oc, EP_DRAG,
                                  g_param_spec_boolean("draggable", "", "", FALSE, rw));
}

static void scene_element_init(SceneElement *e)
{
  e->texture = CLUTTER_ACTOR(g_object_ref_sink(clutter_actor_new()));
}

// ---- SceneLayout: shows every element fitted into the whole box.
#define SCENE_TYPE_LAYOUT (scene_layout_get_type())
G_DECLARE_FINAL_TYPE(SceneLayout, scene_layout, SCENE, LAYOUT, ZunauiLayoutManager)
struct _SceneLayout {
  ZunauiLayoutManager parent_instance;
};
G_DEFINE_TYPE(SceneLayout, scene_layout, ZUNAUI_TYPE_LAYOUT_MANAGER)

static gboolean scene_layout_setup(ZunauiLayoutManager *, ClutterActor *)
{
  return TRUE;
}
static void scene_layout_query(ZunauiLayoutManager *, ZunauiVideoOrigin, ZunauiChildAppearance *) {}
static void scene_layout_allocate_child(ZunauiLayoutManager *, const ClutterActorBox *box,
                                        ClutterAllocationFlags flags, const ZunauiChildInfo *info)
{
  zunaui_layout_manager_allocate_fitted(info, box, flags);
}
static void scene_layout_class_init(SceneLayoutClass *klass)
{
  auto *lc = ZUNAUI_LAYOUT_MANAGER_CLASS(klass);
  lc->setup_child_element = scene_layout_setup;
  lc->query_video_origin = scene_layout_query;
  lc->allocate_child = scene_layout_allocate_child;
}
static void scene_layout_init(SceneLayout *) {}

// ---- SceneActor: a plain draggable stage actor.
#define SCENE_TYPE_ACTOR (scene_actor_get_type())
G_DECLARE_FINAL_TYPE(SceneActor, scene_actor, SCENE, ACTOR, ZunauiActor)
struct _SceneActor {
  ZunauiActor parent_instance;
};
G_DEFINE_TYPE(SceneActor, scene_actor, ZUNAUI_TYPE_ACTOR)
static void scene_actor_class_init(SceneActorClass *) {}
static void scene_actor_init(SceneActor *self)
{
  clutter_actor_set_reactive(CLUTTER_ACTOR(self), TRUE);
}

namespace zunaui_scene
{

ClutterActor *scene_box_new(AllocateFunction allocate, gpointer data, GDestroyNotify destroy)
{
  auto *box = SCENE_BOX(g_object_new(SCENE_TYPE_BOX, nullptr));
  box->box = {allocate, data, destroy};
  return CLUTTER_ACTOR(box);
}

namespace
{

// A box filling the stage, added to it.
ClutterActor *add_stage_box(Context &ctx, AllocateFunction allocate, gpointer data,
                            GDestroyNotify destroy)
{
  ClutterActor *box = scene_box_new(allocate, data, destroy);
  clutter_actor_set_name(box, "box");
  clutter_actor_add_constraint(box, clutter_bind_constraint_new(ctx.stage, CLUTTER_BIND_SIZE, 0));
  clutter_actor_add_child(ctx.stage, box);
  return box;
}

bool parse_color(const std::string &text, ClutterColor *color)
{
  if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  unsigned long rgb = std::stoul(text, nullptr, 16);
  *color = {static_cast<guint8>(rgb >> 16), static_cast<guint8>(rgb >> 8), static_cast<guint8>(rgb),
            255};
  return true;
}

bool parse_alignment(const Context &ctx, const char *key, ZunauiAlignment *align,
                     std::string *reason)
{
  int value = 1;
  if (!ctx.get_int(key, 1, &value, reason))
    return false;
  if (value < 0 || value > 2) {
    *reason = std::string(key) + " must be 0, 1 or 2";
    return false;
  }
  *align = static_cast<ZunauiAlignment>(value);
  return true;
}

std::string number(gfloat v)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

struct FitData {
  ZunauiLayoutManager *layout;
  ClutterActor *element; // while the layout holds it
};

void fit_data_free(gpointer data)
{
  auto *fit = static_cast<FitData *>(data);
  if (fit->element)
    zunaui_layout_manager_remove_element(fit->element, fit->layout);
  g_object_unref(fit->layout);
  g_free(fit);
}

// fit: one video element of frame=WxH (default 640x360) in color=RRGGBB, fitted by a layout.
bool build_fit(Context &ctx, std::string *reason)
{
  int fw, fh;
  ClutterColor color;
  if (!ctx.get_size("frame", 640, 360, &fw, &fh, reason))
    return false;
  if (!parse_color(ctx.get("color", "20c040"), &color)) {
    *reason = "color wants RRGGBB";
    return false;
  }
  auto *fit = g_new0(FitData, 1);
  fit->layout = ZUNAUI_LAYOUT_MANAGER(g_object_new(SCENE_TYPE_LAYOUT, nullptr));
  ClutterActor *box = add_stage_box(
      ctx,
      [](ClutterActor *, const ClutterActorBox *inner, ClutterAllocationFlags flags,
         gpointer data) {
        zunaui_layout_manager_allocate(static_cast<FitData *>(data)->layout, inner, flags);
      },
      fit, fit_data_free);
  auto *element = SCENE_ELEMENT(g_object_new(SCENE_TYPE_ELEMENT, "origin", 2u, nullptr));
  fit->element = CLUTTER_ACTOR(element);
  // The layout lets go of the element before the element goes.
  g_signal_connect(element, "destroy", G_CALLBACK(+[](ClutterActor *actor, gpointer data) {
                     auto *f = static_cast<FitData *>(data);
                     zunaui_layout_manager_remove_element(actor, f->layout);
                     f->element = nullptr;
                   }),
                   fit);
  clutter_actor_set_size(element->texture, static_cast<gfloat>(fw), static_cast<gfloat>(fh));
  clutter_actor_set_name(CLUTTER_ACTOR(element), "element");
  clutter_actor_set_background_color(CLUTTER_ACTOR(element), &color);
  clutter_actor_add_child(box, CLUTTER_ACTOR(element));
  if (!zunaui_layout_manager_add_element(CLUTTER_ACTOR(element), fit->layout)) {
    fit->element = nullptr;
    *reason = "the layout refused the element";
    return false;
  }
  return true;
}

struct AlignData {
  ClutterActor *actor;
  gfloat w, h;
  ZunauiAlignment x_align, y_align;
  gboolean clamp;
};

// align: an actor=WxH (default 101x101) at x-align/y-align 0|1|2 (default 1), clamp=0|1.
bool build_align(Context &ctx, std::string *reason)
{
  auto *data = g_new0(AlignData, 1);
  int w, h, clamp;
  if (!ctx.get_size("actor", 101, 101, &w, &h, reason) ||
      !parse_alignment(ctx, "x-align", &data->x_align, reason) ||
      !parse_alignment(ctx, "y-align", &data->y_align, reason) ||
      !ctx.get_int("clamp", 0, &clamp, reason)) {
    g_free(data);
    return false;
  }
  data->w = static_cast<gfloat>(w);
  data->h = static_cast<gfloat>(h);
  data->clamp = clamp != 0;
  ClutterActor *box = add_stage_box(
      ctx,
      [](ClutterActor *, const ClutterActorBox *inner, ClutterAllocationFlags flags, gpointer d) {
        auto *a = static_cast<AlignData *>(d);
        zunaui_actor_allocate_aligned(a->actor, a->w, a->h, inner, flags, a->x_align, a->y_align,
                                      a->clamp);
      },
      data, g_free);
  data->actor = CLUTTER_ACTOR(g_object_new(SCENE_TYPE_ACTOR, nullptr));
  clutter_actor_set_name(data->actor, "actor");
  clutter_actor_set_background_color(data->actor, CLUTTER_COLOR_Red);
  clutter_actor_add_child(box, data->actor);
  return true;
}

gboolean on_drag_begin(ZunauiActor *, gfloat sx, gfloat sy, gfloat ax, gfloat ay,
                       ClutterActorBox *bounds, gpointer)
{
  print_signal("drag-begin", number(sx) + " " + number(sy) + " " + number(ax) + " " + number(ay) +
                                 " " + number(bounds->x1) + " " + number(bounds->y1) + " " +
                                 number(bounds->x2) + " " + number(bounds->y2));
  return TRUE;
}
void on_drag_motion(ZunauiActor *, gfloat sx, gfloat sy, gfloat dx, gfloat dy, ClutterActorBox *,
                    gpointer)
{
  print_signal("drag-motion", number(sx) + " " + number(sy) + " " + number(dx) + " " + number(dy));
}
gboolean on_drag_end(ZunauiActor *actor, gfloat sx, gfloat sy, gfloat dx, gfloat dy,
                     ClutterActorBox *, gpointer)
{
  gfloat x, y;
  clutter_actor_get_position(CLUTTER_ACTOR(actor), &x, &y);
  print_signal("drag-end", number(sx) + " " + number(sy) + " " + number(dx) + " " + number(dy) +
                               " " + number(x) + " " + number(y));
  return TRUE;
}

// drag: a draggable actor=WxH (default 40x40) at 20,20 inside parent=WxH (default 300x200).
bool build_drag(Context &ctx, std::string *reason)
{
  int pw, ph, w, h;
  if (!ctx.get_size("parent", 300, 200, &pw, &ph, reason) ||
      !ctx.get_size("actor", 40, 40, &w, &h, reason))
    return false;
  ClutterActor *parent = clutter_actor_new();
  clutter_actor_set_name(parent, "parent");
  clutter_actor_set_size(parent, static_cast<gfloat>(pw), static_cast<gfloat>(ph));
  static const ClutterColor grey = {64, 64, 64, 255};
  clutter_actor_set_background_color(parent, &grey);
  clutter_actor_add_child(ctx.stage, parent);
  ClutterActor *actor = CLUTTER_ACTOR(g_object_new(SCENE_TYPE_ACTOR, "draggable", TRUE, nullptr));
  clutter_actor_set_name(actor, "actor");
  clutter_actor_set_background_color(actor, CLUTTER_COLOR_Red);
  clutter_actor_set_size(actor, static_cast<gfloat>(w), static_cast<gfloat>(h));
  clutter_actor_set_position(actor, 20, 20);
  clutter_actor_add_child(parent, actor);
  g_signal_connect(actor, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(actor, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(actor, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  return true;
}

// resources: every picture with its size and sub-image count, and every text.
bool build_resources(Context &, std::string *reason)
{
  ZunauiResourceProvider *provider = zunaui_win32_resource_provider_new();
  GStrv images = zunaui_win32_resource_provider_list_images();
  GStrv texts = zunaui_win32_resource_provider_list_texts();
  bool ok = images[0] != nullptr && texts[0] != nullptr;
  for (gchar **name = images; *name && ok; name++) {
    ZunauiResource resource = g_quark_from_string(*name);
    guint w = 0, h = 0;
    if (zunaui_resource_provider_get_image_size(provider, resource, &w, &h) == 0) {
      *reason = std::string("picture ") + *name + " does not decode";
      ok = false;
      break;
    }
    std::printf("image %s %u %u %u\n", *name, w, h,
                zunaui_image_resource_get_subimage_count(resource));
  }
  for (gchar **name = texts; *name && ok; name++) {
    ClutterText *text = CLUTTER_TEXT(g_object_ref_sink(clutter_text_new()));
    zunaui_resource_provider_update_text_texture(provider, text, g_quark_from_string(*name));
    std::printf("text %s \"%s\"\n", *name, clutter_text_get_text(text));
    g_object_unref(text);
  }
  if (!ok && reason->empty())
    *reason = "the provider lists no pictures or texts";
  std::fflush(stdout);
  g_strfreev(images);
  g_strfreev(texts);
  g_object_unref(provider);
  return ok;
}

} // namespace

bool build_caption(Context &ctx, std::string *reason);
bool build_button(Context &ctx, std::string *reason);
bool build_reflection(Context &ctx, std::string *reason);
bool build_dialog(Context &ctx, std::string *reason);
bool build_stopwatch(Context &ctx, std::string *reason);
bool build_slider(Context &ctx, std::string *reason);
bool build_volume_dialog(Context &ctx, std::string *reason);
bool build_volume_button(Context &ctx, std::string *reason);
bool build_text_indicator(Context &ctx, std::string *reason);
bool build_scrollbar(Context &ctx, std::string *reason);
bool build_hold_item(Context &ctx, std::string *reason);
bool build_feed_panel(Context &ctx, std::string *reason);
bool build_list_view(Context &ctx, std::string *reason);
bool build_layout(Context &ctx, std::string *reason);
bool build_controller(Context &ctx, std::string *reason);
bool build_video_element(Context &ctx, std::string *reason);
bool build_renderer(Context &ctx, std::string *reason);
bool build_grid(Context &ctx, std::string *reason);
bool build_indicators(Context &ctx, std::string *reason);
bool build_posters(Context &ctx, std::string *reason);
bool build_toolbar(Context &ctx, std::string *reason);
bool build_keypad(Context &ctx, std::string *reason);
bool build_infobar(Context &ctx, std::string *reason);
bool build_info_view(Context &ctx, std::string *reason);

const Scene kScenes[] = {
    {"fit", build_fit},
    {"align", build_align},
    {"drag", build_drag},
    {"resources", build_resources},
    {"caption", build_caption},
    {"button", build_button},
    {"reflection", build_reflection},
    {"dialog", build_dialog},
    {"stopwatch", build_stopwatch},
    {"slider", build_slider},
    {"volume-dialog", build_volume_dialog},
    {"volume-button", build_volume_button},
    {"text-indicator", build_text_indicator},
    {"scrollbar", build_scrollbar},
    {"hold-item", build_hold_item},
    {"feed-panel", build_feed_panel},
    {"list-view", build_list_view},
    {"layout", build_layout},
    {"controller", build_controller},
    {"video-element", build_video_element},
    {"grid", build_grid},
    {"indicators", build_indicators},
    {"posters", build_posters},
    {"toolbar", build_toolbar},
    {"keypad", build_keypad},
    {"infobar", build_infobar},
    {"info-view", build_info_view},
#ifdef ZUNAUI_SCENE_RENDERER
    {"renderer", build_renderer},
#endif
    {nullptr, nullptr},  // clang-format: one scene a line
};

} // namespace zunaui_scene
