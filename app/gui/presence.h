// Presence states with their texts and pictures, the two presence buttons (the sign-in form's
// chooser and the profile panel's arrow) and the self-drawn menu both open.
#pragma once

#include "gui_helpers.h"
#include "zuna_button.h"

#include <cairomm/surface.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>

#include <functional>
#include <memory>
#include <vector>

#include "rux_controls.h"
#include "rux_frame_ids.h"

namespace Rux::GUI
{
// Menu commands of the presence menus; sign-out is the main window's kSignOut.
enum PresenceCommand : int {
  ID_PRESENCE_OFFLINE = 8208,
  ID_PRESENCE_ONLINE = 8209,
  ID_PRESENCE_AWAY = 8210,
  ID_PRESENCE_BUSY = 8211,
};

// Table row of a presence state: string ids and the picture id. Every value not in the
// table (-2 included) takes the "other" row.
struct PresenceEntry {
  unsigned own_text_id;
  unsigned contact_text_id;
  unsigned image_id;
};
PresenceEntry presence_entry(int state);

struct PresenceDisplay {
  Cairo::RefPtr<Cairo::ImageSurface> image;
  Glib::ustring text;
};

// The state's picture, loaded once per picture and kept for the process.
Cairo::RefPtr<Cairo::ImageSurface> get_presence_image(int state);
PresenceDisplay get_own_presence_display(int state);
PresenceDisplay get_contact_presence_display(int state);

// The chooser's strip: four frames (disabled, normal, hover, pressed) of w x h side by side.
Cairo::RefPtr<Cairo::ImageSurface>
compose_chooser_strip(int w, int h, const Cairo::RefPtr<Cairo::ImageSurface> &image,
                      const Glib::ustring &text, const Pango::FontDescription &font);
// The arrow's strip: 104 x 18, the background with the state picture in each 26-pixel frame.
Cairo::RefPtr<Cairo::ImageSurface>
compose_arrow_strip(const Cairo::RefPtr<Cairo::ImageSurface> &background,
                    const Cairo::RefPtr<Cairo::ImageSurface> &image);

// The measure rule of a menu item. text_width/text_height are the text's extents at the item's
// origin, font_height the GUI font's line height. The check-mark room of the platform is 0.
struct MenuItemSize {
  int width = 0, height = 0;
  bool operator==(const MenuItemSize &) const = default;
};
MenuItemSize measure_menu_item(bool separator, double text_width, double text_height,
                               int image_width, int image_height, int min_width,
                               double font_height);

class OwnerDrawMenu;

// One self-drawn item: picture at the left, text with an end ellipsis, white text on the
// highlight; a separator is a line and never highlights.
class OwnerDrawMenuItem : public Gtk::MenuItem
{
public:
  OwnerDrawMenuItem(OwnerDrawMenu &menu, int command, const Glib::ustring &text,
                    const Cairo::RefPtr<Cairo::ImageSurface> &image, bool separator);

  OwnerDrawMenu &menu;
  int command;
  Glib::ustring text;
  Cairo::RefPtr<Cairo::ImageSurface> image;
  bool separator;

  MenuItemSize measure() const;
  bool highlighted() const;

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override;
  void get_preferred_width_vfunc(int &minimum, int &natural) const override;
  void get_preferred_height_vfunc(int &minimum, int &natural) const override;
  void get_preferred_height_for_width_vfunc(int, int &minimum, int &natural) const override
  {
    get_preferred_height_vfunc(minimum, natural);
  }
};

class OwnerDrawMenu : public Gtk::Menu
{
public:
  OwnerDrawMenu();
  ~OwnerDrawMenu() override;

  void set_min_width(int w) { min_width_ = w; }
  int min_width() const { return min_width_; }
  // position -1 appends. command -1 for none.
  OwnerDrawMenuItem *insert_item(int position, int command, const Glib::ustring &text,
                                 const Cairo::RefPtr<Cairo::ImageSurface> &image,
                                 bool separator = false);
  int widest_image() const;
  void clear();
  const std::vector<std::unique_ptr<OwnerDrawMenuItem>> &items() const { return items_; }

  // Runs with the chosen command.
  std::function<void(int)> on_command;

private:
  int min_width_ = 0;
  std::vector<std::unique_ptr<OwnerDrawMenuItem>> items_;
};

// The sign-in form's chooser: records the chosen state, publishes nothing.
class PresenceButton : public FadeStateButtonImpl<PresenceButton>
{
public:
  explicit PresenceButton(int state);

  void set_state(int state);
  int state() const { return state_; }
  void on_menu_command(int command);
  // Builds and opens the menu under the button (the reflected code 3).
  void open_menu();
  OwnerDrawMenu *menu() { return menu_.get(); }

protected:
  void on_size_allocate(Gtk::Allocation &a) override;

private:
  void rebuild_strip();
  int state_ = -1;
  PresenceDisplay display_;
  int strip_w_ = 0, strip_h_ = 0;
  std::unique_ptr<OwnerDrawMenu> menu_;
};

// The profile panel's arrow: publishes the pick; its picture follows what was published.
class PresenceArrowButton : public FadeStateButtonImpl<PresenceArrowButton>,
                            public IPublishPresenceUI
{
public:
  explicit PresenceArrowButton(IPresenceControl *control);

  void set_state(int state);
  int state() const { return state_; }
  // From any thread: the state is taken on the main loop.
  void show_presence(const Kez::PresenceContext &presence) override;
  void post_state(int status);
  void on_menu_command(int command);
  void open_menu();
  OwnerDrawMenu *menu() { return menu_.get(); }

  // Sign out, for the parent.
  sigc::signal<void> &signal_sign_out() { return sign_out_; }

private:
  void rebuild_strip();
  IPresenceControl *control_;
  int state_ = 1;
  Cairo::RefPtr<Cairo::ImageSurface> background_;
  std::unique_ptr<OwnerDrawMenu> menu_;
  sigc::signal<void> sign_out_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

public:
  ~PresenceArrowButton() override { *alive_ = false; }
};
} // namespace Rux::GUI
