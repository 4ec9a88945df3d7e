// Presence states, the presence buttons' strips and their self-drawn menus, on Xvfb.
#include "gui_events.h"
#include "list_windows.h"
#include "png_resource.h"
#include "presence.h"

#include <cxxkez.h>
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <vector>

using namespace Rux::GUI;
using namespace Rux::GUI::Testing;

namespace
{
// Initialises GTK before each test that creates widgets or composes strips. The menu measuring
// rule is checked with a plain TEST because it is arithmetic on numbers alone.
class Presence : public ::testing::Test
{
protected:
  void SetUp() override { init_gtk(); }
};

TEST_F(Presence, TableForEveryState)
{
  // Own and contact texts are separate columns because they part ways for some states: -1 reads
  // "Failed" for oneself but "Registered" with the online picture for a contact. The values 5 and
  // 17 lie outside the named states and must fall back to the same row as -2.
  struct Case {
    int state;
    const char *own, *contact;
    unsigned image;
  } cases[] = {
      {0, "Appear Offline", "Offline", 24609},
      {1, "Online", "Online", 24610},
      {2, "Away", "Away", 24612},
      {3, "Busy", "Busy", 24611},
      {4, "Busy in call", "Busy in call", 24611},
      {-1, "Failed", "Registered", 24610},
      {-2, "Failed", "No status", 24609},
      {17, "Failed", "No status", 24609},
      {5, "Failed", "No status", 24609},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(c.image, presence_entry(c.state).image_id);
    const PresenceDisplay own = get_own_presence_display(c.state);
    const PresenceDisplay contact = get_contact_presence_display(c.state);
    EXPECT_EQ(c.own, own.text.raw());
    EXPECT_EQ(c.contact, contact.text.raw());
    // Must hold before the dereference below. That check maps the image id back to a state with
    // the same picture, so state 4 is compared with state 3, and -1 with state 1. Comparing cobj()
    // pointers demands the very same surface, not an equal copy.
    ASSERT_TRUE(own.image);
    // One picture per id, kept for the process.
    EXPECT_EQ(own.image->cobj(), get_presence_image(c.image == 24609   ? 0
                                                    : c.image == 24610 ? 1
                                                    : c.image == 24611 ? 3
                                                                       : 2)
                                     ->cobj());
  }
}

// Takes one byte of an ARGB32 pixel: shift 0 is blue, 8 green, 16 red and 24 alpha.
uint32_t channel(uint32_t p, int shift)
{
  return (p >> shift) & 0xFF;
}

// Compares byte by byte so that the tolerance applies to each channel. On the whole number, a
// difference of one in red would count as 65536.
void expect_near(uint32_t want, uint32_t got, int tolerance, const char *what)
{
  for (int s : {0, 8, 16, 24})
    EXPECT_NEAR(int(channel(want, s)), int(channel(got, s)), tolerance)
        << what << ": want " << std::hex << want << " got " << got;
}

TEST_F(Presence, ChooserStripFramesAndColours)
{
  // The strip holds four frames side by side, in the order disabled, normal, hover, pressed. Frame
  // k starts at x = k * w, so the pressed frame covers columns 360 to 479 here.
  const int w = 120, h = 24;
  auto strip = compose_chooser_strip(w, h, get_presence_image(1), "Online", get_default_gui_font());
  ASSERT_TRUE(strip);
  EXPECT_EQ(4 * w, strip->get_width());
  EXPECT_EQ(h, strip->get_height());
  // Disabled and normal frames: the background only, no frame.
  for (int k : {0, 1}) {
    expect_near(0xFFF8F8F8, pixel(strip, k * w + w / 2, 0), 0, "top edge");
    expect_near(0xFFF8F8F8, pixel(strip, k * w + w - 3, h / 2), 0, "right of the text");
  }
  // Hover and pressed: a 1-pixel outline, rounded corners, the fill inside.
  for (int k : {2, 3}) {
    expect_near(0xFF7E7F81, pixel(strip, k * w + w / 2, 0), 2, "outline top");
    expect_near(0xFF7E7F81, pixel(strip, k * w + w / 2, h - 1), 2, "outline bottom");
    expect_near(0xFF7E7F81, pixel(strip, k * w, h / 2), 2, "outline left");
    expect_near(0xFF7E7F81, pixel(strip, k * w + w - 1, h / 2), 2, "outline right");
    EXPECT_NE(0xFF7E7F81u, pixel(strip, k * w, 0)) << "corner " << k;
  }
  // Hover: 0x7FE0E2E6 over 0xF8F8F8; pressed: opaque 0xB2B4B6.
  const auto over = [](int fg, int bg) { return (fg * 0x7F + bg * (255 - 0x7F) + 127) / 255; };
  const uint32_t hover =
      0xFF000000u | over(0xE0, 0xF8) << 16 | over(0xE2, 0xF8) << 8 | over(0xE6, 0xF8);
  // Four columns from the right edge is inside the outline and clear of the text, so the sample is
  // fill alone.
  expect_near(hover, pixel(strip, 2 * w + w - 4, h / 2), 1, "hover fill");
  expect_near(0xFFB2B4B6, pixel(strip, 3 * w + w - 4, h / 2), 1, "pressed fill");
  // The picture sits 3 horizontal units in, centred vertically, in every frame.
  const int x = dialog_units_to_pixels_x(get_default_gui_font(), 3);
  auto image = get_presence_image(1);
  const int iy = (h - image->get_height()) / 2;
  // The probe pixel has to be opaque. A translucent one would blend with the fill, which differs
  // between frames, and the exact comparison below would not hold.
  ASSERT_EQ(0xFFu, pixel(image, 8, 8) >> 24);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(pixel(image, 8, 8), pixel(strip, k * w + x + 8, iy + 8)) << k;
  }
}

TEST_F(Presence, ArrowStripIsTheBackgroundWithFourPictures)
{
  auto background = Rux::load_png_resource_bitmap(24613, "PNG");
  auto image = get_presence_image(2);
  ASSERT_TRUE(background && image);
  auto strip = compose_arrow_strip(background, image);
  EXPECT_EQ(104, strip->get_width());
  EXPECT_EQ(18, strip->get_height());
  // The pictures start at (1, 1), so this corner still shows the background.
  EXPECT_EQ(pixel(background, 0, 0), pixel(strip, 0, 0));
  for (int k = 0; k < 4; ++k) {
    for (auto [x, y] : {std::pair{0, 0}, {8, 8}, {15, 15}}) {
      // Only opaque pixels are copied unchanged. Frames are 26 wide with a 1-pixel inset: for k =
      // 2, picture pixel (8, 8) lands at (61, 9).
      if ((pixel(image, x, y) >> 24) == 0xFF) {
        EXPECT_EQ(pixel(image, x, y), pixel(strip, 1 + 26 * k + x, 1 + y)) << k;
      }
    }
  }
}

// Width is the larger of truncated text plus picture and the minimum, then plus one: 140 + 16
// beats 100 and gives 157. The one is added after the minimum is applied, hence 101 for a minimum
// of 100. Height is the larger of truncated text plus 4 and the picture.
TEST(PresenceMenuMeasure, Rule)
{
  struct Case {
    bool separator;
    double tw, th;
    int iw, ih, min, font;
    MenuItemSize want;
  } cases[] = {
      {false, 40.7, 13.2, 0, 0, 0, 13, {41, 17}},    // text: truncated + 4 high, +1 wide
      {false, 40.7, 13.2, 0, 0, 100, 13, {101, 17}}, // the minimum width wins
      {false, 40.7, 13.2, 16, 16, 0, 13, {57, 17}},  // the picture adds its width
      {false, 40.0, 10.0, 16, 20, 0, 13, {57, 20}},  // a taller picture sets the height
      {false, 140.0, 13.0, 16, 16, 100, 13, {157, 17}},
      {true, 0, 0, 0, 0, 0, 13, {1, 8}}, // separator: half the font + 2
      {true, 0, 0, 0, 0, 100, 15, {101, 9}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.want, measure_menu_item(c.separator, c.tw, c.th, c.iw, c.ih, c.min, c.font))
        << c.tw << " " << c.min << " " << c.separator;
}

// Records each published state and reports success, but sends nothing back to the button. The test
// can therefore look at the time between a request and its confirmation.
class FakePresence : public Rux::IPresenceControl
{
public:
  std::vector<int> published;
  bool publish(int s) override
  {
    published.push_back(s);
    return true;
  }
  Kez::PresenceContext *get_presence_status() override { return nullptr; }
};

// Renders a widget alone.
Cairo::RefPtr<Cairo::ImageSurface> draw(Gtk::Widget &w)
{
  // Sized from the allocation, so the widget must have been laid out first; the tests wait for the
  // menu to be mapped before drawing its items.
  auto s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w.get_allocated_width(),
                                       w.get_allocated_height());
  auto cr = Cairo::Context::create(s);
  // gtk_widget_draw puts the widget's top left corner at the origin of the context, so pixels are
  // read in the widget's own coordinates.
  gtk_widget_draw(GTK_WIDGET(w.gobj()), cr->cobj());
  return s;
}

// Looks for exact opaque white. Blended glyph edges do not count, so at least one pixel must be
// fully covered.
bool has_white_pixel(const Cairo::RefPtr<Cairo::ImageSurface> &s)
{
  for (int y = 0; y < s->get_height(); ++y)
    for (int x = 0; x < s->get_width(); ++x)
      if (pixel(s, x, y) == 0xFFFFFFFF)
        return true;
  return false;
}

TEST_F(Presence, ArrowMenuHighlightsItemsNotSeparatorsAndPublishes)
{
  // Declared before the button that holds its address, so it is destroyed after it.
  FakePresence control;
  Gtk::Window win;
  Gtk::Box box;
  PresenceArrowButton arrow(&control);
  box.pack_start(arrow, Gtk::PACK_SHRINK);
  win.add(box);
  win.show_all();
  pump_until([&] { return arrow.get_mapped(); });
  arrow.open_menu();
  OwnerDrawMenu *menu = arrow.menu();
  ASSERT_TRUE(menu);
  // Mapping completes through the main loop, and the items have no usable width until then.
  ASSERT_TRUE(pump_until([&] { return menu->get_mapped(); }));
  const auto &items = menu->items();
  ASSERT_EQ(6u, items.size());
  EXPECT_EQ("Online", items[0]->text.raw());
  EXPECT_EQ("Appear Offline", items[3]->text.raw());
  EXPECT_TRUE(items[4]->separator);
  EXPECT_EQ("Sign out", items[5]->text.raw());
  EXPECT_EQ(Rux::kSignOut, items[5]->command);
  for (const auto &i : items)
    EXPECT_GE(i->get_allocated_width(), 100) << i->text;

  menu->select_item(*items[1]);
  pump();
  EXPECT_TRUE(items[1]->highlighted());
  EXPECT_FALSE(items[0]->highlighted());
  EXPECT_TRUE(has_white_pixel(draw(*items[1]))) << "highlighted text is white";
  // Selecting a separator is allowed but must leave it unhighlighted.
  menu->select_item(*items[4]);
  pump();
  EXPECT_FALSE(items[4]->highlighted());
  const auto sep = draw(*items[4]);
  const auto plain = draw(*items[0]);
  // Near the top right corner both items show bare menu colour, away from the text and the
  // separator line. The first item is not highlighted, so it serves as the reference.
  EXPECT_EQ(pixel(plain, plain->get_width() - 2, 1), pixel(sep, sep->get_width() - 2, 1))
      << "separator on the menu colour";

  // Away publishes; the picture waits for the publication to come back.
  items[1]->activate();
  pump();
  // Exactly one publication, carrying the state value 2 and not the item's index 1.
  EXPECT_EQ(std::vector<int>{2}, control.published);
  EXPECT_EQ(1, arrow.state());
  // Plays the part of the returning publication. The new state is awaited by running the main
  // loop.
  arrow.post_state(2);
  ASSERT_TRUE(pump_until([&] { return arrow.state() == 2; }));
  menu->popdown();
  pump();
}

// Unlike the arrow button, this one is built from a starting state without a presence control, so
// a pick changes its state with no confirmation to wait for.
TEST_F(Presence, ChooserTakesThePickAtOnce)
{
  Gtk::Window win;
  Gtk::Box box;
  PresenceButton chooser(1);
  chooser.set_size_request(140, 24);
  box.pack_start(chooser, Gtk::PACK_SHRINK);
  win.add(box);
  win.show_all();
  pump_until([&] { return chooser.get_mapped(); });
  chooser.open_menu();
  ASSERT_TRUE(pump_until([&] { return chooser.menu()->get_mapped(); }));
  const auto &items = chooser.menu()->items();
  ASSERT_EQ(4u, items.size());
  // The items follow the button's width: a request of 140 must give at least 134 each.
  for (const auto &i : items)
    EXPECT_GE(i->get_allocated_width(), 140 - 6);
  // Item index and state value differ: index 2 yields state 3.
  items[2]->activate(); // Busy
  pump();
  EXPECT_EQ(3, chooser.state());
  chooser.menu()->popdown();
  pump();
}
} // namespace
