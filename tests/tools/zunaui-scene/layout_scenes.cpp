// Scenes of the conference layouts, on a host actor that hands its box to the layout and lets
// only the layout paint (as the conference stage does):
//   "layout": layout=TYPE (a layout's type name, e.g. ZunauiDuoModeRemoteDuoLayout),
//     streams=ORIGIN:WxH,... (default 0:640x360,2:640x360), selected=K (the bar layout's
//     selected feed, K indexing the streams); elements "element-O", or "element-O-K" when
//     several share origin O, each a solid colour: 0 red, 1 green, 2 blue, 3 yellow (further
//     elements of one origin darker).
//   "controller": the same streams through the layout controller, gic=TEXT (as
//     ZUNA_AUTO_JUMP_TO_GIC), click=ORIGIN:COUNT (a release with that click count on the first
//     element of that origin); prints "mode N layout TYPE" and again at every layout change.
//   "video-element": one element named "element" of size=WxH (default 400x300) at (0, 0),
//     border=PIXELS, frame=WxH (default 640x360), flip=0|1 (starts the flip).
//   "grid": a grid view named "grid" filling the stage, items=N (default 5) text items named
//     "item-K", distribution=none|horizontal|vertical, cell=WxH (default 100x50).

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scene.h"
#include "zunaui-conference-layouts.h"
#include "zunaui-grid-view.h"
#include "zunaui-layout-controller.h"
#include "zunaui-multistream-layouts.h"
#include "zunaui-video-element.h"
#include "zunaui-win32-resource-provider.h"
#include "zunaui_test_host.h"

namespace zunaui_scene
{

namespace
{

// What a scene's host lays out and paints: a fixed layout or the controller's current one.
struct SceneData {
  // Not owned: the host's dispose callback is what frees this struct, so the host outlives it.
  ClutterActor *host = nullptr;
  ZunauiLayoutManager *layout = nullptr;        // owned
  ZunauiLayoutController *controller = nullptr; // owned
  ZunauiResourceManager *manager = nullptr;     // owned
  // Borrowed pointers to the host's children, in the order of the streams setting, so an index
  // into the streams is also an index here.
  std::vector<ClutterActor *> elements;
};

// Returns a borrowed pointer in both cases, so callers must not unref it. The result is null until
// a builder has stored a layout or a controller, which happens after make_host has already
// installed the callback.
ZunauiLayoutManager *current_layout(SceneData *d)
{
  if (d->controller) {
    // The getter returns a new reference, which has to be given back to match the unowned
    // d->layout returned below.
    ZunauiLayoutManager *layout = zunaui_layout_controller_get_layout(d->controller);
    if (layout)
      g_object_unref(layout); // the controller keeps it
    return layout;
  }
  return d->layout;
}

// Runs when the host goes, while its elements are still there.
void release(SceneData *d)
{
  // Elements are taken out while the controller still exists. g_clear_object nulls the field
  // before it drops the reference, so a current_layout call made during teardown does not reach a
  // dying controller.
  if (d->controller) {
    for (ClutterActor *e : d->elements)
      zunaui_layout_controller_remove_element(d->controller, e);
    g_clear_object(&d->controller);
  }
  if (d->layout) {
    // Undoes the attach made in build_layout, and must come before the reference is dropped.
    zunaui_layout_manager_detach(d->layout);
    g_clear_object(&d->layout);
  }
  g_clear_object(&d->manager);
  // Both callbacks on the host captured this pointer, so neither may run after this.
  delete d;
}

struct Stream {
  guint origin;
  int w, h;
};

// Appends to streams as it goes, so on failure the list may hold the items before the bad one and
// the caller should discard it. Empty text yields no streams and still succeeds; an empty item
// between two commas is refused.
bool parse_streams(const std::string &text, std::vector<Stream> *streams, std::string *reason)
{
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    Stream s;
    unsigned origin = 0;
    char colon = 0, x = 0;
    std::istringstream one(item);
    // For "1:640x360" the extractions give 1, ':', 640, 'x' and 360. A negative origin wraps to a
    // huge unsigned number and is caught by the > 3 test, which also keeps origin_color inside its
    // table. The size limits bound what solid allocates.
    if (!(one >> origin >> colon >> s.w >> x >> s.h) || colon != ':' || x != 'x' || origin > 3 ||
        s.w <= 0 || s.h <= 0 || s.w > 4096 || s.h > 4096) {
      *reason = "streams wants ORIGIN:WxH,... with origins 0 to 3, got " + item;
      return false;
    }
    s.origin = origin;
    streams->push_back(s);
  }
  if (streams->size() > 16) {
    *reason = "streams takes at most 16 streams";
    return false;
  }
  return true;
}

// Returns a new reference that the caller must drop.
ClutterContent *solid(int w, int h, ClutterColor color)
{
  // Three bytes a pixel with no row padding, matching the w * 3 row stride below; 640x360 needs
  // 691200 bytes. The cast comes first so that the whole product is computed as size_t.
  std::vector<guint8> pixels(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = color.red;
    pixels[i + 1] = color.green;
    pixels[i + 2] = color.blue;
  }
  ClutterContent *image = clutter_image_new();
  // The pixels are uploaded during this call, so the local buffer may go when the function
  // returns.
  clutter_image_set_data(CLUTTER_IMAGE(image), pixels.data(), COGL_PIXEL_FORMAT_RGB_888, w, h,
                         w * 3, nullptr);
  return image;
}

// The origin must be 0 to 3, as it indexes the table unchecked; parse_streams ensures that for
// streams.
ClutterColor origin_color(guint origin, int k)
{
  static const ClutterColor base[4] = {
      {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
  ClutterColor c = base[origin];
  // The shade runs 255, 215, 175, 135, 95 and then repeats, so the sixth element of an origin
  // looks like the first. Channels are 0 or 255, so origin 3 with k = 2 becomes 175, 175, 0.
  const int shade = 255 - 40 * (k % 5); // later elements of one origin darker
  c.red = static_cast<guint8>(c.red * shade / 255);
  c.green = static_cast<guint8>(c.green * shade / 255);
  c.blue = static_cast<guint8>(c.blue * shade / 255);
  return c;
}

// The host, bound to the stage's size, with its elements made from `streams`.
SceneData *make_host(Context &ctx, const std::vector<Stream> &streams)
{
  ClutterActor *host = zunaui_test::host_new();
  auto *d = new SceneData;
  d->host = host;
  // Both callbacks share d, whose layout and controller are still null; the builder fills them in
  // after this function returns. The dispose callback takes over the deletion of d.
  zunaui_test::host_data(host)->current_layout = [d] { return current_layout(d); };
  zunaui_test::host_data(host)->dispose = [d] { release(d); };
  clutter_actor_set_name(host, "box");
  clutter_actor_add_constraint(host, clutter_bind_constraint_new(ctx.stage, CLUTTER_BIND_SIZE, 0));
  clutter_actor_add_child(ctx.stage, host);
  d->manager = zunaui_resource_manager_new();
  ZunauiResourceProvider *provider = zunaui_win32_resource_provider_new();
  g_object_set(d->manager, "resource-provider", provider, nullptr);
  g_object_unref(provider);
  // Names need the final count per origin, so the streams are counted in full before the first
  // element is made. Missing keys start at 0 in both maps.
  std::map<guint, int> total, seen;
  for (const Stream &s : streams)
    total[s.origin]++;
  for (const Stream &s : streams) {
    ClutterActor *e = zunaui_video_element_new(s.origin);
    // Post-increment gives the index among elements of the same origin. Origins 0, 2, 2 produce
    // "element-0", "element-2-0" and "element-2-1".
    const int k = seen[s.origin]++;
    std::string name = "element-" + std::to_string(s.origin);
    if (total[s.origin] > 1)
      name += "-" + std::to_string(k);
    clutter_actor_set_name(e, name.c_str());
    ClutterContent *image = solid(s.w, s.h, origin_color(s.origin, k));
    zunaui_video_element_set_content(ZUNAUI_VIDEO_ELEMENT(e), image);
    g_object_unref(image);
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(e), d->manager);
    clutter_actor_add_child(host, e);
    d->elements.push_back(e);
  }
  return d;
}

// Looks the name up in a fixed list, so a registered type that is no layout is never returned to
// build_layout, which would instantiate it.
GType layout_type(const std::string &name)
{
  // Registered on first use: make sure all eleven are known.
  const GType types[] = {zunaui_selfview_mode_layout_get_type(),
                         zunaui_remote_mode_remote_main_layout_get_type(),
                         zunaui_remote_mode_local_main_layout_get_type(),
                         zunaui_duo_mode_remote_duo_layout_get_type(),
                         zunaui_duo_mode_remote_main_layout_get_type(),
                         zunaui_duo_mode_local_main_layout_get_type(),
                         zunaui_duo_out_mode_remote_main_layout_get_type(),
                         zunaui_duo_out_mode_local_duo_layout_get_type(),
                         zunaui_duo_out_mode_local_main_layout_get_type(),
                         zunaui_multistream_mode_dynamic_layout_get_type(),
                         zunaui_multistream_mode_bar_layout_get_type()};
  for (GType t : types)
    if (name == g_type_name(t))
      return t;
  return G_TYPE_INVALID;
}

// Prints "none" while the controller has no layout. The reference from the getter is held until
// the type name has been printed.
void print_mode(ZunauiLayoutController *controller)
{
  ZunauiLayoutManager *layout = zunaui_layout_controller_get_layout(controller);
  std::printf("mode %d layout %s\n", static_cast<int>(zunaui_layout_controller_get_mode(controller)),
              layout ? G_OBJECT_TYPE_NAME(layout) : "none");
  // Output to a pipe is normally block buffered; the flush lets a reader see the mode line at
  // once.
  std::fflush(stdout);
  if (layout)
    g_object_unref(layout);
}

} // namespace

bool build_layout(Context &ctx, std::string *reason)
{
  std::vector<Stream> streams;
  int selected;
  // A selected index of -1, the default, stands for no selection.
  if (!parse_streams(ctx.get("streams", "0:640x360,2:640x360"), &streams, reason) ||
      !ctx.get_int("selected", -1, &selected, reason))
    return false;
  GType type = layout_type(ctx.get("layout", "ZunauiRemoteModeRemoteMainLayout"));
  if (type == G_TYPE_INVALID) {
    *reason = "layout wants one of the eleven layout type names";
    return false;
  }
  // The cast keeps the comparison signed; against an unsigned size, -1 would become huge and be
  // refused.
  if (selected >= static_cast<int>(streams.size())) {
    *reason = "selected is past the streams";
    return false;
  }
  SceneData *d = make_host(ctx, streams);
  d->layout = ZUNAUI_LAYOUT_MANAGER(g_object_new(type, nullptr));
  // The class slot may be null, as not every layout has to implement it. Where present, it gets
  // the host before the layout is attached and receives elements.
  if (auto set_container = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(d->layout)->set_container)
    set_container(d->layout, d->host);
  // The panel belongs to the bar layout and is not in d->elements, so make_host did not give it
  // artwork.
  if (ZUNAUI_IS_MULTISTREAM_MODE_BAR_LAYOUT(d->layout))
    zunaui_actor_apply_resources(
        ZUNAUI_ACTOR(zunaui_multistream_mode_bar_layout_get_panel(
            ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(d->layout))),
        d->manager);
  zunaui_layout_manager_attach(d->layout);
  for (ClutterActor *e : d->elements)
    zunaui_layout_manager_add_element(e, d->layout);
  if (selected >= 0) {
    if (!ZUNAUI_IS_MULTISTREAM_MODE_BAR_LAYOUT(d->layout)) {
      *reason = "selected is for ZunauiMultistreamModeBarLayout";
      return false;
    }
    // With three streams of origin 2 and selected=1 this picks d->elements[1], the actor named
    // "element-2-1".
    zunaui_multistream_mode_bar_layout_set_selected(ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(d->layout),
                                                    d->elements[selected]);
  }
  // The lambda borrows the layout without a reference, so it may be called only while the host,
  // and with it the scene's data, is alive.
  ZunauiLayoutManager *layout = d->layout;
  ctx.busy = [layout] { return zunaui_multistream_layout_is_animating(layout) != FALSE; };
  return true;
}

bool build_controller(Context &ctx, std::string *reason)
{
  std::vector<Stream> streams;
  if (!parse_streams(ctx.get("streams", "0:640x360,2:640x360"), &streams, reason))
    return false;
  // A click_origin of -1 means no click was asked for; a given one must be 0 to 3, so the two
  // cannot be confused.
  int click_origin = -1, click_count = 0;
  if (ctx.settings.count("click")) {
    char colon = 0;
    std::istringstream in(ctx.get("click", ""));
    if (!(in >> click_origin >> colon >> click_count) || colon != ':' || click_origin < 0 ||
        click_origin > 3 || click_count < 1) {
      *reason = "click wants ORIGIN:COUNT";
      return false;
    }
  }
  // Set before the controller is created, so the value is there whenever the controller reads it.
  // TRUE replaces a value inherited from the environment.
  if (ctx.settings.count("gic"))
    g_setenv("ZUNA_AUTO_JUMP_TO_GIC", ctx.get("gic", "").c_str(), TRUE);
  SceneData *d = make_host(ctx, streams);
  d->controller = zunaui_layout_controller_new();
  zunaui_layout_controller_setup(d->controller, d->host);
  // The panels of this mode's bar layouts are not among the elements either, so each gets the
  // shared manager here. The cast expects that mode to hold bar layouts only.
  for (GList *l = zunaui_layout_controller_get_mode_layouts(d->controller,
                                                           ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC);
       l; l = l->next)
    zunaui_actor_apply_resources(
        ZUNAUI_ACTOR(zunaui_multistream_mode_bar_layout_get_panel(
            ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(l->data))),
        d->manager);
  for (ClutterActor *e : d->elements)
    zunaui_layout_controller_add_element(d->controller, e);
  // Delivers a made-up release of button 1 straight to the element, with no press before it and no
  // pointer position. Should no element have the origin, nothing is sent and the scene still
  // builds.
  if (click_origin >= 0) {
    for (ClutterActor *e : d->elements) {
      if (zunaui_video_element_get_origin(ZUNAUI_VIDEO_ELEMENT(e)) != static_cast<guint>(click_origin))
        continue;
      ClutterEvent *event = clutter_event_new(CLUTTER_BUTTON_RELEASE);
      clutter_event_set_stage(event, CLUTTER_STAGE(ctx.stage));
      clutter_event_set_source(event, e);
      clutter_event_set_button(event, 1);
      // Written into the event's button member directly; click=0:2 makes it 2, a double click.
      event->button.click_count = click_count;
      clutter_actor_event(e, event, FALSE);
      clutter_event_free(event);
      // Only the first element of the origin is clicked, even if several share it.
      break;
    }
  }
  // Printed after the click and before the handler is connected, so the first line shows the state
  // the click led to, and changes made during setup get no lines of their own.
  print_mode(d->controller);
  g_signal_connect(d->controller, "layout-changed",
                   G_CALLBACK(+[](ZunauiLayoutController *c, gpointer, gpointer, gpointer) {
                     print_mode(c);
                   }),
                   nullptr);
  // Elements were added and perhaps rearranged since the host was made, so this asks for a fresh
  // allocation with the controller's current layout.
  clutter_actor_queue_relayout(d->host);
  return true;
}

bool build_video_element(Context &ctx, std::string *reason)
{
  int w, h, fw, fh, border;
  bool flip;
  if (!ctx.get_size("size", 400, 300, &w, &h, reason) ||
      !ctx.get_size("frame", 640, 360, &fw, &fh, reason) ||
      !ctx.get_int("border", 0, &border, reason) || !ctx.get_flag("flip", false, &flip, reason))
    return false;
  if (border < 0 || border > 64) {
    *reason = "border wants 0 to 64 pixels";
    return false;
  }
  // Origin 2 goes with origin_color(2, 0) below, so the frame is plain blue.
  ClutterActor *e = zunaui_video_element_new(2);
  clutter_actor_set_name(e, "element");
  ClutterContent *image = solid(fw, fh, origin_color(2, 0));
  zunaui_video_element_set_content(ZUNAUI_VIDEO_ELEMENT(e), image);
  g_object_unref(image);
  // The border is parsed as an int but has to be passed as a floating-point value, since variadic
  // calls do not convert it. In a 400x300 element a border of 4 leaves the picture the box from 4,
  // 4 to 396, 296.
  g_object_set(e, "border-size", static_cast<gfloat>(border), "feed-infobar", TRUE, nullptr);
  clutter_actor_set_position(e, 0, 0);
  clutter_actor_set_size(e, static_cast<gfloat>(w), static_cast<gfloat>(h));
  clutter_actor_add_child(ctx.stage, e);
  ZunauiResourceManager *manager = zunaui_resource_manager_new();
  ZunauiResourceProvider *provider = zunaui_win32_resource_provider_new();
  g_object_set(manager, "resource-provider", provider, nullptr);
  g_object_unref(provider);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(e), manager);
  // The element takes over the manager's only local reference, so the artwork source lasts as long
  // as the element and no SceneData is needed.
  g_object_set_data_full(G_OBJECT(e), "resource-manager", manager, g_object_unref);
  // Started last, when size, picture and artwork are already in place.
  if (flip)
    zunaui_video_element_flip(ZUNAUI_VIDEO_ELEMENT(e));
  return true;
}

// Items are white and named after their text once it is bound.
void on_item_text(GObject *item, GParamSpec *)
{
  // Runs at each change of the text, so an item bound to another row is renamed to match: text "3"
  // gives "item-3".
  std::string name = std::string("item-") + clutter_text_get_text(CLUTTER_TEXT(item));
  clutter_actor_set_name(CLUTTER_ACTOR(item), name.c_str());
}

void on_item_created(ClutterActor *, ClutterActor *item, gpointer)
{
  static const ClutterColor white = {255, 255, 255, 255};
  clutter_text_set_color(CLUTTER_TEXT(item), &white);
  // The name cannot be set here, as it depends on the text; the handler waits for the binding to
  // fill that in.
  g_signal_connect(item, "notify::text", G_CALLBACK(on_item_text), nullptr);
}

bool build_grid(Context &ctx, std::string *reason)
{
  int items, cw, ch;
  if (!ctx.get_int("items", 5, &items, reason) ||
      !ctx.get_size("cell", 100, 50, &cw, &ch, reason))
    return false;
  if (items < 0 || items > 1000) {
    *reason = "items wants 0 to 1000";
    return false;
  }
  const std::string how = ctx.get("distribution", "none");
  ZunauiItemDistribution distribution = ZUNAUI_ITEM_DISTRIBUTION_NONE;
  if (how == "horizontal")
    distribution = ZUNAUI_ITEM_DISTRIBUTION_HORIZONTAL;
  else if (how == "vertical")
    distribution = ZUNAUI_ITEM_DISTRIBUTION_VERTICAL;
  else if (how != "none") {
    *reason = "distribution wants none, horizontal or vertical";
    return false;
  }
  ClutterModel *model = clutter_list_model_new(1, G_TYPE_STRING, "name");
  // Each row sets column 0 to its index as text; the -1 ends the variadic list of column and value
  // pairs. The model copies the string, so the temporary may die after the call.
  for (int k = 0; k < items; k++)
    clutter_model_append(model, 0, std::to_string(k).c_str(), -1);
  ClutterActor *grid = zunaui_grid_view_new(CLUTTER_TYPE_TEXT, distribution);
  clutter_actor_set_name(grid, "grid");
  g_object_set(grid, "item-width", static_cast<gfloat>(cw), "item-height", static_cast<gfloat>(ch),
               nullptr);
  // Connected before the model is set, since items made from the model's rows would otherwise miss
  // their colour and name.
  g_signal_connect(grid, "item-created", G_CALLBACK(on_item_created), nullptr);
  // Ties the model's "name" column to the items' "text" property, and so triggers the notify that
  // names them.
  zunaui_grid_view_add_attribute(ZUNAUI_GRID_VIEW(grid), "name", "text", nullptr);
  zunaui_grid_view_set_model(ZUNAUI_GRID_VIEW(grid), model);
  // Only the creator's reference is dropped; the grid has been given the model by now.
  g_object_unref(model);
  clutter_actor_add_constraint(grid, clutter_bind_constraint_new(ctx.stage, CLUTTER_BIND_SIZE, 0));
  clutter_actor_add_child(ctx.stage, grid);
  return true;
}

} // namespace zunaui_scene
