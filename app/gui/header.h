// The upper part of the signed-in main window: the notification strip, the profile panel (own
// name, presence, Self view and Settings), the search field and the three list tabs. The frame
// owns the header, puts its windows into its own container and lays them out through it.
#pragma once

#include "notification_panel.h"
#include "presence.h"
#include "search_field.h"

#include <gtkmm/drawingarea.h>

namespace Rux::GUI
{
// The own display name: a flat button that stays pressed after the first click (the panel
// expands) and comes back up on the second.
class DisplayNameButton : public Gtk::DrawingArea
{
public:
  static constexpr int kMaxTextLength = 35;

  DisplayNameButton();

  // Keeps 35 characters, "..." added when the text was longer; the state pictures are remade.
  void set_text(const Glib::ustring &text);
  const Glib::ustring &text() const { return text_; }
  // (100, 15) until the window exists, then from the text in the bold font.
  Size preferred_size() const;
  int state() const { return state_; }

  // Pressed (true) or released (false) by the user.
  sigc::signal<void, bool> &signal_expanded() { return expanded_; }

  // The picture of a state (0 normal, 1 hover, 2 pressed); empty until a text is set.
  Cairo::RefPtr<Cairo::ImageSurface> state_picture(int state) const { return pictures_[state]; }

protected:
  void on_realize() override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override;
  bool on_motion_notify_event(GdkEventMotion *event) override;
  bool on_leave_notify_event(GdkEventCrossing *event) override;
  bool on_button_press_event(GdkEventButton *event) override;
  bool on_button_release_event(GdkEventButton *event) override;

private:
  void measure();
  void render();
  Pango::FontDescription bold_font() const;

  Glib::ustring text_;
  bool created_ = false;
  Size size_;
  int state_ = 0;
  bool just_pressed_ = false;
  Cairo::RefPtr<Cairo::ImageSurface> pictures_[3];
  Cairo::RefPtr<Cairo::ImageSurface> frame_[8];
  sigc::signal<void, bool> expanded_;
};

// Self view and Settings: picture buttons on the panel's background.
class ProfilePanelButton : public FadeStateButtonImpl<ProfilePanelButton>
{
public:
  ProfilePanelButton() : FadeStateButtonImpl(0x18) {}
};

class ProfilePanel : public PlacingFixed, public IPublishPresenceUI
{
public:
  ProfilePanel(IPresenceControl *presence, IApplicationUI *application);

  // Computed once: width = name width + 83; compact 17 vu; expanded adds the address line.
  Size get_preferred_size();
  bool expanded() const { return expanded_; }
  void set_profile(int presence, const Glib::ustring &display_name, const Glib::ustring &address);
  const Glib::ustring &address() const { return address_; }
  // From any thread: the published status goes to the arrow button on the main loop.
  void show_presence(const Kez::PresenceContext &presence) override;

  PresenceArrowButton &arrow() { return arrow_; }
  DisplayNameButton &name() { return name_; }
  ProfilePanelButton &self_view() { return self_view_; }
  ProfilePanelButton &settings() { return settings_; }

  // Sign out (kSignOutRequest), self view (kShowVideoWindow) and settings (kSettingsDialog),
  // each from the main loop.
  sigc::signal<void, unsigned> &signal_frame_message() { return frame_message_; }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override;
  void on_size_allocate(Gtk::Allocation &allocation) override;

private:
  void post_frame_message(unsigned id);
  void place_children(int width);

  IApplicationUI *application_;
  PresenceArrowButton arrow_;
  DisplayNameButton name_;
  ProfilePanelButton self_view_;
  ProfilePanelButton settings_;
  bool expanded_ = false;
  int width_ = 0, compact_height_ = 0, expanded_height_ = 0;
  Glib::ustring address_;
  sigc::signal<void, unsigned> frame_message_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

public:
  ~ProfilePanel() override { *alive_ = false; }
};

class Header
{
public:
  enum Tab {
    TAB_MY_CONTACTS,
    TAB_RECENT_CALLS,
    TAB_SEARCH,
  };

  Header(ISearchControl *search, ISearchResultsUI *results, IPresenceControl *presence,
         IApplicationUI *application);

  // Puts every child into the frame's container, shown only while the header is.
  void create_children(Gtk::Fixed &parent);
  void append_notification(unsigned text_id, NotificationPanel::Action on_click);
  // 0 without notifications, else 22 vertical units whatever the width.
  int get_notification_height(int width) const;

  // Strip, profile panel, search field and tab row from the top of rc; rc's top then moves
  // 8 vertical units below the tab row.
  void layout(Rect &rc);
  // Search tab only while the field holds text; the tabs share the row with 2 vu gaps.
  void layout_tabs();
  Size get_preferred_size();
  // The white band below the tab row; rc's top moves below it.
  void paint(const Cairo::RefPtr<Cairo::Context> &cr, Rect &rc);
  void select_tab(Tab tab);
  void set_profile(int presence, const Glib::ustring &display_name, const Glib::ustring &address);
  // Returns whether it hides.
  bool set_visible(bool visible);
  bool visible() const { return shown_; }
  const Rect &tab_row() const { return tab_row_; }

  // Each tab's click is its own signal.
  sigc::signal<void> &signal_my_contacts() { return my_contacts_clicked_; }
  sigc::signal<void> &signal_recent_calls() { return recent_calls_clicked_; }
  sigc::signal<void> &signal_search_tab() { return search_clicked_; }

  NotificationPanel notification_strip;
  ProfilePanel profile;
  SearchField search_field;
  ZunaTab my_contacts_tab;
  ZunaTab search_tab;
  ZunaTab recent_calls_tab;

private:
  void place(Gtk::Widget &w, const Rect &r);
  void apply_visibility();

  Gtk::Fixed *parent_ = nullptr;
  bool shown_ = false;
  Rect tab_row_;
  sigc::signal<void> my_contacts_clicked_, recent_calls_clicked_, search_clicked_;
};
} // namespace Rux::GUI
