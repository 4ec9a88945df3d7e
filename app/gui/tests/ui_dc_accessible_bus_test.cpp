// A screen reader on a real accessibility bus asks this process's windows — an incoming-call
// alert and every page of the settings dialog on our drawn frame — for every object's name,
// role, states, extents, children and actions, with criticals fatal as in the program. Without
// the application object answering as a component, the first question (its extents) ends the
// process.
#include "a11y_session.h"
#include "test_alert.h"
#include "fakes.h"
#include "gui_events.h"
#include "settings_dialog.h"
#include "zunaui-accessible.h"

#include <gtest/gtest.h>

using namespace Rux::GUI;
using namespace Rux::GUI::Dialog;
using namespace Rux::GUI::Testing;

namespace
{
class SilentPreview : public IAudioPreview
{
public:
  bool play_ringtone(int) override { return true; }
  void stop() override {}
};

class AccessibleBus : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    char tmpl[] = "/tmp/ui-a11y-XXXXXX";
    folder() = mkdtemp(tmpl);
    // The bridge reads the bus's address as GTK starts.
    ASSERT_TRUE(session().start(folder()));
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    Zunaui::prepare_accessibility();
    init_gtk();
  }
  static void TearDownTestSuite()
  {
    session().stop();
    std::filesystem::remove_all(folder());
  }
  static A11yTesting::Session &session()
  {
    static A11yTesting::Session s;
    return s;
  }
  static std::string &folder()
  {
    static std::string f;
    return f;
  }

  static A11yTesting::Answer ask(const std::string &args)
  {
    // The application registers with the bus a moment after its first window.
    A11yTesting::Answer a;
    for (int i = 0; i < 50; i++) {
      a = A11yTesting::ask_self(args, [] { pump(); });
      if (a.status != 1)
        break;
      pump_until([] { return false; }, 100);
    }
    return a;
  }

  static void walk(const char *what, int min_objects)
  {
    SCOPED_TRACE(what);
    // A page just selected fills in over a few turns of the loop; on a loaded machine the
    // bridge may answer before its objects exist, so the walk is asked again until they do.
    A11yTesting::Answer a = ask("walk");
    for (int i = 0; i < 40 && a.status == 0 && a.objects() < min_objects; i++) {
      pump_until([] { return false; }, 250);
      a = ask("walk");
    }
    EXPECT_EQ(a.status, 0) << a.out;
    EXPECT_GE(a.objects(), min_objects) << a.out;
    EXPECT_EQ(a.problems(), "") << a.out;
  }
};
} // namespace

TEST_F(AccessibleBus, TheAlertAndItsDrawnButtons)
{
  TestAlert alert(1000, 900);
  alert.show(nullptr, true, true);
  ASSERT_TRUE(pump_until([&] { return alert.get_mapped() && alert.surface; }));
  // The application, the alert and its three drawn buttons.
  walk("alert", 5);
  const A11yTesting::Answer pressed = ask("press Answer");
  EXPECT_EQ(pressed.status, 0) << pressed.out;
  ASSERT_TRUE(pump_until([&] { return !alert.choices.empty(); }));
  EXPECT_EQ(alert.choices, std::vector<unsigned>{1});
  alert.close();
}

TEST_F(AccessibleBus, EverySettingsPageOnTheDrawnFrame)
{
  Rux::Fakes::CallLog log;
  Rux::Fakes::FakeDeviceListProvider devices{log};
  devices.audio_in = {"Mic A", "Mic B"};
  SilentPreview preview;
  Gtk::Window parent;
  Settings dialog({{"AutoStartAtLogon", Glib::ustring("On")}}, {}, false, &devices, preview);
  int pages = 0;
  // The questions come from within the dialog's own loop, as they would while it is open.
  Glib::signal_timeout().connect_once(
      [&] {
        pump_until([&] { return dialog.get_mapped(); });
        pages = int(dialog.pages().size());
        for (int i = 0; i < pages; i++) {
          const A11yTesting::Answer selected = ask("select 'list box' " + std::to_string(i));
          EXPECT_EQ(selected.status, 0) << selected.out;
          EXPECT_TRUE(pump_until(
              [&] { return dialog.shown_page() == dialog.pages()[size_t(i)].get(); }, 20000));
          walk(("settings page " + std::to_string(i)).c_str(), 20);
        }
        const A11yTesting::Answer cancelled = ask("press Cancel");
        EXPECT_EQ(cancelled.status, 0) << cancelled.out;
        if (dialog.core().result < 0)
          dialog.end_dialog(-1);
      },
      50);
  EXPECT_EQ(dialog.DoModal(&parent), Settings::kCancel);
  EXPECT_GE(pages, 4);
}
