// The main window shows one of two layouts below its header: the sign-in form (0) or the
// signed-in layout (1). The manager holds both and switches between them; the client area
// places the header, the three list windows and the current layout in the frame's container.
#pragma once

#include "gui_helpers.h"
#include "header.h"
#include "rux_layout.h"

#include <gtkmm/fixed.h>

#include <array>

namespace Rux
{
class LayoutManager
{
public:
  static constexpr int kSignIn = 0;
  static constexpr int kSignedIn = 1;
  static constexpr int kNone = 2;

  LayoutManager() = default;
  // Each stored layout's windows are destroyed.
  virtual ~LayoutManager();
  LayoutManager(const LayoutManager &) = delete;
  LayoutManager &operator=(const LayoutManager &) = delete;

  // The caller keeps the layout; false when the slot is taken or the index is not 0 or 1.
  bool set_layout(GUI::ILayout *layout, int index);
  GUI::ILayout *current_layout() const;
  int current_index() const { return current_; }
  // False, changing nothing, when there is no layout at index. Switching to the current
  // layout still hides, shows and lays it out again.
  bool switch_to(int index);

protected:
  virtual void on_before_switch(int old_index, int new_index, bool header_shown);
  virtual void on_after_switch(int old_index, int new_index, bool header_shown);
  // Destroys the layouts' windows and empties the slots (also done by the destructor).
  void destroy_layouts();

private:
  std::array<GUI::ILayout *, 2> slots_{};
  int current_ = kNone;
};

// The frame's client area: the header band on top (signed in only), below it the list windows
// (search results, my contacts, recent calls; one visible at a time) and the current layout.
class ClientArea
{
public:
  enum List { kSearchResults, kMyContacts, kRecentCalls };

  // The list windows are children of area; the header's children are put there by create().
  ClientArea(GUI::Header &header, Gtk::Fixed &area, std::array<Gtk::Widget *, 3> lists);

  void create();
  // What follows a switch: the header's flag, an empty search field, the keyboard order.
  void after_switch(GUI::ILayout *layout, bool header_shown);
  // Lays the client rectangle out: header, then the list windows and the layout 4 px in from
  // the left, right and bottom.
  void layout(GUI::ILayout *layout, const GUI::Rect &client);
  // One list window shown (without focus), the other two hidden, its tab marked.
  void show_list(List list);
  // The search text changed: the results while it holds text, else my contacts.
  void on_search_text_changed();
  void hide_lists();
  // The minimum height of a window showing this area: header + 185 units + 41 px.
  int minimum_height();

  Gtk::Widget &list(List l) { return *lists_[l]; }
  // The rectangle the lists and the layout were last given.
  const GUI::Rect &content() const { return content_; }

private:
  void restack(GUI::ILayout *layout);

  GUI::Header &header_;
  Gtk::Fixed &area_;
  std::array<Gtk::Widget *, 3> lists_;
  GUI::Rect content_{};
};
} // namespace Rux
