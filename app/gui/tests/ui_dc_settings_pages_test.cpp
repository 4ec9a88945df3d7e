// The settings pages on the X server: what they show for the maps they are given, and that only
// the user's moves and picks reach the changes.
#include "fakes.h"
#include "gui_events.h"
#include "settings_pages.h"
#include "string_table.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <stdexcept>

using namespace Rux::GUI;
using namespace Rux::GUI::Dialog;
using namespace Rux::GUI::Testing;

namespace
{
// Records what the page asks of the preview. The index is noted before `works` is returned, so a
// start that fails still counts as asked for.
class FakePreview : public IAudioPreview
{
public:
  bool play_ringtone(int index) override
  {
    played.push_back(index);
    return works;
  }
  void stop() override { ++stops; }
  bool works = true;
  std::vector<int> played;
  int stops = 0;
};

// Fonts can only be measured once GTK is initialised, so this does it itself and a test may call
// it without a window or a fixture.
DialogBase base()
{
  init_gtk();
  return measure_dialog_base(get_default_gui_font());
}

// A base class is constructed before the members of the class derived from it. Shown inherits this
// so that GTK is ready before its Gtk::Window member is built; a call in the body of Shown's
// constructor would come too late.
struct GtkReady
{
  GtkReady() { init_gtk(); }
};

template <class Page> struct Shown : GtkReady
{
  template <class... A> explicit Shown(A &&...a) : page(base(), std::forward<A>(a)...)
  {
    window.add(page);
    window.show_all();
    pump();
  }
  // Members are destroyed in reverse order, so the page goes first, while the window that holds it
  // still exists. Keep the window declared before the page.
  Gtk::Window window;
  Page page;
};

// Starts from an empty map on each call, so a key found in the result was put there by this very
// call to collect.
ValueMap collected(SettingsPage &page)
{
  ValueMap out;
  page.collect(out);
  return out;
}
}  // namespace

TEST(NetworkPage, NoLimitsSpanTo2048AndResetTo512And384)
{
  Shown<NetworkSettingsPage> s;
  // With no limits the scales run from 24 to 2048, so the stored 3000 is shown as 2048 and the
  // stored 10 as 24.
  s.page.load({{"MaxInBandwidth", 3000ul}, {"MaxOutBandwidth", 10ul}}, {});
  auto adj = s.page.in_scale.get_adjustment();
  EXPECT_EQ(adj->get_lower(), 24);
  EXPECT_EQ(adj->get_upper(), 2048);
  // Out-of-range stored values are shown clamped, and not written.
  EXPECT_EQ(s.page.in_scale.value(), 2048u);
  EXPECT_EQ(s.page.out_scale.value(), 24u);
  // The label divides by 1000, not 1024: 2048 kbps is 2.048, shown with two decimals as 2.05 Mbps.
  EXPECT_EQ(s.page.in_label.get_text(), "Max incoming bandwidth: 2.05 Mbps");
  // Loading moves the scales too, but that must not count as a user's move. Otherwise opening the
  // page and pressing OK would replace the stored 3000 with 2048.
  EXPECT_TRUE(collected(s.page).empty());

  s.page.reset.clicked();
  EXPECT_EQ(s.page.in_scale.value(), 512u);
  EXPECT_EQ(s.page.out_scale.value(), 384u);
  EXPECT_EQ(s.page.in_label.get_text(), "Max incoming bandwidth: 512 kbps");
  EXPECT_EQ(s.page.out_label.get_text(), "Max outgoing bandwidth: 384 kbps");
  // Reset hands back both keys with an empty value, not the numbers 512 and 384 that the scales
  // now show. A key that is present but empty is a change; a key that is absent means the user
  // left it alone.
  const ValueMap changes = collected(s.page);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(Rux::Settings::is_empty(changes.at("MaxInBandwidth")));
  EXPECT_TRUE(Rux::Settings::is_empty(changes.at("MaxOutBandwidth")));
}

TEST(NetworkPage, FullRangeLimitsAndUserMovesClamped)
{
  Shown<NetworkSettingsPage> s;
  // Each direction has its own limit here, and both stored values lie within theirs, so they load
  // as they are.
  s.page.load({{"MaxInBandwidth", 100000ul}, {"MaxOutBandwidth", 512ul}},
              {{"MaxInBandwidth", 100000ul}, {"MaxOutBandwidth", 1000ul}});
  EXPECT_EQ(s.page.in_scale.get_adjustment()->get_upper(), 100000);
  EXPECT_EQ(s.page.in_scale.value(), 100000u);
  EXPECT_EQ(s.page.in_label.get_text(), "Max incoming bandwidth: 100.00 Mbps");
  // The user drags the outgoing scale past its own limit: it stops there.
  s.page.out_scale.set_value(90000);
  EXPECT_EQ(s.page.out_scale.value(), 1000u);
  const ValueMap changes = collected(s.page);
  // The incoming scale was not touched, so its key is absent. The outgoing value written is the
  // clamped 1000, not the 90000 asked for.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(std::get<unsigned long>(changes.at("MaxOutBandwidth")), 1000u);
}

TEST(VideoPage, MediumStopsAtTheMiddleAndLowDisables)
{
  Shown<VideoSettingsPage> s;
  // The positions are 0 for Low, 1 for Medium and 2 for High. The limit MEDIUM holds the stored
  // "high" at 1, whatever the case of either text.
  s.page.load({{"ResolutionPreferences", Glib::ustring("high")}},
              {{"ResolutionPreferences", Glib::ustring("MEDIUM")}});
  EXPECT_EQ(s.page.scale.value(), 1u);
  EXPECT_TRUE(s.page.scale.is_sensitive());
  EXPECT_TRUE(collected(s.page).empty());
  s.page.scale.set_value(2);
  EXPECT_EQ(s.page.scale.value(), 1u);
  s.page.scale.set_value(0);
  // The page writes its own spelling, "Low", even though it reads the names in any case.
  EXPECT_EQ(std::get<Glib::ustring>(collected(s.page).at("ResolutionPreferences")), "Low");
  // Reset moves to the highest position allowed, here 1, and again writes an empty value instead
  // of the name.
  s.page.reset.clicked();
  EXPECT_EQ(s.page.scale.value(), 1u);
  EXPECT_TRUE(Rux::Settings::is_empty(collected(s.page).at("ResolutionPreferences")));

  Shown<VideoSettingsPage> low;
  // A limit of Low leaves a single position, so there is nothing to choose and the scale is
  // disabled.
  low.page.load({}, {{"ResolutionPreferences", Glib::ustring("Low")}});
  EXPECT_FALSE(low.page.scale.is_sensitive());
}

TEST(Pages, ReadOnlyDisablesScalesAndGreysLabels)
{
  Shown<VideoSettingsPage> video;
  Shown<NetworkSettingsPage> network;
  // The flag is set on pages already built and before load, so the greying has to come about while
  // loading.
  video.page.read_only = network.page.read_only = true;
  video.page.load({}, {});
  network.page.load({}, {});
  for (Gtk::Widget *w : std::initializer_list<Gtk::Widget *>{
           &video.page.scale, &video.page.low_label, &video.page.medium_label,
           &video.page.high_label, &network.page.in_scale, &network.page.out_scale,
           &network.page.in_label, &network.page.out_label, &network.page.reset})
    EXPECT_FALSE(w->is_sensitive());
}

TEST(GeneralPage, WrongTypesCountAsMissingAndClicksWrite)
{
  Shown<GeneralSettingsPage> s;
  // Auto-start is stored as text and self-view as a number. With the types swapped both count as
  // missing, which leaves the boxes unchecked.
  s.page.load({{"AutoStartAtLogon", 1ul}, {"ShowSelfViewOnStartup", Glib::ustring("1")}}, {});
  EXPECT_FALSE(s.page.auto_start.get_active());
  EXPECT_FALSE(s.page.self_view.get_active());
  // Only the exact text "Off" unchecks auto-start, so "off" still checks it. For self-view a
  // number other than 0 such as 3 checks the box.
  s.page.load({{"AutoStartAtLogon", Glib::ustring("off")}, {"ShowSelfViewOnStartup", 3ul}}, {});
  EXPECT_TRUE(s.page.auto_start.get_active());
  EXPECT_TRUE(s.page.self_view.get_active());
  EXPECT_TRUE(collected(s.page).empty());
  // clicked() emits the signal directly, without the sensitivity check a mouse click goes through,
  // so it toggles the box even where auto-start cannot be set.
  s.page.auto_start.clicked();
  s.page.self_view.clicked();
  const ValueMap changes = collected(s.page);
  EXPECT_EQ(std::get<Glib::ustring>(changes.at("AutoStartAtLogon")), "Off");
  EXPECT_EQ(std::get<unsigned long>(changes.at("ShowSelfViewOnStartup")), 0u);
}

// Run from the build folder the box cannot be set, and says why; it still shows the value.
TEST(GeneralPage, AutoStartOfAProgramNotInstalledCannotBeSet)
{
  Shown<GeneralSettingsPage> s;
  s.page.load({{"AutoStartAtLogon", Glib::ustring("On")}}, {});
  EXPECT_FALSE(s.page.auto_start.is_sensitive());
  EXPECT_TRUE(s.page.auto_start.get_active());
  EXPECT_EQ(s.page.auto_start.get_tooltip_text(), GeneralSettingsPage::kAutoStartNotInstalled);
  // Only the auto-start box depends on the installation; the rest of the page stays usable.
  EXPECT_TRUE(s.page.self_view.is_sensitive());
}

// The start with the desktop session is said in this platform's words.
TEST(GeneralPage, AutoStartSaysLogInWithoutAnotherPlatformsName)
{
  Shown<GeneralSettingsPage> s;
  s.page.load({}, {});
  const std::string label = s.page.auto_start.get_label();
  EXPECT_EQ(label, "Start BRASOLIN Zuna at log-in");
  // Kept apart from the exact comparison above: if the label is reworded along with its expected
  // text, these words are still refused, and the message names the one found.
  for (const char *word : {"Windows", "logon", "registry", "Explorer"})
    EXPECT_EQ(label.find(word), std::string::npos) << word;
}

TEST(NotificationsPage, ChecksRingtoneAndPreview)
{
  // Declared outside the inner block because the page uses it until its own destruction, and the
  // last check reads it after that.
  FakePreview preview;
  {
    Shown<NotificationsSettingsPage> s(preview);
    // The two "when" settings are stored the other way round from their boxes: 0 shows a check and
    // 1 shows none. The text given for the tray is of the wrong type and counts as missing.
    s.page.load({{"Ringtone", 2ul}, {"NotificationsWhenBusy", 0ul},
                 {"NotificationsWhenInCall", 1ul}, {"TrayNotifications", Glib::ustring("x")}}, {});
    EXPECT_EQ(s.page.ringtone.get_active_text(), "Polaris");
    EXPECT_TRUE(s.page.when_busy.get_active());
    EXPECT_FALSE(s.page.when_in_call.get_active());
    EXPECT_FALSE(s.page.tray.get_active());
    EXPECT_TRUE(collected(s.page).empty());

    // Unchecking writes 1, in line with the inverted meaning on load.
    s.page.when_busy.clicked();
    s.page.ringtone.set_active(1);
    ValueMap changes = collected(s.page);
    EXPECT_EQ(std::get<unsigned long>(changes.at("NotificationsWhenBusy")), 1u);
    EXPECT_EQ(std::get<unsigned long>(changes.at("Ringtone")), 1u);

    // One button starts and stops. The index played is that of the row picked just before, not of
    // the stored ringtone 2.
    s.page.play.clicked();
    EXPECT_EQ(preview.played, std::vector<int>{1});
    EXPECT_EQ(s.page.play.get_label(), "Stop");
    s.page.play.clicked();
    EXPECT_EQ(preview.stops, 1);
    EXPECT_EQ(s.page.play.get_label(), "Play");
    // When the start fails the label must stay "Play", or the next click would try to stop
    // something that never ran.
    preview.works = false;
    s.page.play.clicked();
    EXPECT_EQ(s.page.play.get_label(), "Play");
    preview.works = true;
    // Left playing on purpose, so that destroying the page has something to stop. The final count
    // of 2 is the click on "Stop" plus this one.
    s.page.play.clicked();
  }
  // The page stopped its playing preview when it went away.
  EXPECT_EQ(preview.stops, 2);
}

TEST(DevicesPage, DefaultEntryPicksAndRefreshKeepsThePendingChoice)
{
  Rux::Fakes::CallLog log;
  Rux::Fakes::FakeDeviceListProvider devices(log);
  devices.audio_in = {"Mic A", "Mic B"};
  devices.audio_out = {"Speakers"};
  Shown<DevicesSettingsPage> s(&devices);
  // "Mic B" is in the list and gets selected. "Gone" is not, so the default entry is shown,
  // labelled with the first device.
  s.page.load({{"AudioInputDevice", Glib::ustring("Mic B")},
               {"AudioOutputDevice", Glib::ustring("Gone")}, {"VideoInputDevice", 5ul}},
              {});
  EXPECT_EQ(s.page.boxes[0].get_active_text(), "Mic B");
  EXPECT_EQ(s.page.boxes[1].get_active_text(), "Default (Speakers)");
  // No camera: the list says so and cannot be chosen from (calls send the test picture).
  EXPECT_EQ(s.page.boxes[2].get_active_text(), Rux::string_resource(28679));
  EXPECT_EQ(s.page.boxes[2].get_active_text(), "No camera found");
  EXPECT_FALSE(s.page.boxes[2].get_sensitive());
  // Falling back to the default entry is not a pick, so the stored name "Gone" is not overwritten
  // by merely opening the page.
  EXPECT_TRUE(collected(s.page).empty());
  // Takes a picture of the whole screen only when the variable is set. The exit status is not
  // checked, so a missing tool does not fail the test.
  if (const char *dir = std::getenv("UI_DD_SHOTS")) {
    g_mkdir_with_parents(dir, 0755);
    pump();
    const std::string command =
        std::string("import -window root ") + dir + "/settings_devices_no_camera.png";
    gint status = 0;
    g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr);
  }

  // Row 0 is the default entry. It must not write its label, which names whichever device comes
  // first at the moment.
  s.page.boxes[0].set_active(0);
  EXPECT_EQ(std::get<Glib::ustring>(collected(s.page).at("AudioInputDevice")), "");

  // The pending pick of the default survives the refresh, while its label follows the new first
  // device.
  devices.audio_in = {"Mic C", "Mic B"};
  s.page.refresh_button.clicked();
  EXPECT_EQ(s.page.boxes[0].get_active_text(), "Default (Mic C)");
  // The rows are now the default, Mic C and Mic B, so row 2 is Mic B. After the next refresh it
  // sits in row 1: the choice is kept by name, since keeping row 2 would silently switch to Mic D.
  s.page.boxes[0].set_active(2);
  devices.audio_in = {"Mic B", "Mic D"};
  s.page.refresh_button.clicked();
  EXPECT_EQ(s.page.boxes[0].get_active_text(), "Mic B");
  EXPECT_EQ(s.page.boxes[0].get_active_row_number(), 1);
  EXPECT_EQ(std::get<Glib::ustring>(collected(s.page).at("AudioInputDevice")), "Mic B");
  // A camera plugged in since: the list is its own again.
  devices.video_in = {"Cam"};
  s.page.refresh_button.clicked();
  EXPECT_TRUE(s.page.boxes[2].get_sensitive());
  EXPECT_EQ(s.page.boxes[2].get_active_text(), "Default (Cam)");
}

namespace
{
// One failing list is enough to lose the page; the other two lists simply stay empty.
class ThrowingDevices : public Rux::IDeviceListProvider
{
public:
  void get_audio_input_devices(Rux::TextList &) override { throw std::runtime_error("no devices"); }
  void get_audio_output_devices(Rux::TextList &) override {}
  void get_video_input_devices(Rux::TextList &) override {}
};
}  // namespace

TEST(Pages, PageThatCannotLoadIsLeftOut)
{
  ThrowingDevices devices;
  FakePreview preview;
  auto pages = make_settings_pages(base(), &devices, preview);
  // Building does not fail, so all six pages exist here. The exception comes up in
  // load_settings_pages, which takes the failed page out of the same vector and keeps the order of
  // the others.
  ASSERT_EQ(pages.size(), 6u);
  load_settings_pages(pages, {}, {});
  std::vector<std::string> titles;
  for (auto &p : pages)
    titles.push_back(p->get_title());
  EXPECT_EQ(titles, (std::vector<std::string>{"Application", "Video", "Network", "Notifications",
                                              "About"}));
  ValueMap changes;
  for (auto &p : pages)
    p->collect(changes);
  EXPECT_TRUE(changes.empty());
}
