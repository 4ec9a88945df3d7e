// The settings dialog on the X server: pages in their place, what OK and Cancel hand back, and a
// nested loop that lets idle work and timers run.
#include "fakes.h"
#include "gui_events.h"
#include "settings_dialog.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Rux::GUI;
using namespace Rux::GUI::Dialog;
using namespace Rux::GUI::Testing;

namespace
{
// Claims success without a sound, since the tests of the dialog do not look at playback.
class SilentPreview : public IAudioPreview
{
public:
  bool play_ringtone(int) override { return true; }
  void stop() override {}
};

struct Fixture : ::testing::Test
{
  // Runs before the first fixture object is made. It has to, because `parent` is a Gtk::Window
  // member and is built before SetUp gets its turn.
  static void SetUpTestSuite() { init_gtk(); }
  void SetUp() override
  {
    devices.audio_in = {"Mic A", "Mic B"};
  }
  // Runs the dialog; `act` runs from a timer inside its loop.
  int run(Settings &dialog, std::function<void()> act)
  {
    // The timer is set up first because DoModal does not return until the dialog ends. Capturing
    // the dialog by reference is fine, as it outlives that call.
    Glib::signal_timeout().connect_once(
        [&, act] {
          // The 50 ms may pass before the window is on screen, so this waits until it is mapped.
          pump_until([&] { return dialog.get_mapped(); });
          act();
          // A failed assertion left the dialog open: end it so the test goes on.
          if (dialog.core().result < 0)
            dialog.end_dialog(-1);
        },
        50);
    return dialog.DoModal(&parent);
  }
  // Must stay above `devices`, whose initialiser uses it.
  Rux::Fakes::CallLog log;
  Rux::Fakes::FakeDeviceListProvider devices{log};
  SilentPreview preview;
  Gtk::Window parent;
  // With no limits given, each value here is valid as stored, so what turns up in changes() comes
  // from the clicks of the test.
  const ValueMap current{{"AutoStartAtLogon", Glib::ustring("On")},
                         {"ResolutionPreferences", Glib::ustring("High")},
                         {"MaxInBandwidth", 1000ul},
                         {"MaxOutBandwidth", 1000ul},
                         {"AudioInputDevice", Glib::ustring("Mic B")}};
};
}  // namespace

TEST_F(Fixture, OkWithoutChangesGivesNoChanges)
{
  Settings dialog(current, {}, false, &devices, preview);
  int ticks = 0;
  // Ticks only while a main loop is running, which shows that the modal loop does not hold up
  // other timers.
  auto timer = Glib::signal_timeout().connect([&] { return ++ticks < 1000; }, 5);
  const int result = run(dialog, [&] {
    pump_until([&] { return ticks >= 5; });
    dialog.ok_button().clicked();
  });
  // The callback refers to the local `ticks`, so it is disconnected before that goes out of scope.
  timer.disconnect();
  EXPECT_EQ(result, Settings::kOk);
  EXPECT_TRUE(dialog.changes().empty());
  EXPECT_GE(ticks, 5);
  EXPECT_TRUE(parent.get_sensitive());
}

TEST_F(Fixture, ChangesOnOkAndNothingOnCancel)
{
  {
    Settings dialog(current, {}, false, &devices, preview);
    const int result = run(dialog, [&] {
      // Pages are numbered from 0 in the order of the list: 2 is the network page and 4 the
      // devices page.
      dialog.show_page(2);
      auto *network = dynamic_cast<NetworkSettingsPage *>(dialog.shown_page());
      ASSERT_NE(network, nullptr);
      network->reset.clicked();
      dialog.show_page(4);
      auto *device_page = dynamic_cast<DevicesSettingsPage *>(dialog.shown_page());
      ASSERT_NE(device_page, nullptr);
      // Row 0 is the default entry, so row 1 is Mic A. The stored Mic B was in row 2.
      device_page->boxes[0].set_active(1);
      dialog.ok_button().clicked();
    });
    EXPECT_EQ(result, Settings::kOk);
    const ValueMap &c = dialog.changes();
    // One reset click accounts for two keys, the device pick for the third.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_TRUE(Rux::Settings::is_empty(c.at("MaxInBandwidth")));
    EXPECT_TRUE(Rux::Settings::is_empty(c.at("MaxOutBandwidth")));
    EXPECT_EQ(std::get<Glib::ustring>(c.at("AudioInputDevice")), "Mic A");
  }
  {
    Settings dialog(current, {}, false, &devices, preview);
    const int result = run(dialog, [&] {
      dialog.show_page(0);
      // Leaves a change pending, so that Cancel has something to throw away.
      dynamic_cast<GeneralSettingsPage *>(dialog.shown_page())->auto_start.clicked();
      dialog.cancel_button().clicked();
    });
    EXPECT_EQ(result, Settings::kCancel);
    EXPECT_TRUE(dialog.changes().empty());
  }
}

TEST_F(Fixture, PagesBesideTheListAndEscapeCancels)
{
  // The third argument makes the dialog read-only, which the check on the video scale below relies
  // on.
  Settings dialog(current, {}, true, &devices, preview);
  Gtk::ListBoxRow *row = nullptr;
  // The checks run from the dialog's own loop once it has laid the page out.
  Glib::signal_timeout().connect(
      [&] {
        // The callback runs every 100 ms and `row` holds its state: the first run selects the row,
        // later runs wait for the layout and then check it.
        if (!row) {
          row = dialog.list().get_row_at_index(1);
          dialog.list().select_row(*row);
          return true;
        }
        SettingsPage *page = dialog.shown_page();
        // GTK reports a size of 1 for a widget that has not been laid out, so the checks wait for
        // a later run.
        if (page->get_allocated_height() <= 1)
          return true;
        EXPECT_EQ(page, dialog.pages()[1].get());
        // The client area and the dialog's own controls sit at their template rectangles.
        const Size client = template_client_size(dialog.core().base(), Settings::dialog_template());
        EXPECT_EQ(dialog.client().get_allocated_width(), client.cx);
        EXPECT_EQ(dialog.client().get_allocated_height(), client.cy);
        for (const TemplateControl &c : Settings::dialog_template().controls) {
          Gtk::Widget *w = dialog.core().control(c.id);
          // EXPECT with a continue, since ASSERT needs a function returning void and this lambda
          // returns bool.
          EXPECT_NE(w, nullptr) << c.id;
          if (!w)
            continue;
          int x = 0, y = 0;
          // Brings the control's corner into the coordinates of the client area, the ones the
          // template rectangles use.
          w->translate_coordinates(dialog.client(), 0, 0, x, y);
          const Rect want = template_rect(dialog.core().base(), c);
          EXPECT_EQ(Rect({x, y, x + w->get_allocated_width(), y + w->get_allocated_height()}), want)
              << c.id;
        }
        EXPECT_EQ(row->get_allocated_height(), 25);
        int px = 0, py = 0, lx = 0, ly = 0, cx = 0, cy = 0;
        page->translate_coordinates(dialog.client(), 0, 0, px, py);
        dialog.list().translate_coordinates(dialog.client(), 0, 0, lx, ly);
        dialog.cancel_button().translate_coordinates(dialog.client(), 0, 0, cx, cy);
        // The gap between list and page equals the margin left of the list. With a margin of 10
        // and a list 100 wide, the page starts at 120.
        EXPECT_EQ(px, lx + dialog.list().get_allocated_width() + lx);
        EXPECT_EQ(py, ly);
        // The page ends flush with the right edge of the Cancel button and 10 pixels above its
        // top.
        EXPECT_EQ(px + page->get_allocated_width(), cx + dialog.cancel_button().get_allocated_width());
        EXPECT_EQ(py + page->get_allocated_height(), cy - 10);
        EXPECT_FALSE(dynamic_cast<VideoSettingsPage *>(page)->scale.is_sensitive());
        for (size_t i = 0; i < dialog.pages().size(); ++i)
          EXPECT_EQ(dialog.pages()[i]->get_visible(), i == 1);

        GdkEvent *e = gdk_event_new(GDK_KEY_PRESS);
        // gdk_event_free drops a reference to the window, so the event needs one of its own.
        e->key.window = GDK_WINDOW(g_object_ref(dialog.get_window()->gobj()));
        e->key.keyval = GDK_KEY_Escape;
        // GTK 3 expects input events to carry a device, and one made by hand has none.
        gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_main_do_event(e);
        gdk_event_free(e);
        return false;
      },
      100);
  // A backstop: if the checks never get as far as Escape, the dialog ends after 20 seconds with -1
  // and the test fails instead of hanging.
  auto guard = Glib::signal_timeout().connect([&] { dialog.end_dialog(-1); return false; }, 20000);
  EXPECT_EQ(dialog.DoModal(&parent), Settings::kCancel);
  guard.disconnect();
}

namespace
{
// Fails on the audio input list alone, which is enough to lose the devices page.
class BrokenDevices : public Rux::IDeviceListProvider
{
public:
  void get_audio_input_devices(Rux::TextList &) override { throw std::runtime_error("gone"); }
  void get_audio_output_devices(Rux::TextList &) override {}
  void get_video_input_devices(Rux::TextList &) override {}
};
}  // namespace

TEST_F(Fixture, PageThatCannotBeBuiltIsLeftOut)
{
  BrokenDevices broken;
  // The constructor must not let the exception out. The page is already gone from pages() before
  // the dialog is run.
  Settings dialog(current, {}, false, &broken, preview);
  std::vector<Glib::ustring> titles;
  for (auto &p : dialog.pages())
    titles.push_back(p->get_title());
  EXPECT_EQ(titles, (std::vector<Glib::ustring>{"Application", "Video", "Network",
                                                "Notifications", "About"}));
  EXPECT_EQ(run(dialog, [&] { dialog.ok_button().clicked(); }), Settings::kOk);
}
