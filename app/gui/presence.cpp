/*
 * Maps a presence state to texts and a picture, and builds from them the button strips and menu
 * items that show it. Both buttons compose a four-frame strip for the current state and, when
 * clicked, build a fresh OwnerDrawMenu whose on_command leads back to their on_menu_command().
 * There the chooser takes the state at once, while the arrow passes it to its control and waits
 * for show_presence() to bring the new state. Menu commands are the state number plus
 * ID_PRESENCE_OFFLINE, so the enum and the state numbers must stay in step.
 */
#include "presence.h"

#include "png_resource.h"
#include "string_table.h"
#include "zunaui-accessible.h"

#include <cxxkez.h>
#include <gdkmm/general.h>
#include <glibmm/main.h>
#include <gtkmm/stylecontext.h>
#include <pangomm/layout.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace Rux::GUI
{
namespace
{
// Only builds the path; the caller fills or strokes it. Cairo joins the four arcs with straight
// lines, and the new sub-path keeps a stray line from the previous current point out of the shape.
void rounded_frame(const Cairo::RefPtr<Cairo::Context> &cr, double x0, double y0, double x1,
                   double y1)
{
  // Corner arcs in 4 x 4 boxes: radius 2.
  const double r = 2;
  cr->begin_new_sub_path();
  cr->arc(x0 + r, y0 + r, r, M_PI, 1.5 * M_PI);
  cr->arc(x1 - r, y0 + r, r, 1.5 * M_PI, 2 * M_PI);
  cr->arc(x1 - r, y1 - r, r, 0, 0.5 * M_PI);
  cr->arc(x0 + r, y1 - r, r, 0.5 * M_PI, M_PI);
  cr->close_path();
}

// Text in a box: left, vertically centred, one line, end ellipsis.
void draw_text_box(const Cairo::RefPtr<Cairo::Context> &cr, const Glib::ustring &text,
                   const Pango::FontDescription &font, double x, double y, double w, double h,
                   uint32_t argb)
{
  // A negative width would tell Pango not to limit the line at all, so a box without room draws
  // nothing.
  if (w <= 0 || text.empty())
    return;
  auto layout = Pango::Layout::create(cr);
  layout->set_font_description(font);
  layout->set_text(text);
  layout->set_width(int(w * PANGO_SCALE));
  layout->set_ellipsize(Pango::ELLIPSIZE_END);
  // Line breaks inside the text must not start a second line.
  layout->set_single_paragraph_mode(true);
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  set_source_argb(cr, argb);
  cr->move_to(x, y + (h - th) / 2.0);
  layout->show_in_cairo_context(cr);
}

Gdk::RGBA style_color(const Glib::RefPtr<Gtk::StyleContext> &style, Gtk::StateFlags state,
                      bool background)
{
  Gdk::RGBA c;
  if (background) {
    GdkRGBA *bg = nullptr;
    // GTK hands back an allocated colour here, so it is copied into c and then freed.
    gtk_style_context_get(style->gobj(), GtkStateFlags(state), "background-color", &bg, nullptr);
    if (bg) {
      c = Gdk::RGBA(bg, true);
      gdk_rgba_free(bg);
    }
  } else {
    c = style->get_color(state);
  }
  // Forced opaque, so that a fill covers what lies below and colours can be compared by red, green
  // and blue alone.
  c.set_alpha(1.0);
  return c;
}
} // namespace

// Rows hold the own text, the contact text and the picture, in that order. Pictures are shared
// between states: 3 and 4 both use 24611, and -1 uses the picture of state 1.
PresenceEntry presence_entry(int state)
{
  switch (state) {
  case 0:
    return {12535, 12529, 24609};
  case 1:
    return {12530, 12530, 24610};
  case 2:
    return {12532, 12532, 24612};
  case 3:
    return {12533, 12533, 24611};
  case 4:
    return {12534, 12534, 24611};
  case -1:
    return {12528, 12531, 24610};
  default:
    return {12528, 12536, 24609};
  }
}

Cairo::RefPtr<Cairo::ImageSurface> get_presence_image(int state)
{
  static std::mutex lock;
  static std::map<unsigned, Cairo::RefPtr<Cairo::ImageSurface>> images;
  const unsigned id = presence_entry(state).image_id;
  // Held during the load as well, so two threads asking for the same new picture do not both load
  // it. The key is the picture id, so states that share a picture share the entry.
  std::lock_guard guard(lock);
  auto it = images.find(id);
  if (it == images.end())
    it = images.emplace(id, load_png_resource_bitmap(id, "PNG")).first;
  return it->second;
}

PresenceDisplay get_own_presence_display(int state)
{
  return {get_presence_image(state), string_resource(presence_entry(state).own_text_id)};
}

PresenceDisplay get_contact_presence_display(int state)
{
  return {get_presence_image(state), string_resource(presence_entry(state).contact_text_id)};
}

Cairo::RefPtr<Cairo::ImageSurface>
compose_chooser_strip(int w, int h, const Cairo::RefPtr<Cairo::ImageSurface> &image,
                      const Glib::ustring &text, const Pango::FontDescription &font)
{
  // No surface can be made for an empty frame; the caller gets a null pointer.
  if (w <= 0 || h <= 0)
    return {};
  auto strip = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 4 * w, h);
  auto cr = Cairo::Context::create(strip);
  cr->set_antialias(Cairo::ANTIALIAS_DEFAULT);
  set_source_argb(cr, 0xFFF8F8F8);
  cr->paint();
  const int hu3 = dialog_units_to_pixels_x(font, 3), hu2 = dialog_units_to_pixels_x(font, 2);
  const int iw = image ? image->get_width() : 0, ih = image ? image->get_height() : 0;
  // Text start within a frame: with 3 units as 5 pixels, 2 units as 3 and a picture 16 wide it is
  // 5 + 16 + 3 = 24, and without a picture just 5.
  const int text_x = image ? hu3 + iw + hu2 : hu3;
  for (int k = 0; k < 4; ++k) {
    const double x0 = k * w;
    cr->save();
    // Frame k starts at k * w (0, 100, 200, 300 for a width of 100). The clip keeps a wide picture
    // or text from running into the next frame.
    cr->rectangle(x0, 0, w, h);
    cr->clip();
    // Only hover (2) and pressed (3) get a filled box; the hover fill is about half transparent
    // over the light ground.
    if (k >= 2) {
      rounded_frame(cr, x0, 0, x0 + w - 1, h - 1);
      set_source_argb(cr, k == 2 ? 0x7FE0E2E6 : 0xFFB2B4B6);
      cr->fill();
    }
    if (image) {
      // Integer division keeps the picture on whole pixels, so it is not blurred: height 23 with a
      // picture of 16 gives 3, not 3.5.
      cr->set_source(image, x0 + hu3, (h - ih) / 2);
      cr->paint();
    }
    draw_text_box(cr, text, font, x0 + text_x, 0, w - text_x, h, k == 0 ? 0xFFB2B4B6 : 0xFF333333);
    if (k >= 2) {
      // The 1-pixel outline on pixel centres.
      rounded_frame(cr, x0 + 0.5, 0.5, x0 + w - 0.5, h - 0.5);
      cr->set_line_width(1);
      set_source_argb(cr, 0xFF7E7F81);
      cr->stroke();
    }
    cr->restore();
  }
  // Completes pending drawing before anyone reads the surface's pixels directly.
  strip->flush();
  return strip;
}

// The strip is 4 frames of 26 pixels, so the picture goes to 1, 27, 53 and 79: one pixel into each
// frame. Either surface may be null and is then left out.
Cairo::RefPtr<Cairo::ImageSurface>
compose_arrow_strip(const Cairo::RefPtr<Cairo::ImageSurface> &background,
                    const Cairo::RefPtr<Cairo::ImageSurface> &image)
{
  auto strip = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 104, 18);
  auto cr = Cairo::Context::create(strip);
  if (background) {
    cr->set_source(background, 0, 0);
    cr->paint();
  }
  if (image)
    for (int x : {1, 27, 53, 79}) {
      cr->set_source(image, x, 1);
      cr->paint();
    }
  strip->flush();
  return strip;
}

// Fractions are cut off, not rounded. Text of 80.6 x 15.9 with a 16 x 20 picture and a minimum
// width of 100 gives height max(15 + 4, 20) = 20 and width max(80 + 16, 100) + 1 = 101. A
// separator at font height 15 is int(7.5 + 2) = 9 high and takes its width from the minimum.
MenuItemSize measure_menu_item(bool separator, double text_width, double text_height,
                               int image_width, int image_height, int min_width, double font_height)
{
  constexpr int kMenuCheckWidth = 0;
  MenuItemSize s;
  if (separator) {
    s.height = int(font_height * 0.5 + 2);
    s.width = 0;
  } else {
    s.height = int(std::trunc(text_height)) + 4;
    s.width = int(std::trunc(text_width));
    if (image_width > 0 || image_height > 0) {
      s.height = std::max(s.height, image_height);
      s.width += image_width;
    }
  }
  s.width = std::max(s.width, min_width);
  s.width += 1 - kMenuCheckWidth;
  return s;
}

// The item keeps a reference to the menu and reads its minimum width and widest picture later, so
// the menu must outlive it.
OwnerDrawMenuItem::OwnerDrawMenuItem(OwnerDrawMenu &m, int cmd, const Glib::ustring &t,
                                     const Cairo::RefPtr<Cairo::ImageSurface> &img, bool sep)
    : menu(m), command(cmd), text(t), image(img), separator(sep)
{
  // An insensitive item is never selected by the menu: what a separator needs.
  if (separator)
    set_sensitive(false);
  // Drawn without a label: the text is its name, a separator says what it is.
  if (separator)
    Zunaui::set_accessible_role(*this, ATK_ROLE_SEPARATOR);
  else
    Zunaui::set_accessible_name(*this, text);
}

MenuItemSize OwnerDrawMenuItem::measure() const
{
  const Pango::FontDescription &font = get_default_gui_font();
  // The size queries are const but creating a Pango context is not; the item itself is not
  // changed.
  auto context = const_cast<OwnerDrawMenuItem *>(this)->create_pango_context();
  Pango::FontMetrics metrics = context->get_metrics(font);
  // Pango measures in units of 1/PANGO_SCALE pixel, hence the divisions here and below.
  const double font_height = double(metrics.get_ascent() + metrics.get_descent()) / PANGO_SCALE;
  int tw = 0, th = 0;
  if (!separator) {
    auto layout = Pango::Layout::create(context);
    layout->set_font_description(font);
    layout->set_text(text);
    Pango::Rectangle ink, logical;
    layout->get_extents(ink, logical);
    // With a margin of 2 horizontal units: the text never meets the menu's edge.
    tw = logical.get_width() / PANGO_SCALE + dialog_units_to_pixels_x(font, 2);
    th = logical.get_height() / PANGO_SCALE;
  }
  return measure_menu_item(separator, tw, th, image ? image->get_width() : 0,
                           image ? image->get_height() : 0, menu.min_width(), font_height);
}

bool OwnerDrawMenuItem::highlighted() const
{
  return !separator && (get_state_flags() & Gtk::STATE_FLAG_PRELIGHT);
}

void OwnerDrawMenuItem::get_preferred_width_vfunc(int &minimum, int &natural) const
{
  minimum = natural = measure().width;
}

void OwnerDrawMenuItem::get_preferred_height_vfunc(int &minimum, int &natural) const
{
  minimum = natural = measure().height;
}

bool OwnerDrawMenuItem::on_draw(const Cairo::RefPtr<Cairo::Context> &cr)
{
  const int w = get_allocated_width(), h = get_allocated_height();
  // The system colours of a menu: its background, the selected item's and the text.
  auto menu_style = menu.get_style_context();
  const Gdk::RGBA background = style_color(menu_style, Gtk::STATE_FLAG_NORMAL, true);
  const Gdk::RGBA text_color = style_color(get_style_context(), Gtk::STATE_FLAG_NORMAL, false);
  Gdk::RGBA highlight = style_color(get_style_context(), Gtk::STATE_FLAG_PRELIGHT, true);
  // Some themes give a hovered item the menu's own background, which would make the highlight
  // invisible; the selected colour is used then.
  if (highlight.get_red() == background.get_red() &&
      highlight.get_green() == background.get_green() &&
      highlight.get_blue() == background.get_blue())
    highlight = style_color(get_style_context(), Gtk::STATE_FLAG_SELECTED, true);
  const bool hl = highlighted();
  Gdk::Cairo::set_source_rgba(cr, hl ? highlight : background);
  cr->rectangle(0, 0, w, h);
  cr->fill();
  if (separator) {
    Gdk::RGBA shadow = text_color;
    shadow.set_alpha(0.35);
    Gdk::Cairo::set_source_rgba(cr, shadow);
    // The line is inset by 3 pixels at both ends, and the width never goes below 0 in a very
    // narrow menu.
    cr->rectangle(3, h / 2, std::max(w - 6, 0), 1);
    cr->fill();
    return true;
  }
  if (image) {
    cr->set_source(image, 0, 0);
    cr->paint();
  }
  // Each text starts after the menu's widest picture, so the texts line up even for an item that
  // has none, such as sign-out.
  const int text_x = menu.widest_image();
  auto layout = create_pango_layout(text);
  layout->set_font_description(get_default_gui_font());
  layout->set_width(std::max(w - text_x, 0) * PANGO_SCALE);
  layout->set_ellipsize(Pango::ELLIPSIZE_END);
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  if (hl)
    cr->set_source_rgb(1, 1, 1);
  else
    Gdk::Cairo::set_source_rgba(cr, text_color);
  cr->move_to(text_x, (h - th) / 2.0);
  layout->show_in_cairo_context(cr);
  return true;
}

OwnerDrawMenu::OwnerDrawMenu()
{
  // Leaves no column for check marks, matching the zero check width in measure_menu_item().
  set_reserve_toggle_size(false);
}

OwnerDrawMenu::~OwnerDrawMenu()
{
  // Takes the items out while the menu is still a whole container, before its members are
  // destroyed.
  clear();
}

// The menu owns the item through items_; the returned pointer is valid until clear() or the menu's
// end. items_ keeps the order of insertion, which can differ from the order on screen.
OwnerDrawMenuItem *OwnerDrawMenu::insert_item(int position, int command, const Glib::ustring &text,
                                              const Cairo::RefPtr<Cairo::ImageSurface> &image,
                                              bool separator)
{
  auto item = std::make_unique<OwnerDrawMenuItem>(*this, command, text, image, separator);
  OwnerDrawMenuItem *raw = item.get();
  if (command != -1)
    raw->signal_activate().connect([this, command] {
      // Looked up when the item is activated, so on_command may be set after the items were
      // inserted, as both open_menu() methods do.
      if (on_command)
        on_command(command);
    });
  if (position < 0)
    append(*raw);
  else
    insert(*raw, position);
  raw->show();
  items_.push_back(std::move(item));
  return raw;
}

int OwnerDrawMenu::widest_image() const
{
  int w = 0;
  for (const auto &i : items_)
    if (i->image)
      w = std::max(w, i->image->get_width());
  return w;
}

void OwnerDrawMenu::clear()
{
  // Each item leaves the container before items_ destroys it.
  for (auto &i : items_)
    remove(*i);
  items_.clear();
}

namespace
{
void popup_under(Gtk::Menu &menu, Gtk::Widget &button)
{
  // The menu's top left corner meets the button's bottom left one.
  menu.popup_at_widget(&button, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
}

// Inserts online, away, busy and offline, in that order. With at_positions they take positions 0
// to 3, so the caller can go on at 4; otherwise each is appended.
void add_presence_items(OwnerDrawMenu &m, bool at_positions)
{
  int pos = 0;
  for (auto [state, cmd] : {std::pair{1, ID_PRESENCE_ONLINE},
                            {2, ID_PRESENCE_AWAY},
                            {3, ID_PRESENCE_BUSY},
                            {0, ID_PRESENCE_OFFLINE}}) {
    const PresenceDisplay d = get_own_presence_display(state);
    m.insert_item(at_positions ? pos++ : -1, cmd, d.text, d.image);
  }
}
} // namespace

PresenceButton::PresenceButton(int state)
{
  set_style_flags(FADE_PARENT_BACKGROUND | FADE_ASK_PARENT | FADE_DOUBLE_BUFFERED);
  set_state(state);
  signal_unpushed().connect(sigc::mem_fun(*this, &PresenceButton::open_menu));
}

void PresenceButton::set_state(int state)
{
  if (state == state_)
    return;
  state_ = state;
  display_ = get_own_presence_display(state);
  Zunaui::set_accessible_name(*this, display_.text);
  // Before the first allocation the frame size is unknown; on_size_allocate() builds the strip
  // then.
  if (strip_w_ > 0 && strip_h_ > 0)
    rebuild_strip();
}

void PresenceButton::rebuild_strip()
{
  set_strip(compose_chooser_strip(strip_w_, strip_h_, display_.image, display_.text,
                                  get_default_gui_font()));
}

void PresenceButton::on_size_allocate(Gtk::Allocation &a)
{
  FadeStateButtonImpl::on_size_allocate(a);
  // The strip is composed again only when the size really changed, as allocations also come with
  // the old size.
  if (a.get_width() > 0 && a.get_height() > 0 &&
      (a.get_width() != strip_w_ || a.get_height() != strip_h_)) {
    strip_w_ = a.get_width();
    strip_h_ = a.get_height();
    rebuild_strip();
  }
}

void PresenceButton::on_menu_command(int command)
{
  // Commands outside the presence range are ignored; 8210 gives 8210 - 8208 = 2, away.
  if (command >= ID_PRESENCE_OFFLINE && command <= ID_PRESENCE_BUSY)
    set_state(command - ID_PRESENCE_OFFLINE);
}

void PresenceButton::open_menu()
{
  // Replaces the menu of the previous opening. It is not destroyed on a choice, because
  // on_menu_command() runs inside a signal of one of its items.
  menu_ = std::make_unique<OwnerDrawMenu>();
  menu_->set_min_width(get_allocated_width() - 6);
  add_presence_items(*menu_, false);
  menu_->on_command = [this](int c) { on_menu_command(c); };
  menu_->attach_to_widget(*this);
  popup_under(*menu_, *this);
}

PresenceArrowButton::PresenceArrowButton(IPresenceControl *control) : control_(control)
{
  background_ = load_png_resource_bitmap(24613, "PNG");
  // One frame of the 104 x 18 strip.
  set_size_request(26, 18);
  rebuild_strip();
  signal_unpushed().connect(sigc::mem_fun(*this, &PresenceArrowButton::open_menu));
}

void PresenceArrowButton::rebuild_strip()
{
  // The arrow shows the state by its picture only: a screen reader says the state's text.
  Zunaui::set_accessible_name(*this, get_own_presence_display(state_).text);
  set_strip(compose_arrow_strip(background_, get_presence_image(state_)));
}

void PresenceArrowButton::set_state(int state)
{
  state_ = state;
  rebuild_strip();
}

void PresenceArrowButton::show_presence(const Kez::PresenceContext &presence)
{
  // Only the status number crosses to the main loop, so the context need not outlive this call.
  post_state(presence.status.get());
}

void PresenceArrowButton::post_state(int status)
{
  // The callback holds its own share of the flag, which the destructor sets to false, so a
  // callback that runs late does not touch a destroyed button. This relies on the button being
  // destroyed on the main loop's thread and on it still existing while this call runs.
  auto alive = alive_;
  Glib::signal_idle().connect_once([this, alive, status] {
    if (*alive)
      set_state(status);
  });
}

void PresenceArrowButton::on_menu_command(int command)
{
  if (command >= ID_PRESENCE_OFFLINE && command <= ID_PRESENCE_BUSY) {
    // The picture is not changed here: state_ stays as it was until a status arrives through
    // show_presence(). Without a control the choice has no effect.
    if (control_)
      control_->publish(command - ID_PRESENCE_OFFLINE);
  } else if (command == kSignOut) {
    sign_out_.emit();
  }
}

void PresenceArrowButton::open_menu()
{
  menu_ = std::make_unique<OwnerDrawMenu>();
  // 100 pixels at the font the menu was drawn for (67 horizontal units), more with a larger one.
  menu_->set_min_width(std::max(100, dialog_units_to_pixels_x(get_default_gui_font(), 67)));
  add_presence_items(*menu_, true);
  // Follows the four states at 0 to 3. Command -1 means the separator gets no activation handler.
  menu_->insert_item(4, -1, "", {}, true);
  menu_->insert_item(5, kSignOut, string_resource(12370), {});
  menu_->on_command = [this](int c) { on_menu_command(c); };
  menu_->attach_to_widget(*this);
  popup_under(*menu_, *this);
}
} // namespace Rux::GUI
