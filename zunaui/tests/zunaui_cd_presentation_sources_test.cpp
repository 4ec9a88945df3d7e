// The presentation selector's window list: the X server's client windows with their titles
// and icons, asked for through the conference presenter, delivered to the selector's view.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "kezplugins.h"
#include "zuna-conference-presenter.h"
#include "zuna-stream-manager.h"
#include "zuna-video-renderer-factory.h"
#include "zunaui-conference-context.h"
#include "zunaui-image-data.h"
#include "zunaui-presentation-control.h"
#include "zunaui-threads.h"
#include "zunaui_cd_mock_views.h"
#include "zunaui_cd_test_support.h"

// Last: Xlib's macros (None, Bool) would break the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace
{

// Checks the window list from the X server to the selector's model. A test creates real X windows
// with window(), names them on the root window with publish_client_list() and then asks the
// presenter for its sources. The answer comes through the main context, so the model can be read
// only after that has been drained, which request_sources() does. Published state lives in the X
// server and not in the fixture, so TearDown has to remove it explicitly.
class PresentationSourcesTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    zunaui_threads_record_main_thread();
    display_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    dispatcher_ = cdtest::main_context_dispatcher_new();
    ZunaVideoRendererFactory *factory = zuna_video_renderer_factory_new(NULL);
    stream_manager_ = zuna_stream_manager_new(factory);
    g_object_unref(factory);
    presenter_ = zuna_conference_presenter_new(stream_manager_, dispatcher_, NULL, NULL, NULL, NULL,
                                               NULL, NULL, NULL);
    selector_ = cdmock::view_new("selector");
  }
  void TearDown() override
  {
    g_object_unref(selector_);
    g_object_unref(presenter_);
    g_object_unref(stream_manager_);
    g_object_unref(dispatcher_);
    for (Window w : windows_)
      XDestroyWindow(display_, w);
    // The property belongs to the root window and would outlive the test, leaving the next one a
    // list of destroyed windows.
    XDeleteProperty(display_, DefaultRootWindow(display_), atom("_NET_CLIENT_LIST"));
    XSync(display_, False);
  }

  Atom atom(const char *name) { return XInternAtom(display_, name, False); }

  // A null title or an empty icon leaves the property unset, which is how a test gets a window
  // without one. Xlib takes format 32 data as an array of long, even where long has 64 bits, hence
  // the vector of long; its count is in items, while the title's format 8 count is in bytes. The
  // window is never mapped, and TearDown destroys it through windows_.
  Window window(const char *title, const std::vector<long> &icon)
  {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
    if (title)
      XChangeProperty(display_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(title), int(strlen(title)));
    if (!icon.empty())
      XChangeProperty(display_, w, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(icon.data()), int(icon.size()));
    windows_.push_back(w);
    return w;
  }

  // What a window manager would list as the managed windows.
  void publish_client_list()
  {
    std::vector<long> ids(windows_.begin(), windows_.end());
    XChangeProperty(display_, DefaultRootWindow(display_), atom("_NET_CLIENT_LIST"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(ids.data()),
                    int(ids.size()));
    // Waits until the server has processed the requests, so a later read of the list finds the
    // windows and their properties in place.
    XSync(display_, False);
  }

  ClutterModel *request_sources()
  {
    ZunauiPresentationControl *control = zunaui_conference_context_presentation_sources_request(
        ZUNAUI_CONFERENCE_CONTEXT(presenter_), cdmock::as_data_view(selector_));
    EXPECT_EQ(G_OBJECT(presenter_), G_OBJECT(control));
    // The request returns a reference to the presenter itself, which has to be given back or the
    // presenter would outlive TearDown.
    g_object_unref(control);
    // Keeps only a weak pointer to the selector's view.
    EXPECT_EQ(1u, G_OBJECT(selector_)->ref_count);
    while (g_main_context_iteration(NULL, FALSE)) {
    }
    return cdmock::data_model(selector_);
  }

  Display *display_ = nullptr;
  KezDispatcher *dispatcher_ = nullptr;
  ZunaStreamManager *stream_manager_ = nullptr;
  ZunaConferencePresenter *presenter_ = nullptr;
  GObject *selector_ = nullptr;
  std::vector<Window> windows_;
};

// One line of the model, with fields in column order 0 to 3. Sharing starts as TRUE so that a
// FALSE in a test must have come from the model.
struct Row {
  guint id = 0;
  std::string title;
  guint icon_width = 0, icon_height = 0;
  gboolean sharing = TRUE;
};

std::vector<Row> rows(ClutterModel *model)
{
  std::vector<Row> found;
  ClutterModelIter *iter = clutter_model_get_first_iter(model);
  // The iterator counts as last once it has passed the final row, so no row is skipped.
  // clutter_model_iter_next moves and returns the same iterator, so the single unref after the
  // loop is enough.
  while (!clutter_model_iter_is_last(iter)) {
    Row row;
    gchar *title = NULL;
    ZunauiImageData *image = NULL;
    clutter_model_iter_get(iter, 0, &row.id, 1, &title, 2, &image, 3, &row.sharing, -1);
    row.title = title ? title : "(none)";
    if (image) {
      g_object_get(image, "width", &row.icon_width, "height", &row.icon_height, NULL);
      g_object_unref(image);
    }
    g_free(title);
    found.push_back(row);
    iter = clutter_model_iter_next(iter);
  }
  g_object_unref(iter);
  return found;
}

TEST_F(PresentationSourcesTest, ListsTheClientWindowsWithTitlesAndIcons)
{
  // Two images: the larger (3x2) is the one shown. Pixels are ARGB.
  std::vector<long> icon = {2, 1, 0xff0000ff, 0xff00ff00, 3, 2, 1, 2, 3, 4, 5, 6};
  const Window slides = window("Slides \xc3\xbc", icon);
  // An icon that claims more pixels than it carries is no icon.
  const Window broken = window("Broken", {100, 100, 1, 2, 3});
  // The broken icon above announces 100 x 100 pixels, which would take 10,002 words with its two
  // size words, but holds 5. This window has neither property and still has to appear in the list.
  const Window untitled = window(nullptr, {});
  publish_client_list();

  ClutterModel *model = request_sources();
  ASSERT_NE(nullptr, model);
  const std::vector<Row> got = rows(model);
  // Stops the test here on a wrong count, since the lines below index three rows.
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(slides, got[0].id);
  EXPECT_EQ("Slides \xc3\xbc", got[0].title);
  EXPECT_EQ(3u, got[0].icon_width);
  EXPECT_EQ(2u, got[0].icon_height);
  EXPECT_EQ(broken, got[1].id);
  EXPECT_EQ(0u, got[1].icon_width);
  EXPECT_EQ(untitled, got[2].id);
  EXPECT_EQ("(none)", got[2].title);
  // Nothing is shared without a call.
  EXPECT_EQ(-1, zunaui_presentation_control_get_window_id(ZUNAUI_PRESENTATION_CONTROL(presenter_)));
  for (const Row &row : got)
    EXPECT_FALSE(row.sharing);
}

TEST_F(PresentationSourcesTest, AListArrivingAfterTheSelectorClosedIsDropped)
{
  window("Editor", {});
  publish_client_list();
  ZunauiPresentationControl *control = zunaui_conference_context_presentation_sources_request(
      ZUNAUI_CONFERENCE_CONTEXT(presenter_), cdmock::as_data_view(selector_));
  g_object_unref(control);
  // The selector goes before the main context delivers the list.
  cdmock::log().clear();
  // This is the view's last reference, so it is destroyed while the list is still on its way.
  g_clear_object(&selector_);
  while (g_main_context_iteration(NULL, FALSE)) {
  }
  EXPECT_TRUE(cdmock::log().empty());
  // TearDown releases selector_ unconditionally, so it needs a live object again.
  selector_ = cdmock::view_new("selector");
}

} // namespace

// gtk_init opens the default display that SetUp reads, and GStreamer has to be initialised before
// elements are registered with it.
int main(int argc, char **argv)
{
  gtk_init(&argc, &argv);
  gst_init(&argc, &argv);
  if (!kez_register_elements())
    return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
