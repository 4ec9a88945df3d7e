// The dialogs on a real X server: template layout in the GUI font, the background gradient,
// modal runs with their ending ids, and the contact, yes/no and server dialogs' input rules.
// Run with an XDG_CONFIG_HOME whose GTK settings choose the font DIALOG_TEST_FONT names.
#include "about_box.h"
#include "contact_dialogs.h"
#include "kez_openbox.h"
#include "login_advanced.h"

#include <gtest/gtest.h>
// After gtest: X11's macros (None, Bool) would clash with it.
#include <gdk/gdkx.h>
#include <gtkmm/main.h>

#include <cstdlib>
#include <functional>
#include <thread>

using namespace Rux::GUI;
using namespace Rux::GUI::Dialog;

namespace
{
// Runs the main loop for about the given time, and at least once even for 0 ms.
void pump(int ms = 20)
{
  const gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  do {
    // The time is checked here too because run_modal()'s idle handler is always ready: without the
    // check this inner loop would not end.
    while (g_main_context_iteration(nullptr, FALSE) && g_get_monotonic_time() < end) {
    }
    g_usleep(2000);
  } while (g_get_monotonic_time() < end);
}

// Waits (up to 10 s, a loaded machine) until ready() holds.
bool pump_until(const std::function<bool()> &ready)
{
  const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  // The condition is tested before the deadline, so one that already holds returns at once without
  // running the loop.
  while (!ready()) {
    if (g_get_monotonic_time() > end)
      return false;
    pump(10);
  }
  return true;
}

class DialogTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    static int argc = 0;
    static char **argv = nullptr;
    // A function-local static, so GTK is initialised once and stays up until the process ends.
    static Gtk::Main kit(argc, argv);
  }
};

// A step may set this to hold the next step back until it answers true (a button's click
// arrives a moment after its activation).
std::function<bool()> gate;

// Runs dialog modally; each step runs from a timeout of the nested loop once the dialog is
// mapped and laid out and idle callbacks have run, so the steps show both keep flowing.
template <class D>
int run_modal(D &dialog, std::vector<std::function<void()>> steps, Gtk::Window *parent = nullptr)
{
  size_t next = 0;
  // ticks counts timer calls that ran no step, over the whole run and not per step. Past 1000 of
  // them, at 15 ms each some 15 s, the dialog is ended with -2 so that a stuck test fails instead
  // of hanging.
  int idles = 0, ticks = 0;
  sigc::connection idle = Glib::signal_idle().connect([&] {
    ++idles;
    // Returning true keeps the handler connected, so it goes on running for as long as the loop
    // does.
    return true;
  });
  sigc::connection timer = Glib::signal_timeout().connect(
      [&] {
        // GTK reports a width of 1 for a widget not yet laid out, so a larger one means sizes and
        // positions can be trusted by the steps.
        const bool ready = dialog.get_mapped() && dialog.core().fixed().get_allocated_width() > 1 &&
                           idles > 0 && (!gate || gate());
        if (ready && next < steps.size()) {
          // Cleared before the step runs, because the step may set a gate for the one after it;
          // clearing it afterwards would lose that.
          gate = nullptr;
          steps[next++]();
        } else if (++ticks > 1000)
          dialog.EndDialog(-2); // a step forgot to end it
        return true;
      },
      15);
  // Blocks in the dialog's own loop until a step, or the limit above, ends it.
  const int result = dialog.DoModal(parent);
  // A gate left by an unfinished run must not hold back the next dialog's first step.
  gate = nullptr;
  // Both handlers capture this function's locals by reference, so they must be gone before it
  // returns.
  timer.disconnect();
  idle.disconnect();
  EXPECT_GT(idles, 0) << "idle callbacks ran during the modal loop";
  EXPECT_EQ(next, steps.size()) << "every step ran before the dialog ended";
  return result;
}

// Compares the allocation of each visible control with the rectangle its template gives in the
// dialog's own base units. The dialog has to be mapped and laid out already.
void expect_laid_out_as_template(DialogCore &core, const char *name)
{
  SCOPED_TRACE(name);
  const Size client = core.client_size();
  EXPECT_EQ(core.fixed().get_allocated_width(), client.cx);
  EXPECT_EQ(core.fixed().get_allocated_height(), client.cy);
  int checked = 0;
  for (const TemplateControl &c : core.dialog_template().controls) {
    Gtk::Widget *w = core.control(c.id);
    ASSERT_NE(w, nullptr) << "control " << c.id;
    // A hidden control is given no allocation, so there is nothing to compare.
    if (!w->get_visible())
      continue;
    int x = 0, y = 0;
    // Allocations are not relative to the client area, so the control's origin is translated into
    // the fixed container's coordinates first.
    w->translate_coordinates(core.fixed(), 0, 0, x, y);
    const Rect want = template_rect(core.base(), c);
    EXPECT_EQ((Rect{x, y, x + w->get_allocated_width(), y + w->get_allocated_height()}), want)
        << "control " << c.id;
    ++checked;
  }
  // Without this, a template whose controls were all skipped would pass unnoticed.
  EXPECT_GT(checked, 0);
}

TEST_F(DialogTest, GuiFontIsTheOneConfigured)
{
  const char *want = std::getenv("DIALOG_TEST_FONT");
  ASSERT_NE(want, nullptr) << "DIALOG_TEST_FONT names the configured font";
  EXPECT_EQ(get_default_gui_font().to_string(), want);
}

TEST_F(DialogTest, EveryTemplateLaidOutInDialogUnitsOfTheGuiFont)
{
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  // 232 x 89 units with this font's base, each edge converted on its own.
  EXPECT_EQ(template_client_size(base, AddContact::dialog_template()),
            (Size{mul_div(232, base.width, 4), mul_div(89, base.height, 8)}));

  EditContact edit("Bob", "sip:bob@example.com");
  YesNoDialog yes_no("Title", "Question?");
  LoginAdvanced advanced;
  run_modal(edit, {[&] {
              expect_laid_out_as_template(edit.core(), "edit contact");
              // The frame: 1-pixel borders and a 32-pixel caption band.
              const Size c = edit.core().client_size();
              EXPECT_EQ(edit.get_allocated_width(), c.cx + 2);
              // 33 is the 32-pixel caption band and one 1-pixel border; the width above gains a
              // border on each side.
              EXPECT_EQ(edit.get_allocated_height(), c.cy + 33);
              edit.EndDialog(IDCANCEL);
            }});
  run_modal(yes_no, {[&] {
              expect_laid_out_as_template(yes_no.core(), "yes/no");
              yes_no.EndDialog(IDCANCEL);
            }});
  run_modal(advanced, {[&] {
              expect_laid_out_as_template(advanced.core(), "advanced");
              advanced.EndDialog(IDCANCEL);
            }});

  AboutBox about;
  about.load({}, {});
  // The about box is a page and not a modal dialog, so a plain window hosts it and the test pumps
  // until it has been laid out.
  Gtk::Window host;
  host.add(about.widget());
  host.show_all();
  ASSERT_TRUE(pump_until([&] { return about.widget().get_allocated_width() > 1; }));
  expect_laid_out_as_template(about.core(), "about");
  EXPECT_EQ(about.get_title(), "About");
  EXPECT_EQ(about.core().static_control(AboutBox::kProduct)->get_text(), "BRASOLIN Zuna");
  EXPECT_EQ(about.core().static_control(AboutBox::kVersion)->get_text(),
            "Version 4.0 dev build 7438");
  EXPECT_EQ(about.core().static_control(AboutBox::kLegal)->get_text(),
            "\u00A9 BRASOLIN. All rights reserved.");
  // A page with nothing to set must report no changes.
  Rux::Settings::ValueMap changes;
  about.collect(changes);
  EXPECT_TRUE(changes.empty());
}

// A tall dialog of its own, with statics near the top and far down.
class TallDialog : public ZunaDialog<TallDialog>
{
public:
  TallDialog() : ZunaDialog(true) {}
  static const DialogTemplate &dialog_template()
  {
    static const DialogTemplate t{1,
                                  200,
                                  300,
                                  false,
                                  false,
                                  {{10, ControlKind::Static, 7, 4, 180, 40},
                                   {11, ControlKind::Static, 7, 250, 180, 40},
                                   {IDOK, ControlKind::DefPushButton, 140, 280, 50, 14}}};
    return t;
  }

protected:
  void on_init_dialog() override
  {
    set_window_text("Tall");
    set_static_text(10, "A");
    set_static_text(11, "B");
    attach_button(ok, IDOK, "OK");
  }
  ZunaButton ok;
};

// Returns the colour as 0xRRGGBB. The stride is in bytes, so it is added before the cast to 32-bit
// pixels, and the mask drops the alpha byte.
uint32_t pixel(const Cairo::RefPtr<Cairo::ImageSurface> &s, int x, int y)
{
  s->flush();
  const auto *row = reinterpret_cast<const uint32_t *>(s->get_data() + y * s->get_stride());
  return row[x] & 0xFFFFFF;
}

TEST_F(DialogTest, GradientBehindTheClientAreaAndItsStatics)
{
  TallDialog tall;
  run_modal(tall, {[&] {
              auto shot = Cairo::ImageSurface::create(
                  Cairo::FORMAT_ARGB32, tall.get_allocated_width(), tall.get_allocated_height());
              // Draws the widget tree into an image, so the check does not depend on what else
              // covers the window on the screen.
              gtk_widget_draw(GTK_WIDGET(tall.gobj()), Cairo::Context::create(shot)->cobj());
              int cx = 0, cy = 0;
              // The image includes the frame, so client coordinates are shifted by the client
              // area's origin within the window.
              tall.core().fixed().translate_coordinates(tall, 0, 0, cx, cy);
              const int h = tall.core().client_size().cy;
              ASSERT_GT(h, 260);
              // Away from the controls, at the right edge of the client area.
              const int x = cx + tall.core().client_size().cx - 3;
              EXPECT_EQ(pixel(shot, x, cy), 0xE1E1E1u);
              const int mid = int(pixel(shot, x, cy + 100) & 0xFF);
              // Half way down the 200 pixels: 225 + (248 - 225) * 100 / 200 = 236.5, which a whole
              // colour value can only meet within 1.
              EXPECT_NEAR(mid, 0xE1 + (0xF8 - 0xE1) * 100.0 / 200.0, 1.0);
              for (int y : {200, 230, h - 1})
                EXPECT_EQ(pixel(shot, x, cy + y), 0xF8F8F8u) << "row " << y;
              // Inside the statics' rectangles, right of their one-letter texts.
              const Rect top = tall.core().rect_of(10), low = tall.core().rect_of(11);
              // Two pixels inside the right edge, where the one-letter text does not reach and
              // only the background shows.
              const int in_x = cx + top.right - 2;
              const int top_y = top.top + top.height() / 2;
              EXPECT_NEAR(int(pixel(shot, in_x, cy + top_y) & 0xFF),
                          int(dialog_background_at(top_y, h) & 0xFF), 1);
              EXPECT_EQ(pixel(shot, in_x, cy + low.top + 5), 0xF8F8F8u);
              tall.EndDialog(IDOK);
            }});
  // A client area shorter than 200 pixels ends the gradient at its bottom.
  EXPECT_EQ(dialog_background_at(0, 80), 0xE1E1E1u);
  // With a height of 80 the end colour is reached at row 80, not 200.
  EXPECT_EQ(dialog_background_at(80, 80), 0xF8F8F8u);
  EXPECT_EQ(dialog_background_at(500, 300), 0xF8F8F8u);
}

// Hands a key press and release straight to GTK, without going through the X server, so the window
// needs no keyboard focus from a window manager. It must be realised, as its GdkWindow is used.
void send_key(Gtk::Window &window, guint keyval)
{
  GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent *e = gdk_event_new(type);
    // The event takes its own reference, which gdk_event_free() releases.
    e->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
    e->key.keyval = keyval;
    // A hand-made event has no device, and GTK's key handling may ask for one.
    gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

TEST_F(DialogTest, EscapeCloseAndCommandIdsEndTheDialog)
{
  Gtk::Window parent;
  parent.set_default_size(300, 200);
  parent.show();
  ASSERT_TRUE(pump_until([&] { return parent.get_mapped(); }));
  struct Case {
    const char *what;
    std::function<void(AddContact &)> act;
    int result;
  };
  // Every way of leaving without saving ends in IDCANCEL, whether by key, caption, command or
  // button. Any other id, like IDIGNORE here, comes back from the modal run as it is.
  const Case cases[] = {
      {"Escape", [](AddContact &d) { send_key(d, GDK_KEY_Escape); }, IDCANCEL},
      {"caption close", [](AddContact &d) { d.close(); }, IDCANCEL},
      {"command 257", [](AddContact &d) { d.command(kCancelCommand, 0); }, IDCANCEL},
      {"Cancel button", [](AddContact &d) { d.cancel_button.clicked(); }, IDCANCEL},
      {"id 5 with a code", [](AddContact &d) { d.command(IDIGNORE, 1); }, IDIGNORE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AddContact dialog("Bob", "sip:bob");
    const int result = run_modal(dialog, {[&] {
                                   // A modal run makes the parent insensitive for its duration and
                                   // must restore it afterwards, whichever way the dialog ended.
                                   EXPECT_FALSE(parent.get_sensitive());
                                   c.act(dialog);
                                 }},
                                 &parent);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(parent.get_sensitive());
    EXPECT_FALSE(dialog.get_visible());
    // Members stay as given.
    EXPECT_EQ(dialog.name, "Bob");
    EXPECT_EQ(dialog.address, "sip:bob");
  }
}

TEST_F(DialogTest, EndFromAnotherThreadIsHandedToTheMainLoop)
{
  LoginAdvanced dialog;
  EXPECT_EQ(run_modal(dialog, {[&] {
                        std::thread worker([&] { dialog.EndDialog(IDOK); });
                        // The join blocks the main thread, so EndDialog() has to return without
                        // waiting for the main loop; if it waited, the two would deadlock here.
                        worker.join();
                        // Not ended yet: the main loop runs the call.
                        EXPECT_TRUE(dialog.get_visible());
                      }}),
            IDOK);
}

TEST_F(DialogTest, AddContactTrimsAndRefusesEmptyFields)
{
  {
    AddContact dialog("", "");
    EXPECT_EQ(run_modal(dialog, {[&] {
                          dialog.name_field.set_text("  Bob Smith  ");
                          dialog.address_field.set_text(" sip:bob@example.com ");
                          // Save trims both fields and stores them in the members, which is where
                          // the caller reads them after IDOK.
                          dialog.save_button.clicked();
                        }}),
              IDOK);
    EXPECT_EQ(dialog.name, "Bob Smith");
    EXPECT_EQ(dialog.address, "sip:bob@example.com");
  }
  {
    // A bare scheme, in any case, flags the address field and keeps the dialog open.
    AddContact dialog("Bob", "SIP:");
    EXPECT_EQ(run_modal(dialog, {[&] { dialog.save_button.clicked(); },
                                 [&] {
                                   // The refused save left the dialog open, so the run goes on to
                                   // this step. The balloon points at the field at fault, which
                                   // also takes the focus so the user can correct it.
                                   ASSERT_NE(dialog.balloon(), nullptr);
                                   EXPECT_TRUE(dialog.balloon()->get_visible());
                                   EXPECT_EQ(dialog.balloon_field(), unsigned(kAddressField));
                                   EXPECT_EQ(dialog.balloon()->get_relative_to(),
                                             &dialog.address_field);
                                   EXPECT_TRUE(dialog.address_field.has_focus());
                                   EXPECT_TRUE(dialog.get_visible());
                                   dialog.address_field.set_text("sip:1");
                                   // Typing dismisses the balloon.
                                 },
                                 [&] {
                                   EXPECT_FALSE(dialog.balloon()->get_visible());
                                   // With an address after the scheme the same button now succeeds
                                   // and ends the run.
                                   dialog.save_button.clicked();
                                 }}),
              IDOK);
    EXPECT_EQ(dialog.address, "sip:1");
  }
  {
    // Both empty: only the name is flagged. Enter in a field is Save.
    AddContact dialog(" ", "");
    EXPECT_EQ(run_modal(dialog, {[&] {
                                   dialog.name_field.activate();
                                   // Enter reaches Save a moment later, so the next step is held
                                   // until the balloon exists.
                                   gate = [&] { return dialog.balloon() != nullptr; };
                                 },
                                 [&] {
                                   ASSERT_NE(dialog.balloon(), nullptr);
                                   EXPECT_EQ(dialog.balloon_field(), unsigned(kNameField));
                                   EXPECT_TRUE(dialog.name_field.has_focus());
                                   send_key(dialog, GDK_KEY_Escape);
                                 }}),
              IDCANCEL);
    // The name went in as " " and comes out trimmed to "", even though the dialog was cancelled.
    EXPECT_EQ(dialog.name, "");
  }
}

TEST_F(DialogTest, DeleteOnlyInTheEditDialog)
{
  AddContact add("Bob", "sip:bob");
  EXPECT_EQ(run_modal(add, {[&] {
                              // The add dialog has the same button in its template but hides it,
                              // and must keep it out of the tab order too.
                              EXPECT_FALSE(add.delete_button.get_visible());
                              EXPECT_FALSE(add.delete_button.get_can_focus());
                              EXPECT_EQ(add.get_title(), "New contact");
                              // Tab walks the fields and buttons without reaching Delete.
                              for (int i = 0; i < 8; ++i) {
                                add.child_focus(Gtk::DIR_TAB_FORWARD);
                                EXPECT_FALSE(add.delete_button.has_focus());
                              }
                              add.command(kDeleteButton, 0); // ignored here
                            },
                            [&] {
                              // Checked a step later, after the loop has run again, so that an end
                              // wrongly started by the command above would have taken effect.
                              EXPECT_TRUE(add.get_visible());
                              add.EndDialog(IDCANCEL);
                            }}),
            IDCANCEL);

  EditContact edit("", "");
  EXPECT_EQ(run_modal(edit, {[&] {
                        EXPECT_TRUE(edit.delete_button.get_visible());
                        EXPECT_EQ(edit.get_title(), "Edit contact");
                        // Delete returns its own id even with both fields empty, since the caller
                        // only needs to know that the contact should go.
                        edit.delete_button.clicked(); // no checks of the empty fields
                      }}),
            kDeleteButton);
}

TEST_F(DialogTest, YesNoAnswerStartsNo)
{
  struct Case {
    const char *what;
    std::function<void(YesNoDialog &)> act;
    int result;
    bool answer;
  };
  // answer is false after Yes and true after everything else, so true stands for no, and closing
  // the dialog counts as no.
  const Case cases[] = {
      {"Yes", [](YesNoDialog &d) { d.yes_button.clicked(); }, IDYES, false},
      {"No", [](YesNoDialog &d) { d.no_button.clicked(); }, IDNO, true},
      {"Escape", [](YesNoDialog &d) { send_key(d, GDK_KEY_Escape); }, IDCANCEL, true},
      {"closed", [](YesNoDialog &d) { d.close(); }, IDCANCEL, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Given ids instead of texts, the dialog looks up its title and question in the string
    // resources; the literals below are the texts for these two.
    YesNoDialog dialog(13345u, 13346u);
    EXPECT_EQ(run_modal(dialog, {[&] {
                          EXPECT_EQ(dialog.get_title(), "Contact exists");
                          EXPECT_EQ(
                              dialog.core().static_control(YesNoDialog::kQuestion)->get_text(),
                              "The contact is already present in the contact list. Do you "
                              "want to add a duplicate?");
                          c.act(dialog);
                        }}),
              c.result);
    EXPECT_EQ(dialog.answer, c.answer);
  }
}

TEST_F(DialogTest, AdvancedTrimsAndAllowsEmptyValues)
{
  {
    LoginAdvanced dialog;
    // Members set before the run fill the fields; OK writes the fields back trimmed.
    dialog.internal_server = "old.internal";
    EXPECT_EQ(run_modal(dialog, {[&] {
                          EXPECT_EQ(dialog.internal_field.get_text(), "old.internal");
                          EXPECT_EQ(dialog.get_title(), "Advanced");
                          dialog.internal_field.set_text("\tint.example.com ");
                          dialog.external_field.set_text(" ext.example.com");
                          dialog.domain_field.set_text("  example.com  ");
                          dialog.ok_button.clicked();
                        }}),
              IDOK);
    EXPECT_EQ(dialog.internal_server, "int.example.com");
    EXPECT_EQ(dialog.external_server, "ext.example.com");
    EXPECT_EQ(dialog.domain, "example.com");
  }
  {
    LoginAdvanced dialog;
    // Unlike the contact dialogs, this one accepts empty fields: OK must replace the old values
    // with empty ones, not keep them.
    dialog.internal_server = "a";
    dialog.external_server = "b";
    dialog.domain = "c";
    EXPECT_EQ(run_modal(dialog, {[&] {
                          dialog.internal_field.set_text("");
                          dialog.external_field.set_text("");
                          dialog.domain_field.set_text("");
                          dialog.ok_button.clicked();
                        }}),
              IDOK);
    EXPECT_EQ(dialog.internal_server, "");
    EXPECT_EQ(dialog.external_server, "");
    EXPECT_EQ(dialog.domain, "");
  }
  {
    LoginAdvanced dialog;
    dialog.domain = "kept";
    EXPECT_EQ(run_modal(dialog, {[&] {
                          dialog.domain_field.set_text("changed");
                          dialog.cancel_button.clicked();
                        }}),
              IDCANCEL);
    // Cancel leaves the member alone, although the field had been changed.
    EXPECT_EQ(dialog.domain, "kept");
  }
}

TEST(DialogTrim, UnicodeWhiteSpaceOnBothEnds)
{
  const struct {
    const char *in, *out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  Bob  ", "Bob"},
      {"\t\n a b \r", "a b"},
      {"\u00A0\u3000sip:x\u2003", "sip:x"}, // no-break, ideographic and em spaces
      {"x", "x"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(DialogCentre, CentredOverTheReferenceAndKeptInsideTheMonitors)
{
  // Corner case: the reference's centre is (1350, 1100), so a 300 x 150 dialog would start at
  // (1200, 1025); it is pulled back to 1280 - 300 = 980 and 1024 - 150 = 874. A dialog larger than
  // the screen starts at (0, 0), so its top left, with the caption, stays reachable.
  const Rect screen{0, 0, 1280, 1024};
  const struct {
    Rect reference;
    Size size;
    int x, y;
  } cases[] = {
      {{100, 100, 500, 400}, {200, 100}, 200, 200},    // plain centring
      {{1200, 950, 1500, 1250}, {300, 150}, 980, 874}, // bottom-right corner, partly off
      {{-300, -200, 100, 100}, {300, 150}, 0, 0},      // top-left corner, partly off
      {{0, 0, 100, 100}, {2000, 1500}, 0, 0},          // larger than the screen
      {{1300, 100, 1500, 300}, {100, 100}, 1180, 150}, // reference right of the screen
  };
  for (const auto &c : cases) {
    // Start values that no case expects, so a result left unset would show.
    int x = -1, y = -1;
    centre_in(c.reference, c.size, screen, x, y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
  // Two monitors side by side: the union is the bound.
  int x = 0, y = 0;
  // Centred at (2500, 100) the dialog would start at 2350; the right edge of the union limits it
  // to 2560 - 300 = 2260. The y of 100 - 50 = 50 needs no correction.
  centre_in(Rect{2400, 0, 2600, 200}, Size{300, 100}, Rect{0, 0, 2560, 1024}, x, y);
  EXPECT_EQ(x, 2260);
  EXPECT_EQ(y, 50);
}
} // namespace

namespace
{
// Under openbox (started here, stopped by its pid): a parent hanging off the bottom-right
// corner of the screen still gets its dialog fully on screen.
TEST_F(DialogTest, CornerDialogFullyOnScreenUnderAWindowManager)
{
  kez_test::Openbox wm;
  const bool wm_up = wm.start(3000);
  const Rect bounds = monitors_union();
  // The outcome is asserted only after wm.stop() below, as a fatal failure here would return
  // before the window manager was stopped.
  if (wm_up) {
    Gtk::Window parent;
    parent.set_default_size(400, 300);
    // Leaves 120 x 90 pixels of the 400 x 300 parent on the screen, so a dialog merely centred
    // over it would hang off the corner.
    parent.move(bounds.right - 120, bounds.bottom - 90);
    parent.show();
    ASSERT_TRUE(pump_until([&] { return parent.get_mapped(); }));
    pump(200);
    YesNoDialog dialog("Corner", "Fully on screen?");
    EXPECT_EQ(run_modal(dialog,
                        {[&] {
                           // This gate waits rather than tests: it gives the window manager 300 ms
                           // to place the dialog before the next step measures it. The nested pump
                           // does not call run_modal()'s timer again, since GLib does not dispatch
                           // a source that is already being dispatched.
                           gate = [&] {
                             pump(300);
                             return true;
                           };
                         },
                         [&] {
                           GdkRectangle r{};
                           // The frame extents include any decoration the window manager adds, so
                           // the whole visible window is checked and not just its client part.
                           gdk_window_get_frame_extents(dialog.get_window()->gobj(), &r);
                           EXPECT_GE(r.x, bounds.left);
                           EXPECT_GE(r.y, bounds.top);
                           EXPECT_LE(r.x + r.width, bounds.right);
                           EXPECT_LE(r.y + r.height, bounds.bottom);
                           dialog.EndDialog(IDNO);
                         }},
                        &parent),
              IDNO);
  }
  wm.stop();
  ASSERT_TRUE(wm_up) << "openbox did not come up";
}
} // namespace
