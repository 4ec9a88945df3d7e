// uiprobe SCENE [DATA.json]: shows one main-window scene on the fakes and takes commands on
// standard input, one a line; answers one JSON object a line on standard output.
//
// Scenes: layered-demo, buttons, edit, notify-panel, add-contact, edit-contact, yes-no, advanced;
// with the framework also incoming, duo and factory (README.md lists each scene's data keys and feed operations).
// Commands: shot PNG | dump JSON | click X Y | press X Y | release X Y | move X Y | key NAME |
//           feed {"op": NAME, "args": [...], "thread": bool} | clock MS | settle | quit
#include "dravel_dlg.h"
#include "layered_components.h"
#include "notification_panel.h"
#include "zuna_button.h"
#include "zuna_edit.h"
#include "zunaui-accessible.h"
#ifdef UIPROBE_DIALOGS
#include "contact_dialogs.h"
#include "login_advanced.h"
#endif
#ifdef UIPROBE_SETTINGS
#include "settings_dialog.h"
#endif
#ifdef UIPROBE_CHAT
#include "chat.h"
#endif
#ifdef UIPROBE_ALERTS
#include "fakes.h"
#include "notification_factory.h"
#endif
#ifdef UIPROBE_HEADER
#include "fakes.h"
#include "header.h"
#endif
#ifdef UIPROBE_LOGIN
#include "BootstrapConfig.h"
#include "fakes.h"
#include "login.h"
#endif
#ifdef UIPROBE_LISTS
#include "my_contacts_window.h"
#include "presence.h"
#include "recent_calls_window.h"
#include "search_results_window.h"
#endif

#include <gdk/gdkx.h>
#include <gtkmm/box.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>
#include <json-glib/json-glib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Rux::GUI;
#ifdef UIPROBE_DIALOGS
using namespace Rux::GUI::Dialog;
#endif

namespace
{

// The fakes print whether a call came on the thread that runs the probe.
[[maybe_unused]] const std::thread::id main_thread = std::this_thread::get_id();
// Milliseconds from the latest clock command. The function given to set_ui_clock() has no
// captures, so the value has to live outside any scene.
uint64_t fake_now = 0;
// Set by the first clock command and not reset: from then on the UI's time stands still until
// another clock command moves it.
bool fake_clock = false;

// The line and its end go out in one call, so lines written from two threads do not mix. The flush
// is needed because standard output is fully buffered on a pipe, and the reader would wait for an
// answer that is still in the buffer.
void say(const std::string &json)
{
  std::fputs((json + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Bad input of any kind ends the whole program with status 2 and one line on standard error.
// std::exit() does not unwind the stack, so the scene's destructor does not run. Being noreturn,
// it lets functions such as conference() end without a return value.
[[noreturn]] void fail(const std::string &message)
{
  std::fprintf(stderr, "uiprobe: %s\n", message.c_str());
  std::exit(2);
}

// A JSON string: JSON's own escapes for the quote, the backslash and control characters;
// UTF-8 goes out as it is (invalid sequences as U+FFFD).
std::string quoted(const Glib::ustring &text)
{
  // The characters with a short escape, and the letter of each.
  static const char kShort[] = "\"\\\b\f\n\r\t", kLetter[] = "\"\\bfnrt";
  // The bytes are used, not the characters, because the escapes touch only ASCII and the other
  // bytes can be copied one by one.
  const std::string &raw = text.raw();
  gchar *valid = g_utf8_make_valid(raw.data(), gssize(raw.size()));
  std::string out = "\"";
  for (const char *p = valid; *p; ++p) {
    // Without the unsigned type a byte of 0x80 or more could be negative and would pass for a
    // control character below.
    const unsigned char c = static_cast<unsigned char>(*p);
    // strchr() would also find the closing zero of kShort, but the loop ends before c can be zero.
    // The two arrays must keep the same order: the line feed is at index 4 of kShort, and index 4
    // of kLetter is "n".
    if (const char *s = std::strchr(kShort, c)) {
      out += '\\';
      out += kLetter[s - kShort];
    } else if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  g_free(valid);
  return out + "\"";
}

// One control as the dump writes it. The rectangle holds edges, not sizes, and its origin is the
// scene's choice: the window for plain widgets, the client area for dialogs.
struct Item
{
  std::string kind;
  unsigned id;
  Glib::ustring text;
  Rect r;
  bool visible, sensitive;
};

// What the commands need from a scene. main() builds one scene and calls begin() before it runs
// the loop; run_command() then reaches the scene through shot(), items(), dump_extra(), busy(),
// feed() and target(). The defaults suit a plain window that neither animates nor takes fed
// operations.
class Scene
{
public:
  virtual ~Scene() = default;
  virtual Gtk::Window &window() = 0;
  // The window's own drawing.
  virtual Cairo::RefPtr<Cairo::ImageSurface> shot()
  {
    Gtk::Window &w = window();
    // The window is drawn into a surface of its own, so other windows lying over it on the screen
    // do not show in the picture.
    auto s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w.get_allocated_width(),
                                         w.get_allocated_height());
    auto cr = Cairo::Context::create(s);
    gtk_widget_draw(GTK_WIDGET(w.gobj()), cr->cobj());
    return s;
  }
  virtual std::vector<Item> items() = 0;
  // settle asks this between rounds of the main loop. A scene that leaves it false makes settle
  // return after its first round.
  virtual bool busy() { return false; }
  // Extra members of the dump ("popups" of the factory), each with its leading ", ".
  virtual std::string dump_extra() { return {}; }
  // A designed operation; false for an unknown one.
  virtual bool feed(const std::string &, JsonArray *) { return false; }
  // Runs once the commands are read (a modal dialog's own loop then reads them).
  virtual void begin() {}
  // Asked to quit: a modal run ends first.
  virtual void end() {}
  // Where a pointer event at window (x, y) goes: the GDK window and the point in it.
  virtual GdkWindow *target(int &x, int &y) { return window().get_window()->gobj(); (void)x; (void)y; }
};

class DemoDialog : public LayeredDialogImpl<DemoDialog>
{
public:
  DemoDialog() : LayeredDialogImpl(178, 178, 178, 178)
  {
    // The components are members handed over by address, so the dialog must not be moved once it
    // is built.
    add_component(&close_button);
    add_component(&ok);
    add_component(&link);
  }
  void draw_text(const Cairo::RefPtr<Cairo::Context> &cr, const Pango::FontDescription &font,
                 const Rect &content, double alpha)
  {
    auto layout = Pango::Layout::create(cr);
    layout->set_font_description(font);
    layout->set_text("Layered demo");
    cr->set_source_rgba(0.2, 0.2, 0.2, alpha);
    cr->move_to(content.left + 10, content.top + 10);
    layout->show_in_cairo_context(cr);
  }
  // The call is printed at once in the form that the button scenes use, so a test reads both kinds
  // of command the same way.
  void on_command(unsigned id, int code)
  {
    say("{\"call\": \"command\", \"args\": [" + std::to_string(id) + ", " + std::to_string(code) +
        "], \"main\": true}");
  }
  CloseButtonComponent close_button{5};
  TextButtonComponent ok{12345u, 1, 0xFF76C44D, 0xFF68AA33, 0xFF1B6A3D, 0xFFFFFFFF};
  HyperlinkButtonComponent link{16385u, 7, false};
};

class LayeredDemo : public Scene
{
public:
  // The bounds are position and size, while create() takes edges: 100 to 400 and 100 to 230 make a
  // window of 300 by 130. The close button, at 270 and 13 wide, ends at 283 and so lies inside it.
  LayeredDemo()
  {
    dialog.close_button.bounds = RectF{270, 8, 13, 13};
    dialog.ok.bounds = RectF{200, 90, 80, 24};
    dialog.link.bounds = RectF{12, 60, 260, 16};
    dialog.create(Rect{100, 100, 400, 230}, "layered-demo", true);
  }
  Gtk::Window &window() override { return dialog; }
  // The dialog's own surface is handed out instead of a new drawing. It can be empty before the
  // first drawing; main() waits for that to change, and the shot command refuses an empty one.
  Cairo::RefPtr<Cairo::ImageSurface> shot() override { return dialog.surface; }
  bool busy() override { return dialog.animating(); }
  std::vector<Item> items() override
  {
    std::vector<Item> out;
    // Turns position and size into whole edges by cutting the fraction. The close button at 270, 8
    // with 13 by 13 becomes the edges 270, 8, 283, 21.
    const auto add = [&](const char *kind, LayeredWinComponent &c, const Glib::ustring &text) {
      out.push_back(Item{kind, c.id, text,
                         Rect{int(c.bounds.x), int(c.bounds.y), int(c.bounds.x + c.bounds.width),
                              int(c.bounds.y + c.bounds.height)},
                         true, true});
    };
    add("close", dialog.close_button, "");
    add("button", dialog.ok, dialog.ok.text);
    add("link", dialog.link, dialog.link.text);
    return out;
  }
  DemoDialog dialog;
};

// Base of the scenes made of ordinary widgets. A subclass puts its widgets into box, adds box to
// win and fills the widgets list; items() and target() work from that list alone, so a widget that
// is left out is neither dumped nor clickable as a button. The list does not own them: they are
// the subclass's members and go before win and box.
class WidgetScene : public Scene
{
public:
  Gtk::Window &window() override { return win; }
  std::vector<Item> items() override
  {
    std::vector<Item> out;
    for (auto &[kind, id, widget] : widgets) {
      Gtk::Allocation a = widget->get_allocation();
      int x = 0, y = 0;
      // Gives the widget's top left corner in window pixels, the same units that the click command
      // takes.
      widget->translate_coordinates(win, 0, 0, x, y);
      Glib::ustring text;
      // Buttons give their label and entries their content; any other widget is dumped with an
      // empty text.
      if (auto *b = dynamic_cast<Gtk::Button *>(widget))
        text = b->get_label();
      else if (auto *e = dynamic_cast<Gtk::Entry *>(widget))
        text = e->get_text();
      out.push_back(Item{kind, id, text, Rect{x, y, x + a.get_width(), y + a.get_height()},
                         widget->get_visible(), widget->is_sensitive()});
    }
    return out;
  }
  // Injected events bypass the X server, so nobody else finds the widget under the pointer. A
  // GtkButton takes its presses on an event window of its own, so the event has to name that
  // window and carry a point counted from the button's corner.
  GdkWindow *target(int &x, int &y) override
  {
    for (auto &[kind, id, widget] : widgets)
      if (auto *b = dynamic_cast<Gtk::Button *>(widget)) {
        int wx = 0, wy = 0;
        b->translate_coordinates(win, 0, 0, wx, wy);
        const Gtk::Allocation a = b->get_allocation();
        // Left and top edges belong to the button, right and bottom do not. For a button at 8, 8
        // the window point 18, 12 becomes 10, 4. The list's order decides if two buttons overlap.
        if (x >= wx && y >= wy && x < wx + a.get_width() && y < wy + a.get_height()) {
          x -= wx;
          y -= wy;
          return gtk_button_get_event_window(b->gobj());
        }
      }
    // Outside the buttons the event goes to the window itself, and x and y stay as they came in.
    return win.get_window()->gobj();
  }
  // The code tells the signals apart: 2 for pushed, 3 for unpushed, 0 for clicked. The id is
  // turned into a text once and copied into the handlers, because they outlive this call.
  void report(PressReportingButton &b, unsigned id)
  {
    const std::string n = std::to_string(id);
    b.signal_pushed().connect([n] { say("{\"call\": \"command\", \"args\": [" + n + ", 2], \"main\": true}"); });
    b.signal_unpushed().connect([n] { say("{\"call\": \"command\", \"args\": [" + n + ", 3], \"main\": true}"); });
    b.signal_clicked().connect([n] { say("{\"call\": \"command\", \"args\": [" + n + ", 0], \"main\": true}"); });
  }
  Gtk::Window win;
  Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 6};
  std::vector<std::tuple<std::string, unsigned, Gtk::Widget *>> widgets;
};

class Buttons : public WidgetScene
{
public:
  Buttons() : nc(FADE_CENTERED)
  {
    ok.set_label("OK");
    ok.set_size_request(80, 24);
    ok.highlighted = true;
    tab.set_label("Recent calls");
    tab.set_size_request(120, 24);
    nc.set_size_request(13, 13);
    nc.set_strip_from_resource(24585, "PNG");
    for (Gtk::Widget *w : std::initializer_list<Gtk::Widget *>{&ok, &tab, &nc})
      box.pack_start(*w, Gtk::PACK_SHRINK);
    box.set_border_width(8);
    win.add(box);
    report(ok, 1);
    report(tab, 2);
    report(nc, 3);
    // The same ids were given to report(), so a printed command can be matched with an item of the
    // dump.
    widgets = {{"button", 1, &ok}, {"tab", 2, &tab}, {"ncbutton", 3, &nc}};
    win.show_all();
  }
  ZunaButton ok;
  ZunaTab tab;
  NCButton nc;
};

class Edit : public WidgetScene
{
public:
  Edit()
  {
    edit.set_text("alice.smith@example.com");
    box.pack_start(edit, Gtk::PACK_SHRINK);
    box.set_border_width(8);
    win.add(box);
    // 0x201 appears in the dump as 513, the id that the header scene gives its search field too.
    widgets = {{"edit", 0x201, &edit}};
    win.show_all();
    // Key commands are sent to the window, which passes them to the focused widget; without the
    // focus they would not reach the edit.
    edit.grab_focus();
  }
  ZunaEdit edit;
};

class NotifyPanel : public WidgetScene
{
public:
  NotifyPanel()
  {
    win.set_default_size(400, 60);
    // The callback prints the id that the panel passes in, so the line shows which entry was
    // clicked.
    panel.append(16385, [](unsigned id) {
      say("{\"call\": \"on_click\", \"args\": [" + std::to_string(id) + "], \"main\": true}");
    });
    box.pack_start(panel, Gtk::PACK_SHRINK);
    win.add(box);
    // The close button is listed beside the panel because target() sends clicks to listed buttons
    // only.
    widgets = {{"panel", 0, &panel}, {"close", 2, &panel.close_button()}};
    win.show_all();
  }
  NotificationPanel panel;
};

#ifdef UIPROBE_DIALOGS
// The leading comma lets members be chained behind "result": the name "Bob" gives , "name": "Bob"
// as a whole. The name is written as it is, so it must need no escapes; the value is escaped.
std::string member(const char *name, const Glib::ustring &value)
{
  return std::string(", \"") + name + "\": " + quoted(value);
}

// The returned text belongs to the parsed data or is a literal, so it is not to be freed. No data
// or no such member gives an empty text; a member that is there but is null or not a text ends the
// program.
const char *text_member(JsonObject *data, const char *name)
{
  if (!data || !json_object_has_member(data, name))
    return "";
  const char *s = json_object_get_string_member_with_default(data, name, nullptr);
  if (!s)
    fail(std::string("bad data: ") + name + " is not a text");
  return s;
}

// A modal dialog run over nothing; its end prints {"result": ID, ...its members...}.
template <class D> class DialogScene : public Scene
{
public:
  // The arguments go on to the dialog's constructor unchanged. The dialog is built here, but it
  // runs only after begin().
  template <class... A> explicit DialogScene(A &&...args) : dialog(std::forward<A>(args)...) {}
  Gtk::Window &window() override { return dialog; }
  // DoModal() does not return until the dialog ends, so it is started from an idle call: begin()
  // returns, main() sets up its wait for "ready", and the dialog then runs inside the main loop.
  // Commands are read in the dialog's own loop meanwhile.
  void begin() override
  {
    Glib::signal_idle().connect_once([this] {
      const int result = dialog.DoModal(nullptr);
      // When end() stopped the run the dialog gave no answer of its own, so no result line is
      // printed.
      if (quitting)
        return;
      say("{\"result\": " + std::to_string(result) + members() + "}");
    });
  }
  // The flag has to be set before EndDialog(), because begin() looks at it as soon as DoModal()
  // returns. A quit after a result line comes through here as well, when the dialog has already
  // ended.
  void end() override
  {
    quitting = true;
    dialog.EndDialog(IDCANCEL);
  }
  std::vector<Item> items() override
  {
    std::vector<Item> out;
    DialogCore &core = dialog.core();
    for (const auto &[id, widget] : core.controls()) {
      Gtk::Allocation a = widget->get_allocation();
      int x = 0, y = 0;
      // Positions count from the client area and not from the window, so they can be compared with
      // a dialog template. A click needs the "client" offset of dump_extra() added.
      widget->translate_coordinates(core.fixed(), 0, 0, x, y);
      Glib::ustring text, kind = "control";
      if (auto *b = dynamic_cast<Gtk::Button *>(widget)) {
        kind = "button";
        text = b->get_label();
      } else if (auto *e = dynamic_cast<Gtk::Entry *>(widget)) {
        kind = "edit";
        text = e->get_text();
      } else if (auto *l = dynamic_cast<Gtk::Label *>(widget)) {
        kind = "static";
        text = l->get_text();
      }
      out.push_back(Item{kind, id, text, Rect{x, y, x + a.get_width(), y + a.get_height()},
                         widget->get_visible(), widget->is_sensitive()});
    }
    return out;
  }
  // "client" is where the client area lies in the window, below and right of any decoration.
  // popovers() is asked last; scenes without a balloon answer with an empty list.
  std::string dump_extra() override
  {
    int x = 0, y = 0;
    Gtk::Widget &client = dialog.core().fixed();
    client.translate_coordinates(dialog, 0, 0, x, y);
    std::string out = ", \"client\": {\"x\": " + std::to_string(x) + ", \"y\": " +
                      std::to_string(y) + ", \"w\": " + std::to_string(client.get_allocated_width()) +
                      ", \"h\": " + std::to_string(client.get_allocated_height()) + "}";
    return out + ", \"title\": " + quoted(dialog.get_title()) + popovers();
  }
  GdkWindow *target(int &x, int &y) override
  {
    for (const auto &[id, widget] : dialog.core().controls())
      if (auto *b = dynamic_cast<Gtk::Button *>(widget)) {
        int wx = 0, wy = 0;
        b->translate_coordinates(dialog, 0, 0, wx, wy);
        const Gtk::Allocation a = b->get_allocation();
        // The visibility test keeps a hidden button, such as control 3 of the new-contact dialog,
        // from swallowing a click on the area it would cover.
        if (b->get_visible() && x >= wx && y >= wy && x < wx + a.get_width() &&
            y < wy + a.get_height()) {
          x -= wx;
          y -= wy;
          return gtk_button_get_event_window(b->gobj());
        }
      }
    return dialog.get_window()->gobj();
  }

protected:
  // Called after DoModal() has returned, so the dialog's fields hold their final values. The text
  // starts with a comma, as member() makes it, or is empty.
  virtual std::string members() = 0;
  virtual std::string popovers() { return ", \"popovers\": []"; }
  D dialog;
  bool quitting = false;
};

class ContactScene : public DialogScene<AddContact>
{
public:
  explicit ContactScene(JsonObject *data)
    : DialogScene(text_member(data, "name"), text_member(data, "address"))
  {
  }

protected:
  std::string members() override
  {
    return member("name", dialog.name) + member("address", dialog.address);
  }
  std::string popovers() override
  {
    // The balloon may not exist yet or may be hidden; both count as no popover.
    Gtk::Popover *p = dialog.balloon();
    if (!p || !p->get_visible())
      return ", \"popovers\": []";
    int x = 0, y = 0;
    p->translate_coordinates(dialog.core().fixed(), 0, 0, x, y);
    // Its texts: the title and the message.
    Glib::ustring texts;
    // Walks the widget tree without recursion. The children are pushed in reverse, so they come
    // off the stack in their own order: for a title and a message the message is pushed first and
    // the title is read first.
    std::vector<Gtk::Widget *> stack{p};
    while (!stack.empty()) {
      Gtk::Widget *w = stack.back();
      stack.pop_back();
      if (auto *l = dynamic_cast<Gtk::Label *>(w))
        texts += (texts.empty() ? "" : "\n") + l->get_text();
      if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
        auto children = c->get_children();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          stack.push_back(*it);
      }
    }
    // "for" is the id of the field that the balloon belongs to, which lets a test check the field
    // without comparing positions.
    return ", \"popovers\": [{\"kind\": \"popover\", \"for\": " +
           std::to_string(dialog.balloon_field()) + ", \"text\": " + quoted(texts) + "}]";
  }
};

// Reports the same two members as the new-contact scene but leaves popovers() alone, so its dump
// has an empty list there.
class EditScene : public DialogScene<EditContact>
{
public:
  explicit EditScene(JsonObject *data)
    : DialogScene(text_member(data, "name"), text_member(data, "address"))
  {
  }

protected:
  std::string members() override
  {
    return member("name", dialog.name) + member("address", dialog.address);
  }
};

class YesNoScene : public DialogScene<YesNoDialog>
{
public:
  explicit YesNoScene(JsonObject *data)
    : DialogScene(Glib::ustring(text_member(data, "title")),
                  Glib::ustring(text_member(data, "question")))
  {
  }

protected:
  std::string members() override
  {
    // The flag reads the other way round: true is printed as "no" and false as "yes". Escape in
    // the yes-no test gives result 2 and "no".
    return std::string(", \"answer\": ") + (dialog.answer ? "\"no\"" : "\"yes\"");
  }
};

class AdvancedScene : public DialogScene<LoginAdvanced>
{
public:
  explicit AdvancedScene(JsonObject *data)
  {
    // The fields are filled between building the dialog and begin(), so they are in place before
    // DoModal() runs.
    dialog.internal_server = text_member(data, "internal_server");
    dialog.external_server = text_member(data, "external_server");
    dialog.domain = text_member(data, "domain");
  }

protected:
  std::string members() override
  {
    return member("internal_server", dialog.internal_server) +
           member("external_server", dialog.external_server) + member("domain", dialog.domain);
  }
};
#endif


#ifdef UIPROBE_SETTINGS
// A value map from a JSON object: numbers, texts, null as an empty value.
Rux::Settings::ValueMap value_map(JsonObject *data, const char *name)
{
  // No data or no such member gives an empty map; a member that is not an object ends the program.
  Rux::Settings::ValueMap out;
  if (!data || !json_object_has_member(data, name))
    return out;
  JsonObject *o = json_object_get_object_member(data, name);
  if (!o)
    fail(std::string("bad data: ") + name + " is not an object");
  // The list is the caller's, but the key texts still belong to the object, so g_list_free() below
  // frees the list alone.
  GList *keys = json_object_get_members(o);
  for (GList *k = keys; k; k = k->next) {
    const char *key = static_cast<const char *>(k->data);
    JsonNode *n = json_object_get_member(o, key);
    // The value's type picks the alternative: null becomes the empty value, "x" a text and 5 an
    // unsigned long. Negative numbers, fractions and booleans match no case and end the program,
    // as the map has no place for them.
    if (JSON_NODE_HOLDS_NULL(n))
      out[key] = std::monostate{};
    else if (json_node_get_value_type(n) == G_TYPE_STRING)
      out[key] = Glib::ustring(json_node_get_string(n));
    else if (json_node_get_value_type(n) == G_TYPE_INT64 && json_node_get_int(n) >= 0)
      out[key] = (unsigned long)json_node_get_int(n);
    else
      fail(std::string("bad data: ") + name + "." + key + " is not a text, a number or null");
  }
  g_list_free(keys);
  return out;
}

// The way back from value_map(): a number is written bare, a text quoted, and the empty value as
// null.
std::string value_json(const Rux::Settings::Value &v)
{
  if (const auto *n = std::get_if<unsigned long>(&v))
    return std::to_string(*n);
  if (const auto *t = std::get_if<Glib::ustring>(&v))
    return quoted(*t);
  return "null";
}

// Device names from {"devices": {"names": [[...], [...], [...]]}}. The place in the outer list is
// the kind: 0 for audio input, 1 for audio output, 2 for video input. Missing lists stay empty and
// lists after the third are ignored.
class ProbeDevices : public Rux::IDeviceListProvider
{
public:
  explicit ProbeDevices(JsonObject *data)
  {
    JsonObject *d = data && json_object_has_member(data, "devices")
                        ? json_object_get_object_member(data, "devices") : nullptr;
    JsonArray *names = d && json_object_has_member(d, "names") ? json_object_get_array_member(d, "names") : nullptr;
    for (guint i = 0; names && i < json_array_get_length(names) && i < 3; ++i) {
      JsonArray *list = json_array_get_array_element(names, i);
      for (guint j = 0; list && j < json_array_get_length(list); ++j)
        lists[i].push_back(json_array_get_string_element(list, j));
    }
  }
  void get_audio_input_devices(Rux::TextList &n) override { n = lists[0]; }
  void get_audio_output_devices(Rux::TextList &n) override { n = lists[1]; }
  void get_video_input_devices(Rux::TextList &n) override { n = lists[2]; }
  Rux::TextList lists[3];
};

class ProbePreview : public IAudioPreview
{
public:
  // Nothing is played. The index is printed and true is returned, so the dialog goes on as after a
  // successful start.
  bool play_ringtone(int index) override
  {
    say("{\"call\": \"IAudioPreview.play_ringtone\", \"args\": [" + std::to_string(index) +
        "], \"main\": true}");
    return true;
  }
  void stop() override { say("{\"call\": \"IAudioPreview.stop\", \"args\": [], \"main\": true}"); }
};

// A base class and not members of the scene, because bases are built in the order they are named:
// the devices and the preview exist before DialogScene builds the dialog that receives them, and
// they outlive it. Moving them into SettingsScene would hand the dialog objects that are not built
// yet.
struct SettingsSceneData
{
  explicit SettingsSceneData(JsonObject *data) : devices(data) {}
  ProbeDevices devices;
  ProbePreview preview;
};

class SettingsScene : private SettingsSceneData, public DialogScene<Settings>
{
public:
  explicit SettingsScene(JsonObject *data)
    : SettingsSceneData(data),
      DialogScene(value_map(data, "current"), value_map(data, "limits"),
                  data && json_object_get_boolean_member_with_default(data, "read_only", FALSE),
                  &devices, preview)
  {
  }
  // Adds to the dialog's own controls the rows of the page list and the controls of the pages,
  // shown or not.
  std::vector<Item> items() override
  {
    std::vector<Item> out = DialogScene::items();
    Gtk::Fixed &client = dialog.client();
    // is_visible() looks at the parents too, unlike get_visible(), so a control on a hidden page
    // is reported as not visible. Positions count from the client area, as in DialogScene.
    const auto add = [&](const std::string &kind, unsigned id, Gtk::Widget &w, const Glib::ustring &text) {
      int x = 0, y = 0;
      w.translate_coordinates(client, 0, 0, x, y);
      const Gtk::Allocation a = w.get_allocation();
      out.push_back(Item{kind, id, text, Rect{x, y, x + a.get_width(), y + a.get_height()},
                         w.is_visible(), w.is_sensitive()});
    };
    // The loop ends at the first index without a row. The index serves as the id, and it is the
    // number that the show_page operation takes.
    for (int i = 0; Gtk::ListBoxRow *row = dialog.list().get_row_at_index(i); ++i) {
      auto *label = dynamic_cast<Gtk::Label *>(row->get_child());
      add("list-row", unsigned(i), *row, label ? label->get_text() : "");
    }
    for (const auto &page : dialog.pages())
      for (const auto &c : page->controls()) {
        // The order matters: a check button is also a Gtk::Button, so it has to be tested first or
        // its state would be lost. Controls of other types are left out of the list.
        if (auto *scale = dynamic_cast<Gtk::Scale *>(c.widget))
          add("scale", c.id, *scale, "");
        else if (auto *combo = dynamic_cast<Gtk::ComboBoxText *>(c.widget))
          add("combo", c.id, *combo, combo->get_active_text());
        else if (auto *check = dynamic_cast<Gtk::CheckButton *>(c.widget))
          add(check->get_active() ? "check-on" : "check-off", c.id, *check, check->get_label());
        else if (auto *button = dynamic_cast<Gtk::Button *>(c.widget))
          add("button", c.id, *button, button->get_label());
        else if (auto *label = dynamic_cast<Gtk::Label *>(c.widget))
          add("static", c.id, *label, label->get_text());
      }
    return out;
  }
  // The scales get a list of their own, since an item has no room for limits. The doubles of the
  // adjustment are cut to whole numbers; "fill" is the fill level, given beside the upper end of
  // the range.
  std::string dump_extra() override
  {
    std::string scales;
    for (const auto &page : dialog.pages())
      for (const auto &c : page->controls())
        if (auto *scale = dynamic_cast<LimitedScale *>(c.widget)) {
          auto adj = scale->get_adjustment();
          scales += std::string(scales.empty() ? "" : ", ") + "{\"id\": " + std::to_string(c.id) +
                    ", \"lower\": " + std::to_string((unsigned long)adj->get_lower()) +
                    ", \"upper\": " + std::to_string((unsigned long)adj->get_upper()) +
                    ", \"fill\": " + std::to_string((unsigned long)scale->get_fill_level()) +
                    ", \"value\": " + std::to_string(scale->value()) + "}";
        }
    return DialogScene::dump_extra() + ", \"scales\": [" + scales + "]";
  }
  GdkWindow *target(int &x, int &y) override
  {
    // The shown page's buttons first; the dialog's own controls after.
    if (SettingsPage *page = dialog.shown_page())
      for (const auto &c : page->controls())
        if (auto *b = dynamic_cast<Gtk::Button *>(c.widget)) {
          int wx = 0, wy = 0;
          b->translate_coordinates(dialog, 0, 0, wx, wy);
          const Gtk::Allocation a = b->get_allocation();
          // Buttons of other pages may cover the same area, so a button counts only if it and all
          // its parents are visible.
          if (b->is_visible() && x >= wx && y >= wy && x < wx + a.get_width() &&
              y < wy + a.get_height()) {
            x -= wx;
            y -= wy;
            return gtk_button_get_event_window(b->gobj());
          }
        }
    return DialogScene::target(x, y);
  }
  // A call without an index also returns false, so it ends the program as an unknown operation
  // would.
  bool feed(const std::string &op, JsonArray *args) override
  {
    // Shows the page of that list index, as a click on its row does.
    if (op != "show_page" || !args || json_array_get_length(args) < 1)
      return false;
    dialog.show_page(size_t(json_array_get_int_element(args, 0)));
    return true;
  }

protected:
  std::string members() override
  {
    // Changes are reported after OK only; after any other end the line holds the result alone. One
    // changed number gives , "changes": {"key": 3} behind the result.
    if (dialog.core().result != IDOK)
      return {};
    std::string out;
    for (const auto &[key, value] : dialog.changes())
      out += std::string(out.empty() ? "" : ", ") + quoted(key) + ": " + value_json(value);
    return ", \"changes\": {" + out + "}";
  }
};
#endif


// The falling-block game on a recorded piece sequence.
class GamePlaySequence : public Rux::Games::Dravel::StandardGamePlay
{
public:
  // The letters are expected to be checked already, as GameScene does; an empty text means no
  // recorded sequence.
  explicit GamePlaySequence(std::string blocks) : blocks_(std::move(blocks)) {}
  std::unique_ptr<Rux::Games::Dravel::Piece> new_piece() override
  {
    if (blocks_.empty())
      return StandardGamePlay::new_piece();
    return Rux::Games::Dravel::Pieces::make_piece(blocks_[next_++ % blocks_.size()]);
  }

private:
  std::string blocks_;
  size_t next_ = 0;
};

class GameScene : public Scene
{
public:
  explicit GameScene(JsonObject *data)
  {
    std::string blocks;
    if (data && json_object_has_member(data, "blocks")) {
      const char *b = json_object_get_string_member_with_default(data, "blocks", nullptr);
      // If the member is given it has to be a non-empty text of these seven letters. A missing
      // member is allowed and leaves blocks empty, which means the standard game's pieces.
      if (!b || !*b || std::string(b).find_first_not_of("IJLOSTZ") != std::string::npos)
        fail("bad data: blocks is a text of the letters IJLOSTZ");
      blocks = b;
    }
    // The window deletes itself when closed; the scene ends then.
    dialog = new Dialog::DravelDlg(std::make_unique<GamePlaySequence>(blocks));
    // Covers a close by key or by click: hiding the window ends the main loop, and main() finishes
    // as after a quit command.
    hidden = dialog->signal_hide().connect([this] {
      closed = true;
      Gtk::Main::quit();
    });
    // Sets gone when the window's GObject goes away. The flag lies in this scene, so the scene
    // must not be freed while the window can still go; the destructor waits for it.
    g_object_weak_ref(G_OBJECT(dialog->gobj()), [](gpointer flag, GObject *) { *static_cast<bool *>(flag) = true; }, &gone);
    dialog->show(nullptr, true, true);
  }
  // The hide handler is cut off first, because deleting the window can hide it, and the handler
  // would then change the flag and stop a loop again. A window that is still open is deleted here;
  // a closed one must not be, as it deletes itself.
  ~GameScene() override
  {
    hidden.disconnect();
    if (!closed) {
      delete dialog;
      return;
    }
    // A closed window deletes itself from the main loop.
    for (int i = 0; i < 1000 && !gone; ++i)
      g_main_context_iteration(nullptr, false), g_usleep(1000);
  }
  Gtk::Window &window() override { return *dialog; }
  Cairo::RefPtr<Cairo::ImageSurface> shot() override { return dialog->surface; }
  bool busy() override { return dialog->animating(); }
  std::vector<Item> items() override
  {
    std::vector<Item> out;
    const auto add = [&](const char *kind, LayeredWinComponent &c, const Glib::ustring &text) {
      out.push_back(Item{kind, c.id, text,
                         Rect{int(c.bounds.x), int(c.bounds.y), int(c.bounds.x + c.bounds.width),
                              int(c.bounds.y + c.bounds.height)},
                         true, true});
    };
    add("close", dialog->close_button, "");
    add("link", dialog->link, dialog->link.text);
    const auto &play = dialog->game_play();
    // No current piece covers both the time before the first start and the time after a lost game.
    // The texts are painted and are no components, so they carry id 0 and an empty rectangle.
    if (!dialog->board().current_piece()) {
      out.push_back(Item{"text", 0, "Game Over", Rect{}, true, true});
    } else {
      out.push_back(Item{"text", 0,
                         "Score:  " + std::to_string(play.score()) + "\r\nLines: " +
                           std::to_string(play.lines()) + "\r\nLevel: " + std::to_string(play.level()),
                         Rect{}, true, true});
      if (dialog->paused())
        out.push_back(Item{"text", 0, "Pause", Rect{}, true, true});
    }
    return out;
  }
  // The content starts below the caption band, so y is the band's height. Width and height are the
  // dialog's constants, which the test expects as 344 and 528.
  std::string dump_extra() override
  {
    const int band = dialog->caption_height;
    return ", \"content\": {\"x\": 0, \"y\": " + std::to_string(band) + ", \"w\": " +
           std::to_string(Dialog::DravelDlg::kContentWidth) + ", \"h\": " +
           std::to_string(Dialog::DravelDlg::kContentHeight) + "}";
  }
  // Not owned in the usual way: once the window has been closed this pointer is not to be used,
  // which is what closed records.
  Dialog::DravelDlg *dialog;
  bool closed = false;
  bool gone = false;
  sigc::connection hidden;
};
#ifdef UIPROBE_ALERTS
// The pop-ups and the factory on the fakes, with conferences of the simulated back end.
class FrameworkScene : public Scene
{
public:
  explicit FrameworkScene(JsonObject *data)
  {
    Kez::Persona::startup();
    persona = std::make_unique<Kez::Persona>(&stub);
    persona->start(nullptr);
    // Waits up to 1000 times 10 ms, ten seconds, for the start. The main loop does not run
    // meanwhile, so the state has to change on another thread.
    for (int i = 0; i < 1000 && persona->get_state() != Kez::PersonaState::Started; ++i)
      g_usleep(10000);
    if (persona->get_state() != Kez::PersonaState::Started)
      fail("the simulated back end did not start");
    if (data && json_object_has_member(data, "settings")) {
      JsonObject *settings_data = json_object_get_object_member(data, "settings");
      if (!settings_data)
        fail("bad data: settings is not an object");
      // Sets a switch only if the member is there; otherwise the fake keeps its own value. Any
      // number but 0 means on.
      const auto flag = [&](const char *name, bool &out) {
        if (json_object_has_member(settings_data, name))
          out = json_object_get_int_member(settings_data, name) != 0;
      };
      if (json_object_has_member(settings_data, "Ringtone"))
        settings.ringtone_index = int(json_object_get_int_member(settings_data, "Ringtone"));
      flag("NotificationsWhenBusy", settings.when_busy);
      flag("NotificationsWhenInCall", settings.when_in_call);
      flag("TrayNotifications", settings.tray);
      flag("HideMinNotification", settings.hide_min);
    }
    if (data && json_object_has_member(data, "target"))
      target = Rux::ForeignWindow(json_object_get_int_member(data, "target"));
    // Either a list under "conferences" or, for a single pop-up, the data object itself as the one
    // conference. The list wins if both are given.
    if (data && json_object_has_member(data, "conferences")) {
      JsonArray *list = json_object_get_array_member(data, "conferences");
      if (!list)
        fail("bad data: conferences is not a list");
      for (guint i = 0; i < json_array_get_length(list); ++i)
        add_conference(json_array_get_object_element(list, i));
    } else if (data && json_object_has_member(data, "id")) {
      add_conference(data);
    }
    // Logged calls are printed from the main loop every 20 ms, whatever thread made them. That is
    // why the thread is recorded with the call and not looked up when it is printed.
    timer = Glib::signal_timeout().connect([this] { print_calls(); return true; }, 20);
  }
  // The timer goes first, as it calls into this object. The conferences are released before the
  // persona that made them signs out, and up to five seconds are allowed for it to stop before
  // close(). Pop-ups and factory belong to subclasses and are gone by now.
  ~FrameworkScene() override
  {
    timer.disconnect();
    conferences.clear();
    persona->sign_out();
    for (int i = 0; i < 500 && persona->get_state() != Kez::PersonaState::Stopped; ++i)
      g_usleep(10000);
    persona->close();
  }

  // A conference needs id, contact and the contact's uri; the display name may be missing. The id
  // is a label of the data file, which feed operations use to name the conference.
  void add_conference(JsonObject *c)
  {
    if (!c || !json_object_has_member(c, "id") || !json_object_has_member(c, "contact"))
      fail("bad data: a conference needs id and contact");
    JsonObject *contact = json_object_get_object_member(c, "contact");
    const char *uri = contact ? json_object_get_string_member_with_default(contact, "uri", nullptr) : nullptr;
    if (!uri)
      fail("bad data: a contact needs uri");
    Kez::Contact far(uri);
    far.display_name.set(json_object_get_string_member_with_default(contact, "display_name", ""));
    Kez::Conference *made = persona->create_conference(&far);
    if (!made)
      fail("the simulated back end made no conference");
    // The list takes ownership of the new conference; conference() hands out plain pointers to it.
    conferences.emplace_back(json_object_get_string_member_with_default(c, "id", ""), made);
  }
  // The first match counts if two conferences share an id. An unknown id ends the program, so
  // callers need no null check.
  Kez::Conference *conference(const std::string &id)
  {
    for (auto &[name, c] : conferences)
      if (name == id)
        return c.get();
    fail("no conference " + id);
  }
  // Works on the calls logged so far and keeps its place in printed, so a call is printed once:
  // with 3 printed and 5 logged it prints numbers 3 and 4. The log must only grow for this to
  // hold.
  void print_calls()
  {
    const auto calls = log.calls();
    for (; printed < calls.size(); ++printed) {
      const auto &c = calls[printed];
      std::string args;
      for (const auto &a : c.args)
        args += (args.empty() ? "" : ", ") + quoted(a);
      say("{\"call\": " + quoted(c.name) + ", \"args\": [" + args + "], \"main\": " +
          (c.main ? "true" : "false") + "}");
    }
  }
  // Serves both the single pop-up and any alert held as an AlertElement: the real type decides
  // which components are listed. The buttons take their visibility from the window, as they have
  // none of their own here.
  static std::vector<Item> alert_items(AlertElement *a)
  {
    std::vector<Item> out;
    auto *box = dynamic_cast<Gtk::Window *>(a->get_window());
    const auto add = [&](const char *kind, LayeredWinComponent &c, const Glib::ustring &text) {
      out.push_back(Item{kind, c.id, text,
                         Rect{int(c.bounds.x), int(c.bounds.y), int(c.bounds.x + c.bounds.width),
                              int(c.bounds.y + c.bounds.height)},
                         box && box->get_visible(), true});
    };
    if (auto *in = dynamic_cast<IncomingAlertBox *>(a)) {
      add("close", in->close_button, "");
      add("button", in->answer_button, in->answer_button.text);
      add("button", in->reject_button, in->reject_button.text);
      out.push_back(Item{"text", 0, in->get_title(), Rect{}, true, true});
      out.push_back(Item{"text", 0, in->second_line(), Rect{}, true, true});
      // The third line is optional, so an item for it appears only if it has a text.
      if (!in->third_line().empty())
        out.push_back(Item{"text", 0, in->third_line(), Rect{}, true, true});
    } else if (auto *duo = dynamic_cast<OutgoingDuoAlertBox *>(a)) {
      add("close", duo->close_button, "");
      add("button", duo->share_button, duo->share_button.text);
      add("button", duo->cancel_button, duo->cancel_button.text);
      out.push_back(Item{"text", 0, duo->get_title(), Rect{}, true, true});
      out.push_back(Item{"text", 0, duo->second_line(), Rect{}, true, true});
    }
    return out;
  }

  // The order of the members matters: the persona gets the address of stub, and the fakes below
  // are built with log, so both have to come earlier and are destroyed later.
  Kez::StubFactory stub{nullptr, nullptr};
  std::unique_ptr<Kez::Persona> persona;
  std::vector<std::pair<std::string, std::unique_ptr<Kez::Conference>>> conferences;
  Rux::Fakes::CallLog log;
  Rux::Fakes::FakeIncomingConferenceControl incoming{log};
  Rux::Fakes::FakeFullscreenDuoControl duo{log};
  Rux::Fakes::FakeAudioControl audio{log};
  Rux::Fakes::FakeNotificationsSettings settings{log};
  Rux::Fakes::FakeTrayIconUI tray{log};
  Rux::Fakes::FakePublishPresenceUI panel{log};
  // The window id that the duo pop-up gets; 0 unless the data gives "target".
  Rux::ForeignWindow target = 0;
  size_t printed = 0;
  sigc::connection timer;
};

// One pop-up, shown activated so Enter and Escape reach it.
template <class Box> class AlertScene : public FrameworkScene
{
public:
  // Shows a pop-up for the first conference; further ones in the data are made but get none here.
  explicit AlertScene(JsonObject *data) : FrameworkScene(data)
  {
    if (conferences.empty())
      fail("bad data: no conference");
    GdkRectangle area{0, 0, 1280, 1024};
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    // The two pop-up types take different arguments, so the branch has to be chosen while
    // compiling. The point handed over lies 32 pixels in from the right and 2 up from the bottom
    // of the work area: 1248, 1022 on an area of 1280 by 1024 at the origin.
    if constexpr (std::is_same_v<Box, IncomingAlertBox>)
      box = std::make_unique<Box>(area.x + area.width - 32, area.y + area.height - 2,
                                  *conferences.front().second, &incoming);
    else
      box = std::make_unique<Box>(area.x + area.width - 32, area.y + area.height - 2,
                                  *conferences.front().second, target, &duo);
    box->show(nullptr, true, true);
  }
  Gtk::Window &window() override { return *box; }
  Cairo::RefPtr<Cairo::ImageSurface> shot() override { return box->surface; }
  bool busy() override { return box->animating(); }
  std::vector<Item> items() override { return alert_items(box.get()); }
  std::unique_ptr<Box> box;
};

// Plays the frame's part for the factory: the base class logs the request, then the request is
// carried out from the main loop. The factory can therefore ask from any thread, and GTK is
// touched on the main one.
class FrameHost : public Rux::Fakes::FakeAsyncDialogFactory
{
public:
  using FakeAsyncDialogFactory::FakeAsyncDialogFactory;
  // The dialog is kept as a plain pointer, so it has to stay alive until the idle call has run.
  void show_dialog_later(IModelessDialogUI *d, bool a, bool b) override
  {
    FakeAsyncDialogFactory::show_dialog_later(d, a, b);
    Glib::signal_idle().connect_once([d, a, b] { d->show(nullptr, a, b); });
  }
  void call_later(IModelessDialogUI *d) override
  {
    FakeAsyncDialogFactory::call_later(d);
    Glib::signal_idle().connect_once([d] { d->close(); });
  }
};

// The factory with a small main window standing in for the frame.
class FactoryScene : public FrameworkScene
{
public:
  // One settings fake fills two of the factory's parameters. The host, the tray and the presence
  // listener are set before the first command can arrive.
  explicit FactoryScene(JsonObject *data)
    : FrameworkScene(data), factory(&incoming, &audio, &settings, &settings, &duo)
  {
    factory.set_dialog_host(&host);
    factory.set_tray(&tray);
    factory.set_presence_listener(&panel);
    frame.set_title("factory");
    frame.set_default_size(200, 100);
    frame.show_all();
  }
  Gtk::Window &window() override { return frame; }
  // Empty on purpose: the frame has nothing to click, and the pop-ups are windows of their own,
  // listed by dump_extra().
  std::vector<Item> items() override { return {}; }
  std::string dump_extra() override
  {
    std::string out = ", \"popups\": [";
    bool first = true;
    // For each alert the conference's label is looked up; an alert that belongs to none of them is
    // listed with an empty one.
    for (AlertElement *a : factory.alerts()) {
      std::string id;
      for (auto &[name, c] : conferences)
        if (a->is_for_conference(c.get()))
          id = name;
      const bool duo_box = dynamic_cast<OutgoingDuoAlertBox *>(a) != nullptr;
      Gtk::Window *w = a->get_window();
      // A window that is not realized has no X window yet, and 0 is written for it. A test can use
      // the number to find the pop-up on the display.
      const unsigned long xid = w && w->get_realized() ? gdk_x11_window_get_xid(w->get_window()->gobj()) : 0;
      const Rect r = a->get_window_rect();
      out += std::string(first ? "" : ", ") + "{\"conference\": " + quoted(id) + ", \"kind\": " +
             (duo_box ? "\"duo\"" : "\"incoming\"") + ", \"xid\": " + std::to_string(xid) +
             ", \"x\": " + std::to_string(r.left) + ", \"y\": " + std::to_string(r.top) +
             ", \"w\": " + std::to_string(r.width()) + ", \"h\": " + std::to_string(r.height()) + "}";
      first = false;
    }
    return out + "]";
  }
  // The factory is called on the thread that brings the operation, with no detour through the main
  // loop, so a feed with "thread" true exercises the factory's own switch to the main thread.
  bool feed(const std::string &op, JsonArray *args) override
  {
    // The text is copied out of the JSON data. A missing argument ends the program with its number
    // instead of passing a null on.
    const auto text = [&](guint i) {
      const char *s = args && i < json_array_get_length(args) ? json_array_get_string_element(args, i) : nullptr;
      if (!s)
        fail(op + ": argument " + std::to_string(i) + " missing");
      return std::string(s);
    };
    const auto number = [&](guint i) {
      if (!args || i >= json_array_get_length(args))
        fail(op + ": argument " + std::to_string(i) + " missing");
      return json_array_get_int_element(args, i);
    };
    if (op == "show_incoming_alert")
      factory.show_incoming_alert(conference(text(0)));
    else if (op == "remove_incoming_alert")
      factory.remove_incoming_alert(conference(text(0)));
    else if (op == "close_alert")
      factory.close_alert(conference(text(0)));
    else if (op == "show_duo_alert")
      factory.show_duo_alert(conference(text(0)), Rux::ForeignWindow(number(1)));
    else if (op == "hide_duo_alert")
      factory.hide_duo_alert();
    else if (op == "on_own_presence") {
      // The presence object lives for this call only, so a receiver that needs it later has to
      // copy it.
      const Kez::PresenceContext presence("sip:me@sim.zuna.test",
                                          Kez::PresenceContextPresenceStatus(int(number(0))), "");
      factory.on_own_presence(&presence);
    } else if (op == "on_publish_failure")
      factory.on_publish_failure(nullptr, nullptr, text(0));
    else if (op == "set_frame_state")
      factory.set_frame_state(int(number(0)));
    else if (op == "set_layered")
      factory.set_layered(number(0) != 0);
    else if (op == "warn_high_usage")
      factory.warn_high_usage();
    else if (op == "warn_low_resources")
      factory.warn_low_resources();
    else
      return false;
    return true;
  }
  // Declared before the factory, which gets its address, so it is destroyed after it.
  FrameHost host{log};
  NotificationFactory factory;
  Gtk::Window frame;
};
#endif


#if defined(UIPROBE_ALERTS) && defined(UIPROBE_CHAT)
// Every send is printed before it goes to the simulated back end.
class ProbeChat : public Chat
{
public:
  using Chat::Chat;

protected:
  // The current thread is compared with the one that started the program, so "main" tells where
  // the chat really sends from. The message then goes on as usual.
  void send_message(Kez::ImMessage &m) override
  {
    say("{\"call\": \"ImConference.send_message\", \"args\": [" +
        quoted(m.get_transport_mime_type()) + ", " + quoted(m.get_message()) + "], \"main\": " +
        (std::this_thread::get_id() == main_thread ? "true" : "false") + "}");
    Chat::send_message(m);
  }
};

class ChatScene : public FrameworkScene
{
public:
  explicit ChatScene(JsonObject *data) : FrameworkScene(data)
  {
    // Both contacts may be missing from the data, or lack a uri; the default address then stands
    // in, with an empty display name.
    const auto contact = [&](const char *name, const char *default_uri) {
      JsonObject *c = data && json_object_has_member(data, name) ? json_object_get_object_member(data, name) : nullptr;
      Kez::Contact out(c ? json_object_get_string_member_with_default(c, "uri", default_uri) : default_uri);
      out.display_name.set(c ? json_object_get_string_member_with_default(c, "display_name", "") : "");
      return out;
    };
    Kez::Contact far = contact("remote", "sip:bob@sim.zuna.test");
    im.reset(persona->create_im_conference(&far));
    if (!im)
      fail("the simulated back end made no chat");
    // The scene holds the window by a plain pointer and ends it with close(), not with delete.
    chat = new ProbeChat(*im, contact("own", "sip:me@sim.zuna.test"), &owner);
    // With "show" false the window stays unmapped, and main() reports "ready" only when its five
    // seconds are over, unless a fed show comes earlier.
    if (!data || json_object_get_boolean_member_with_default(data, "show", TRUE))
      chat->show(nullptr, true, false);
  }
  ~ChatScene() override
  {
    if (chat)
      chat->close();
  }
  // After a close there is no chat window left, but dump and key commands still ask for a window,
  // so an empty one that is not shown takes its place.
  Gtk::Window &window() override { return chat ? static_cast<Gtk::Window &>(*chat) : placeholder; }
  std::vector<Item> items() override
  {
    std::vector<Item> out;
    if (!chat)
      return out;
    // The entry and the button are walked in one loop; the id decides about kind and text, and id
    // 1 is the send button.
    for (auto [id, w] : {std::pair<unsigned, Gtk::Widget *>{Chat::kEntry, &chat->entry()},
                         {1u, &chat->send_button()}}) {
      int x = 0, y = 0;
      w->translate_coordinates(chat->core().fixed(), 0, 0, x, y);
      const Gtk::Allocation a = w->get_allocation();
      Glib::ustring text = id == 1 ? chat->send_button().get_label() : chat->entry().get_text();
      out.push_back(Item{id == 1 ? "button" : "edit", id, text,
                         Rect{x, y, x + a.get_width(), y + a.get_height()}, w->get_visible(),
                         w->is_sensitive()});
    }
    return out;
  }
  std::string dump_extra() override
  {
    // After a fed close the dump says so and leaves out the members that would need the window.
    if (!chat)
      return ", \"closed\": true";
    int x = 0, y = 0;
    chat->core().fixed().translate_coordinates(*chat, 0, 0, x, y);
    return ", \"client\": {\"x\": " + std::to_string(x) + ", \"y\": " + std::to_string(y) +
           ", \"w\": " + std::to_string(chat->core().fixed().get_allocated_width()) +
           ", \"h\": " + std::to_string(chat->core().fixed().get_allocated_height()) + "}" +
           ", \"title\": " + quoted(chat->get_title()) + ", \"history\": " +
           quoted(chat->history().text()) + ", \"typing\": " + (chat->typing_shown() ? "true" : "false") +
           ", \"urgent\": " + (chat->get_urgency_hint() ? "true" : "false") +
           ", \"focus\": " + (chat->entry().has_focus() ? "\"entry\"" : "null");
  }
  // {"kind": "html"|"plain"|"iscomposing"|"unknown", "body", "active", "refresh"}
  static Kez::ImMessage *message_of(JsonArray *args)
  {
    // Makes the message named by the first argument, and the caller owns it. "html" is the default
    // kind; a kind that is not known goes out with a type that is neither HTML nor plain text,
    // which lets a test feed a message of an unknown type.
    JsonObject *m = args && json_array_get_length(args) > 0 ? json_array_get_object_element(args, 0) : nullptr;
    if (!m)
      fail("feed needs a message object");
    const std::string kind = json_object_get_string_member_with_default(m, "kind", "html");
    const std::string body = json_object_get_string_member_with_default(m, "body", "");
    if (kind == "iscomposing") {
      if (json_object_get_boolean_member_with_default(m, "active", TRUE))
        return Kez::ImIsComposingMessage::new_active(
            int(json_object_get_int_member_with_default(m, "refresh", 0)), "text/html");
      return Kez::ImIsComposingMessage::new_idle("text/html");
    }
    const char *mime = kind == "html" ? "text/html" : kind == "plain" ? "text/plain" : "application/x-unknown";
    return Kez::ImMessage::compose_message(mime, body);
  }
  bool feed(const std::string &op, JsonArray *args) override
  {
    if (op == "show") {
      const bool activate = !args || json_array_get_length(args) == 0 || json_array_get_boolean_element(args, 0);
      // Runs later on the main loop, so chat is checked there and not here: a close fed in between
      // has set it to null.
      Glib::signal_idle().connect_once([this, activate] { if (chat) chat->show(nullptr, activate, false); });
    } else if (op == "close") {
      // The pointer is cleared right after the close, so that later commands take the closed path
      // and the destructor does not close the window again.
      Glib::signal_idle().connect_once([this] { if (chat) { chat->close(); chat = nullptr; } });
    } else if (op == "message_received" || op == "message_sent") {
      // The message is handed over on the feeding thread and freed when this branch ends, so the
      // chat may not keep the pointer. It is built before the check for a closed chat, so bad data
      // is reported in either case.
      std::unique_ptr<Kez::ImMessage> m(message_of(args));
      if (!m)
        fail("no such message");
      if (!chat)
        return true;
      if (op == "message_received")
        chat->message_received(im.get(), m.get());
      else
        chat->message_sent(im.get(), m.get(),
                           json_array_get_length(args) > 1 && json_array_get_boolean_element(args, 1));
    } else {
      return false;
    }
    return true;
  }

  std::unique_ptr<Kez::ImConference> im;
  Rux::Fakes::FakeDialogListener owner{log};
  ProbeChat *chat = nullptr;
  Gtk::Window placeholder;
};
#endif


#ifdef UIPROBE_LISTS
// The contact lists and the presence menu on fakes that print their calls.
void print_call(const std::string &name, const std::vector<std::string> &args)
{
  // Prints at once on the calling thread, unlike print_calls(). The arguments have to be finished
  // JSON, so callers quote texts themselves and can pass numbers or whole objects bare.
  std::string a;
  for (const auto &x : args)
    a += (a.empty() ? "" : ", ") + x;
  say("{\"call\": " + quoted(name) + ", \"args\": [" + a + "], \"main\": " +
      (std::this_thread::get_id() == main_thread ? "true" : "false") + "}");
}

// get_contact_method() hands out an object that the caller owns, hence the unique_ptr in each
// round.
std::string contact_json(Kez::PbContact &c)
{
  std::string m;
  for (int i = 0; i < c.get_contact_methods_size(); ++i) {
    std::unique_ptr<Kez::ContactMethod> cm(c.get_contact_method(i));
    m += (m.empty() ? "" : ", ") + quoted(cm->uri.get());
  }
  return "{\"display_name\": " + quoted(c.display_name.get()) + ", \"methods\": [" + m + "]}";
}

// One object plays all the controls behind the lists and the presence menu. Calls that a user's
// action should cause are printed; the lookups answer from the data or with nothing found, and
// print nothing.
struct ListFakes : Rux::IInitiateConferenceControl, Rux::IMyContactsControl, Rux::ISearchControl,
                   Rux::IRecentCallsControl, Rux::IPresenceControl
{
  bool call_contact(const Kez::Contact &c) override
  {
    Kez::Contact k(c);
    print_call("call_contact", {quoted(k.uri.get()), quoted(k.display_name.get())});
    return true;
  }
  bool chat_with_contact(const Kez::Contact &) override { return false; }
  void add_contact(const Kez::Contact &c) override
  {
    Kez::Contact k(c);
    print_call("add_contact", {quoted(k.uri.get()), quoted(k.display_name.get())});
  }
  void add_contact_with_method(const Kez::Contact &, const Kez::ContactMethod &) override {}
  bool delete_contact(const Glib::ustring &id) override
  {
    print_call("delete_contact", {quoted(id)});
    return true;
  }
  bool edit_contact(const Glib::ustring &id, const Kez::PbContact &c) override
  {
    // contact_json() wants a contact it may change, so the constant one is copied first.
    Kez::PbContact k(c);
    print_call("edit_contact", {quoted(id), contact_json(k)});
    return true;
  }
  Kez::PbContact *find_contact(const Glib::ustring &) override { return nullptr; }
  Kez::PbContact *find_contact_wide(const Glib::ustring &) override { return nullptr; }
  Kez::PbContact *find_contact_by_address(const Glib::ustring &) override { return nullptr; }
  // Only a contact's first address is compared, and it has to match exactly: a contact with the
  // methods a and b is found by a, not by b. The result is a new copy that the caller owns, so it
  // stays valid when the stored list is filled again.
  Kez::PbContact *find_contact_by_address_wide(const Glib::ustring &a) override
  {
    std::lock_guard g(lock);
    for (auto &c : stored)
      for (int i = 0; i < c.get_contact_methods_size(); ++i) {
        std::unique_ptr<Kez::ContactMethod> m(c.get_contact_method(i));
        if (i == 0 && m && m->uri.get() == a.raw())
          return new Kez::PbContact(c);
      }
    return nullptr;
  }
  void search(const Glib::ustring *) override {}
  void call_text(const Glib::ustring *) override {}
  void load_more(unsigned first, unsigned last) override
  {
    print_call("load_more", {std::to_string(first), std::to_string(last)});
  }
  int query_presence(const Glib::ustring &a) override
  {
    print_call("query_presence", {quoted(a)});
    return 0;
  }
  // A missed call has direction 2, was not started, has ended, and ended with reason 2. In the
  // data file that is a call with "direction": 2 and "ended_reason": 2 and without "started":
  // true.
  static bool missed(Kez::ConferenceStoryboard &s)
  {
    return s.direction.get() == 2 && !s.is_started() && s.is_ended() &&
           int(s.get_ended_reason()) == 2;
  }
  void clear() override { print_call("clear", {}); }
  void mark_seen() override
  {
    print_call("mark_seen", {});
    std::lock_guard g(lock);
    // Index 0 is the newest call, so its time marks all the calls of the list as seen. An empty
    // list sets the mark back to 0.
    std::unique_ptr<Kez::ConferenceStoryboard> s(calls.get_call_storyboard(0));
    seen_mark = s ? s->get_call_initiated_time64() : 0;
  }
  bool is_new_missed_call(const Kez::ConferenceStoryboard &c) override
  {
    Kez::ConferenceStoryboard s(c);
    std::lock_guard g(lock);
    // A call at exactly the marked time counts as seen, so the newest call is no longer new after
    // mark_seen().
    return missed(s) && s.get_call_initiated_time64() > seen_mark;
  }
  int count_new_missed_calls(bool) override
  {
    std::lock_guard g(lock);
    int n = 0;
    for (int i = 0; i < calls.get_call_count(); ++i) {
      std::unique_ptr<Kez::ConferenceStoryboard> s(calls.get_call_storyboard(i));
      // The list runs from new to old, so the first call at or before the mark ends the count.
      // With the times 30, 20 and 10 and the mark 15 two calls are tested and the third stops the
      // loop.
      if (!s || s->get_call_initiated_time64() <= seen_mark)
        break;
      n += missed(*s);
    }
    return n;
  }
  bool publish(int status) override
  {
    print_call("publish", {std::to_string(status)});
    return true;
  }
  Kez::PresenceContext *get_presence_status() override { return nullptr; }

  // Guards stored, calls and seen_mark, which a fed operation may change on a worker thread while
  // the window asks on another. It is not recursive, so it must be free before the window is
  // called.
  std::mutex lock;
  std::vector<Kez::PbContact> stored;
  Kez::RecentCalls calls{100};
  int64_t seen_mark = 0;
};

// Missing texts become empty ones. The methods keep the order of the data, which matters because
// the lookup by address compares the first one.
Kez::PbContact contact_from(JsonObject *o)
{
  if (!o)
    fail("bad data: a contact is an object");
  Kez::PbContact c;
  c.id.set(json_object_get_string_member_with_default(o, "id", ""));
  c.display_name.set(json_object_get_string_member_with_default(o, "display_name", ""));
  if (JsonArray *m = json_object_has_member(o, "methods") ? json_object_get_array_member(o, "methods") : nullptr)
    for (guint i = 0; i < json_array_get_length(m); ++i) {
      Kez::ContactMethod cm;
      const char *uri = json_array_get_string_element(m, i);
      cm.uri.set(uri ? uri : "");
      c.add_contact_method(&cm);
    }
  // Without the member, or with null, the contact has no presence at all, which is not the same as
  // a presence of 0.
  if (json_object_has_member(o, "presence") && !json_object_get_null_member(o, "presence")) {
    Kez::PresenceContext p(
        "", Kez::PresenceContextPresenceStatus(json_object_get_int_member(o, "presence")), "");
    c.presence.set(&p);
  }
  return c;
}

// A null list gives an empty group, so callers need not check for one.
Kez::PbContactGroup group_from(JsonArray *list)
{
  Kez::PbContactGroup g;
  for (guint i = 0; list && i < json_array_get_length(list); ++i) {
    Kez::PbContact c = contact_from(json_array_get_object_element(list, i));
    g.add_contact(&c);
  }
  return g;
}

// The old calls are dropped first. The count n goes down inside the condition, so for three calls
// the indexes 2, 1, 0 are visited and the unsigned number is not used after it has passed 0.
void calls_from(JsonArray *list, Kez::RecentCalls &calls)
{
  calls.clear();
  // The list's index 0 is the newest call: added last.
  for (guint n = list ? json_array_get_length(list) : 0; n-- > 0;) {
    JsonObject *o = json_array_get_object_element(list, n);
    if (!o)
      fail("bad data: a call is an object");
    Kez::PbContact who = contact_from(json_object_get_object_member(o, "contact"));
    const int64_t initiated = json_object_get_int_member_with_default(o, "initiated", 0);
    const bool started = json_object_get_boolean_member_with_default(o, "started", false);
    const int64_t duration = json_object_get_int_member_with_default(o, "duration", 0);
    // The times are made from "initiated": a started call begins one second later, and the end is
    // a further "duration" on. Initiated 1000 with duration 5 gives start 1001 and end 1006. A
    // call that was not started has the start 0 but still an end.
    std::unique_ptr<Kez::ConferenceStoryboard> s(Kez::ConferenceStoryboard::new_from_data(
        Kez::ConferenceDirection(json_object_get_int_member_with_default(o, "direction", 0)),
        std::to_string(initiated), started ? std::to_string(initiated + 1) : "0",
        std::to_string(initiated + 1 + duration),
        Kez::ConferenceStatusListenerEndedReason(
            json_object_get_int_member_with_default(o, "ended_reason", 0))));
    calls.add_recent_call(&who, s.get());
  }
}

// Shared body of the three list scenes: the fakes, the list window W, and a plain window around
// it. Subclasses make the list, fill it from the data and add their own operations; common()
// handles those they share.
template <class W> class ListScene : public Scene
{
public:
  ListScene(JsonObject *data, W *w) : list(w)
  {
    int width = 320, height = 200;
    if (data && json_object_has_member(data, "size")) {
      JsonArray *size = json_object_get_array_member(data, "size");
      if (!size || json_array_get_length(size) != 2)
        fail("bad data: size is [w, h]");
      width = int(json_array_get_int_element(size, 0));
      height = int(json_array_get_int_element(size, 1));
    }
    if (data && json_object_has_member(data, "seen_mark"))
      fakes.seen_mark = json_object_get_int_member(data, "seen_mark");
    // With "dialog" in the data the list's questions are answered from there: what would have been
    // asked is printed and the fixed answer returned, so no modal window blocks the probe. Without
    // it the list keeps its own dialogs.
    if (data && json_object_has_member(data, "dialog")) {
      JsonObject *d = json_object_get_object_member(data, "dialog");
      if (!d)
        fail("bad data: dialog is an object");
      answer.result = int(json_object_get_int_member_with_default(d, "result", 2));
      answer.name = json_object_get_string_member_with_default(d, "name", "");
      answer.address = json_object_get_string_member_with_default(d, "address", "");
      yes = json_object_get_boolean_member_with_default(d, "yes", true);
      // Adding and editing share one function, so their lines look alike and a test has to know
      // which one it caused.
      list->dialogs.add = list->dialogs.edit = [this](const Glib::ustring &n, const Glib::ustring &a) {
        print_call("dialog", {quoted(n), quoted(a)});
        return answer;
      };
      list->dialogs.yes_no = [this](unsigned title, unsigned text) {
        print_call("yes_no", {std::to_string(title), std::to_string(text)});
        return yes;
      };
    }
    // The list is created at its size before it goes into the window, so the window can take its
    // size from it.
    list->create(width, height);
    win.add(*list);
    win.show_all();
  }
  Gtk::Window &window() override { return win; }
  Cairo::RefPtr<Cairo::ImageSurface> shot() override { return list->surface; }
  bool busy() override { return list->animating(); }
  // The footer link, where the window has one.
  std::vector<Item> items() override
  {
    std::vector<Item> out;
    // The search window has no footer link, so the code must not even be compiled for it; an
    // ordinary if would not do.
    if constexpr (!std::is_same_v<W, PbSearchResultsWindow>) {
      const RectF &b = list->footer_link.bounds;
      out.push_back(Item{"link", list->footer_link.id, list->footer_link.text,
                         Rect{int(b.x), int(b.y), int(b.x + b.width), int(b.y + b.height)}, true, true});
    }
    return out;
  }
  std::string dump_extra() override
  {
    std::string rows;
    // One object per row as the list laid it out. The links carry rectangles of their own, so a
    // test can click them without knowing the row's layout.
    for (const RowView &v : list->row_views()) {
      std::string lines, links;
      for (const auto &l : v.expanded_lines)
        lines += (lines.empty() ? "" : ", ") + quoted(l);
      for (const auto &l : v.links)
        links += std::string(links.empty() ? "" : ", ") + "{\"text\": " + quoted(l.text) +
                 ", \"x\": " + std::to_string(l.x) + ", \"y\": " + std::to_string(l.y) +
                 ", \"w\": " + std::to_string(l.w) + ", \"h\": " + std::to_string(l.h) + "}";
      const auto b = [](bool x) { return x ? "true" : "false"; };
      rows += std::string(rows.empty() ? "" : ", ") + "{\"index\": " + std::to_string(v.index) +
              ", \"x\": " + std::to_string(v.x) + ", \"y\": " + std::to_string(v.y) +
              ", \"h\": " + std::to_string(v.h) + ", \"line1\": " + quoted(v.line1) +
              ", \"line2\": " + quoted(v.line2) + ", \"status\": " + quoted(v.status) +
              ", \"icon\": " + std::to_string(v.icon) + ", \"selected\": " + b(v.selected) +
              ", \"expanded\": " + b(v.expanded) + ", \"framed\": " + b(v.framed) +
              ", \"expanded_lines\": [" + lines + "], \"links\": [" + links + "]}";
    }
    return ", \"rows\": [" + rows + "], \"footer\": " + quoted(list->footer_text());
  }
  // The list fills the window without a border, so the point needs no change, and it finds the row
  // or link itself.
  GdkWindow *target(int &, int &) override { return list->get_window()->gobj(); }

  // request_update() is called on the feeding thread, while showing and hiding go through the main
  // loop. False lets the caller report an unknown operation.
  bool common(const std::string &op)
  {
    if (op == "request_update")
      list->request_update();
    else if (op == "show")
      Glib::signal_idle().connect_once([this] { list->show(); });
    else if (op == "hide")
      Glib::signal_idle().connect_once([this] { list->hide(); });
    else
      return false;
    return true;
  }

  // Declared before list, which holds pointers to it, so the fakes are destroyed after the list.
  ListFakes fakes;
  std::unique_ptr<W> list;
  Gtk::Window win;
  ContactDialogAnswer answer;
  bool yes = true;
};

// The list belongs to the fed JSON and is valid until the operation returns; a missing or wrong
// argument ends the program.
JsonArray *array_arg(JsonArray *args, guint i, const std::string &op)
{
  JsonArray *a = args && i < json_array_get_length(args) ? json_array_get_array_element(args, i) : nullptr;
  if (!a)
    fail(op + ": argument " + std::to_string(i) + " is not a list");
  return a;
}

// A boolean is taken as 0 or 1, so the flags of set_results and focus_results may be written as
// true or as 1.
int64_t int_arg(JsonArray *args, guint i, const std::string &op)
{
  if (!args || i >= json_array_get_length(args))
    fail(op + ": argument " + std::to_string(i) + " missing");
  JsonNode *n = json_array_get_element(args, i);
  if (json_node_get_value_type(n) == G_TYPE_BOOLEAN)
    return json_node_get_boolean(n);
  return json_array_get_int_element(args, i);
}

std::string text_arg(JsonArray *args, guint i, const std::string &op)
{
  const char *s = args && i < json_array_get_length(args) ? json_array_get_string_element(args, i) : nullptr;
  if (!s)
    fail(op + ": argument " + std::to_string(i) + " missing");
  return s;
}

class ContactsScene : public ListScene<MyContactsWindow>
{
public:
  // The window is made before the base class has built the fakes, so its constructor may store the
  // pointers but must not call through them.
  explicit ContactsScene(JsonObject *data)
    : ListScene(data, new MyContactsWindow(&fakes, &fakes))
  {
    if (data && json_object_has_member(data, "contacts"))
      fill(json_object_get_array_member(data, "contacts"));
  }
  // The fakes get the new contacts before the window does, so lookups made while the window fills
  // already find them. The inner block frees the lock first: set_contacts() may lead to a lookup,
  // which takes the same lock and would wait for itself.
  void fill(JsonArray *list_data)
  {
    Kez::PbContactGroup g = group_from(list_data);
    {
      std::lock_guard guard(fakes.lock);
      fakes.stored.clear();
      for (int i = 0; i < g.get_contacts_size(); ++i) {
        std::unique_ptr<Kez::PbContact> c(g.get_contact(i));
        fakes.stored.push_back(*c);
      }
    }
    list->set_contacts(g);
  }
  bool feed(const std::string &op, JsonArray *args) override
  {
    if (op == "set_contacts")
      fill(array_arg(args, 0, op));
    else
      return common(op);
    return true;
  }
};

class CallsScene : public ListScene<RecentCallsWindow>
{
public:
  explicit CallsScene(JsonObject *data)
    : ListScene(data, new RecentCallsWindow(&fakes, &fakes, &fakes))
  {
    if (data && json_object_has_member(data, "calls"))
      fill(json_object_get_array_member(data, "calls"));
  }
  // The lock is held while the calls are replaced and is free again before the window is told,
  // because the questions about missed calls take it as well.
  void fill(JsonArray *list_data)
  {
    {
      std::lock_guard guard(fakes.lock);
      calls_from(list_data, fakes.calls);
    }
    list->set_recent_calls(fakes.calls);
  }
  bool feed(const std::string &op, JsonArray *args) override
  {
    if (op == "set_recent_calls")
      fill(array_arg(args, 0, op));
    else
      return common(op);
    return true;
  }
};

class SearchScene : public ListScene<PbSearchResultsWindow>
{
public:
  explicit SearchScene(JsonObject *data)
    : ListScene(data, new PbSearchResultsWindow(&fakes, &fakes, &fakes))
  {
    // Prints a line when the search window wants to hand the activation back to its parent, as
    // there is no real parent here.
    list->signal_activate_parent().connect([] { print_call("activate_parent", {}); });
    if (data && json_object_has_member(data, "contacts"))
      list->set_results(group_from(json_object_get_array_member(data, "contacts")), true, true);
  }
  // The set operations run on the feeding thread, so the window has to accept them from there.
  // Focus and scrolling touch GTK directly and go through the main loop.
  bool feed(const std::string &op, JsonArray *args) override
  {
    if (op == "set_search_text")
      list->set_search_text(text_arg(args, 0, op));
    else if (op == "set_results")
      list->set_results(group_from(array_arg(args, 0, op)), int_arg(args, 1, op), int_arg(args, 2, op));
    else if (op == "set_presence")
      list->set_presence(
          text_arg(args, 0, op),
          Kez::PresenceContext("", Kez::PresenceContextPresenceStatus(int_arg(args, 1, op)), ""));
    else if (op == "set_status")
      list->set_status(int_arg(args, 0, op), int(int_arg(args, 1, op)));
    else if (op == "focus_results") {
      // The arguments are read now and captured by value: they belong to the fed JSON, which is
      // freed before the idle call runs.
      const bool first = int_arg(args, 0, op);
      Glib::signal_idle().connect_once([this, first] { list->focus_results(first); });
    } else if (op == "scroll_results") {
      const int rows = int(int_arg(args, 0, op));
      Glib::signal_idle().connect_once([this, rows] { list->scroll_results(rows); });
    } else
      return common(op);
    return true;
  }
};

class PresenceMenuScene : public Scene
{
public:
  PresenceMenuScene() : arrow(&fakes)
  {
    box.pack_start(arrow, Gtk::PACK_SHRINK);
    box.set_border_width(8);
    win.add(box);
    win.show_all();
  }
  Gtk::Window &window() override { return win; }
  std::vector<Item> items() override { return {}; }
  std::string dump_extra() override
  {
    std::string items;
    // There may be no menu yet; the list is then empty. The image number is looked up by the
    // distance of the item's command from the first presence command, and is 0 for an item without
    // an image.
    if (OwnerDrawMenu *m = arrow.menu())
      for (const auto &i : m->items())
        items += std::string(items.empty() ? "" : ", ") + "{\"text\": " + quoted(i->text) +
                 ", \"image\": " + std::to_string(i->image ? presence_entry(i->command - ID_PRESENCE_OFFLINE).image_id : 0) +
                 ", \"w\": " + std::to_string(i->get_allocated_width()) +
                 ", \"h\": " + std::to_string(i->get_allocated_height()) +
                 ", \"highlighted\": " + (i->highlighted() ? "true" : "false") + "}";
    return ", \"menu\": [" + items + "], \"state\": " + std::to_string(arrow.state());
  }
  bool feed(const std::string &op, JsonArray *args) override
  {
    // The menu ops run on the main loop: GTK only there.
    if (op == "open_menu")
      Glib::signal_idle().connect_once([this] { arrow.open_menu(); });
    else if (op == "highlight" || op == "activate") {
      // The index is read now but tested later on the main loop, because only then is it certain
      // whether a menu is there and how long it is. An index out of range does nothing.
      const int index = int(int_arg(args, 0, op));
      Glib::signal_idle().connect_once([this, op, index] {
        OwnerDrawMenu *m = arrow.menu();
        if (!m || index < 0 || size_t(index) >= m->items().size())
          return;
        if (op == "highlight")
          m->select_item(*m->items()[size_t(index)]);
        else
          m->activate_item(*m->items()[size_t(index)]);
      });
    } else if (op == "show_presence")
      arrow.show_presence(
          Kez::PresenceContext("", Kez::PresenceContextPresenceStatus(int_arg(args, 0, op)), ""));
    else
      return false;
    return true;
  }
  ListFakes fakes;
  Gtk::Window win;
  Gtk::Box box;
  PresenceArrowButton arrow;
};

std::unique_ptr<Scene> make_list_scene(const std::string &name, JsonObject *data)
{
  // Runs the start-up once, before any of these scenes builds its fakes, which hold Kez objects.
  static const bool started = [] {
    Kez::Persona::startup();
    return true;
  }();
  (void)started;
  if (name == "contacts")
    return std::make_unique<ContactsScene>(data);
  if (name == "calls")
    return std::make_unique<CallsScene>(data);
  if (name == "search")
    return std::make_unique<SearchScene>(data);
  if (name == "presence-menu")
    return std::make_unique<PresenceMenuScene>();
  return nullptr;
}
#endif

#ifdef UIPROBE_HEADER
// The signed-in header in a window standing in for the frame, on the fakes.
class HeaderScene : public Scene
{
public:
  // The content size is optional, 320 by 400 by default, and has to lie between 50 and 4000 in
  // both directions.
  explicit HeaderScene(JsonObject *data)
  {
    int w = 320, h = 400;
    if (data && json_object_has_member(data, "content")) {
      JsonArray *size = json_object_get_array_member(data, "content");
      if (!size || json_array_get_length(size) != 2)
        fail("bad data: content is [w, h]");
      w = int(json_array_get_int_element(size, 0));
      h = int(json_array_get_int_element(size, 1));
      if (w < 50 || h < 50 || w > 4000 || h > 4000)
        fail("bad data: content out of range");
    }
    const char *name = data ? json_object_get_string_member_with_default(data, "display_name", "") : "";
    const char *address = data ? json_object_get_string_member_with_default(data, "address", "") : "";
    const int presence = data ? int(json_object_get_int_member_with_default(data, "presence", 1)) : 1;
    win.set_title("header");
    win.set_default_size(w, h);
    win.add(fixed);
    header.create_children(fixed);
    header.set_visible(true);
    header.set_profile(presence, name ? name : "", address ? address : "");
    header.profile.signal_frame_message().connect([](unsigned id) {
      say("{\"call\": \"frame\", \"args\": [" + std::to_string(id) + "], \"main\": true}");
    });
    // Builds a handler for one tab that prints its command id, so the three tabs differ in the id
    // alone; 0x202 is printed as 514.
    const auto tab = [](unsigned id) {
      return [id] { say("{\"call\": \"command\", \"args\": [" + std::to_string(id) + ", 0], \"main\": true}"); };
    };
    header.signal_my_contacts().connect(tab(0x202));
    header.signal_recent_calls().connect(tab(0x203));
    header.signal_search_tab().connect(tab(0x204));
    // The layout is put off to an idle call, because moving children during an allocation would
    // start another one. The size comparison stops the circle: 320 by 400 differs from the initial
    // 0 by 0 and causes one layout, and a repeat of the same size causes none.
    fixed.signal_size_allocate().connect([this](Gtk::Allocation &a) {
      if (a.get_width() == laid_out_w && a.get_height() == laid_out_h)
        return;
      laid_out_w = a.get_width();
      laid_out_h = a.get_height();
      Glib::signal_idle().connect_once([this] { relayout(); });
    });
    win.show_all();
    timer = Glib::signal_timeout().connect([this] { print_calls(); return true; }, 20);
  }
  // The timer calls into this object, so it has to stop before the members go.
  ~HeaderScene() override { timer.disconnect(); }
  void relayout()
  {
    Rect rc{0, 0, fixed.get_allocated_width(), fixed.get_allocated_height()};
    header.layout(rc);
  }
  // Prints what was logged since the last round and remembers the place, so a call comes out once.
  // The thread was noted when the call was made.
  void print_calls()
  {
    const auto calls = log.calls();
    for (; printed < calls.size(); ++printed) {
      const auto &c = calls[printed];
      std::string args;
      for (const auto &a : c.args)
        args += (args.empty() ? "" : ", ") + quoted(a);
      say("{\"call\": " + quoted(c.name) + ", \"args\": [" + args + "], \"main\": " +
          (c.main ? "true" : "false") + "}");
    }
  }
  Gtk::Window &window() override { return win; }
  std::vector<Item> items() override
  {
    std::vector<Item> out;
    // An unrealized widget cannot be placed in the window, so it is listed at 0, 0 with its
    // allocated size.
    const auto add = [&](const char *kind, unsigned id, Gtk::Widget &w, const Glib::ustring &text) {
      int x = 0, y = 0;
      if (w.get_realized())
        w.translate_coordinates(win, 0, 0, x, y);
      const Gtk::Allocation a = w.get_allocation();
      out.push_back(Item{kind, id, text, Rect{x, y, x + a.get_width(), y + a.get_height()},
                         w.get_visible(), w.is_sensitive()});
    };
    add("NotificationPanel", 0, header.notification_strip, "");
    // The profile's address is given only while the panel is expanded, so the text shows a test
    // which state the panel is in.
    add("ProfilePanel", 0, header.profile, header.profile.expanded() ? header.profile.address() : "");
    add("PresenceArrowButton", 0x301, header.profile.arrow(), std::to_string(header.profile.arrow().state()));
    add("DisplayNameButton", 0x302, header.profile.name(), header.profile.name().text());
    add("button", 0x303, header.profile.self_view(), "");
    add("button", 0x304, header.profile.settings(), "");
    add("edit", 0x201, header.search_field.edit(), header.search_field.edit().get_text());
    add("tab", 0x204, header.search_tab, header.search_tab.get_label());
    add("tab", 0x202, header.my_contacts_tab, header.my_contacts_tab.get_label());
    add("tab", 0x203, header.recent_calls_tab, header.recent_calls_tab.get_label());
    return out;
  }
  // Only the display name is looked for, with a window and a point of its own; a click anywhere
  // else goes to the frame's window unchanged.
  GdkWindow *target(int &x, int &y) override
  {
    for (Gtk::Widget *w : std::initializer_list<Gtk::Widget *>{&header.profile.name()}) {
      int wx = 0, wy = 0;
      w->translate_coordinates(win, 0, 0, wx, wy);
      const Gtk::Allocation a = w->get_allocation();
      if (x >= wx && y >= wy && x < wx + a.get_width() && y < wy + a.get_height()) {
        x -= wx;
        y -= wy;
        return w->get_window()->gobj();
      }
    }
    return win.get_window()->gobj();
  }
  bool feed(const std::string &op, JsonArray *args) override
  {
    const auto number = [&](guint i) {
      if (!args || i >= json_array_get_length(args))
        fail(op + ": argument " + std::to_string(i) + " missing");
      return int(json_array_get_int_element(args, i));
    };
    const auto text = [&](guint i) {
      const char *t = args && i < json_array_get_length(args) ? json_array_get_string_element(args, i) : nullptr;
      if (!t)
        fail(op + ": argument " + std::to_string(i) + " missing");
      return Glib::ustring(t);
    };
    // show_presence is called on the feeding thread. The other two operations copy their arguments
    // and go through the main loop, since they change widgets and the JSON is freed by then.
    if (op == "show_presence") {
      const Kez::PresenceContext presence("sip:me@sim.zuna.test",
                                          Kez::PresenceContextPresenceStatus(int(number(0))), "");
      header.profile.show_presence(presence);
    } else if (op == "set_profile") {
      const int presence = number(0);
      const Glib::ustring name = text(1), address = text(2);
      Glib::signal_idle().connect_once([this, presence, name, address] {
        header.set_profile(presence, name, address);
      });
    } else if (op == "append_notification") {
      const int id = number(0);
      Glib::signal_idle().connect_once([this, id] {
        header.append_notification(unsigned(id), {});
        // A new notification needs room, but the surrounding area keeps its size, so the size
        // handler would not lay the header out again.
        relayout();
      });
    } else {
      return false;
    }
    return true;
  }
  Rux::Fakes::CallLog log;
  Rux::Fakes::FakeSearchControl search{log};
  Rux::Fakes::FakePresenceControl presence{log};
  Rux::Fakes::FakeApplicationUI application{log};
  // The fakes are declared above it because the header gets their addresses; they also outlive it.
  Header header{&search, nullptr, &presence, &application};
  Gtk::Window win;
  Gtk::Fixed fixed;
  int laid_out_w = 0, laid_out_h = 0;
  size_t printed = 0;
  sigc::connection timer;
};
#endif

#ifdef UIPROBE_LOGIN
// The sign-in form in a window standing in for the frame, on the fakes.
class LoginControl : public Rux::Fakes::FakeLoginControl
{
public:
  using FakeLoginControl::FakeLoginControl;
  // Null after construction, because the inherited constructors do not know it. LoginScene sets it
  // before the form is created.
  Rux::Fakes::CallLog *calls = nullptr;
  void sign_in(const Kez::BootstrapConfig &c) override
  {
    // The password is logged in plain text, which is what lets a test tell the stored one from the
    // placeholder: the line reads ["alice", "stored-pw", "2"].
    calls->add("sign_in", {c.user.get(), c.password.get(), std::to_string(c.initial_presence.get())});
  }
  void cancel() override { calls->add("cancel", {}); }
  void cancel_retry() override { calls->add("cancel_retry", {}); }
  void set_remember_options(bool u, bool p, bool a) override
  {
    calls->add("set_remember_options", {u ? "true" : "false", p ? "true" : "false", a ? "true" : "false"});
  }
};

class LoginSettings : public Rux::Fakes::FakeLoginSettings
{
public:
  using FakeLoginSettings::FakeLoginSettings;
  Rux::Fakes::CallLog *calls = nullptr;
  std::string bootstrap_password;
  // Makes a new object for every call and hands it to the caller. The password is in it only if
  // one counts as stored and the data names it.
  Kez::BootstrapConfig *get_bootstrap_config() override
  {
    auto *c = new Kez::BootstrapConfig();
    if (password_stored && !bootstrap_password.empty())
      c->password.set(bootstrap_password);
    return c;
  }
  void store_servers(const Glib::ustring &i, const Glib::ustring &e,
                     const Glib::ustring &d) override
  {
    // The base class does the change first and the call is logged after it, so a printed line
    // means that the fake already holds the new state.
    FakeLoginSettings::store_servers(i, e, d);
    calls->add("store_servers", {i.raw(), e.raw(), d.raw()});
  }
  void clear_login() override
  {
    FakeLoginSettings::clear_login();
    calls->add("clear_login", {});
  }
};

class LoginScene : public Scene
{
public:
  explicit LoginScene(JsonObject *data)
  {
    // Both pointers have to be set before the form can call its controls, so this comes first.
    control.calls = &log;
    settings.calls = &log;
    int w = 360, h = 560;
    // Optional, 360 by 560 by default. The limits of 100 and 4000 also keep the content rectangle
    // below from turning negative.
    if (data && json_object_has_member(data, "content")) {
      JsonArray *size = json_object_get_array_member(data, "content");
      if (!size || json_array_get_length(size) != 2)
        fail("bad data: content is [w, h]");
      w = int(json_array_get_int_element(size, 0));
      h = int(json_array_get_int_element(size, 1));
      if (w < 100 || h < 100 || w > 4000 || h > 4000)
        fail("bad data: content out of range");
    }
    if (data && json_object_has_member(data, "account")) {
      JsonObject *a = json_object_get_object_member(data, "account");
      if (!a)
        fail("bad data: account is an object");
      settings.user = json_object_get_string_member_with_default(a, "user", "");
      settings.password_stored = json_object_get_boolean_member_with_default(a, "password_stored", false);
      // Without the member the presence is -1, a value of its own beside the ordinary states.
      settings.presence = int(json_object_get_int_member_with_default(a, "presence", -1));
      settings.bootstrap_password = json_object_get_string_member_with_default(a, "bootstrap_password", "");
    }
    if (data && json_object_has_member(data, "remember")) {
      JsonArray *r = json_object_get_array_member(data, "remember");
      if (!r || json_array_get_length(r) != 3)
        fail("bad data: remember is [u, p, a]");
      control.remember_user = json_array_get_boolean_element(r, 0);
      control.remember_pass = json_array_get_boolean_element(r, 1);
      control.automatic = json_array_get_boolean_element(r, 2);
    }
    if (data) {
      control.state = int(json_object_get_int_member_with_default(data, "state", Rux::LOGGED_OUT));
      // Both members say the opposite of the fields they set: any number but 0 makes the user name
      // fixed, or the advanced link unavailable. Without a data file the fakes keep their own
      // values.
      settings.editable = json_object_get_int_member_with_default(data, "UseWindowsUsername", 0) == 0;
      settings.advanced = json_object_get_int_member_with_default(data, "HideAdvancedLogin", 0) == 0;
    }
    // Leaves 4 pixels free at the left, right and bottom. From 360 by 560 come the edges 4, 0,
    // 356, 556, that is 352 by 556 of content.
    content_ = Rect{4, 0, w - 4, h - 4};
    win.set_title("login");
    win.set_default_size(w, h);
    win.add(area);
    area.set_size_request(w, h);
    area.put(fixed, 0, 0);
    form.create(fixed);
    // The form sends its commands to the frame, and the frame gives them back to the form; this
    // handler closes that circle.
    form.signal_command().connect([this](unsigned id) { form.on_command(id); });
    // Connected to run before the default drawing, and returning false, so the background is
    // painted first and the children are drawn over it.
    area.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context> &cr) {
      form.paint(cr, area, Rect{content_.left, content_.top + 4, content_.right, content_.bottom});
      return false;
    }, false);
    // The frame's dialog keys: Enter is IDOK, Escape IDCANCEL.
    win.signal_key_press_event().connect([this](GdkEventKey *e) {
      // The handler also runs before the window's own, so Enter and Escape reach the form before a
      // focused widget. The form's return value decides whether the key goes on from there.
      if (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter)
        return form.on_ok();
      if (e->keyval == GDK_KEY_Escape)
        return form.on_cancel();
      return false;
    }, false);
    // The account is put into the form before it is shown and laid out, so the first drawing
    // already has the stored texts.
    form.show_stored_credentials();
    form.show();
    form.layout(content_);
    form.stack_after(nullptr);
    win.show_all();
    timer = Glib::signal_timeout().connect([this] { print_calls(); return true; }, 20);
  }
  // The windows are declared after the form and so are destroyed before it; destroy() lets the
  // form give up its widgets while they still exist.
  ~LoginScene() override
  {
    timer.disconnect();
    form.destroy();
  }
  // Empties the log in order from the last printed place on, from the 20 ms timer. So a line can
  // come a little later than the answer to the command that caused it.
  void print_calls()
  {
    const auto calls = log.calls();
    for (; printed < calls.size(); ++printed) {
      const auto &c = calls[printed];
      std::string args;
      for (const auto &a : c.args)
        args += (args.empty() ? "" : ", ") + quoted(a);
      say("{\"call\": " + quoted(c.name) + ", \"args\": [" + args + "], \"main\": " +
          (c.main ? "true" : "false") + "}");
    }
  }
  Gtk::Window &window() override { return win; }
  std::vector<Item> items() override
  {
    std::vector<Item> out;
    const auto add = [&](const char *kind, unsigned id, Gtk::Widget &w, const Glib::ustring &text) {
      int x = 0, y = 0;
      if (w.get_realized())
        w.translate_coordinates(win, 0, 0, x, y);
      const Gtk::Allocation a = w.get_allocation();
      out.push_back(Item{kind, id, text, Rect{x, y, x + a.get_width(), y + a.get_height()},
                         w.get_visible(), w.is_sensitive()});
    };
    const auto check = [](Gtk::CheckButton &b) { return Glib::ustring(b.get_active() ? "1" : "0"); };
    using L = Rux::GUI::Layout::Login;
    add("edit", L::kUserField, form.user_field, form.user_field.get_text());
    // The field's content is not written out; "modified" only says that the user changed it, which
    // is what decides between a typed and a stored password.
    add("edit", L::kPasswordField, form.password_field, form.password_modified() ? "modified" : "");
    add("checkbox", L::kRememberUser, form.remember_user, check(form.remember_user));
    add("link", L::kForgetSignIn, form.clear_link, form.clear_link.get_label());
    add("checkbox", L::kRememberPassword, form.remember_password, check(form.remember_password));
    add("checkbox", L::kAutomatic, form.automatic, check(form.automatic));
    add("PresenceButton", L::kPresence, form.presence, std::to_string(form.presence.state()));
    add("button", 1, form.sign_in_button, form.sign_in_button.get_label());
    add("button", 2, form.cancel_button, form.cancel_button.get_label());
    add("AnimationCtrl", 0, form.animation, form.animation.running() ? "running" : "");
    add("static", 0, form.status_line, form.status_line.get_text());
    add("link", L::kAdvanced, form.advanced_link, form.advanced_link.get_label());
    // The painted texts are no widgets. They come last, with id 0 and the rectangle the form
    // painted them in.
    for (const auto &t : form.painted())
      out.push_back(Item{"text", 0, t.text, t.rect, true, true});
    return out;
  }
  std::string dump_extra() override
  {
    return ", \"content\": {\"x\": " + std::to_string(content_.left) + ", \"y\": " +
           std::to_string(content_.top) + ", \"w\": " + std::to_string(content_.width()) +
           ", \"h\": " + std::to_string(content_.height()) + "}";
  }
  bool feed(const std::string &op, JsonArray *args) override
  {
    const auto text = [&](guint i) {
      const char *t = args && i < json_array_get_length(args) ? json_array_get_string_element(args, i) : nullptr;
      if (!t)
        fail(op + ": argument " + std::to_string(i) + " missing");
      return Glib::ustring(t);
    };
    // The form's methods are called on the thread that brings the operation, so a feed with
    // "thread" true tests how the form itself handles that.
    if (op == "show_stored_credentials")
      form.show_stored_credentials();
    else if (op == "set_user_texts")
      form.set_user_texts(text(0), text(1), {});
    else if (op == "clear_user_texts")
      form.clear_user_texts();
    else if (op == "show_status_text")
      form.show_status_text(text(0));
    else if (op == "hide_status_text")
      form.hide_status_text();
    else if (op == "enable") {
      if (!args || json_array_get_length(args) < 1)
        fail(op + ": argument 0 missing");
      form.enable(json_array_get_boolean_element(args, 0));
    } else
      return false;
    // Whatever thread fed it, the frame repaints on the main loop.
    Glib::signal_idle().connect_once([this] { area.queue_draw(); });
    return true;
  }
  Rux::Fakes::CallLog log;
  LoginControl control{log};
  LoginSettings settings{log};
  Rux::GUI::Layout::Login form{&control, &settings, &settings};
  Gtk::Window win;
  Gtk::Fixed area, fixed;
  Rect content_{};
  size_t printed = 0;
  sigc::connection timer;
};
#endif

// Which scenes exist depends on the parts built in. A name whose part is missing falls through to
// the null at the end, just as an unknown name does, and main() reports it.
std::unique_ptr<Scene> make_scene(const std::string &name, JsonObject *data)
{
#ifdef UIPROBE_LOGIN
  if (name == "login")
    return std::make_unique<LoginScene>(data);
#endif
#ifdef UIPROBE_LISTS
  if (name == "contacts" || name == "calls" || name == "search" || name == "presence-menu")
    return make_list_scene(name, data);
#endif
#ifdef UIPROBE_ALERTS
  if (name == "incoming")
    return std::make_unique<AlertScene<IncomingAlertBox>>(data);
  if (name == "duo")
    return std::make_unique<AlertScene<OutgoingDuoAlertBox>>(data);
  if (name == "factory")
    return std::make_unique<FactoryScene>(data);
#endif
#ifdef UIPROBE_DIALOGS
  if (name == "add-contact")
    return std::make_unique<ContactScene>(data);
  if (name == "edit-contact")
    return std::make_unique<EditScene>(data);
  if (name == "yes-no")
    return std::make_unique<YesNoScene>(data);
  if (name == "advanced")
    return std::make_unique<AdvancedScene>(data);
#endif
#ifdef UIPROBE_HEADER
  if (name == "header")
    return std::make_unique<HeaderScene>(data);
#endif
#if defined(UIPROBE_ALERTS) && defined(UIPROBE_CHAT)
  if (name == "chat")
    return std::make_unique<ChatScene>(data);
#endif
#ifdef UIPROBE_SETTINGS
  if (name == "settings")
    return std::make_unique<SettingsScene>(data);
#endif
  (void)data;
  if (name == "layered-demo")
    return std::make_unique<LayeredDemo>();
  if (name == "buttons")
    return std::make_unique<Buttons>();
  if (name == "edit")
    return std::make_unique<Edit>();
  if (name == "notify-panel")
    return std::make_unique<NotifyPanel>();
  if (name == "game")
    return std::make_unique<GameScene>(data);
  return nullptr;
}

// Runs the main loop for at least ms milliseconds: all waiting events, then a pause of 2 ms, so
// waiting does not take a whole processor. It is called while a command is being handled; GLib
// does not enter that same input source again, so the next command waits its turn.
void pump_for(int ms)
{
  const gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  while (g_get_monotonic_time() < end) {
    while (Gtk::Main::events_pending())
      Gtk::Main::iteration(false);
    g_usleep(2000);
  }
}

// Hands a made-up event straight to GTK, so the real pointer does not move and no X server is
// asked. The scene picks the receiving window and turns the point into that window's coordinates.
void inject_pointer(Scene &scene, GdkEventType type, int x, int y)
{
  int tx = x, ty = y;
  GdkWindow *window = scene.target(tx, ty);
  GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkEvent *e = gdk_event_new(type);
  if (type == GDK_MOTION_NOTIFY) {
    // The event owns a reference to its window, which gdk_event_free() gives back; without the
    // extra reference the window would lose one it still needs.
    e->motion.window = GDK_WINDOW(g_object_ref(window));
    e->motion.x = tx;
    e->motion.y = ty;
  } else {
    e->button.window = GDK_WINDOW(g_object_ref(window));
    e->button.button = 1;
    e->button.x = tx;
    e->button.y = ty;
  }
  // GTK looks up the event's device while handling it, and a made-up event has none until it is
  // set.
  gdk_event_set_device(e, gdk_seat_get_pointer(seat));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

void inject_key(Scene &scene, const std::string &name)
{
  // NAME is a GDK key name, "ctrl+" in front for Control.
  guint state = 0;
  std::string key = name;
  if (key.rfind("ctrl+", 0) == 0) {
    // "ctrl+a" becomes the key "a" with the Control state; five is the length of the prefix. No
    // separate press of the Control key is sent.
    state = GDK_CONTROL_MASK;
    key = key.substr(5);
  }
  const guint keyval = gdk_keyval_from_name(key.c_str());
  // This value is what GDK returns for a name it does not know, so a misspelt key ends the program
  // instead of doing nothing.
  if (keyval == GDK_KEY_VoidSymbol)
    fail("unknown key " + name);
  GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
  // Press and release both go to the scene's window, which passes them to its focused widget as it
  // does with real keys.
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent *e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(scene.window().get_window()->gobj()));
    e->key.keyval = keyval;
    e->key.state = state;
    gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

// Writes one JSON object: the window's size, the dialog base units of the GUI font, the items and
// then whatever the scene adds. The scene's part brings its own leading comma, so an empty one
// leaves valid JSON.
void dump(Scene &scene, const std::string &path)
{
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  std::ostringstream out;
  Gtk::Window &w = scene.window();
  out << "{\"window\": {\"w\": " << w.get_allocated_width() << ", \"h\": "
      << w.get_allocated_height() << "}, \"dlu\": [" << base.width << ", " << base.height
      << "], \"items\": [";
  bool first = true;
  for (const Item &i : scene.items()) {
    // The edges of the rectangle are written as position and size, so 8 to 88 comes out as x 8 and
    // w 80.
    out << (first ? "" : ", ") << "{\"kind\": " << quoted(i.kind) << ", \"id\": " << i.id
        << ", \"text\": " << quoted(i.text) << ", \"x\": " << i.r.left << ", \"y\": " << i.r.top
        << ", \"w\": " << i.r.width() << ", \"h\": " << i.r.height()
        << ", \"visible\": " << (i.visible ? "true" : "false")
        << ", \"sensitive\": " << (i.sensitive ? "true" : "false") << "}";
    first = false;
  }
  out << "]" << scene.dump_extra() << "}\n";
  // GLib writes a temporary file and renames it, so a reader does not meet half a dump.
  if (!g_file_set_contents(path.c_str(), out.str().c_str(), gssize(out.str().size()), nullptr))
    fail("cannot write " + path);
}

// One command; false for quit.
bool run_command(Scene &scene, const std::string &line)
{
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd;
  // An empty line is skipped and gets no answer; a test must not wait for one.
  if (cmd.empty())
    return true;
  if (cmd == "quit")
    return false;
  if (cmd == "shot" || cmd == "dump") {
    // The file name is read up to the next blank, so a path with blanks in it cannot be used.
    if (!(in >> arg))
      fail(cmd + " needs a file");
    if (cmd == "dump") {
      dump(scene, arg);
    } else {
      auto s = scene.shot();
      // Scenes that hand out their own surface have none before the first drawing. After "ready"
      // this is normally over.
      if (!s)
        fail("nothing drawn yet");
      s->write_to_png(arg);
    }
  } else if (cmd == "click" || cmd == "press" || cmd == "release" || cmd == "move") {
    int x = 0, y = 0;
    if (!(in >> x >> y))
      fail(cmd + " needs X Y");
    if (cmd == "move")
      inject_pointer(scene, GDK_MOTION_NOTIFY, x, y);
    // A click is a press and a release at the same point. The receiving window is looked up afresh
    // for both, so a press that changes the layout can change where the release goes.
    if (cmd == "press" || cmd == "click")
      inject_pointer(scene, GDK_BUTTON_PRESS, x, y);
    if (cmd == "release" || cmd == "click")
      inject_pointer(scene, GDK_BUTTON_RELEASE, x, y);
  } else if (cmd == "key") {
    if (!(in >> arg))
      fail("key needs a name");
    inject_key(scene, arg);
  } else if (cmd == "feed") {
    std::string json;
    // Takes the rest of the line, blanks included, so the JSON has to stand on the same line as
    // the command.
    std::getline(in, json);
    JsonParser *parser = json_parser_new();
    if (!json_parser_load_from_data(parser, json.c_str(), -1, nullptr) ||
        !JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser)))
      fail("feed needs a JSON object");
    JsonObject *o = json_node_get_object(json_parser_get_root(parser));
    const std::string op = json_object_get_string_member_with_default(o, "op", "");
    JsonArray *args = json_object_has_member(o, "args") ? json_object_get_array_member(o, "args") : nullptr;
    const bool on_thread = json_object_get_boolean_member_with_default(o, "thread", false);
    bool known = false;
    if (on_thread) {
      // The worker is joined at once, so its references to local variables stay valid. The main
      // loop stands still meanwhile: an operation that waited for the main loop here would not
      // come back.
      std::thread worker([&] { known = scene.feed(op, args); });
      worker.join();
    } else {
      known = scene.feed(op, args);
    }
    // The arguments go with the parser, so whatever an operation puts off to an idle call has to
    // hold copies.
    g_object_unref(parser);
    if (!known)
      fail("unknown operation " + op);
  } else if (cmd == "clock") {
    long long ms = -1;
    if (!(in >> ms) || ms < 0)
      fail("clock needs milliseconds");
    fake_now = uint64_t(ms);
    // The UI's clock is replaced at the first use and stays replaced; later commands only change
    // the number it returns.
    if (!fake_clock) {
      fake_clock = true;
      set_ui_clock([] { return fake_now; });
    }
  } else if (cmd == "settle") {
    // One round of 20 ms runs in any case, so idle work gets done even in a scene that is not
    // busy. Then it goes on until the animation ends or three seconds are over; running out of
    // time is no error and gives the same answer.
    const gint64 end = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
    do
      pump_for(20);
    while (scene.busy() && g_get_monotonic_time() < end);
  } else {
    fail("unknown command " + cmd);
  }
  // Gives the command's effects a moment before the answer goes out, so idle calls queued by a
  // feed have normally run when the next command is read.
  pump_for(10);
  say("{\"done\": " + quoted(cmd) + "}");
  return true;
}
}  // namespace

int main(int argc, char **argv)
{
  if (argc < 2 || argc > 3)
    fail("usage: uiprobe SCENE [DATA.json]");
  // As the program does, before GTK starts.
  Zunaui::prepare_accessibility();
  Gtk::Main kit(argc, argv);
  JsonParser *parser = json_parser_new();
  JsonObject *data = nullptr;
  if (argc == 3) {
    GError *error = nullptr;
    // A parser error fills error; a file that parses but holds a list or a bare value does not,
    // and then the fixed reason below is given.
    const bool ok = json_parser_load_from_file(parser, argv[2], &error) &&
                    JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser));
    if (!ok) {
      std::string why = error ? error->message : "not a JSON object";
      g_clear_error(&error);
      fail("bad data " + std::string(argv[2]) + ": " + why);
    }
    // Borrowed from the parser, so the parser has to live until the scene is gone.
    data = json_node_get_object(json_parser_get_root(parser));
  }
  std::unique_ptr<Scene> scene = make_scene(argv[1], data);
  if (!scene)
    fail("no scene " + std::string(argv[1]));
  // Commands are read from the main loop, so real X input and animations go on between them
  // (and a modal dialog's own loop reads them while it runs).
  GIOChannel *input = g_io_channel_unix_new(0);
  // The callbacks below are passed as plain C functions or run later, so they reach the scene
  // through a static pointer and not through a capture.
  static Scene *current = scene.get();
  const guint watch = g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                 [](GIOChannel *channel, GIOCondition, gpointer) -> gboolean {
                   gchar *text = nullptr;
                   gsize length = 0;
                   const GIOStatus status =
                     g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
                   // No whole line has arrived yet; the source stays and the rest is read later.
                   if (status == G_IO_STATUS_AGAIN)
                     return G_SOURCE_CONTINUE;
                   std::string line = text ? std::string(text, length) : "";
                   g_free(text);
                   while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                     line.pop_back();
                   // The end of the input and a read error count as quit, so the probe does not
                   // stay behind when the program driving it goes away.
                   if (status != G_IO_STATUS_NORMAL || !run_command(*current, line)) {
                     current->end();
                     Gtk::Main::quit();
                     // Removes the source, so its id is no longer valid after the loop; the
                     // clean-up below therefore searches for it first.
                     return G_SOURCE_REMOVE;
                   }
                   return G_SOURCE_CONTINUE;
                 },
                 nullptr);
  scene->begin();
  // Ready once the window shows its first drawing (or after 5 s), and 50 ms later.
  const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  Glib::signal_timeout().connect(
    [end] {
      Gtk::Window &w = current->window();
      // Tried every 10 ms until the window is mapped and shot() has something to give. After five
      // seconds it goes on regardless, so a scene without a visible window still reports ready.
      if (!(w.get_mapped() && current->shot()) && g_get_monotonic_time() < end)
        return true;
      Glib::signal_timeout().connect_once(
        [] {
          Gtk::Window &shown = current->window();
          // The number is the X window's id, or 0 if the window has none, so a test can send real
          // X input to it.
          const unsigned long xid =
            shown.get_window() ? gdk_x11_window_get_xid(shown.get_window()->gobj()) : 0;
          say("{\"ready\": " + std::to_string(xid) + "}");
        },
        50);
      return false;
    },
    10);
  // Returns after a quit, at the end of the input, or when a scene stops the loop itself, as the
  // game does. In that last case the input source is still in place.
  Gtk::Main::run();
  // Scenes may still run the loop while they end; commands are over.
  if (GSource *source = g_main_context_find_source_by_id(nullptr, watch))
    g_source_destroy(source);
  g_io_channel_unref(input);
  // The scene goes before the parser whose data it was built from, and before the last line is
  // printed, so "quit" is reported only when the tear-down is complete.
  scene.reset();
  g_object_unref(parser);
  say("{\"done\": \"quit\"}");
  return 0;
}
