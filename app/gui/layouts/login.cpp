/*
 * Runs the sign-in form: child widgets sit in a Gtk::Fixed, while the message box and field
 * captions are drawn with Cairo. create adds and wires the widgets, layout positions them and
 * paint draws around them, so layout and paint must get the same rectangle and advance by the same
 * row steps. User actions go out as command ids or button handlers, which read the fields and call
 * the control and settings interfaces. Updates of state and text pass through on_gui_thread, so
 * other threads may request them and they take effect in order.
 */
#include "login.h"

#include "dialogs/login_advanced.h"
#include "dialogs/zuna_dialog.h"
#include "string_table.h"

#include "BootstrapConfig.h"

#include "main_loop.h"

#include <gdkmm/general.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/window.h>

namespace Rux::GUI::Layout
{
namespace
{
// Pango units: the designed GUI font height times 1.5, truncated.
std::unique_ptr<Pango::FontDescription> make_title_font()
{
  // Gives nullptr when the default font carries no size; paint then draws the title in the default
  // font.
  auto font = std::make_unique<Pango::FontDescription>(get_default_gui_font());
  const int size = font->get_size();
  if (size <= 0)
    return nullptr;
  // Multiplying first matters in integer arithmetic: 11 * 3 / 2 is 16, whereas 3 / 2 taken first
  // would be 1 and leave the size unchanged.
  const int bigger = size * 3 / 2;
  // Pango scales point sizes by the screen resolution but not absolute ones, so the enlarged font
  // must keep the kind it came with.
  if (font->get_size_is_absolute())
    font->set_absolute_size(bigger);
  else
    font->set_size(bigger);
  return font;
}

void set_link_colour(Gtk::LinkButton &link)
{
  // Built on the first call and shared by every link after that.
  static const Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data("button, button label, label:link, label:visited { color: #333333; }");
    return provider;
  }();
  link.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // A provider added to one style context does not reach child widgets, so the label inside the
  // button needs it too.
  if (auto *label = link.get_child())
    label->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Natural size, in pixels. Callers that need a usable width test for a result of zero or less and
// substitute an estimate.
Size ideal_size(Gtk::Widget &w)
{
  int min = 0, nat = 0, hmin = 0, hnat = 0;
  w.get_preferred_width(min, nat);
  w.get_preferred_height(hmin, hnat);
  return Size{nat, hnat};
}
} // namespace

CommandLink::CommandLink()
{
  set_uri("about:blank");
}

// Turns a click on the link into command_. Returning true tells GTK the click is handled, which
// keeps its default handler from running.
bool CommandLink::on_activate_link()
{
  command_.emit();
  return true; // never opens the address
}

// write may be null and is tested before use; control and read are dereferenced without a test and
// must be valid. The constructing thread is recorded as the owner that on_gui_thread compares
// against, so construct this on the GUI thread.
Login::Login(ILoginControl *control, Settings::ILoginRead *read, Settings::ILoginWrite *write)
    : presence(1), sign_in_button(), cancel_button(), animation(24589, 10, false, 100),
      control_(control), read_(read), write_(write), owner_(g_thread_self()),
      queue_(std::make_shared<Queue>())
{
}

Login::~Login()
{
  // Callbacks still waiting in the main loop hold their own reference to the queue. They see this
  // flag and skip their work, which would otherwise use a destroyed Login.
  queue_->alive = false;
}

void Login::on_gui_thread(std::function<void()> f)
{
  // A main-thread call waits behind calls still queued from other threads, so a retry's
  // "started" notice can never wipe a failure reported after it.
  if (on_main_thread(owner_) && queue_->pending == 0) {
    // Only this path finishes before returning. A queued call takes effect later, even for a
    // caller on the main thread.
    f();
    return;
  }
  ++queue_->pending;
  // The lambda captures the shared queue rather than reaching it through this, so the counter can
  // be updated even after Login is gone.
  on_main_loop([queue = queue_, f = std::move(f)] {
    // Counted down before f runs, so that a nested on_gui_thread call made by f runs at once when
    // nothing else is waiting.
    --queue->pending;
    if (queue->alive)
      f();
  });
}

void Login::create(Gtk::Fixed &parent)
{
  parent_ = &parent;
  // Masks the typed characters; it does not hide the widget.
  password_field.set_visibility(false);
  style_template_edit(user_field);
  style_template_edit(password_field);
  remember_user.set_label(string_resource(12339));
  remember_password.set_label(string_resource(12340));
  automatic.set_label(string_resource(12341));
  sign_in_button.set_label(string_resource(12318));
  cancel_button.set_label(string_resource(2));
  clear_link.set_label(string_resource(12398));
  advanced_link.set_label(string_resource(12359));
  // The widgets start hidden, and no_show_all keeps a show_all on the parent from revealing them;
  // show, enable and show_status_text decide that. The position 0, 0 holds only until layout runs.
  for (Gtk::Widget *w : all_children()) {
    w->set_no_show_all(true);
    w->hide();
    parent.put(*w, 0, 0);
  }
  set_link_colour(clear_link);
  set_link_colour(advanced_link);
  status_line.set_xalign(0);
  status_line.set_yalign(0);
  status_line.set_line_wrap(true);

  user_label_ = string_resource(12320);
  password_label_ = string_resource(12321);
  sign_me_in_label_ = string_resource(12342);
  const Pango::FontDescription &font = get_default_gui_font();
  for (Gtk::Widget *w : std::initializer_list<Gtk::Widget *>{
           &user_field, &password_field, &remember_user, &remember_password, &automatic, &presence,
           &status_line, &sign_in_button, &cancel_button})
    w->override_font(font);
  title_font_ = make_title_font();

  // Set by typing or clearing; show_stored_credentials clears it after putting the placeholder.
  password_field.signal_changed().connect([this] { password_modified_ = true; });
  // set_active also fires toggled. The flag tells a user's click from a change made by
  // set_check_boxes, which would otherwise issue commands of its own.
  remember_user.signal_toggled().connect([this] {
    if (!setting_boxes_)
      command_.emit(kRememberUser);
  });
  remember_password.signal_toggled().connect([this] {
    if (!setting_boxes_)
      command_.emit(kRememberPassword);
  });
  automatic.signal_toggled().connect([this] {
    if (!setting_boxes_)
      command_.emit(kAutomatic);
  });
  clear_link.signal_command().connect([this] { command_.emit(kForgetSignIn); });
  advanced_link.signal_command().connect([this] { command_.emit(kAdvanced); });
  sign_in_button.signal_clicked().connect([this] { on_ok(); });
  cancel_button.signal_clicked().connect([this] { on_cancel(); });

  created_ = true;
  user_field.grab_focus();
}

// Does nothing unless create has run, so a second call is harmless. The parent must still exist
// here, because the widgets are taken out of it.
void Login::destroy()
{
  if (!created_)
    return;
  created_ = false;
  for (Gtk::Widget *w : all_children())
    if (w->get_parent() == parent_)
      parent_->remove(*w);
  animation.stop();
  // With no parent, layout returns early and stack_after hands back its argument.
  parent_ = nullptr;
}

// create, hide and destroy work from this list, so a new widget must be added here to be placed,
// hidden and removed with the rest.
std::vector<Gtk::Widget *> Login::all_children()
{
  return {&user_field, &password_field, &remember_user,  &remember_password,
          &automatic,  &presence,       &sign_in_button, &cancel_button,
          &animation,  &status_line,    &clear_link,     &advanced_link};
}

bool Login::editable()
{
  return read_->account_editable();
}

// True makes the form ready for input; false is the busy state, with Cancel and the animation in
// place of Sign in. Account fields also need editable(), while presence, the buttons and the
// advanced link follow the argument alone.
void Login::enable(bool enable)
{
  on_gui_thread([this, enable] {
    const bool edit = editable();
    user_field.set_sensitive(edit && enable);
    password_field.set_sensitive(edit && enable);
    remember_user.set_sensitive(edit && enable);
    clear_link.set_sensitive(edit && enable);
    remember_password.set_sensitive(edit && enable && remember_user.get_active());
    // Testing one box is enough: set_check_boxes never leaves remember_password ticked without
    // remember_user.
    automatic.set_sensitive(enable && remember_password.get_active());
    presence.set_sensitive(enable);
    sign_in_button.set_sensitive(enable);
    advanced_link.set_sensitive(enable);
    cancel_button.set_sensitive(!enable);
    sign_in_button.set_visible(enable);
    cancel_button.set_visible(!enable);
    animation.set_visible(!enable);
    if (enable)
      animation.stop();
    else
      animation.start();
  });
}

void Login::apply_chain_enabling()
{
  remember_password.set_sensitive(editable() && remember_user.get_active());
  automatic.set_sensitive(remember_user.get_active() && remember_password.get_active());
}

// Each option requires the one before it, so the arguments are reduced first: (true, false, true)
// becomes (true, false, false), and (false, true, true) clears all three.
void Login::set_check_boxes(bool u, bool p, bool a)
{
  p = u && p;
  a = u && p && a;
  setting_boxes_ = true;
  remember_user.set_active(u);
  remember_password.set_active(p);
  automatic.set_active(a);
  setting_boxes_ = false;
  apply_chain_enabling();
}

// Handles a toggle of any of the three boxes by rereading them together. If all are ticked and the
// user name box is cleared, the other two are cleared as well and the control gets one call with
// three false values.
void Login::on_check_box()
{
  const bool u = remember_user.get_active();
  const bool p = u && remember_password.get_active();
  const bool a = u && p && automatic.get_active();
  set_check_boxes(u, p, a);
  control_->set_remember_options(u, p, a);
}

void Login::on_clear_sign_in()
{
  if (write_)
    write_->clear_login();
  // Reloads the form from the settings, so the fields show what is stored after the clearing.
  show_stored_credentials();
}

void Login::on_advanced(Gtk::Window *parent)
{
  // The dialog starts from the stored servers. Edits are written back only on result 1 and when a
  // writer exists; otherwise they are dropped with the dialog.
  Dialog::LoginAdvanced dialog;
  read_->get_advanced_servers(dialog.internal_server, dialog.external_server, dialog.domain);
  if (dialog.DoModal(parent) == 1 && write_)
    write_->store_servers(dialog.internal_server, dialog.external_server, dialog.domain);
}

void Login::on_command(unsigned id)
{
  switch (id) {
  case kAdvanced:
    // get_toplevel returns the topmost ancestor even if it is no window, in which case the cast
    // yields null and the dialog gets no parent.
    on_advanced(parent_ ? dynamic_cast<Gtk::Window *>(parent_->get_toplevel()) : nullptr);
    break;
  case kForgetSignIn:
    on_clear_sign_in();
    break;
  case kRememberUser:
  case kRememberPassword:
  case kAutomatic:
    on_check_box();
    break;
  default:
    break;
  }
}

void Login::show()
{
  // Also settles which of Sign in, Cancel and the animation is visible, so those are missing from
  // the list below. The status line stays as it is until a text is shown.
  enable(true);
  for (Gtk::Widget *w :
       std::initializer_list<Gtk::Widget *>{&user_field, &password_field, &remember_user,
                                            &remember_password, &automatic, &presence, &clear_link})
    w->show();
  advanced_link.set_visible(read_->advanced_allowed());
}

void Login::hide()
{
  for (Gtk::Widget *w : all_children())
    w->hide();
}

// Sets the Tab order with window, if given, ahead of the form's widgets. Returns the last widget
// of the chain so that a caller can continue from it.
Gtk::Widget *Login::stack_after(Gtk::Widget *window)
{
  if (!parent_)
    return window;
  std::vector<Gtk::Widget *> chain;
  if (window)
    chain.push_back(window);
  for (Gtk::Widget *w : std::initializer_list<Gtk::Widget *>{
           &user_field, &password_field, &remember_user, &clear_link, &remember_password,
           &automatic, &presence, &sign_in_button, &advanced_link})
    chain.push_back(w);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  parent_->set_focus_chain(chain);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return &advanced_link;
}

void Login::layout(const Rect &r)
{
  if (!parent_)
    return;
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  auto vu = [&](int n) { return scale_to_font_height(base, n); };
  auto hu = [&](int n) { return dialog_units_to_pixels_x(base, n); };
  auto place = [&](Gtk::Widget &w, int x, int y, int cx, int cy) {
    parent_->move(w, x, y);
    // GTK rejects size requests below -1, and a very narrow window makes the computed widths
    // negative.
    w.set_size_request(std::max(cx, 0), std::max(cy, 0));
  };
  // Margins of 16 pixels: a rectangle from 0 to 300 gives l = 16, rt = 284 and width = 268.
  const int l = r.left + 16, rt = r.right - 16, width = rt - l;

  // Leaves room for the message box and the first caption, which paint draws vu(8) + vu(3) + 4
  // pixels above the field. Each term is scaled separately, here and in minimum_content_size, so
  // rounding adds up alike in both.
  int y = r.top + vu(7) + 4 + vu(54) + vu(8) + vu(7) + vu(3);
  place(user_field, l, y, width, vu(14));
  y += vu(14) + vu(8) + vu(3) + vu(4);
  place(password_field, l, y, width, vu(14));
  y += vu(14) + vu(7);

  Size link = ideal_size(clear_link);
  // Estimate for a link without a measured width: four units per character less 4 pixels, so a
  // label of 6 characters gets vu(24) - 4.
  if (link.cx <= 0)
    link = Size{vu(4 * int(clear_link.get_label().length())) - 4, vu(10)};
  const int link_x = rt - (link.cx + 2);
  place(clear_link, link_x, y, link.cx + 2, link.cy);
  Size box = ideal_size(remember_user);
  if (box.cx <= 0)
    box = Size{link_x - l - 1, vu(10)};
  // Never under the link, also in a window narrower than the form asks.
  place(remember_user, l, y, std::min(box.cx, link_x - l - 1), box.cy);

  y += vu(3) + vu(10);
  box = ideal_size(remember_password);
  if (box.cx <= 0)
    box = Size{width, vu(10)};
  place(remember_password, l, y, box.cx, box.cy);
  y += vu(3) + vu(10);
  box = ideal_size(automatic);
  if (box.cx <= 0)
    box = Size{width, vu(10)};
  place(automatic, l, y, box.cx, box.cy);

  y += vu(7) + vu(10);
  // The indent of hu(65) is where paint draws the caption belonging to the chooser.
  place(presence, l + hu(65), y, hu(85), vu(13));
  // paint centres that caption on this position and leaves it out until laid_out_ is set.
  presence_top_ = y;
  laid_out_ = true;
  y += vu(13) + vu(7);
  const Size button{hu(50), vu(14)};
  place(status_line, l, y, width - button.cx, button.cy + vu(7));
  // Sign in and Cancel share one spot; enable shows only one of them at a time.
  place(sign_in_button, rt - button.cx, y, button.cx, button.cy);
  place(cancel_button, rt - button.cx, y, button.cx, button.cy);
  y += vu(14) + vu(7);
  place(animation, l, y, 92, vu(13));
  y += vu(13) + vu(7);
  const Size advanced = ideal_size(advanced_link);
  place(advanced_link, l, y, advanced.cx > 0 ? advanced.cx : width, vu(8));
}

// Smallest size at which layout fits without squeezing. It repeats layout's sums, so a changed row
// or gap there must be changed here too.
Size Login::minimum_content_size()
{
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  auto vu = [&](int n) { return scale_to_font_height(base, n); };
  auto hu = [&](int n) { return dialog_units_to_pixels_x(base, n); };
  Size link = ideal_size(clear_link);
  if (link.cx <= 0)
    link = Size{vu(4 * int(clear_link.get_label().length())) - 4, vu(10)};
  // Matches the first check box row of layout: with a box of 120 and a link of 80 this gives 203,
  // or 235 with margins, and layout then leaves the box exactly 120.
  int width = ideal_size(remember_user).cx + 1 + link.cx + 2;
  for (Gtk::Widget *w :
       std::initializer_list<Gtk::Widget *>{&remember_password, &automatic, &advanced_link})
    width = std::max(width, ideal_size(*w).cx);
  width = std::max(width, hu(65) + hu(85));
  // The rows' tops as layout puts them, then the link's own height.
  int height = 0;
  for (int n : {7, 54, 8, 7, 3, 14, 8, 3, 4, 14, 7, 3, 10, 3, 10, 7, 10, 13, 7, 14, 7, 13, 7})
    height += vu(n);
  height += 4 + std::max(vu(8), ideal_size(advanced_link).cy);
  return Size{16 + width + 16, height};
}

void Login::paint(const Cairo::RefPtr<Cairo::Context> &cr, Gtk::Widget &window, const Rect &r)
{
  // Rebuilt on every paint: the texts drawn and the rectangles they occupy.
  painted_.clear();
  info_box_ = Rect{};
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  auto vu = [&](int n) { return scale_to_font_height(base, n); };
  auto hu = [&](int n) { return dialog_units_to_pixels_x(base, n); };
  const int l = r.left + 16, rt = r.right - 16;
  auto text_layout = [&](const Glib::ustring &text, const Pango::FontDescription &font) {
    auto layout = window.create_pango_layout(text);
    layout->set_font_description(font);
    return layout;
  };

  cr->save();
  // The message decides whether the box appears; a title alone draws nothing.
  if (!message_.empty()) {
    Rect box{l, r.top + vu(7), rt, r.top + vu(7) + vu(54)};
    info_box_ = box;
    // Cairo centres a stroke on its path, so the half-pixel offset makes the one-pixel border
    // cover whole pixels instead of blurring over two.
    cr->rectangle(box.left + 0.5, box.top + 0.5, box.width() - 1, box.height() - 1);
    cr->set_source_rgb(1, 1, 1);
    // Keeps the path, which the stroke below reuses for the border.
    cr->fill_preserve();
    cr->set_source_rgb(126 / 255.0, 127 / 255.0, 129 / 255.0);
    cr->set_line_width(1);
    cr->stroke();
    deflate_rect(box, hu(7), vu(7));
    if (icon_) {
      Gdk::Cairo::set_source_pixbuf(cr, icon_, box.left, box.top);
      cr->paint();
    }
    // The icon's column stays reserved even when there is no icon.
    box.left += hu(7) + 32;
    cr->set_source_rgb(0, 0, 0);
    if (box.width() > 0) {
      auto title = text_layout(title_, title_font_ ? *title_font_ : get_default_gui_font());
      // Pango takes widths in its own units, PANGO_SCALE to the pixel, and reads -1 as no limit,
      // hence the test for a positive width.
      title->set_width(box.width() * PANGO_SCALE);
      title->set_ellipsize(Pango::ELLIPSIZE_END);
      cr->move_to(box.left, box.top);
      title->show_in_cairo_context(cr);
      painted_.push_back({title_, box});
      box.top += vu(4) + vu(12);
      if (box.height() > 0) {
        auto message = text_layout(message_, get_default_gui_font());
        message->set_width(box.width() * PANGO_SCALE);
        // A positive height limits the layout to that space, whereas a negative one would be read
        // as a number of lines.
        message->set_height(box.height() * PANGO_SCALE);
        message->set_wrap(Pango::WRAP_WORD_CHAR);
        message->set_ellipsize(Pango::ELLIPSIZE_END);
        cr->save();
        // Pango lays out at least one line even if it is taller than the height given, so the clip
        // keeps it inside the box.
        cr->rectangle(box.left, box.top, box.width(), box.height());
        cr->clip();
        cr->move_to(box.left, box.top);
        message->show_in_cairo_context(cr);
        cr->restore();
        painted_.push_back({message_, box});
      }
    }
  }

  cr->set_source_rgb(51 / 255.0, 51 / 255.0, 51 / 255.0);
  auto label = [&](const Glib::ustring &text, int x, int y) {
    auto layout = text_layout(text, get_default_gui_font());
    int w = 0, h = 0;
    layout->get_pixel_size(w, h);
    cr->move_to(x, y);
    layout->show_in_cairo_context(cr);
    painted_.push_back({text, Rect{x, y, x + w, y + h}});
  };
  int y = r.top + vu(54) + vu(7) + vu(7);
  label(user_label_, l, y);
  y += vu(14) + vu(8) + vu(3) + vu(4);
  label(password_label_, l, y);
  if (laid_out_) {
    // Vertically centred in 13 vu from the chooser's top - 4 px, left of the chooser.
    const int top = presence_top_ - 4;
    auto layout = text_layout(sign_me_in_label_, get_default_gui_font());
    int w = 0, h = 0;
    // Measured beforehand because centring needs the height: with vu(13) = 26 and h = 18 the text
    // starts 4 pixels below top.
    layout->get_pixel_size(w, h);
    label(sign_me_in_label_, l, top + (vu(13) - h) / 2);
  }
  cr->restore();
}

bool Login::on_ok()
{
  const Glib::ustring user = user_field.get_text();
  const Glib::ustring password = password_field.get_text();
  // The unique_ptr takes ownership of the returned configuration. Starting from it keeps values
  // the form does not set; a null result means starting with an empty one.
  std::unique_ptr<Kez::BootstrapConfig> config(read_->get_bootstrap_config());
  if (!config)
    config = std::make_unique<Kez::BootstrapConfig>();
  config->user.set(user.raw());
  // Without the flag the field holds the placeholder and the stored password stays.
  if (password_modified_)
    config->password.set(password.raw());
  config->initial_presence.set(presence.state());
  // The configuration is destroyed when this method returns. The buttons do not change here; that
  // is left to enable(false).
  control_->sign_in(*config);
  return true;
}

bool Login::on_cancel()
{
  // A hidden button means no sign-in is running, and false reports that nothing was cancelled.
  if (!cancel_button.get_visible())
    return false;
  if (!cancel_button.get_sensitive())
    return true; // already cancelling
  // Makes a second press a no-op until enable(false) turns the button on again.
  cancel_button.set_sensitive(false);
  // While waiting to retry, only the wait is cancelled and the status text is left alone;
  // otherwise the text is shown before the running attempt is cancelled.
  if (control_->get_state() == WAIT) {
    control_->cancel_retry();
  } else {
    show_status_text(string_resource(12471));
    control_->cancel();
  }
  return true;
}

void Login::show_stored_credentials()
{
  on_gui_thread([this] {
    Glib::ustring user;
    bool stored = false;
    // Any state outside 0 to 3 falls back to 1, the constructor's choice too, so -1 serves as
    // "nothing stored" if the call leaves it untouched.
    int state = -1;
    read_->get_stored_account(user, stored, state);
    user_field.set_text(user);
    password_field.set_text(stored ? kPasswordPlaceholder : "");
    password_modified_ = false;
    set_check_boxes(control_->remembers_user_name(), control_->remembers_password(),
                    control_->signs_in_automatically());
    presence.set_state(state >= 0 && state <= 3 ? state : 1);
  });
}

void Login::set_user_texts(const Glib::ustring &title, const Glib::ustring &message,
                           const Glib::RefPtr<Gdk::Pixbuf> &icon)
{
  // Captured by value, since the call may run after the caller's arguments are gone. paint uses
  // the new texts the next time it draws.
  on_gui_thread([this, title, message, icon] {
    title_ = title;
    message_ = message;
    icon_ = icon;
  });
}

void Login::clear_user_texts()
{
  on_gui_thread([this] {
    title_.clear();
    message_.clear();
    icon_.reset();
  });
}

void Login::show_status_text(const Glib::ustring &text)
{
  on_gui_thread([this, text] {
    status_line.set_text(text);
    if (status_line.get_visible())
      status_line.queue_draw();
    else
      status_line.show();
  });
}

void Login::hide_status_text()
{
  // Empties the text as well as hiding the line, so an old message cannot reappear if the widget
  // is shown again.
  on_gui_thread([this] {
    status_line.set_text("");
    status_line.hide();
  });
}
} // namespace Rux::GUI::Layout
