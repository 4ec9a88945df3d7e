// The frame every dialog of the main window shares: our drawn caption and borders, a client area
// laid out from a dialog template in dialog units of the GUI font, the light-grey gradient behind
// the controls, command ids that end the dialog, and a modal run that keeps the main loop going.
#pragma once

#include "command_ids.h"
#include "gui_helpers.h"
#include "string_table.h"
#include "zuna_button.h"
#include "zuna_edit.h"
#include "zunaui-frame-window.h"

#include <glib.h>
#include <glibmm/main.h>
#include <gtkmm/fixed.h>
#include <gtkmm/label.h>

#include <map>
#include <memory>
#include <vector>

namespace Rux::GUI
{
// A menu or accelerator command that cancels the dialog.
constexpr unsigned kCancelCommand = 257;

// Colours of every dialog.
constexpr uint32_t kDialogGradientTop = 0xFFE1E1E1;    // ARGB, at the client's top
constexpr uint32_t kDialogGradientBottom = 0xFFF8F8F8; // ARGB, from kDialogGradientHeight down
constexpr int kDialogGradientHeight = 200;
constexpr uint32_t kStaticTextColor = 0x333333; // COLORREF of static texts
constexpr uint32_t kDisabledTextColor = 0x817F7E;

enum class ControlKind {
  Static,         // left-aligned text, words wrapped
  CenteredStatic, // centred text, words wrapped
  Edit,           // a ZunaEdit the dialog attaches
  PushButton,     // a ZunaButton the dialog attaches
  DefPushButton,  // the same, activated by Enter
  Custom,         // any other widget the dialog attaches
};

struct TemplateControl {
  unsigned id;
  ControlKind kind;
  int x, y, cx, cy; // dialog units
};

struct DialogTemplate {
  unsigned id;
  int cx, cy; // client size in dialog units
  bool minimize_maximize = false;
  bool resizable = false;
  std::vector<TemplateControl> controls;
};

// The template rectangle of a control in client pixels: each edge converted on its own.
Rect template_rect(const DialogBase &base, const TemplateControl &control);
// The client size of a template in pixels.
Size template_client_size(const DialogBase &base, const DialogTemplate &t);

// The background colour (0xRRGGBB) at client row y of a client area client_height high.
uint32_t dialog_background_at(int y, int client_height);
// Paints the background gradient over area (client coordinates) of a client area client_height
// high; cr's origin is the client area's top-left corner.
void paint_dialog_background(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &area,
                             int client_height);

// The top-left corner of a window of the given size centred over reference and then kept
// inside bounds (when it is larger than bounds, its top-left edge wins).
void centre_in(const Rect &reference, const Size &size, const Rect &bounds, int &x, int &y);
// The union of the geometry of every monitor of the default display.
Rect monitors_union();

// A Gtk::Fixed that gives every child exactly its template rectangle, whatever the child's
// theme would ask for, and asks for the template's client size itself.
class TemplateFixed : public Gtk::Fixed
{
public:
  void set_client_size(const Size &size);
  void place(Gtk::Widget &widget, const Rect &rect);

protected:
  void on_size_allocate(Gtk::Allocation &allocation) override;
  void on_remove(Gtk::Widget *widget) override;
  void get_preferred_width_vfunc(int &minimum, int &natural) const override;
  void get_preferred_height_vfunc(int &minimum, int &natural) const override;

private:
  Size size_;
  std::vector<std::pair<Gtk::Widget *, Rect>> rects_;
};

// The parts of a dialog that do not depend on its class.
class DialogCore
{
public:
  explicit DialogCore(const DialogTemplate &t);
  DialogCore(const DialogCore &) = delete;
  DialogCore &operator=(const DialogCore &) = delete;
  ~DialogCore();

  const DialogTemplate &dialog_template() const { return template_; }
  const DialogBase &base() const { return base_; }
  TemplateFixed &fixed() { return fixed_; }
  Size client_size() const { return template_client_size(base_, template_); }
  // The control's template entry; null when the template has none.
  const TemplateControl *find(unsigned id) const;
  Rect rect_of(unsigned id) const;

  // Places a widget at its template rectangle and remembers it under its id.
  void place(unsigned id, Gtk::Widget &widget);
  Gtk::Widget *control(unsigned id) const;
  // The static text made for a Static entry of the template.
  Gtk::Label *static_control(unsigned id) const;
  const std::map<unsigned, Gtk::Widget *> &controls() const { return controls_; }

  // The nested main loop of a modal run.
  GMainLoop *loop = nullptr;
  int result = -1;
  bool initialised = false;
  unsigned default_id = 0; // the default push button, 0 when none
  Gtk::Window *parent = nullptr;

private:
  DialogTemplate template_;
  DialogBase base_;
  TemplateFixed fixed_;
  std::map<unsigned, Gtk::Widget *> controls_;
  std::vector<std::unique_ptr<Gtk::Label>> statics_;
};

// True on the thread recorded as the GUI thread, or on owner (the thread that made the dialog,
// for programs and tools that record none).
bool on_main_thread(GThread *owner);

// Applies the static-text colours to a label.
void style_static_text(Gtk::Label &label);
// Removes the theme's minimum height and padding of an edit, so it fits its template height.
void style_template_edit(Gtk::Entry &entry);

// The frame and template of the dialog class T. T gives its template with a static
// `dialog_template()` and overrides the hooks it needs.
// The drawn caption buttons' names from the string table, before any window is asked for them.
inline void name_caption_buttons()
{
  Zunaui::FrameChrome::set_button_names(string_resource(28675), string_resource(28676),
                                        string_resource(12333), string_resource(28677));
}

template <class T> class ZunaDialog : public Zunaui::FrameWindowImpl<T, true>
{
  using Frame = Zunaui::FrameWindowImpl<T, true>;

public:
  explicit ZunaDialog(bool centre_on_init)
      : Frame(false, T::dialog_template().minimize_maximize, Zunaui::FrameChrome::kDialogMetrics),
        core_(T::dialog_template()), centre_on_init_(centre_on_init)
  {
    name_caption_buttons();
    this->set_resizable(core_.dialog_template().resizable);
    this->set_type_hint(Gdk::WINDOW_TYPE_HINT_DIALOG);
    this->client_box().pack_start(core_.fixed(), Gtk::PACK_EXPAND_WIDGET);
    // The caption, the client box and the statics; attached controls show themselves.
    if (Gtk::Widget *frame = this->get_child())
      frame->show_all();
  }
  ~ZunaDialog() override
  {
    if (core_.loop)
      g_main_loop_quit(core_.loop);
  }

  // Runs the dialog modally over parent (made insensitive meanwhile) in a nested main loop,
  // which keeps idle callbacks, timeouts and input of other sources flowing; returns the id
  // the dialog ended with. -1, without showing anything, when it runs already.
  int DoModal(Gtk::Window *parent = nullptr)
  {
    if (core_.loop)
      return -1;
    core_.result = -1;
    core_.parent = parent;
    this->set_modal(true);
    if (parent)
      this->set_transient_for(*parent);
    prepare();
    const bool parent_was_sensitive = parent && parent->get_sensitive();
    if (parent)
      parent->set_sensitive(false);
    this->show();
    this->present();
    if (core_.result < 0) {
      core_.loop = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(core_.loop);
      g_main_loop_unref(core_.loop);
      core_.loop = nullptr;
    }
    this->hide();
    if (parent && parent_was_sensitive)
      parent->set_sensitive(true);
    core_.parent = nullptr;
    return core_.result;
  }

  // Makes the modeless dialog's window (initialised and placed, not yet shown: the caller shows
  // it); returns it.
  Gtk::Window *Create(Gtk::Window *parent = nullptr)
  {
    core_.result = -1;
    core_.parent = parent;
    if (parent)
      this->set_transient_for(*parent);
    prepare();
    return this;
  }

  // Ends the dialog with id: a modal run returns it, a modeless dialog is hidden. From another
  // thread the call is handed to the main context, and dropped if the dialog is gone by then.
  void EndDialog(int id)
  {
    if (!on_main_thread(owner_)) {
      std::weak_ptr<bool> alive = alive_;
      Glib::MainContext::get_default()->invoke([this, alive, id] {
        if (alive.lock())
          EndDialog(id);
        return false;
      });
      return;
    }
    core_.result = id;
    if (core_.loop)
      g_main_loop_quit(core_.loop);
    else
      this->hide();
  }

  // A command from a control or a key: the dialog's own handler first, then the common rules.
  void command(unsigned id, int code)
  {
    if (on_command(id, code))
      return;
    if (id == kCancelCommand && code == 0)
      EndDialog(IDCANCEL);
    else if (id >= IDOK && id <= IDNO)
      EndDialog(int(id));
  }

  void set_window_text(const Glib::ustring &text)
  {
    this->set_title(text);
    this->set_caption_text(text);
  }

  DialogCore &core() { return core_; }
  const DialogCore &core() const { return core_; }
  bool centre_on_init() const { return centre_on_init_; }

protected:
  // The dialog's initialisation: texts and attached controls. Runs once, before the first
  // showing; the common tail (centring) follows it.
  virtual void on_init_dialog() {}
  // The dialog's own command handling; true when handled, which stops the common rules.
  virtual bool on_command(unsigned id, int code)
  {
    (void)id;
    (void)code;
    return false;
  }
  // Paints the client area (origin at its top-left corner); the default is the gradient.
  virtual void do_paint(const Cairo::RefPtr<Cairo::Context> &cr, const Size &client)
  {
    paint_dialog_background(cr, Rect{0, 0, client.cx, client.cy}, client.cy);
  }

  // Takes over a push button of the template: placed, labelled, reporting its id.
  void attach_button(ZunaButton &button, unsigned id, const Glib::ustring &text)
  {
    core_.place(id, button);
    button.set_label(text);
    const TemplateControl *c = core_.find(id);
    if (c && c->kind == ControlKind::DefPushButton) {
      button.set_can_default(true);
      this->set_default(button);
      core_.default_id = id;
      button.highlighted = true;
    }
    button.signal_clicked().connect([this, id] { command(id, 0); });
    button.show();
  }
  // Takes over an edit of the template; Enter in it activates the default button.
  void attach_edit(ZunaEdit &edit, unsigned id, const Glib::ustring &text)
  {
    core_.place(id, edit);
    style_template_edit(edit);
    edit.set_activates_default(true);
    edit.set_text(text);
    edit.show();
  }
  // Places any other widget at its template rectangle.
  void attach(Gtk::Widget &widget, unsigned id)
  {
    core_.place(id, widget);
    widget.show();
  }
  void set_static_text(unsigned id, const Glib::ustring &text)
  {
    if (Gtk::Label *label = core_.static_control(id))
      label->set_text(text);
  }

  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override
  {
    this->chrome().paint_frame(cr, this->get_allocated_width(), this->get_allocated_height());
    int x = 0, y = 0;
    core_.fixed().translate_coordinates(*this, 0, 0, x, y);
    const Gtk::Allocation a = core_.fixed().get_allocation();
    cr->save();
    cr->translate(x, y);
    cr->rectangle(0, 0, a.get_width(), a.get_height());
    cr->clip();
    do_paint(cr, Size{a.get_width(), a.get_height()});
    cr->restore();
    return Gtk::Window::on_draw(cr);
  }

  bool on_key_press_event(GdkEventKey *event) override
  {
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (event->keyval == GDK_KEY_Escape && modifiers == 0) {
      command(IDCANCEL, 0);
      return true;
    }
    // Enter is the default button's command unless a button has the focus (it clicks itself).
    const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter;
    if (enter && modifiers == 0 && core_.default_id &&
        !dynamic_cast<Gtk::Button *>(this->get_focus())) {
      Gtk::Widget *button = core_.control(core_.default_id);
      if (button && button->is_sensitive() && button->get_visible()) {
        command(core_.default_id, 0);
        return true;
      }
    }
    return Frame::on_key_press_event(event);
  }

  // The caption's close button and the window manager's close: Cancel.
  bool on_delete_event(GdkEventAny *) override
  {
    command(IDCANCEL, 0);
    return true;
  }

private:
  void prepare()
  {
    if (!core_.initialised) {
      core_.initialised = true;
      on_init_dialog();
    }
    if (centre_on_init_)
      centre();
  }

  // Centres the whole window over the reference window (the parent, else the transient
  // parent), else over the first monitor, kept inside the union of the monitors.
  void centre()
  {
    const Size client = core_.client_size();
    const Zunaui::FrameChrome::Metrics &m = this->chrome().metrics();
    const Size size{client.cx + 2 * m.border, client.cy + m.caption + m.border};
    Rect reference;
    Gtk::Window *ref = core_.parent ? core_.parent : this->get_transient_for();
    if (ref && ref->get_realized()) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(ref->get_window()->gobj(), &r);
      reference = Rect{r.x, r.y, r.x + r.width, r.y + r.height};
    } else {
      GdkRectangle r{0, 0, 0, 0};
      if (GdkMonitor *mon = gdk_display_get_monitor(gdk_display_get_default(), 0))
        gdk_monitor_get_geometry(mon, &r);
      reference = Rect{r.x, r.y, r.x + r.width, r.y + r.height};
    }
    int x = 0, y = 0;
    centre_in(reference, size, monitors_union(), x, y);
    this->move(x, y);
  }

  DialogCore core_;
  bool centre_on_init_;
  // Tells calls handed over from other threads whether the dialog still exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  GThread *owner_ = g_thread_self();
};
} // namespace Rux::GUI
