// The presentation selector's tiles show each window's picture: a real X window with a known
// icon, listed by the conference presenter, found painted on the call stage at its own size.

#include <gst/gst.h>

#include <vector>

#include "kezplugins.h"
#include "zuna-conference-presenter.h"
#include "zuna-stream-manager.h"
#include "zuna-video-renderer-factory.h"
#include "zunaui-grid-view.h"
#include "zunaui-overlay.h"
#include "zunaui-presentation-source.h"
#include "zunaui-stage.h"
#include "zunaui-toolbar-view.h"
#include "zunaui-toolbar.h"
#include "zunaui-view-factory.h"
#include "zunaui-win32-resource-provider.h"
#include "zunaui_cc_fixture.h"
#include "zunaui_cd_test_support.h"

// Last: Xlib's macros (None, Bool) would break the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace
{

// The icon's four quadrants, as the window manager's ARGB words and as painted RGB.
constexpr int kIcon = 40;
constexpr unsigned long kArgb[4] = {0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffff00};
constexpr ClutterColor kRgb[4] = {
    {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};

int quadrant(int x, int y)
{
  return (y < kIcon / 2 ? 0 : 2) + (x < kIcon / 2 ? 0 : 1);
}

class PresentationThumbnailTest : public zunaui_cc::Fixture
{
protected:
  void SetUp() override
  {
    zunaui_cc::Fixture::SetUp();
    display_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    dispatcher_ = cdtest::main_context_dispatcher_new();
    ZunaVideoRendererFactory *factory = zuna_video_renderer_factory_new(NULL);
    stream_manager_ = zuna_stream_manager_new(factory);
    g_object_unref(factory);
    presenter_ = zuna_conference_presenter_new(stream_manager_, dispatcher_, NULL, NULL, NULL, NULL,
                                               NULL, NULL, NULL);
    clutter_actor_set_size(stage, 640, 480);
    zstage_ = zunaui_stage_new();
    ZunauiResourceProvider *provider = zunaui_win32_resource_provider_new();
    g_object_set(zstage_, "resource-provider", provider, NULL);
    g_object_unref(provider);
    clutter_actor_add_child(stage, zstage_);
    clutter_actor_show(stage);
    views_ = zunaui_view_factory_new();
  }

  void TearDown() override
  {
    zunaui_stage_set_context(ZUNAUI_STAGE(zstage_), NULL);
    g_clear_object(&toolbar_);
    g_object_unref(views_);
    zunaui_cc::Fixture::TearDown();
    g_object_unref(presenter_);
    g_object_unref(stream_manager_);
    g_object_unref(dispatcher_);
    if (window_)
      XDestroyWindow(display_, window_);
    XDeleteProperty(display_, DefaultRootWindow(display_), atom("_NET_CLIENT_LIST"));
    XSync(display_, False);
  }

  Atom atom(const char *name) { return XInternAtom(display_, name, False); }

  // A shown window whose icon is the four-colour pattern, listed as the window manager would.
  void share_window()
  {
    window_ =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 150, 0, 0, 0xff0000);
    const char *title = "Pattern";
    XChangeProperty(display_, window_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(title),
                    int(strlen(title)));
    std::vector<long> icon = {kIcon, kIcon};
    for (int y = 0; y < kIcon; y++)
      for (int x = 0; x < kIcon; x++)
        icon.push_back(long(kArgb[quadrant(x, y)]));
    XChangeProperty(display_, window_, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(icon.data()), int(icon.size()));
    XMapWindow(display_, window_);
    XChangeProperty(display_, DefaultRootWindow(display_), atom("_NET_CLIENT_LIST"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(&window_), 1);
    XSync(display_, False);
  }

  // Opens the selector from the toolbar, as the user does, and waits for its first tile.
  ClutterActor *open_selector()
  {
    zunaui_stage_set_context(ZUNAUI_STAGE(zstage_), ZUNAUI_CONFERENCE_CONTEXT(presenter_));
    ZunaToolbarView *toolbar = zuna_view_factory_create_toolbar_view(views_, zstage_);
    zuna_toolbar_view_show(toolbar);
    toolbar_ = G_OBJECT(toolbar);
    g_signal_emit_by_name(toolbar_, "button-action", ZUNAUI_TOOLBAR_BUTTON_PRESENTATION);
    ClutterActor *overlay = zunaui_stage_get_overlay(ZUNAUI_STAGE(zstage_));
    if (!ZUNAUI_IS_OVERLAY_BIN(overlay))
      return NULL;
    auto *grid = ZUNAUI_GRID_VIEW(zunaui_overlay_bin_get_child(ZUNAUI_OVERLAY_BIN(overlay)));
    ClutterActor *tile = NULL;
    run_until([&] { return (tile = zunaui_grid_view_get_item(grid, 0)) != NULL; });
    return tile;
  }

  Display *display_ = nullptr;
  Window window_ = 0;
  KezDispatcher *dispatcher_ = nullptr;
  ZunaStreamManager *stream_manager_ = nullptr;
  ZunaConferencePresenter *presenter_ = nullptr;
  ClutterActor *zstage_ = nullptr;
  ZunaViewFactory *views_ = nullptr;
  GObject *toolbar_ = nullptr;
};

TEST_F(PresentationThumbnailTest, TheTileShowsTheWindowsPictureAtItsOwnSize)
{
  share_window();
  ClutterActor *tile = open_selector();
  ASSERT_TRUE(ZUNAUI_IS_PRESENTATION_SOURCE(tile));
  guint id = 0;
  g_object_get(tile, "id", &id, NULL);
  EXPECT_EQ(window_, Window(id));

  // The selector grows in from nothing; the picture is read once it stands at full size.
  ClutterActor *overlay = zunaui_stage_get_overlay(ZUNAUI_STAGE(zstage_));
  ASSERT_TRUE(run_until([&] {
    gdouble sx = 0, sy = 0;
    clutter_actor_get_scale(overlay, &sx, &sy);
    return sx == 1.0 && sy == 1.0;
  }));
  int w = 0, h = 0;
  std::vector<guint8> pixels = screenshot(&w, &h);
  // The picture sits at the bottom of the tile's (8, 8)-(W - 8, 56), centred across.
  gfloat tile_x = 0, tile_y = 0;
  clutter_actor_get_transformed_position(tile, &tile_x, &tile_y);
  const gfloat tile_w = clutter_actor_get_width(tile);
  const int left = int(tile_x + (tile_w - kIcon) / 2), top = int(tile_y + 56 - kIcon);
  // Each quadrant's centre, and just inside the picture's corners.
  for (int q = 0; q < 4; q++) {
    const int cx = left + (q % 2 ? 3 * kIcon / 4 : kIcon / 4);
    const int cy = top + (q / 2 ? 3 * kIcon / 4 : kIcon / 4);
    const int corner_x = left + (q % 2 ? kIcon - 3 : 2), corner_y = top + (q / 2 ? kIcon - 3 : 2);
    for (auto [x, y] : {std::pair{cx, cy}, std::pair{corner_x, corner_y}}) {
      ASSERT_TRUE(x >= 1 && y >= 1 && x < w - 1 && y < h - 1) << x << "," << y;
      const ClutterColor got = mean(pixels, w, x, y, 1);
      EXPECT_NEAR(got.red, kRgb[q].red, 8) << "quadrant " << q << " at " << x << "," << y;
      EXPECT_NEAR(got.green, kRgb[q].green, 8) << "quadrant " << q << " at " << x << "," << y;
      EXPECT_NEAR(got.blue, kRgb[q].blue, 8) << "quadrant " << q << " at " << x << "," << y;
    }
  }
  // Nothing of the picture outside its box: just above it is the tile's own background.
  const ClutterColor above = mean(pixels, w, left + kIcon / 4, top - 4, 1);
  EXPECT_FALSE(above.red > 240 && above.green < 16 && above.blue < 16)
      << "the picture is larger than its own size";
}

} // namespace

int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  if (!kez_register_elements())
    return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
