// Scenes of the call's views on the stage:
//   indicators  add=CONTEXT:SIDE:HEIGHT,... (SIDE right or left; 120 wide, one colour each,
//               named "indicator-CONTEXT"), bottom=Y (default: stage height - 90, as the stage
//               places them above a toolbar 40 from the bottom); stacked by their controller.
//   posters     add=IMPORTANCE,... (100, 200 or 400; named "poster-IMPORTANCE", or with "-K"
//               for the K-th repeat); centred by their controller, which prints
//               "signal poster-changed NAME" ("none" when no poster is left). Closing a poster
//               (its close button) removes it.
//   toolbar     state=0|1|2 (default 1), at the bottom centre; prints "signal button-action N"
//               for the buttons that signal, and "signal presenter CALL" for what reaches its
//               presenter (camera, microphone, speaker, volume N).
//   keypad      at (40, 40); prints "signal key N" and "signal close".
//   infobar     name=TEXT description=TEXT encrypted=true|false, across the stage's top.
//   info-view   the call-information table after one update of each kind for a video call,
//               set=FIELD:VALUE,... overriding the call's figures (tx-codec, rx-codec, audio-tx,
//               audio-rx, tx-size and rx-size WxH, tx-rate in bit/s, lost, received, loss in
//               tenths of a percent, jitter, tx-suite, rx-suite, presentation true|false);
//               prints "cell ROW COLUMN TEXT" for every cell (column 0 the label's name).

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scene.h"
#include "zunaui-indicator-controller.h"
#include "zunaui-info-panel.h"
#include "zunaui-infobar.h"
#include "zunaui-keypad.h"
#include "zunaui-poster-controller.h"
#include "zunaui-toolbar.h"

// ---- A presenter of the toolbar and the keypad that prints what reaches it.
#define SCENE_TYPE_PRESENTER (scene_presenter_get_type())
// One stateless object implements both presenter interfaces, so the toolbar and keypad scenes
// share a single type and each callback needs nothing but its arguments to print its line.
G_DECLARE_FINAL_TYPE(ScenePresenter, scene_presenter, SCENE, PRESENTER, GObject)
struct _ScenePresenter {
  // GObject casts between the parent and this struct by address, so the parent instance has to
  // stay the first member.
  GObject parent_instance;
};
// Fills the toolbar interface's table of function pointers. The lambdas capture nothing, which is
// what lets them convert to plain C callbacks; anything they need must come from their arguments
// or from globals.
static void scene_toolbar_presenter_init(ZunaInterfaceToolbarPresenterInterface *iface)
{
  using zunaui_scene::print_signal;
  iface->on_microphone_mute = [](ZunaInterfaceToolbarPresenter *) {
    print_signal("presenter", "microphone");
  };
  iface->on_camera_mute = [](ZunaInterfaceToolbarPresenter *) {
    print_signal("presenter", "camera");
  };
  iface->on_speaker_mute = [](ZunaInterfaceToolbarPresenter *) {
    print_signal("presenter", "speaker");
  };
  iface->on_speaker_volume = [](ZunaInterfaceToolbarPresenter *, guint volume) {
    print_signal("presenter", "volume " + std::to_string(volume));
  };
}
// The keypad counterpart: the key's number is printed as it arrives, so the test that clicks
// keypad-hash reads back "key 11" and keypad-asterisk "key 10".
static void scene_keypad_presenter_init(ZunaInterfaceKeypadPresenterInterface *iface)
{
  iface->on_key = [](ZunaInterfaceKeypadPresenter *, guint key) {
    zunaui_scene::print_signal("key", std::to_string(key));
  };
  iface->on_close = [](ZunaInterfaceKeypadPresenter *) { zunaui_scene::print_signal("close", ""); };
}
// The two interface macros form one argument, the code run while the type is registered, so no
// comma may stand between them. Without them the interface casts in the toolbar and keypad
// builders would fail.
G_DEFINE_TYPE_WITH_CODE(
    ScenePresenter, scene_presenter, G_TYPE_OBJECT,
    G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_TOOLBAR_PRESENTER, scene_toolbar_presenter_init)
        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_KEYPAD_PRESENTER, scene_keypad_presenter_init))
static void scene_presenter_class_init(ScenePresenterClass *) {}
static void scene_presenter_init(ScenePresenter *) {}

namespace zunaui_scene
{

namespace
{

// Empty text gives no parts, so a scene without "add" or "set" simply skips its loop. An empty
// part in the middle is kept, while one after a final separator is dropped: "0:right:" splits into
// two parts, not three.
std::vector<std::string> split(const std::string &text, char separator)
{
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator))
    parts.push_back(part);
  return parts;
}

// Reads a whole decimal number within low..high and leaves *value untouched on failure, so callers
// may use it only after true.
bool parse_number(const std::string &text, int low, int high, int *value)
{
  char *end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // strtol reads empty text as 0 with nothing left over, hence the separate test for it. A number
  // too large for long is clamped to the type's limit, which the range check then refuses for the
  // ranges used here.
  if (text.empty() || *end != '\0' || v < low || v > high)
    return false;
  *value = static_cast<int>(v);
  return true;
}

// A box filling the stage whose allocation a callback decides; `owned` goes with it.
ClutterActor *stage_box(Context &ctx, AllocateFunction allocate, GObject *owned)
{
  // The same pointer is the callback's data and the object to release, so the builder hands its
  // controller reference over here and must not unref it afterwards.
  ClutterActor *box = scene_box_new(allocate, owned, g_object_unref);
  clutter_actor_set_name(box, "box");
  // Binding the size keeps the box equal to the stage after a resize, so the area passed to the
  // callback follows the stage.
  clutter_actor_add_constraint(box, clutter_bind_constraint_new(ctx.stage, CLUTTER_BIND_SIZE, 0));
  clutter_actor_add_child(ctx.stage, box);
  return box;
}

struct IndicatorScene {
  ZunauiIndicatorController *controller;
  int bottom;  // < 0: from the box's height
};

} // namespace

bool build_indicators(Context &ctx, std::string *reason)
{
  int bottom;
  if (!ctx.get_int("bottom", -1, &bottom, reason))
    return false;
  ZunauiIndicatorController *controller = zunaui_indicator_controller_new();
  // The allocation callback is a plain function with one data pointer, so the bottom travels on
  // the controller. The integer is stored in the pointer itself, leaving nothing to free.
  g_object_set_data(G_OBJECT(controller), "scene-bottom", GINT_TO_POINTER(bottom));
  ClutterActor *box = stage_box(
      ctx,
      [](ClutterActor *, const ClutterActorBox *area, ClutterAllocationFlags flags, gpointer data) {
        auto *controller = ZUNAUI_INDICATOR_CONTROLLER(data);
        int y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(data), "scene-bottom"));
        // The default is worked out anew at each allocation: a box 360 high gives 360 - 40 - 50 =
        // 270. Any value from 0 up is taken as given, so only a negative one selects the default.
        gfloat bottom = y >= 0 ? y : (area->y2 - area->y1) - 40 - 50;
        zunaui_indicator_controller_allocate(controller, area, flags, bottom);
      },
      G_OBJECT(controller));
  static const ClutterColor colours[] = {
      {0xe0, 0x40, 0x40, 0xff}, {0x40, 0xc0, 0x40, 0xff}, {0x40, 0x60, 0xe0, 0xff},
      {0xe0, 0xc0, 0x40, 0xff}, {0xc0, 0x40, 0xc0, 0xff}};
  int k = 0;
  for (const std::string &item : split(ctx.get("add", ""), ',')) {
    std::vector<std::string> parts = split(item, ':');
    int context, height;
    // The count is tested first because the later tests index parts[0] to parts[2]. Context and
    // height are set once the whole condition is false, as each parse has then succeeded.
    if (parts.size() != 3 || !parse_number(parts[0], -1000, 1000, &context) ||
        (parts[1] != "right" && parts[1] != "left") ||
        !parse_number(parts[2], 1, 1000, &height)) {
      *reason = "add wants CONTEXT:right|left:HEIGHT, not " + item;
      return false;
    }
    ClutterActor *indicator = CLUTTER_ACTOR(g_object_new(
        ZUNAUI_TYPE_INDICATOR, "context-id", context, "mode",
        parts[1] == "left" ? ZUNAUI_INDICATOR_MODE_SCREEN_LEFT
                           : ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT,
        nullptr));
    clutter_actor_set_name(indicator, ("indicator-" + parts[0]).c_str());
    clutter_actor_set_size(indicator, 120, static_cast<gfloat>(height));
    // The colours repeat after the fifth, so a sixth indicator gets the first one again.
    clutter_actor_set_background_color(indicator, &colours[k++ % 5]);
    clutter_actor_add_child(box, indicator);
    zunaui_indicator_controller_add(controller, indicator);
  }
  return true;
}

bool build_posters(Context &ctx, std::string *reason)
{
  ZunauiPosterController *controller = zunaui_poster_controller_new();
  // Connected before any poster is added, so changes caused while the scene is being built are
  // printed too. The unary plus turns the lambda into a function pointer, which G_CALLBACK needs
  // for its cast.
  g_signal_connect(controller, "poster-changed",
                   G_CALLBACK(+[](ZunauiPosterController *, ClutterActor *poster) {
                     print_signal("poster-changed", poster ? clutter_actor_get_name(poster)
                                                           : "none");
                   }),
                   nullptr);
  ClutterActor *box = stage_box(
      ctx,
      [](ClutterActor *, const ClutterActorBox *area, ClutterAllocationFlags flags, gpointer data) {
        zunaui_poster_controller_allocate(ZUNAUI_POSTER_CONTROLLER(data), area, flags);
      },
      G_OBJECT(controller));
  std::map<int, int> seen;
  for (const std::string &item : split(ctx.get("add", ""), ',')) {
    int importance;
    // The parse limits the number to a small range, then only the three enum values pass; 300
    // parses but is refused.
    if (!parse_number(item, 0, 1000, &importance) ||
        (importance != ZUNAUI_POSTER_IMPORTANCE_LOW &&
         importance != ZUNAUI_POSTER_IMPORTANCE_NORMAL &&
         importance != ZUNAUI_POSTER_IMPORTANCE_HIGH)) {
      *reason = "add wants importances 100, 200 or 400, not " + item;
      return false;
    }
    std::string name = "poster-" + item;
    // The count is read before it is raised: the first 200 finds 0 and stays "poster-200", the
    // second finds 1 and becomes "poster-200-1".
    if (int repeat = seen[importance]++)
      name += "-" + std::to_string(repeat);
    std::string text = "A poster of importance " + item;
    ClutterActor *poster = CLUTTER_ACTOR(g_object_new(
        ZUNAUI_TYPE_POSTER, "importance", importance, "category", ZUNA_POSTER_CATEGORY_INFO,
        "title-resource", g_quark_from_static_string("call-ended"), "text", text.c_str(),
        nullptr));
    // The name is set before the controller gets the poster because the poster-changed handler
    // prints it.
    clutter_actor_set_name(poster, name.c_str());
    clutter_actor_add_child(box, poster);
    apply_artwork(poster);
    zunaui_poster_controller_add(controller, poster);
  }
  return true;
}

// Gives `view` a presenter that lives as long as it.
static GObject *presenter_for(ClutterActor *view)
{
  GObject *presenter = G_OBJECT(g_object_new(SCENE_TYPE_PRESENTER, nullptr));
  // The view takes over the only reference, so the returned pointer is borrowed. Calling this
  // again for the same view would replace the stored presenter and release the first.
  g_object_set_data_full(G_OBJECT(view), "scene-presenter", presenter, g_object_unref);
  return presenter;
}

bool build_toolbar(Context &ctx, std::string *reason)
{
  int state;
  if (!ctx.get_int("state", 1, &state, reason))
    return false;
  if (state < 0 || state > 2) {
    *reason = "state is 0, 1 or 2";
    return false;
  }
  ClutterActor *toolbar = zunaui_toolbar_new(ctx.stage);
  clutter_actor_set_name(toolbar, "toolbar");
  // Both constraints share out the free space, not the stage's full length: factor 0.5 centres the
  // toolbar, and 0.9 puts a 50 high toolbar on a 400 high stage at 0.9 * (400 - 50) = 315.
  clutter_actor_add_constraint(toolbar,
                               clutter_align_constraint_new(ctx.stage, CLUTTER_ALIGN_X_AXIS, 0.5));
  clutter_actor_add_constraint(toolbar,
                               clutter_align_constraint_new(ctx.stage, CLUTTER_ALIGN_Y_AXIS, 0.9));
  apply_artwork(toolbar);
  auto *view = ZUNA_TOOLBAR_VIEW(toolbar);
  zuna_toolbar_view_set_presenter(view, ZUNA_INTERFACE_TOOLBAR_PRESENTER(presenter_for(toolbar)));
  zuna_toolbar_view_show(view);
  zuna_toolbar_view_set_call_state(view, state);
  // A click shows up by one of two routes: this signal or a presenter call. With state=1 the self
  // view prints "button-action 1" here, while the camera prints "presenter camera".
  g_signal_connect(toolbar, "button-action", G_CALLBACK(+[](ClutterActor *, guint flag) {
                     print_signal("button-action", std::to_string(flag));
                   }),
                   nullptr);
  return true;
}

// Takes no settings that could be wrong, so the reason is left unnamed and the result is true.
bool build_keypad(Context &ctx, std::string *)
{
  ClutterActor *keypad = zunaui_keypad_new(ctx.stage);
  clutter_actor_set_name(keypad, "keypad");
  clutter_actor_set_position(keypad, 40, 40);
  apply_artwork(keypad);
  auto *view = ZUNA_KEYPAD_VIEW(keypad);
  zuna_keypad_view_set_presenter(view, ZUNA_INTERFACE_KEYPAD_PRESENTER(presenter_for(keypad)));
  zuna_keypad_view_show(view);
  return true;
}

bool build_infobar(Context &ctx, std::string *reason)
{
  bool encrypted;
  // Read before the infobar is created, so a bad value leaves the stage as it was.
  if (!ctx.get_flag("encrypted", false, &encrypted, reason))
    return false;
  ClutterActor *infobar = zunaui_infobar_new(ctx.stage);
  clutter_actor_set_name(infobar, "infobar");
  // Only the width is bound; the height stays the infobar's own.
  clutter_actor_add_constraint(infobar,
                               clutter_bind_constraint_new(ctx.stage, CLUTTER_BIND_WIDTH, 0));
  apply_artwork(infobar);
  auto *bar = ZUNAUI_INFOBAR(infobar);
  zunaui_infobar_set_name(bar, ctx.get("name", "").c_str());
  zunaui_infobar_set_description(bar, ctx.get("description", "").c_str());
  zunaui_infobar_set_encrypted(bar, encrypted);
  zuna_infobar_view_show(ZUNA_INFOBAR_VIEW(infobar));
  zunaui_infobar_start_timer(bar);
  return true;
}

bool build_info_view(Context &ctx, std::string *reason)
{
  // The map holds the defaults and is also the list of known fields: a name that is not a key here
  // is refused. Values stay text until all overrides are in.
  std::map<std::string, std::string> call = {
      {"tx-codec", "H264"},  {"rx-codec", "H264"},     {"audio-tx", "PCMA"},
      {"audio-rx", "PCMA"},  {"tx-size", "1280x720"},   {"rx-size", "1280x720"},
      {"tx-rate", "1000000"}, {"lost", "0"},            {"received", "1000"},
      {"loss", "0"},         {"jitter", "5"},          {"tx-suite", "AES_CM_128_HMAC_SHA1_80"},
      {"rx-suite", "AES_CM_128_HMAC_SHA1_80"}, {"presentation", "false"}};
  for (const std::string &item : split(ctx.get("set", ""), ',')) {
    auto colon = item.find(':');
    if (colon == std::string::npos || !call.count(item.substr(0, colon))) {
      *reason = "set wants FIELD:VALUE with a known field, not " + item;
      return false;
    }
    // Only the first colon separates, so a value may contain colons but not commas. A repeated
    // field keeps its last value, and "tx-suite:" stores an empty one.
    call[item.substr(0, colon)] = item.substr(colon + 1);
  }
  int tx_w, tx_h, rx_w, rx_h, rate, lost, received, loss, jitter;
  // Each figure is paired with its variable, and the first bad one ends the build. All nine
  // integers are set before the panel is created.
  for (auto [key, value] : {std::pair<const char *, int *>{"tx-rate", &rate}, {"lost", &lost},
                            {"received", &received}, {"loss", &loss}, {"jitter", &jitter}}) {
    if (!parse_number(call[key], -1000000000, 1000000000, value)) {
      *reason = std::string(key) + "=" + call[key] + " is not a number";
      return false;
    }
  }
  // A zero side is allowed here: it stands for a stream without a format.
  auto size = [&](const std::string &key, int *w, int *h) {
    // Both numbers must be read: "1280x0" passes with a height of 0, while "1280" yields one
    // number and fails.
    return std::sscanf(call[key].c_str(), "%dx%d", w, h) == 2 && *w >= 0 && *h >= 0;
  };
  if (!size("tx-size", &tx_w, &tx_h) || !size("rx-size", &rx_w, &rx_h)) {
    *reason = "tx-size and rx-size want WxH";
    return false;
  }
  ClutterActor *panel = zunaui_info_view_new(ctx.stage);
  clutter_actor_set_name(panel, "info-view");
  apply_artwork(panel);
  auto *view = ZUNA_INFO_VIEW(panel);
  zuna_info_view_show(view);
  // An empty value becomes a null pointer, the way to say there is no codec or suite. The others
  // point into the map's strings, so entries must not change while the updates below use them.
  auto text = [&](const char *key) { return call[key].empty() ? nullptr : call[key].c_str(); };
  // Bandwidth takes the rate divided by 1000 as an integer, so 1234567 becomes 1234; the video and
  // statistics updates get the undivided rate. These braces fill the structures by position, so a
  // reordered field would silently shift the values.
  zuna_info_view_show_bandwidth(view, {2048, 2048, 1920, 1920, rate / 1000, text("tx-suite"),
                                       text("rx-suite")});
  zuna_info_view_show_video_channel(view, {"video", "main", TRUE, TRUE, text("tx-codec"),
                                           text("rx-codec"), rate, tx_w, tx_h, rx_w, rx_h, 30,
                                           30});
  zuna_info_view_show_video_channel(view, {"audio", "main", TRUE, TRUE, text("audio-tx"),
                                           text("audio-rx"), 64000, 0, 0, 0, 0, 0, 0});
  // With lost:3 and received:997 the table shows "3 of 1000", and loss:25 shows as "2.5 %".
  zuna_info_view_show_session_statistics(view, {"video", "main", rate, received, rate, lost, loss,
                                                received, 0, 0, jitter});
  zuna_info_view_show_stream_statistics(view, {"video", "main", received, lost, loss, jitter});
  // Any text other than exactly "true" counts as false. The added channel has a null transmit
  // codec and zero transmit size, so its 1920 by 1080 size appears in the receive column.
  if (call["presentation"] == "true")
    zuna_info_view_show_video_channel(view, {"video", "presentation", FALSE, TRUE, nullptr,
                                             "H264", 0, 0, 0, 1920, 1080, 5, 0});
  // Read after all updates, so the cells show their combined result.
  ClutterModel *model = zunaui_info_view_get_model(ZUNAUI_INFO_VIEW(panel));
  for (guint row = 0; row < clutter_model_get_n_rows(model); row++) {
    ClutterModelIter *iter = clutter_model_get_iter_at_row(model, row);
    guint label = 0;
    gchar *tx = nullptr, *rx = nullptr;
    // The label is a quark, turned back into its name for printing. The two texts are copies owned
    // by this loop, so they outlive the iterator and are freed in each round; -1 ends the column
    // list.
    clutter_model_iter_get(iter, ZUNAUI_INFO_VIEW_COLUMN_TEXT_RESOURCE, &label,
                           ZUNAUI_INFO_VIEW_COLUMN_TX, &tx, ZUNAUI_INFO_VIEW_COLUMN_RX, &rx, -1);
    g_object_unref(iter);
    std::printf("cell %u 0 %s\ncell %u 1 %s\ncell %u 2 %s\n", row, g_quark_to_string(label), row,
                tx, row, rx);
    g_free(tx);
    g_free(rx);
  }
  // Output to a pipe is held back in blocks, so the flush lets a reading process see the whole
  // table at once.
  std::fflush(stdout);
  return true;
}

} // namespace zunaui_scene
