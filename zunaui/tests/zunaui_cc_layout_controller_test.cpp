// The layout controller: modes from the streams present (with the GIC threshold from the
// environment), the last remote stream leaving, double clicks between the layouts of a mode,
// the multistream hand-over to the bar and back, and the blur laid over the elements.

#include <string>

#include "zunaui-conference-layouts.h"
#include "zunaui-layout-controller.h"
#include "zunaui-multistream-layouts.h"
#include "zunaui_cc_fixture.h"

namespace {

using zunaui_cc::Fixture;
using zunaui_cc::host_data;

// Runs the layout controller on a host actor and checks which mode and layout it picks as video
// elements come, go and are clicked. SetUp wires both directions: allocating the host reaches the
// controller, and the controller's layout-changed signal tells the host which layout to paint.
// Tests add elements by origin, and the mix of origins decides the mode. ZUNA_AUTO_JUMP_TO_GIC
// belongs to the whole process, so it is cleared before the controller is made and again
// afterwards. Elements are taken out before the controller is released.
class ZunauiLayoutControllerTest : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    g_unsetenv("ZUNA_AUTO_JUMP_TO_GIC");
    controller = zunaui_layout_controller_new();
    zunaui_layout_controller_setup(controller, host);
    // This hook is what lets the fixture's allocate() lay out the current layout: the host's box
    // and flags are passed on unchanged.
    host_data(host)->allocate = [this](const ClutterActorBox &box, ClutterAllocationFlags f) {
      zunaui_layout_controller_allocate(controller, &box, f);
    };
    // The host paints whatever layout is current.
    g_signal_connect(controller, "layout-changed",
                     G_CALLBACK(+[](ZunauiLayoutController *, ZunauiLayoutManager *layout,
                                    ZunauiLayoutManager *, gpointer host) {
                       // The lambda must convert to a plain function pointer and so cannot
                       // capture; the host comes in as the signal's user data.
                       host_data(CLUTTER_ACTOR(host))->layout = layout;
                     }),
                     host);
  }
  void TearDown() override {
    // The list is fetched anew on each pass because a removal changes it; the loop ends when it
    // comes back empty, as a null pointer.
    while (GList *l = zunaui_layout_controller_get_elements(controller))
      zunaui_layout_controller_remove_element(controller, CLUTTER_ACTOR(l->data));
    g_object_unref(controller);
    g_unsetenv("ZUNA_AUTO_JUMP_TO_GIC");
    Fixture::TearDown();
  }
  // Hides the base fixture's add(), which takes an actor. This one makes the element on the host
  // first and then registers it, failing the test if the controller refuses it.
  ClutterActor *add(guint origin) {
    ClutterActor *e = element(origin);
    EXPECT_TRUE(zunaui_layout_controller_add_element(controller, e));
    return e;
  }
  std::string layout_name() {
    ZunauiLayoutManager *layout = zunaui_layout_controller_get_layout(controller);
    if (!layout)
      return "none";
    // get_layout hands over a reference, so the type name is copied before that reference is
    // dropped.
    std::string name = G_OBJECT_TYPE_NAME(layout);
    g_object_unref(layout);
    return name;
  }
  gboolean click(ClutterActor *e, gint count) {
    ClutterEvent *event = clutter_event_new(CLUTTER_BUTTON_RELEASE);
    clutter_event_set_stage(event, CLUTTER_STAGE(stage));
    clutter_event_set_source(event, e);
    clutter_event_set_button(event, 1);
    // The click count alone makes this a single or a double click: one release event is sent, with
    // no presses and no waiting. The result says whether a handler consumed it.
    event->button.click_count = count;
    gboolean handled = clutter_actor_event(e, event, FALSE);
    clutter_event_free(event);
    return handled;
  }
  ZunauiLayoutController *controller = nullptr;
};

TEST_F(ZunauiLayoutControllerTest, ModeTable) {
  // The rows fix where the jump to the GIC mode happens. With the variable unset, two streams of
  // origin 2 stay in the multistream mode and three jump; "1" makes two enough, and "5" keeps even
  // four below the threshold. A value that is no number, "many", lets two streams jump as well.
  const struct {
    const char *gic;
    std::vector<guint> origins;
    ZunauiLayoutMode mode;
    const char *layout;
  } cases[] = {
      {nullptr, {}, ZUNAUI_LAYOUT_MODE_NONE, "none"},
      {nullptr, {0}, ZUNAUI_LAYOUT_MODE_SELFVIEW, "ZunauiSelfviewModeLayout"},
      {nullptr, {0, 2}, ZUNAUI_LAYOUT_MODE_REMOTE, "ZunauiRemoteModeRemoteMainLayout"},
      {nullptr, {0, 2, 3}, ZUNAUI_LAYOUT_MODE_DUO_IN, "ZunauiDuoModeRemoteDuoLayout"},
      {nullptr, {0, 2, 1}, ZUNAUI_LAYOUT_MODE_DUO_OUT, "ZunauiDuoOutModeRemoteMainLayout"},
      {nullptr, {0, 2, 2}, ZUNAUI_LAYOUT_MODE_MULTISTREAM, "ZunauiMultistreamModeDynamicLayout"},
      {nullptr, {2, 2, 2}, ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC, "ZunauiMultistreamModeBarLayout"},
      {nullptr, {2, 2, 3}, ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC, "ZunauiMultistreamModeBarLayout"},
      {"1", {2, 2}, ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC, "ZunauiMultistreamModeBarLayout"},
      {"5", {2, 2, 2, 2}, ZUNAUI_LAYOUT_MODE_MULTISTREAM, "ZunauiMultistreamModeDynamicLayout"},
      {"many", {2, 2}, ZUNAUI_LAYOUT_MODE_MULTISTREAM_GIC, "ZunauiMultistreamModeBarLayout"},
  };
  for (const auto &c : cases) {
    std::string trace = std::string("gic=") + (c.gic ? c.gic : "unset");
    for (guint o : c.origins)
      trace += " " + std::to_string(o);
    SCOPED_TRACE(trace);
    // Each row gets a fresh controller. Tearing down first keeps the calls paired with the SetUp
    // and TearDown that the framework runs around the whole test. The variable is set only after
    // SetUp, which would clear it, so these rows also rely on the controller reading it later than
    // its construction.
    TearDown();
    SetUp();
    if (c.gic)
      g_setenv("ZUNA_AUTO_JUMP_TO_GIC", c.gic, TRUE);
    std::vector<ClutterActor *> elements;
    for (guint o : c.origins)
      elements.push_back(add(o));
    EXPECT_EQ(zunaui_layout_controller_get_mode(controller), c.mode);
    EXPECT_EQ(layout_name(), c.layout);
    // Every element the layout accepts is attached to it.
    if (ZunauiLayoutManager *layout = zunaui_layout_controller_get_layout(controller)) {
      EXPECT_EQ(g_list_length(zunaui_layout_manager_get_elements(layout)), c.origins.size());
      g_object_unref(layout);
    }
  }
}

TEST_F(ZunauiLayoutControllerTest, LastRemoteStreamGone) {
  std::vector<ZunauiLayoutMode> switches;
  g_signal_connect(controller, "mode-switch",
                   G_CALLBACK(+[](ZunauiLayoutController *, ZunauiLayoutMode mode, gpointer d) {
                     static_cast<std::vector<ZunauiLayoutMode> *>(d)->push_back(mode);
                   }),
                   &switches);
  ClutterActor *camera = add(0);
  ClutterActor *remote = add(2);
  EXPECT_TRUE(zunaui_layout_controller_remove_element(controller, remote));
  EXPECT_EQ(zunaui_layout_controller_get_mode(controller), ZUNAUI_LAYOUT_MODE_SELFVIEW);
  // A second removal of the same element reports FALSE and adds no entry to the recorded switches.
  EXPECT_FALSE(zunaui_layout_controller_remove_element(controller, remote));
  remote = add(2);
  EXPECT_TRUE(zunaui_layout_controller_remove_element(controller, camera));
  EXPECT_EQ(zunaui_layout_controller_get_mode(controller), ZUNAUI_LAYOUT_MODE_REMOTE);
  EXPECT_TRUE(zunaui_layout_controller_remove_element(controller, remote));
  EXPECT_EQ(zunaui_layout_controller_get_mode(controller), ZUNAUI_LAYOUT_MODE_NONE);
  EXPECT_EQ(layout_name(), "none");
  EXPECT_EQ(zunaui_layout_controller_get_toolbar_bottom_offset(controller), 40u);
  // Six successful changes give five switches: taking the camera away while the remote stream is
  // still there leaves the mode at REMOTE, and no signal is sent for it.
  const std::vector<ZunauiLayoutMode> want = {
      ZUNAUI_LAYOUT_MODE_SELFVIEW, ZUNAUI_LAYOUT_MODE_REMOTE, ZUNAUI_LAYOUT_MODE_SELFVIEW,
      ZUNAUI_LAYOUT_MODE_REMOTE, ZUNAUI_LAYOUT_MODE_NONE};
  EXPECT_EQ(switches, want);
  // Anything but a video element is refused.
  ClutterActor *plain = clutter_actor_new();
  clutter_actor_add_child(host, plain);
  EXPECT_FALSE(zunaui_layout_controller_add_element(controller, plain));
}

// Double clicks switch between the layouts of the mode; single clicks change nothing; an
// origin that no layout of the mode shows full size keeps the current layout.
TEST_F(ZunauiLayoutControllerTest, DoubleClickSwitchesLayouts) {
  ClutterActor *camera = add(0);
  ClutterActor *remote = add(2);
  EXPECT_FALSE(click(camera, 1));
  EXPECT_EQ(layout_name(), "ZunauiRemoteModeRemoteMainLayout");
  EXPECT_TRUE(click(camera, 2));
  EXPECT_EQ(layout_name(), "ZunauiRemoteModeLocalMainLayout");
  EXPECT_TRUE(click(remote, 2));
  EXPECT_EQ(layout_name(), "ZunauiRemoteModeRemoteMainLayout");
  EXPECT_EQ(zunaui_layout_controller_get_mode(controller), ZUNAUI_LAYOUT_MODE_REMOTE);
  // The bar layout shows only remote main feeds full size: a camera double click keeps it.
  ClutterActor *presentation = add(3);
  (void)presentation;
  // The streams are now 0, 2, 3 and 2, which is past the multistream mode and into the bar layout.
  add(2);
  EXPECT_EQ(layout_name(), "ZunauiMultistreamModeBarLayout");
  // The return value is left unchecked on purpose of the test's scope: only the layout staying the
  // same counts here.
  click(camera, 2);
  EXPECT_EQ(layout_name(), "ZunauiMultistreamModeBarLayout");
}

// In the multistream mode a remote double click hands that feed to the bar; the bar's back
// button returns to the grid.
TEST_F(ZunauiLayoutControllerTest, MultistreamPickAndBack) {
  ClutterActor *camera = add(0);
  add(2);
  ClutterActor *picked = add(2);
  EXPECT_EQ(layout_name(), "ZunauiMultistreamModeDynamicLayout");
  // A double click on the camera is no pick, so the grid stays; only the remote feed clicked next
  // is handed over.
  click(camera, 2);
  EXPECT_EQ(layout_name(), "ZunauiMultistreamModeDynamicLayout");
  click(picked, 2);
  EXPECT_EQ(layout_name(), "ZunauiMultistreamModeBarLayout");
  // The bar serves two modes. Reached by a pick it leaves the mode at MULTISTREAM, so the layout's
  // name alone does not tell the mode.
  EXPECT_EQ(zunaui_layout_controller_get_mode(controller), ZUNAUI_LAYOUT_MODE_MULTISTREAM);
  ZunauiLayoutManager *bar = zunaui_layout_controller_get_layout(controller);
  EXPECT_EQ(zunaui_multistream_mode_bar_layout_get_selected(ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(bar)),
            picked);
  show(640, 400);
  allocate(640, 400);
  // Read once the bar has been laid out at 640 x 400; the toolbar then sits at 116, against 40
  // when there is no layout.
  EXPECT_EQ(zunaui_layout_controller_get_toolbar_bottom_offset(controller), 116u);
  g_signal_emit_by_name(
      zunaui_multistream_mode_bar_layout_get_panel(ZUNAUI_MULTISTREAM_MODE_BAR_LAYOUT(bar)),
      "back-button-pressed");
  // The reference is held until the emission is over, because that emission makes the controller
  // switch away from this layout.
  g_object_unref(bar);
  EXPECT_EQ(layout_name(), "ZunauiMultistreamModeDynamicLayout");
}

// A frame whose left half is red and right half blue.
ClutterContent *edge_image(guint w, guint h) {
  // The vector starts zeroed, so green is never written. For a width of 640, columns 0 to 319 come
  // out red and 320 to 639 blue.
  std::vector<guint8> pixels(static_cast<size_t>(w) * h * 3);
  for (guint y = 0; y < h; y++)
    for (guint x = 0; x < w; x++) {
      guint8 *p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = x < w / 2 ? 255 : 0;
      p[2] = x < w / 2 ? 0 : 255;
    }
  ClutterContent *image = clutter_image_new();
  clutter_image_set_data(CLUTTER_IMAGE(image), pixels.data(), COGL_PIXEL_FORMAT_RGB_888, w, h,
                         w * 3, nullptr);
  return image;
}

// The blur makes the sharp edge inside an element measurably smoother and leaves the flat
// areas alone; turning it off restores the edge.
TEST_F(ZunauiLayoutControllerTest, BlurSmoothsAnEdge) {
  ClutterActor *camera = add(0);
  ClutterContent *image = edge_image(640, 360);
  zunaui_video_element_set_content(ZUNAUI_VIDEO_ELEMENT(camera), image);
  g_object_unref(image);
  // The stage has the size of the frame, so picture columns and stage columns match and the edge
  // falls between 319 and 320.
  show(640, 360);
  // The largest step of red between neighbours along the middle row.
  auto steepest = [&](std::vector<guint8> &px, int w) {
    int step = 0;
    for (int x = 200; x < 440; x++) {
      // Row 180 is the middle of 360, and the factor 4 steps over RGBA pixels to the red byte. The
      // range 200 to 440 takes in the edge and stays clear of the picture's borders.
      int a = px[(static_cast<size_t>(180) * w + x) * 4], b = px[(static_cast<size_t>(180) * w + x + 1) * 4];
      step = std::max(step, std::abs(a - b));
    }
    return step;
  };
  int w, h;
  std::vector<guint8> sharp = screenshot(&w, &h);
  const int sharp_step = steepest(sharp, w);
  EXPECT_GE(sharp_step, 250);
  zunaui_layout_controller_set_blur(controller, TRUE);
  EXPECT_NE(clutter_actor_get_effect(camera, "zunaui-blur"), nullptr);
  // An element added while the blur is on gets the effect too, and loses it on removal. Taking it
  // out again also leaves the camera alone in the picture, as it was for the sharp screenshot.
  ClutterActor *later = add(2);
  EXPECT_NE(clutter_actor_get_effect(later, "zunaui-blur"), nullptr);
  zunaui_layout_controller_remove_element(controller, later);
  EXPECT_EQ(clutter_actor_get_effect(later, "zunaui-blur"), nullptr);
  std::vector<guint8> blurred = screenshot(&w, &h);
  const int blurred_step = steepest(blurred, w);
  // The limit is relative to the sharp picture: a step of 255 has to fall below 153.
  EXPECT_LT(blurred_step, sharp_step * 0.6) << sharp_step << " -> " << blurred_step;
  // The sample is a square of 5 x 5 pixels around column 100, some 220 columns from the edge,
  // where blurring red with red must change nothing.
  ClutterColor flat = mean(blurred, w, 100, 180);
  EXPECT_NEAR(flat.red, 255, 2);
  EXPECT_NEAR(flat.blue, 0, 2);
  zunaui_layout_controller_set_blur(controller, FALSE);
  EXPECT_EQ(clutter_actor_get_effect(camera, "zunaui-blur"), nullptr);
  std::vector<guint8> again = screenshot(&w, &h);
  // Exact equality is asked for here, since without the effect the same frame is painted in the
  // same way as at the start.
  EXPECT_EQ(steepest(again, w), sharp_step);
}

}  // namespace
