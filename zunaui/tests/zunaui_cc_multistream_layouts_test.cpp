// The multistream layouts: the grid's cells for one to six feeds over window sizes, a seventh
// feed hidden, the fade-in of a new feed and the glide of a moved one sampled on their
// timelines; the bar's sizes, slots, indicator, toolbar offset and selection.

#include <array>
#include <string>

#include "zunaui-multistream-layouts.h"
#include "zunaui_cc_fixture.h"

namespace {

using zunaui_cc::Fixture;
using zunaui_cc::host_data;

// Drives the dynamic grid and the bar layout through real allocation passes and compares the
// resulting boxes, properties and transitions with values worked out by hand. A test first hands a
// layout to use(), then adds feeds with add(), which needs that layout to be in place. After
// show() and allocate(), the boxes are compared exactly with cells() or a slot, narrowed by
// fitted() to the frame's aspect. The glide and fade are instead sampled frame by frame through
// sample() while run_until() waits for the transitions to go.
class ZunauiMultistreamLayoutsTest : public Fixture {
 protected:
  // Detaches and releases the layout before the base class tears down the host it was attached to.
  // Clearing the pointer matters because the grid test calls this inside its loop and the
  // framework calls it again at the end; without it the layout would be released twice.
  void TearDown() override {
    if (layout) {
      zunaui_layout_manager_detach(layout);
      g_object_unref(layout);
      layout = nullptr;
    }
    Fixture::TearDown();
  }
  // Takes over the caller's reference, which TearDown() drops. The host learns of the layout
  // before it is attached, and set_container is called just for layout classes that fill in that
  // slot.
  void use(ZunauiLayoutManager *l) {
    layout = l;
    host_data(host)->layout = l;
    if (auto set_container = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(l)->set_container)
      set_container(l, host);
    zunaui_layout_manager_attach(l);
  }
  ClutterActor *add(guint origin, guint w = 1280, guint h = 720) {
    ClutterActor *e = element(origin, w, h);
    EXPECT_TRUE(zunaui_layout_manager_add_element(e, layout));
    return e;
  }
  // Gives the box a feed should get inside a cell, using the library's own fitting function with
  // the feed's real frame size. A wrong cell therefore shows up as a mismatch, but an error in the
  // fitting itself would not.
  static ClutterActorBox fitted(ClutterActor *e, ClutterActorBox area) {
    guint w, h;
    zunaui_video_element_get_frame_size(ZUNAUI_VIDEO_ELEMENT(e), &w, &h);
    ClutterActorBox out = area;
    zunaui_fitted_box(w, h, &area, &out);
    return out;
  }
  // Compares without tolerance, so the expected boxes must repeat the layout's float arithmetic
  // and rounding step for step.
  static void expect_box(ClutterActor *e, const ClutterActorBox &want) {
    ClutterActorBox got = box_of(e);
    EXPECT_EQ(got.x1, want.x1);
    EXPECT_EQ(got.y1, want.y1);
    EXPECT_EQ(got.x2, want.x2);
    EXPECT_EQ(got.y2, want.y2);
  }
  ZunauiLayoutManager *layout = nullptr;
};

// The cells of n feeds in W x H as (x, y, width, height), each floored.
std::vector<ClutterActorBox> cells(guint n, gfloat W, gfloat H) {
  // The thirds are multiplied by a rounded fraction rather than divided by 3, since the last bit
  // can decide which way a later floor goes.
  const gfloat h2 = W * 0.5f, v2 = H * 0.5f, t = W * (1.0f / 3.0f), t2 = W * (2.0f / 3.0f);
  std::vector<std::array<gfloat, 4>> r;
  switch (n) {
    case 1: r = {{0, 0, W, H}}; break;
    case 2: r = {{0, 0, h2, H}, {h2, 0, h2, H}}; break;
    // The third feed takes the whole bottom row.
    case 3: r = {{0, 0, h2, v2}, {h2, 0, h2, v2}, {0, v2, W, v2}}; break;
    case 4: r = {{0, 0, h2, v2}, {h2, 0, h2, v2}, {0, v2, h2, v2}, {h2, v2, h2, v2}}; break;
    // Three thirds on top, two halves below, so the columns of the two rows do not line up.
    case 5:
      r = {{0, 0, t, v2}, {t, 0, t, v2}, {t2, 0, t, v2}, {0, v2, h2, v2}, {h2, v2, h2, v2}};
      break;
    default:
      r = {{0, 0, t, v2}, {t, 0, t, v2}, {t2, 0, t, v2},
           {0, v2, t, v2}, {t, v2, t, v2}, {t2, v2, t, v2}};
  }
  std::vector<ClutterActorBox> out;
  for (auto &c : r) {
    // Position and size are floored separately, so cells need not touch. At width 1001 a third is
    // 333.67: the middle cell runs from 333 to 666, while the right one starts at 667 and ends at
    // 1000.
    gfloat x = std::floor(c[0]), y = std::floor(c[1]), w = std::floor(c[2]), h = std::floor(c[3]);
    out.push_back({x, y, x + w, y + h});
  }
  return out;
}

TEST_F(ZunauiMultistreamLayoutsTest, GridCellsOverWindowSizes) {
  // The odd size makes both halves and thirds fractional, and the last window is taller than wide.
  const gfloat windows[][2] = {{640, 480}, {1001, 701}, {300, 900}};
  for (auto &window : windows) {
    for (guint n = 1; n <= 6; n++) {
      SCOPED_TRACE(std::to_string(n) + " feeds in " + std::to_string(int(window[0])) + "x" +
                   std::to_string(int(window[1])));
      // Starts over with a new host and layout for each of the 18 combinations, so no feed or
      // running transition carries over.
      TearDown();
      SetUp();
      use(zunaui_multistream_mode_dynamic_layout_new());
      std::vector<ClutterActor *> feeds;
      for (guint k = 0; k < n; k++)
        feeds.push_back(add(k % 2 ? 3 : 2, k % 2 ? 640 : 1280, k % 2 ? 480 : 720));
      // The camera is added last and gets no cell: the grid below is still that of n feeds, not n
      // + 1.
      ClutterActor *camera = add(0, 640, 480);
      show(window[0], window[1]);
      allocate(window[0], window[1]);
      std::vector<ClutterActorBox> want = cells(n, window[0], window[1]);
      for (guint k = 0; k < n; k++)
        expect_box(feeds[k], fitted(feeds[k], want[k]));
      // The camera is an inset at the lower left; remote feeds paint under it.
      ClutterActorBox c = shown_box(camera);
      // At a width of 640 the inset is 160 wide, and its left margin is 0.05 * (640 - 160) = 24.
      EXPECT_FLOAT_EQ(c.x2 - c.x1, 0.25f * window[0]);
      EXPECT_NEAR(c.x1, 0.05f * (window[0] - (c.x2 - c.x1)), 1e-2);
      EXPECT_EQ(g_list_last(zunaui_layout_manager_get_elements(layout))->data, camera);
    }
  }
}

// Beyond six feeds the first six keep the six-cell grid and the others are hidden.
TEST_F(ZunauiMultistreamLayoutsTest, SeventhFeedHidden) {
  use(zunaui_multistream_mode_dynamic_layout_new());
  std::vector<ClutterActor *> feeds;
  for (guint k = 0; k < 7; k++)
    feeds.push_back(add(2));
  show(900, 600);
  allocate(900, 600);
  std::vector<ClutterActorBox> want = cells(6, 900, 600);
  for (guint k = 0; k < 6; k++)
    expect_box(feeds[k], fitted(feeds[k], want[k]));
  // Hidden here means an empty allocation at the origin; the visible flag is not looked at.
  expect_box(feeds[6], {0, 0, 0, 0});
  // Taking one of the six out brings the seventh in.
  zunaui_layout_manager_remove_element(feeds[0], layout);
  // The removal shows in the boxes after another pass. The later feeds each move up one place, so
  // the seventh lands in the last cell, 600,300 to 900,600.
  allocate(900, 600);
  expect_box(feeds[6], fitted(feeds[6], want[5]));
}

struct Sample {
  gdouble progress;
  gfloat offset_x, offset_y;
  guint8 opacity;
};

// Records the element's values after each frame of `transition` has been applied.
void sample(ClutterTransition *transition, ClutterActor *element, std::vector<Sample> *samples) {
  // Lives on the heap because the handler outlasts the call to sample(). It holds plain pointers,
  // so the element and the vector must stay valid for as long as the transition can emit frames.
  struct Watch {
    ClutterActor *element;
    std::vector<Sample> *samples;
  };
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast; that
  // works because it captures nothing and gets its state through the last argument.
  auto on_frame = +[](ClutterTimeline *t, gint, gpointer d) {
    auto *w = static_cast<Watch *>(d);
    gfloat ox = 0, oy = 0;
    g_object_get(w->element, "offset-x", &ox, "offset-y", &oy, nullptr);
    w->samples->push_back(
        {clutter_timeline_get_progress(t), ox, oy, clutter_actor_get_opacity(w->element)});
  };
  auto forget = +[](gpointer d, GClosure *) { delete static_cast<Watch *>(d); };
  // Connecting after the default handler matters: the transition applies the frame's value there,
  // and an earlier read would pair this frame's progress with the previous frame's value.
  g_signal_connect_data(transition, "new-frame", G_CALLBACK(on_frame),
                        new Watch{element, samples}, forget, G_CONNECT_AFTER);
}

// A new feed waits 500 ms, then fades in without gliding; the feed already there glides from
// its old cell over 500 ms, linearly.
TEST_F(ZunauiMultistreamLayoutsTest, NewFeedFadesInMovedFeedGlides) {
  use(zunaui_multistream_mode_dynamic_layout_new());
  show(640, 360);
  ClutterActor *a = add(2);
  allocate(640, 360);
  ClutterTransition *fade = clutter_actor_get_transition(a, "multistream-fade");
  ASSERT_NE(fade, nullptr);
  EXPECT_EQ(clutter_timeline_get_delay(CLUTTER_TIMELINE(fade)), 500u);
  EXPECT_EQ(clutter_timeline_get_duration(CLUTTER_TIMELINE(fade)), 500u);
  EXPECT_EQ(clutter_actor_get_opacity(a), 0);
  // A finished transition is removed from its actor, so its absence by name marks the end.
  ASSERT_TRUE(run_until([&] { return !clutter_actor_get_transition(a, "multistream-fade"); }));
  EXPECT_EQ(clutter_actor_get_opacity(a), 255);
  ClutterActorBox old_box = box_of(a);

  ClutterActor *b = add(2);
  // Taken before the pass that creates the fade, so the time measured up to "started" cannot come
  // out shorter than the real delay.
  const gint64 added = g_get_monotonic_time();
  gint64 fade_started = 0;
  allocate(640, 360);
  ClutterTransition *fade_b = clutter_actor_get_transition(b, "multistream-fade");
  ClutterTransition *glide = clutter_actor_get_transition(a, "multistream-move-x");
  ASSERT_NE(fade_b, nullptr);
  ASSERT_NE(glide, nullptr);
  EXPECT_EQ(clutter_actor_get_transition(b, "multistream-move-x"), nullptr);
  EXPECT_EQ(clutter_actor_get_transition(a, "multistream-fade"), nullptr);
  EXPECT_EQ(clutter_timeline_get_duration(CLUTTER_TIMELINE(glide)), 500u);
  EXPECT_EQ(clutter_timeline_get_delay(CLUTTER_TIMELINE(glide)), 0u);
  g_signal_connect(fade_b, "started", G_CALLBACK(+[](ClutterTimeline *, gpointer d) {
                     *static_cast<gint64 *>(d) = g_get_monotonic_time();
                   }),
                   &fade_started);
  std::vector<Sample> glide_samples, fade_samples;
  // Both watchers are connected before the wait below, so they see the frames it produces. The x
  // transition serves as the clock for the glide although only offset-y changes here.
  sample(glide, a, &glide_samples);
  sample(fade_b, b, &fade_samples);
  ClutterActorBox new_box = box_of(a);
  // Full frame to the left half: the same x, 90 pixels lower.
  const gfloat from = old_box.y1 - new_box.y1;
  // With no distance to cover, the glide check below would pass on offsets that stay at zero.
  ASSERT_NE(from, 0);
  ASSERT_TRUE(run_until([&] {
    return !clutter_actor_get_transition(a, "multistream-move-x") &&
           !clutter_actor_get_transition(b, "multistream-fade");
  })) << (clutter_actor_get_transition(a, "multistream-move-x") ? "glide" : "")
      << (clutter_actor_get_transition(b, "multistream-fade") ? " fade" : "")
      << glide_samples.size() << " " << fade_samples.size();
  // Monotonic time is in microseconds, so this asks for at least 480 ms, 20 ms less than the
  // delay. Had the fade never started, the zero would make the difference negative and fail too.
  EXPECT_GE(fade_started - added, 500 * 1000 - 20 * 1000) << "faded in before its delay";
  ASSERT_FALSE(glide_samples.empty());
  // The new allocation applies at once and the offset leads back to the old place. It starts at 0
  // - 90 = -90 and is -45 at half progress, with a tolerance of about 0.09.
  for (const Sample &s : glide_samples)
    EXPECT_NEAR(s.offset_y, from * (1 - s.progress), std::fabs(from) * 1e-3 + 1e-3);
  ASSERT_FALSE(fade_samples.empty());
  guint8 last = 0;
  for (const Sample &s : fade_samples) {
    EXPECT_TRUE(s.offset_x == 0 && s.offset_y == 0) << "a new feed does not glide";
    EXPECT_GE(s.opacity, last);
    last = s.opacity;
  }
  // Starts at a wrong value so that a failed read cannot pass for a finished glide.
  gfloat oy = 1;
  g_object_get(a, "offset-y", &oy, nullptr);
  EXPECT_EQ(oy, 0);
  EXPECT_EQ(clutter_actor_get_opacity(a), 255);
  EXPECT_EQ(clutter_actor_get_opacity(b), 255);
}

// 400 pixels high: bar 96 (20 % would be 80), thumbnails 84 high in slots 159 wide, the
// toolbar 116 from the bottom; the selected feed's slot empty with the indicator inside it.
TEST_F(ZunauiMultistreamLayoutsTest, BarSizesSlotsAndSelection) {
  use(zunaui_multistream_mode_bar_layout_new());
  auto *bar = ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(layout);
  ClutterActor *panel = zunaui_multistream_mode_bar_layout_get_panel(bar);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(panel), manager);
  ClutterActor *feeds[3] = {add(2), add(2), add(3)};
  ClutterActor *camera = add(0, 640, 480);
  show(640, 400);
  allocate(640, 400);
  ClutterActor *selected = zunaui_multistream_mode_bar_layout_get_selected(bar);
  ASSERT_NE(selected, nullptr);
  // This is 20 more than the bar's height of 96.
  EXPECT_EQ(zunaui_layout_get_preferred_toolbar_bottom_offset(layout), 116u);
  ClutterActorBox p = box_of(panel);
  // The panel's own box begins at the window's bottom edge and runs from 400 to 496, whereas the
  // thumbnails lie inside the window from 316 to 400.
  EXPECT_EQ(p.y1, 400);
  EXPECT_EQ(p.y2 - p.y1, 96);
  EXPECT_EQ(p.x2, 640);
  // The selected feed is fitted into the whole window, not into the part above the thumbnails.
  expect_box(selected, fitted(selected, {0, 0, 640, 400}));
  // Slots in list order, centred.
  const gfloat S = 159, T = 84, x1 = std::floor((640 - 3 * S) * 0.5f);
  guint k = 0;
  for (GList *l = zunaui_layout_manager_get_elements(layout); l; l = l->next) {
    auto *e = CLUTTER_ACTOR(l->data);
    if (e == camera)
      continue;
    // Three slots take 477 of 640 pixels, so the first starts at floor(81.5) = 81 and the next
    // ones at 240 and 399.
    ClutterActorBox slot = {x1 + k * S, 400 - T, x1 + (k + 1) * S, 400};
    if (e == selected) {
      gint offset = 0, width = 0;
      g_object_get(panel, "indicator-offset", &offset, "indicator-width", &width, nullptr);
      EXPECT_EQ(offset, slot.x1 + 10);
      EXPECT_EQ(width, S - 20);
      for (ClutterActor *other : feeds)
        if (other != selected) {
          ClutterActorBox o = box_of(other);
          EXPECT_TRUE(o.x2 <= slot.x1 || o.x1 >= slot.x2) << "the selected slot stays empty";
        }
    } else {
      expect_box(e, fitted(e, slot));
      gfloat border = 0;
      g_object_get(e, "border-size", &border, nullptr);
      EXPECT_EQ(border, 1.0f);
    }
    // Counts the selected feed as well, since its slot stays reserved; the camera was skipped
    // before reaching this.
    k++;
  }
  EXPECT_EQ(k, 3u);
  // Removing the selected feed selects the first remaining remote feed at the next pass.
  zunaui_layout_manager_remove_element(selected, layout);
  // Removal only clears the selection; a new one is chosen in the allocation pass that follows.
  EXPECT_EQ(zunaui_multistream_mode_bar_layout_get_selected(bar), nullptr);
  gboolean fade = FALSE;
  g_object_get(selected, "feed-infobar-fade", &fade, nullptr);
  EXPECT_TRUE(fade);
  allocate(640, 400);
  ClutterActor *first = nullptr;
  for (GList *l = zunaui_layout_manager_get_elements(layout); l && !first; l = l->next)
    if (l->data != camera)
      first = CLUTTER_ACTOR(l->data);
  EXPECT_EQ(zunaui_multistream_mode_bar_layout_get_selected(bar), first);
}

TEST_F(ZunauiMultistreamLayoutsTest, SetSelectedRestylesAndBackButtonPasses) {
  use(zunaui_multistream_mode_bar_layout_new());
  auto *bar = ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(layout);
  ClutterActor *a = add(2), *b = add(2);
  g_object_set(b, "display-name", "Bob", nullptr);
  // The return value tells whether the selection changed, so choosing the same feed again gives
  // FALSE. No allocation is needed for the restyling checked below.
  EXPECT_TRUE(zunaui_multistream_mode_bar_layout_set_selected(bar, a));
  EXPECT_FALSE(zunaui_multistream_mode_bar_layout_set_selected(bar, a));
  EXPECT_TRUE(zunaui_multistream_mode_bar_layout_set_selected(bar, b));
  gboolean infobar = FALSE;
  gfloat border = 0, weight = 0;
  g_object_get(a, "feed-infobar", &infobar, "border-size", &border, "weight", &weight, nullptr);
  EXPECT_TRUE(infobar);
  EXPECT_EQ(border, 1.0f);
  EXPECT_FLOAT_EQ(weight, 0.2f);
  // The variables still hold the values read from the first feed, which differ from those expected
  // here, so a property left unread would fail.
  g_object_get(b, "feed-infobar", &infobar, "border-size", &border, "weight", &weight, nullptr);
  EXPECT_FALSE(infobar);
  EXPECT_EQ(border, 0.0f);
  EXPECT_FLOAT_EQ(weight, 1.0f);
  gchar *text = nullptr;
  g_object_get(zunaui_multistream_mode_bar_layout_get_panel(bar), "indicator-text", &text,
               nullptr);
  EXPECT_STREQ(text, "Bob");
  g_free(text);
  int backs = 0;
  g_signal_connect(layout, "back-button-pressed", G_CALLBACK(+[](gpointer, gpointer d) {
                     (*static_cast<int *>(d))++;
                   }),
                   &backs);
  // Emitted on the panel but counted on the layout, which has to pass the signal on exactly once.
  g_signal_emit_by_name(zunaui_multistream_mode_bar_layout_get_panel(bar), "back-button-pressed");
  EXPECT_EQ(backs, 1);
}

}  // namespace
