// Scenes of the widget kit, each with the real artwork at (40, 40) unless said:
// "slider" (lower, upper, value; "size" of the slider), "volume-dialog" ("size", prints
// "signal value-changed V") and "volume-button" (value, muted, enabled; at the stage's bottom
// centre so its dialog has room above; prints "signal notify::volume-value V" and
// "signal notify::volume-muted B", and reports the shown symbol's "level"); "text-indicator"
// ("mode" right or left, slid fully out at its natural size); "scrollbar" (lower, upper, page,
// value of its adjustment, "length"; prints "signal scroll-start" and "signal scroll-stop");
// "hold-item" (a held call named "name"); "feed-panel" (indicator-offset, indicator-width; a
// 600 × 120 panel at (0, 40), prints "signal back-button-pressed"); "list-view" (rows,
// columns, flexible: how many of the last columns share the width, the others being 80 wide,
// spacing; a header of "Transmit" and "Receive" titles, items named "header-C" and "cell-R-C"
// showing "row R col C").

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scene.h"
#include "zunaui-hold-list-item.h"
#include "zunaui-list-item-factory-default.h"
#include "zunaui-list-view.h"
#include "zunaui-scrollbar.h"
#include "zunaui-slider.h"
#include "zunaui-text-indicator.h"
#include "zunaui-video-feed-panel.h"
#include "zunaui-volume-button.h"
#include "zunaui-volume-dialog.h"
#include "zunaui-win32-resource-provider.h"

namespace zunaui_scene
{

// Returns the manager, which lives as long as the actor.
ZunauiResourceManager *apply_artwork(ClutterActor *actor)
{
  // The actor gets the only reference kept here, so callers borrow the returned pointer and must
  // not unref it. A second call on the same actor would replace the data under this key and
  // release the first manager.
  ZunauiResourceManager *manager = zunaui_resource_manager_new();
  ZunauiResourceProvider *provider = zunaui_win32_resource_provider_new();
  g_object_set(manager, "resource-provider", provider, nullptr);
  // Drops the local reference once the manager has been given the provider; from here the provider
  // lives only as long as something else holds it.
  g_object_unref(provider);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(actor), manager);
  g_object_set_data_full(G_OBJECT(actor), "resource-manager", manager, g_object_unref);
  return manager;
}

namespace
{

// "%g" keeps six significant digits and drops trailing zeros, so 0.5 prints as "0.5", 1.0 as "1"
// and a third as "0.333333". Even a signed value with a three-digit exponent stays far below 32
// characters.
std::string number(double v)
{
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The level of the one symbol image shown, -1 when not exactly one is.
std::string level_extra(ClutterActor *button)
{
  // Counts the visible matches as well as keeping the last level, so that no symbol and two
  // symbols at once both come out as -1 instead of passing for a valid level.
  int level = -1, shown = 0;
  for (ClutterActor *c = clutter_actor_get_first_child(button); c;
       c = clutter_actor_get_next_sibling(c)) {
    const char *name = clutter_actor_get_name(c);
    // The prefix is 11 characters long, so name[11] is the digit right after it: "tb-volume-02"
    // gives '2' - '0' = 2. Unnamed children are skipped before the comparison, which cannot take
    // null.
    if (name && std::strncmp(name, "tb-volume-0", 11) == 0 && clutter_actor_is_visible(c)) {
      level = name[11] - '0';
      shown++;
    }
  }
  // Starts with a comma because the text is a fragment that continues a list of fields already
  // begun, not an object of its own.
  return ", \"level\": " + std::to_string(shown == 1 ? level : -1);
}

} // namespace

// Like the other builders here, reads every setting before it creates an actor, so a bad setting
// returns false with nothing added to the stage. The || chain stops at the first getter that
// fails, which leaves that getter's reason in place.
bool build_slider(Context &ctx, std::string *reason)
{
  double lower, upper, value;
  int w, h;
  if (!ctx.get_double("lower", 0, &lower, reason) || !ctx.get_double("upper", 1, &upper, reason) ||
      !ctx.get_double("value", 0.5, &value, reason) ||
      !ctx.get_size("size", 200, 40, &w, &h, reason))
    return false;
  ClutterActor *slider = zunaui_slider_new();
  // g_object_set applies properties in the order written, so both bounds are in place before the
  // value is set. The variables are doubles because variadic arguments are not converted to the
  // property's type.
  g_object_set(slider, "upper", upper, "lower", lower, "value", value, nullptr);
  clutter_actor_set_name(slider, "slider");
  clutter_actor_set_position(slider, 40, 40);
  clutter_actor_set_size(slider, static_cast<gfloat>(w), static_cast<gfloat>(h));
  clutter_actor_add_child(ctx.stage, slider);
  apply_artwork(slider);
  // Connected after the initial value is set, so the scene's own setup prints nothing and a
  // printed line stands for a later change. The lambda captures nothing, which lets the unary plus
  // turn it into the plain function pointer GObject needs.
  g_signal_connect(slider, "notify::value", G_CALLBACK(+[](GObject *object, GParamSpec *) {
                     double v = 0;
                     g_object_get(object, "value", &v, nullptr);
                     print_signal("notify::value", number(v));
                   }),
                   nullptr);
  return true;
}

// Takes no initial value; only the size can be chosen, 40 by 150 by default.
bool build_volume_dialog(Context &ctx, std::string *reason)
{
  int w, h;
  if (!ctx.get_size("size", 40, 150, &w, &h, reason))
    return false;
  ClutterActor *dialog = zunaui_volume_dialog_new();
  clutter_actor_set_name(dialog, "volume-dialog");
  clutter_actor_set_position(dialog, 40, 40);
  clutter_actor_set_size(dialog, static_cast<gfloat>(w), static_cast<gfloat>(h));
  clutter_actor_add_child(ctx.stage, dialog);
  apply_artwork(dialog);
  // This signal carries the new value as an argument, so the handler prints it directly instead of
  // reading a property back as the slider's does.
  g_signal_connect(dialog, "value-changed", G_CALLBACK(+[](ClutterActor *, gdouble v) {
                     print_signal("value-changed", number(v));
                   }),
                   nullptr);
  return true;
}

bool build_volume_button(Context &ctx, std::string *reason)
{
  double value;
  bool muted, enabled;
  if (!ctx.get_double("value", 0.5, &value, reason) ||
      !ctx.get_flag("muted", false, &muted, reason) ||
      !ctx.get_flag("enabled", true, &enabled, reason))
    return false;
  // Checked here so that an out-of-range value is reported to the caller; both ends are allowed,
  // so 0 and 1 pass.
  if (value < 0 || value > 1) {
    *reason = "value wants 0 to 1";
    return false;
  }
  ClutterActor *button = zunaui_volume_button_new();
  // Set before either notify handler is connected below, so the starting value and mute state
  // print no signal lines.
  g_object_set(button, "volume-value", value, "volume-muted", muted, nullptr);
  clutter_actor_set_name(button, "volume-button");
  clutter_actor_set_size(button, 80, 40);
  // An align constraint places the actor at its factor times the free space, and follows later
  // stage resizes. On a stage 400 high, the 40 high button sits at 0.9 × (400 - 40) = 324, which
  // leaves 36 below it.
  clutter_actor_add_constraint(button,
                               clutter_align_constraint_new(ctx.stage, CLUTTER_ALIGN_X_AXIS, 0.5));
  clutter_actor_add_constraint(button,
                               clutter_align_constraint_new(ctx.stage, CLUTTER_ALIGN_Y_AXIS, 0.9));
  clutter_actor_add_child(ctx.stage, button);
  apply_artwork(button);
  if (!enabled)
    zunaui_button_set_enabled(ZUNAUI_BUTTON(button), FALSE);
  // Stores a bare function pointer with no destroy notify. Whoever reads "scene-extras" has to
  // cast it back to exactly this signature, a std::string returned from a ClutterActor pointer, so
  // a change to level_extra's signature must be matched there.
  g_object_set_data(G_OBJECT(button), "scene-extras", reinterpret_cast<gpointer>(level_extra));
  g_signal_connect(button, "notify::volume-value", G_CALLBACK(+[](GObject *object, GParamSpec *) {
                     double v = 0;
                     g_object_get(object, "volume-value", &v, nullptr);
                     print_signal("notify::volume-value", number(v));
                   }),
                   nullptr);
  g_signal_connect(button, "notify::volume-muted", G_CALLBACK(+[](GObject *object, GParamSpec *) {
                     gboolean m = FALSE;
                     g_object_get(object, "volume-muted", &m, nullptr);
                     print_signal("notify::volume-muted", m ? "true" : "false");
                   }),
                   nullptr);
  return true;
}

// No size is set on this actor, so its box shows what the indicator asks for by itself.
bool build_text_indicator(Context &ctx, std::string *reason)
{
  std::string mode = ctx.get("mode", "right");
  if (mode != "right" && mode != "left") {
    *reason = "mode is right or left";
    return false;
  }
  // The two quarks name the text and the symbol by string; the mode was checked above, so anything
  // but "left" here is "right".
  ClutterActor *indicator = zunaui_text_indicator_new(
      g_quark_from_string("camera-off"), g_quark_from_string("ind-camera-off"),
      mode == "left" ? ZUNAUI_INDICATOR_MODE_SCREEN_LEFT : ZUNAUI_INDICATOR_MODE_SCREEN_RIGHT, 2,
      0);
  // The f suffix is only for show in a variadic call, where a float is passed as a double, but a
  // plain integer 1 would be read wrongly.
  g_object_set(indicator, "extent", 1.0f, nullptr);
  clutter_actor_set_name(indicator, "text-indicator");
  clutter_actor_set_position(indicator, 40, 40);
  clutter_actor_add_child(ctx.stage, indicator);
  apply_artwork(indicator);
  return true;
}

// The scroll bar's readable extra: its adjustment's value.
std::string adjustment_extra(ClutterActor *bar)
{
  // Without an adjustment the result is empty, so the field is left out altogether instead of
  // being given a made-up value.
  ZunauiAdjustment *adjustment = zunaui_scrollbar_get_adjustment(ZUNAUI_SCROLLBAR(bar));
  return adjustment ? ", \"value\": " + number(zunaui_adjustment_get_value(adjustment)) : "";
}

// Takes its numbers as they come except for page and length, which may be zero but not negative.
bool build_scrollbar(Context &ctx, std::string *reason)
{
  double lower, upper, page, value;
  int length;
  if (!ctx.get_double("lower", 0, &lower, reason) ||
      !ctx.get_double("upper", 100, &upper, reason) ||
      !ctx.get_double("page", 25, &page, reason) || !ctx.get_double("value", 0, &value, reason) ||
      !ctx.get_int("length", 200, &length, reason))
    return false;
  if (page < 0 || length < 0) {
    *reason = "page and length want 0 or more";
    return false;
  }
  // The arguments run value, lower, upper, then the fixed step 5 and page step 20, then the page
  // size; the order differs from that of the settings above.
  ZunauiAdjustment *adjustment = zunaui_adjustment_new(value, lower, upper, 5, 20, page);
  ClutterActor *bar =
      CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_SCROLLBAR, "adjustment", adjustment, nullptr));
  // Gives up the creator's reference now that the bar has the adjustment; adjustment_extra later
  // reaches it through the bar.
  g_object_unref(adjustment);
  clutter_actor_set_name(bar, "scrollbar");
  clutter_actor_set_position(bar, 40, 40);
  clutter_actor_add_child(ctx.stage, bar);
  apply_artwork(bar);
  // Fixes the width alone, so the height is still the bar's own natural one.
  clutter_actor_set_width(bar, static_cast<gfloat>(length));
  g_object_set_data(G_OBJECT(bar), "scene-extras", reinterpret_cast<gpointer>(adjustment_extra));
  g_signal_connect(bar, "scroll-start", G_CALLBACK(+[](ClutterActor *) {
                     print_signal("scroll-start", "");
                   }),
                   nullptr);
  g_signal_connect(bar, "scroll-stop", G_CALLBACK(+[](ClutterActor *) {
                     print_signal("scroll-stop", "");
                   }),
                   nullptr);
  return true;
}

// The reason parameter is unnamed because nothing here can fail: the one setting is free text with
// a default.
bool build_hold_item(Context &ctx, std::string *)
{
  // The string returned by ctx.get is a temporary, but it lives until the end of this full
  // expression, so the pointer is valid throughout g_object_new. The 7u keeps the id an unsigned
  // int, as variadic calls do not convert it.
  ClutterActor *item = CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_HOLD_LIST_ITEM, "display-name", ctx.get("name", "Alice Smith").c_str(),
      "conference-id", 7u, nullptr));
  clutter_actor_set_name(item, "hold-item");
  clutter_actor_set_position(item, 40, 40);
  clutter_actor_add_child(ctx.stage, item);
  apply_artwork(item);
  return true;
}

bool build_feed_panel(Context &ctx, std::string *reason)
{
  int offset, width;
  if (!ctx.get_int("indicator-offset", 100, &offset, reason) ||
      !ctx.get_int("indicator-width", 157, &width, reason))
    return false;
  ClutterActor *panel = zunaui_video_feed_panel_new();
  // Both values are passed on without a range check, so a scene can also place the indicator
  // partly or wholly outside the 600 wide panel.
  g_object_set(panel, "indicator-offset", offset, "indicator-width", width, nullptr);
  clutter_actor_set_name(panel, "feed-panel");
  clutter_actor_set_position(panel, 0, 40);
  clutter_actor_set_size(panel, 600, 120);
  clutter_actor_add_child(ctx.stage, panel);
  apply_artwork(panel);
  g_signal_connect(panel, "back-button-pressed", G_CALLBACK(+[](ClutterActor *) {
                     print_signal("back-button-pressed", "");
                   }),
                   nullptr);
  return true;
}

bool build_list_view(Context &ctx, std::string *reason)
{
  int rows, columns, flexible;
  double spacing;
  if (!ctx.get_int("rows", 3, &rows, reason) || !ctx.get_int("columns", 2, &columns, reason) ||
      !ctx.get_int("flexible", 1, &flexible, reason) ||
      !ctx.get_double("spacing", 0, &spacing, reason))
    return false;
  // At least one column is required because the naming loop at the end divides by the column
  // count.
  if (rows < 0 || rows > 1000 || columns < 1 || columns > 8 || flexible < 0 ||
      flexible > columns || spacing < 0) {
    *reason = "rows 0 to 1000, columns 1 to 8, flexible 0 to columns, spacing 0 or more";
    return false;
  }
  ClutterActor *view = zunaui_list_view_new();
  clutter_actor_set_name(view, "list-view");
  clutter_actor_set_position(view, 40, 40);
  clutter_actor_add_child(ctx.stage, view);
  ZunauiListItemFactory *factory = zunaui_list_item_factory_default_new();
  // The factory shares the manager that the view owns, and has it before the model is set, so
  // items made for the rows can find their artwork.
  g_object_set(factory, "resource-manager", apply_artwork(view), nullptr);
  zunaui_list_view_set_factory(ZUNAUI_LIST_VIEW(view), factory);
  g_object_unref(factory);
  g_object_set(view, "spacing", static_cast<gfloat>(spacing), "show-header", TRUE, nullptr);
  // A width of 0 marks a column that shares the remaining space. With columns=3 and flexible=1, c
  // runs 0, 1, 2 against 3 - 1 = 2, giving widths 80, 80 and 0. Titles alternate, even columns
  // taking "transmit".
  for (int c = 0; c < columns; c++)
    zunaui_list_view_add_column(ZUNAUI_LIST_VIEW(view), nullptr, static_cast<guint>(c),
                                c < columns - flexible ? 80.0f : 0.0f,
                                g_quark_from_string(c % 2 ? "receive" : "transmit"), nullptr,
                                nullptr);

  std::vector<GType> types(static_cast<size_t>(columns), G_TYPE_STRING);
  std::vector<std::string> names;
  for (int c = 0; c < columns; c++)
    names.push_back("c" + std::to_string(c));
  // These pointers look into the strings held by names, so names must not grow or go away before
  // the model has been created.
  std::vector<const gchar *> name_ptrs;
  for (const std::string &n : names)
    name_ptrs.push_back(n.c_str());
  ClutterModel *model =
      clutter_list_model_newv(static_cast<guint>(columns), types.data(), name_ptrs.data());
  std::vector<guint> indices;
  for (int c = 0; c < columns; c++)
    indices.push_back(static_cast<guint>(c));
  for (int r = 0; r < rows; r++) {
    // Each row starts from zeroed values, as g_value_init requires.
    std::vector<GValue> cells(static_cast<size_t>(columns), G_VALUE_INIT);
    for (int c = 0; c < columns; c++) {
      g_value_init(&cells[static_cast<size_t>(c)], G_TYPE_STRING);
      // Hands the freshly allocated string to the value, so the g_value_unset below frees it and
      // no separate g_free is needed.
      g_value_take_string(&cells[static_cast<size_t>(c)],
                          g_strdup_printf("row %d col %d", r, c));
    }
    // The model copies the values, which is why this row's own can be unset straight after.
    clutter_model_appendv(model, static_cast<guint>(columns), indices.data(), cells.data());
    for (GValue &cell : cells)
      g_value_unset(&cell);
  }
  // Set once columns, factory and rows are ready. The loop below relies on the view having its
  // items as soon as this returns.
  g_object_set(view, "model", model, nullptr);
  g_object_unref(model);

  // The header's items come first, then each row's, in order.
  int n = 0;
  for (ClutterActor *item = clutter_actor_get_first_child(view); item;
       item = clutter_actor_get_next_sibling(item), n++) {
    // With two columns, children 0 and 1 are headers; child 5 gives 5 - 2 = 3, so row 3 / 2 = 1
    // and column 3 % 2 = 1, named "cell-1-1".
    std::string name = n < columns ? "header-" + std::to_string(n)
                                   : "cell-" + std::to_string((n - columns) / columns) + "-" +
                                         std::to_string((n - columns) % columns);
    clutter_actor_set_name(item, name.c_str());
  }
  return true;
}

} // namespace zunaui_scene
