// The sign-in form: positions from dialog units, the stored-password placeholder, the check-box
// chain and its enabling, Cancel, the information box, calls from other threads, and the
// signed-in layout.
#include "BootstrapConfig.h"
#include "fakes.h"
#include "gui_events.h"
#include "login.h"
#include "string_table.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace Rux;
using namespace Rux::GUI;
using namespace Rux::GUI::Testing;

namespace
{
// The values of one sign-in, copied out during the call so that a test can check them afterwards
// without holding on to the configuration.
struct SignIn {
  std::string user, password;
  int presence = -1;
};

class RecordingControl : public Fakes::FakeLoginControl
{
public:
  using FakeLoginControl::FakeLoginControl;
  std::vector<SignIn> sign_ins;
  // The base class still gets the call, so its own handling goes on as before, and the record is
  // added after it.
  void sign_in(const Kez::BootstrapConfig &c) override
  {
    FakeLoginControl::sign_in(c);
    sign_ins.push_back({c.user.get(), c.password.get(), c.initial_presence.get()});
  }
};

// Puts the stored password into the configuration, as the settings store does.
class StoredSettings : public Fakes::FakeLoginSettings
{
public:
  using FakeLoginSettings::FakeLoginSettings;
  // The base call is made for its side effects and its result is dropped. Each call returns a new
  // configuration, whose password is set just when password_stored is true.
  Kez::BootstrapConfig *get_bootstrap_config() override
  {
    FakeLoginSettings::get_bootstrap_config();
    auto *c = new Kez::BootstrapConfig();
    if (password_stored)
      c->password.set("stored-secret");
    return c;
  }
};

// Stands in for the frame around the form: it routes the form's commands back into on_command(),
// calls paint() from the draw signal and supplies the content rectangle. The form is filled from
// settings and control, so a test that changes either must call show_stored_credentials() again to
// see the effect.
class LoginTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { init_gtk(); }

  void SetUp() override
  {
    // These values must be in place before show_stored_credentials() below reads them.
    settings.user = "alice";
    settings.password_stored = true;
    settings.presence = 2;
    control.remember_user = control.remember_pass = true;
    win.set_default_size(360, 560);
    win.add(area);
    area.put(fixed, 0, 0);
    area.set_size_request(360, 560);
    form.create(fixed);
    form.signal_command().connect([this](unsigned id) { form.on_command(id); });
    // The final false connects the handler ahead of the default one, so the form paints first and
    // the children are drawn over it. Returning false from the handler lets that default drawing
    // go on.
    area.signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context> &cr) {
          ++paints;
          form.paint(cr, area, Rect{4, 4, 356, 556});
          return false;
        },
        false);
    form.show_stored_credentials();
    form.show();
    form.layout(content);
    win.show_all();
    ASSERT_TRUE(pump_until([&] { return form.user_field.get_allocated_width() > 1; }));
    pump();
  }

  // Runs while the window and both containers still exist, since the fixture's members are
  // destroyed later.
  void TearDown() override { form.destroy(); }

  // Turns an allocation, which has a position and a size, into the edges that Rect holds, so it
  // can be compared with layout sums directly.
  Rect rect_of(Gtk::Widget &w)
  {
    auto a = w.get_allocation();
    return Rect{a.get_x(), a.get_y(), a.get_x() + a.get_width(), a.get_y() + a.get_height()};
  }

  // Drawing the window also runs the form's paint(), which brings painted() and info_box() up to
  // date. That is why some tests call this and ignore the surface it returns.
  Cairo::RefPtr<Cairo::ImageSurface> shot(const char *name)
  {
    auto s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, area.get_allocated_width(),
                                         area.get_allocated_height());
    auto cr = Cairo::Context::create(s);
    gtk_widget_draw(GTK_WIDGET(win.gobj()), cr->cobj());
    if (const char *dir = std::getenv("UI_DD_SHOTS")) {
      g_mkdir_with_parents(dir, 0755);
      s->write_to_png(std::string(dir) + "/" + name + ".png");
    }
    return s;
  }

  Fakes::CallLog log;
  RecordingControl control{log};
  StoredSettings settings{log};
  Layout::Login form{&control, &settings, &settings};
  Gtk::Window win;
  Gtk::Fixed area, fixed;
  Rect content{4, 0, 356, 556};
  int paints = 0;
};

TEST_F(LoginTest, ChildrenStandWhereTheDialogUnitSumsPutThem)
{
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  // vu() converts vertical dialog units and hu() horizontal ones. Each distance is converted by
  // itself because rounding makes sums differ: with a base 6 pixels wide, 5 horizontal units give
  // 8 pixels, but 10 give 15 and not 16.
  auto vu = [&](int n) { return scale_to_font_height(base, n); };
  auto hu = [&](int n) { return dialog_units_to_pixels_x(base, n); };
  // The form keeps 16 pixels free on both sides, so the fields run from 20 to 340.
  const int l = content.left + 16, rt = content.right - 16, w = rt - l;
  // y is the top of the row under test. Each later step adds the height of the row just checked
  // and the space below it, so a changed distance shifts every expectation after it.
  int y = content.top + vu(7) + 4 + vu(54) + vu(8) + vu(7) + vu(3);
  EXPECT_EQ(rect_of(form.user_field), (Rect{l, y, rt, y + vu(14)}));
  y += vu(14) + vu(8) + vu(3) + vu(4);
  EXPECT_EQ(rect_of(form.password_field), (Rect{l, y, rt, y + vu(14)}));
  y += vu(14) + vu(7);
  EXPECT_EQ(rect_of(form.remember_user).left, l);
  EXPECT_EQ(rect_of(form.remember_user).top, y);
  EXPECT_EQ(rect_of(form.clear_link).right, rt);
  EXPECT_EQ(rect_of(form.clear_link).top, y);
  y += vu(3) + vu(10);
  EXPECT_EQ(rect_of(form.remember_password).top, y);
  y += vu(3) + vu(10);
  EXPECT_EQ(rect_of(form.automatic).top, y);
  y += vu(7) + vu(10);
  // The presence box starts 65 units in from the left and is 85 wide. With a base 6 pixels wide
  // that is 98 and 128 pixels, so it runs from 118 to 246.
  EXPECT_EQ(rect_of(form.presence), (Rect{l + hu(65), y, l + hu(65) + hu(85), y + vu(13)}));
  y += vu(13) + vu(7);
  EXPECT_EQ(rect_of(form.sign_in_button), (Rect{rt - hu(50), y, rt, y + vu(14)}));
  y += vu(14) + vu(7);
  // The animation appears only while the form is busy, so the form must be disabled before the
  // animation can get an allocation to measure.
  form.enable(false);
  ASSERT_TRUE(pump_until([&] { return form.animation.get_allocated_width() > 1; }));
  form.show_status_text("Connecting...");
  pump_until([&] { return form.status_line.get_allocated_width() > 1; });
  EXPECT_EQ(rect_of(form.status_line).right, rt - hu(50));
  EXPECT_EQ(rect_of(form.animation), (Rect{l, y, l + 92, y + vu(13)}));
  form.enable(true);
  pump();
  // The busy row's height is added although the form is enabled again: the space stays reserved,
  // and the link below does not jump when a sign-in starts or ends.
  y += vu(13) + vu(7);
  EXPECT_EQ(rect_of(form.advanced_link).top, y);
  EXPECT_LE(rect_of(form.advanced_link).right, rt);
  (void)w;

  // The painted labels, measured from the paint rectangle (4 px inside the frame's).
  shot("login_form");
  const int top = 4;
  // Stops the test here if fewer labels were painted, because the lines below index the first
  // three.
  ASSERT_GE(form.painted().size(), 3u);
  const auto &painted = form.painted();
  EXPECT_EQ(painted[0].text, string_resource(12320));
  // The label is 68 units down and its field 79, both with the same 4 pixels added. The password
  // label and field are at 97 and 108, so each label starts 8 + 3 units above its field.
  EXPECT_EQ(painted[0].rect.top, top + vu(54) + vu(7) + vu(7));
  EXPECT_EQ(painted[1].text, string_resource(12321));
  EXPECT_EQ(painted[1].rect.top, top + vu(54) + vu(7) + vu(7) + vu(14) + vu(8) + vu(3) + vu(4));
  EXPECT_EQ(painted[2].text, string_resource(12342));
  EXPECT_LE(painted[2].rect.right, rect_of(form.presence).left);
}

TEST_F(LoginTest, StoredPasswordIsSentOnlyUntilTheFieldChanges)
{
  EXPECT_EQ(form.user_field.get_text(), "alice");
  // The field shows a fixed text in place of the stored password. It must never reach the
  // controller, which the loop below checks for each case.
  EXPECT_EQ(form.password_field.get_text(), "MarbleFinch");
  EXPECT_FALSE(form.password_modified());
  EXPECT_EQ(form.presence.state(), 2);

  // What counts is whether the field was changed, not whether it holds text. An untouched field
  // sends the stored password, while an emptied one sends an empty password and does not fall back
  // to the stored one.
  struct Case {
    const char *typed; // null: untouched
    const char *sent;
  } cases[] = {{nullptr, "stored-secret"}, {"new-secret", "new-secret"}, {"", ""}};
  for (const Case &c : cases) {
    // Puts the stored state back, so that text typed in one case does not carry over into the
    // next.
    form.show_stored_credentials();
    if (c.typed)
      form.password_field.set_text(c.typed);
    control.sign_ins.clear();
    ASSERT_TRUE(form.on_ok());
    ASSERT_EQ(control.sign_ins.size(), 1u);
    EXPECT_EQ(control.sign_ins[0].user, "alice");
    EXPECT_EQ(control.sign_ins[0].password, c.sent) << (c.typed ? c.typed : "untouched");
    EXPECT_NE(control.sign_ins[0].password, "MarbleFinch");
    EXPECT_EQ(control.sign_ins[0].presence, 2);
  }
}

TEST_F(LoginTest, PresenceOutsideTheRangeShowsOnline)
{
  // -1 lies below the range and 4 and 7 above it, and all three fall back to state 1. The 2 stored
  // by SetUp is kept as it is.
  for (int stored : {-1, 4, 7}) {
    settings.presence = stored;
    form.show_stored_credentials();
    EXPECT_EQ(form.presence.state(), 1) << stored;
  }
}

TEST_F(LoginTest, CheckBoxChainCorrectsAndEnables)
{
  // SetUp already remembers the user and the password, so with this the chain starts with all
  // three boxes ticked.
  control.automatic = true;
  form.show_stored_credentials();
  ASSERT_TRUE(form.automatic.get_active());
  // Each step is one user click on a box, then the boxes and what the controller got.
  struct Step {
    Gtk::CheckButton *clicked;
    bool u, p, a;
    bool p_enabled, a_enabled;
  } steps[] = {
      {&form.remember_user, false, false, false, false, false},
      {&form.remember_user, true, false, false, true, false},
      {&form.remember_password, true, true, false, true, true},
      {&form.automatic, true, true, true, true, true},
      {&form.remember_password, true, false, false, true, false},
  };
  auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
  int n = 0;
  for (const Step &s : steps) {
    log.clear();
    // set_active() emits the toggled signal as a click would. Boxes that the form corrects in
    // response change as well, yet the controller must be told once per step, with the corrected
    // values.
    s.clicked->set_active(!s.clicked->get_active());
    pump();
    SCOPED_TRACE(n++);
    EXPECT_EQ(form.remember_user.get_active(), s.u);
    EXPECT_EQ(form.remember_password.get_active(), s.p);
    EXPECT_EQ(form.automatic.get_active(), s.a);
    EXPECT_EQ(form.remember_password.get_sensitive(), s.p_enabled);
    EXPECT_EQ(form.automatic.get_sensitive(), s.a_enabled);
    ASSERT_EQ(log.count("ILoginControl.set_remember_options"), 1u);
    for (const auto &c : log.calls()) {
      if (c.name == "ILoginControl.set_remember_options") {
        EXPECT_EQ(c.args, (std::vector<std::string>{flag(s.u), flag(s.p), flag(s.a)}));
      }
    }
  }
}

TEST_F(LoginTest, AccountNotEditableKeepsTheAccountPartsDisabled)
{
  settings.editable = false;
  settings.advanced = false;
  form.show_stored_credentials();
  form.show();
  pump();
  // The casts give the list a single element type; without them the braces would mix pointers to
  // different widget classes and not compile.
  for (Gtk::Widget *w : {static_cast<Gtk::Widget *>(&form.user_field),
                         static_cast<Gtk::Widget *>(&form.password_field),
                         static_cast<Gtk::Widget *>(&form.remember_user),
                         static_cast<Gtk::Widget *>(&form.clear_link),
                         static_cast<Gtk::Widget *>(&form.remember_password)})
    EXPECT_FALSE(w->get_sensitive());
  EXPECT_TRUE(form.automatic.get_sensitive());
  EXPECT_TRUE(form.sign_in_button.get_sensitive());
  EXPECT_FALSE(form.advanced_link.get_visible());
}

TEST_F(LoginTest, BusyFormShowsCancelAndCancelActsOnce)
{
  const Glib::ustring canceling = string_resource(12471);
  // Cancel acts by the controller's state: in WAIT it calls cancel_retry() and leaves the status
  // line hidden, and during a manual login it calls cancel() and shows the canceling text.
  for (int state : {int(WAIT), int(MANUAL_LOGGING_IN)}) {
    control.state = state;
    form.enable(false);
    EXPECT_TRUE(form.cancel_button.get_visible());
    EXPECT_FALSE(form.sign_in_button.get_visible());
    EXPECT_TRUE(form.animation.running());
    // Hides any earlier status, so that a visible line afterwards can only come from on_cancel().
    form.hide_status_text();
    log.clear();
    EXPECT_TRUE(form.on_cancel());
    // The second press is still reported as handled but makes no further controller call, hence
    // the counts of 1.
    EXPECT_TRUE(form.on_cancel());
    if (state == WAIT) {
      EXPECT_EQ(log.count("ILoginControl.cancel_retry"), 1u);
      EXPECT_EQ(log.count("ILoginControl.cancel"), 0u);
      EXPECT_FALSE(form.status_line.get_visible());
    } else {
      EXPECT_EQ(log.count("ILoginControl.cancel"), 1u);
      EXPECT_EQ(form.status_line.get_text(), canceling);
      EXPECT_TRUE(form.status_line.get_visible());
    }
    // Enabling the form also ends the "already cancelled" condition, otherwise the next round's
    // Cancel would make no call.
    form.enable(true);
    EXPECT_FALSE(form.animation.running());
  }
  // Hidden Cancel: not handled.
  EXPECT_FALSE(form.on_cancel());
}

TEST_F(LoginTest, InformationBoxOnlyWithAMessage)
{
  form.set_user_texts("Login failed", "", {});
  area.queue_draw();
  // info_box() is set by painting, so each change of the texts needs a new drawing before the
  // rectangle is checked.
  shot("login_title_only");
  EXPECT_EQ(form.info_box(), Rect{});
  form.set_user_texts("Login failed", "The server did not answer.", {});
  auto s = shot("login_failed");
  EXPECT_NE(form.info_box(), Rect{});
  const Rect box = form.info_box();
  // Samples halfway down the box, away from the corners: the left edge has the border colour and 3
  // pixels further in is the white fill. The mask drops the alpha byte.
  EXPECT_EQ(pixel(s, box.left, box.top + box.height() / 2) & 0xffffff, 0x7e7f81u);
  EXPECT_EQ(pixel(s, box.left + 3, box.top + box.height() / 2) & 0xffffff, 0xffffffu);
  form.clear_user_texts();
  shot("login_cleared");
  EXPECT_EQ(form.info_box(), Rect{});
}

TEST_F(LoginTest, CallsFromAWorkerLandOnTheMainThread)
{
  std::atomic<bool> done{false};
  // Form calls made off the main thread are queued for it, and the log marks for each call whether
  // it ran there. Texts, status and enabling are mixed so that a call applied out of order would
  // show in the final state.
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      form.enable(false);
      form.clear_user_texts();
      form.set_user_texts("Login failed", "retrying " + std::to_string(i), {});
      form.show_status_text("Waiting for next login attempt...");
      form.show_stored_credentials();
    }
    form.hide_status_text();
    form.enable(true);
    done = true;
  });
  // Pumps and repaints while the worker is still adding calls, so painting happens between
  // half-applied sequences.
  for (int i = 0; i < 100; ++i) {
    area.queue_draw();
    pump();
  }
  // The main loop does not run during the join, so the form's calls must queue and return; one
  // that waited for the main thread would hang here.
  worker.join();
  ASSERT_TRUE(pump_until([&] { return done.load() && !form.animation.running(); }));
  pump();
  EXPECT_GE(paints, 1);
  const auto calls = log.calls();
  // At least one read per round of the worker's loop: queued calls must not be merged or dropped.
  EXPECT_GE(log.count("ILoginRead.get_stored_account"), 50u);
  for (const auto &c : calls)
    EXPECT_TRUE(c.main) << c.name;
  // Applied in order: the last calls win.
  EXPECT_EQ(form.message(), "retrying 49");
  EXPECT_FALSE(form.status_line.get_visible());
  EXPECT_TRUE(form.sign_in_button.get_visible());
}

TEST_F(LoginTest, MainThreadCallWaitsBehindQueuedOnes)
{
  // A retry's start notice from its own thread, then the failure handled on the main thread.
  std::thread([&] {
    // The join guarantees that both calls are queued, and not yet applied, when the main thread
    // makes its own. If set_user_texts() and enable(true) then ran at once, the queued calls would
    // follow them, wipe the message and leave the form busy. They must therefore join the end of
    // the queue.
    form.enable(false);
    form.clear_user_texts();
  }).join();
  form.set_user_texts("Login failed", "Wrong password", {});
  form.enable(true);
  ASSERT_TRUE(
      pump_until([&] { return form.sign_in_button.get_visible() && !form.message().empty(); }));
  pump();
  EXPECT_EQ(form.message(), "Wrong password");
  EXPECT_TRUE(form.sign_in_button.get_visible());
}

TEST_F(LoginTest, ClearSignInEmptiesTheForm)
{
  form.on_command(Layout::Login::kForgetSignIn);
  EXPECT_EQ(log.count("ILoginWrite.clear_login"), 1u);
  EXPECT_EQ(form.user_field.get_text(), "");
  EXPECT_EQ(form.password_field.get_text(), "");
  // The stored presence was 2, so state 1 shows that the command resets it too.
  EXPECT_EQ(form.presence.state(), 1);
}

TEST(NormalLayout, OwnsAndAnswersNothing)
{
  Layout::Normal normal;
  EXPECT_TRUE(normal.shows_header());
  EXPECT_FALSE(normal.on_ok());
  EXPECT_FALSE(normal.on_cancel());
  // The pointer is not a real object and serves only for comparison. stack_after() must hand it
  // back without touching it.
  Gtk::Widget *w = reinterpret_cast<Gtk::Widget *>(0x1);
  EXPECT_EQ(normal.stack_after(w), w);
}
} // namespace
