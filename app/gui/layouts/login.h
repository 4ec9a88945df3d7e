// The main window's sign-in form and the empty layout shown once signed in.
#pragma once

#include "animation_ctrl.h"
#include "gui_helpers.h"
#include "presence.h"
#include "rux_frame_ids.h"
#include "rux_layout.h"
#include "rux_login.h"
#include "rux_settings.h"
#include "zuna_button.h"
#include "zuna_edit.h"

#include <gtkmm/checkbutton.h>
#include <gtkmm/fixed.h>
#include <gtkmm/label.h>
#include <gtkmm/linkbutton.h>

#include <atomic>
#include <memory>

namespace Rux::GUI::Layout
{
// A link that reports its command id instead of opening an address.
class CommandLink : public Gtk::LinkButton
{
public:
  CommandLink();
  sigc::signal<void> &signal_command() { return command_; }

protected:
  bool on_activate_link() override;

private:
  sigc::signal<void> command_;
};

class Login : public ILayout, public ILoginUI
{
public:
  enum : unsigned {
    kUserField = 0x502,
    kPasswordField = 0x503,
    kPresence = 0x504,
  };
  // Its links and check boxes send the main window's commands (kAdvanced to kAutomatic).
  using enum FrameCommand;
  static constexpr const char *kPasswordPlaceholder = "MarbleFinch";

  // write may be null.
  Login(ILoginControl *control, Settings::ILoginRead *read, Settings::ILoginWrite *write);
  ~Login() override;

  bool shows_header() override { return false; }
  void create(Gtk::Fixed &parent) override;
  void destroy() override;
  void show() override;
  void hide() override;
  void paint(const Cairo::RefPtr<Cairo::Context> &cr, Gtk::Widget &window,
             const Rect &content) override;
  Gtk::Widget *stack_after(Gtk::Widget *window) override;
  void layout(const Rect &content) override;
  // The content size the form needs with the font in use: its widest row side by side and its
  // rows down to the "Advanced" link's bottom, each as tall as the dialog units or the widget
  // asks, whichever is more.
  Size minimum_content_size();
  bool on_ok() override;
  bool on_cancel() override;

  void show_stored_credentials() override;
  void set_user_texts(const Glib::ustring &title, const Glib::ustring &message,
                      const Glib::RefPtr<Gdk::Pixbuf> &icon) override;
  void clear_user_texts() override;
  void show_status_text(const Glib::ustring &text) override;
  void hide_status_text() override;
  // From any thread, like the operations above.
  void enable(bool enable);

  // The frame forwards the children's commands (0x506, 0x507, 0x508..0x50a) here.
  void on_command(unsigned id);
  // What the children report, by control id.
  sigc::signal<void, unsigned> &signal_command() { return command_; }

  void on_advanced(Gtk::Window *parent);
  void on_clear_sign_in();
  void on_check_box();

  // The form's parts, for the frame and the tests.
  ZunaEdit user_field, password_field;
  Gtk::CheckButton remember_user, remember_password, automatic;
  PresenceButton presence;
  ZunaButton sign_in_button, cancel_button;
  AnimationCtrl animation;
  Gtk::Label status_line;
  CommandLink clear_link, advanced_link;

  bool password_modified() const { return password_modified_; }
  const Glib::ustring &title() const { return title_; }
  const Glib::ustring &message() const { return message_; }
  // The painted texts and where paint put them (zero until painted).
  struct PaintedText {
    Glib::ustring text;
    Rect rect;
  };
  const std::vector<PaintedText> &painted() const { return painted_; }
  const Rect &info_box() const { return info_box_; }

private:
  // Runs f now on the main thread, else queues it there behind earlier calls.
  void on_gui_thread(std::function<void()> f);
  void set_check_boxes(bool u, bool p, bool a);
  void apply_chain_enabling();
  bool editable();
  std::vector<Gtk::Widget *> all_children();
  Gtk::Widget *window_of(unsigned id);

  ILoginControl *control_;
  Settings::ILoginRead *read_;
  Settings::ILoginWrite *write_;
  GThread *owner_;
  // Shared with the calls queued on the main loop, which may outlive the form.
  struct Queue {
    std::atomic<bool> alive{true};
    std::atomic<int> pending{0};
  };
  std::shared_ptr<Queue> queue_;
  Gtk::Fixed *parent_ = nullptr;
  bool created_ = false;
  bool setting_boxes_ = false;
  bool laid_out_ = false;
  int presence_top_ = 0;
  bool password_modified_ = false;
  std::unique_ptr<Pango::FontDescription> title_font_;
  Glib::ustring title_, message_;
  Glib::RefPtr<Gdk::Pixbuf> icon_;
  Glib::ustring user_label_, password_label_, sign_me_in_label_;
  std::vector<PaintedText> painted_;
  Rect info_box_{};
  sigc::signal<void, unsigned> command_;
};

// Signed in: the header and the list windows fill the window; this layout has nothing.
class Normal : public ILayout
{
public:
  bool shows_header() override { return true; }
  void create(Gtk::Fixed &) override {}
  void destroy() override {}
  void show() override {}
  void hide() override {}
  void paint(const Cairo::RefPtr<Cairo::Context> &, Gtk::Widget &, const Rect &) override {}
  Gtk::Widget *stack_after(Gtk::Widget *window) override { return window; }
  void layout(const Rect &) override {}
  bool on_ok() override { return false; }
  bool on_cancel() override { return false; }
};
} // namespace Rux::GUI::Layout
