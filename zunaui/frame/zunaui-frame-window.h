// The program's own window frame: an undecorated GTK window whose caption, caption buttons and
// borders we draw, shared by the conference window, the main window and the dialogs.
#pragma once

#include "zunaui-accessible.h"

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

namespace Zunaui {

// The drawing and the pointer handling of the frame; FrameWindowImpl<T> wires it to a window.
class FrameChrome : public AccessibleParts {
 public:
  enum Button { kMinimize = 0, kMaximize = 1, kClose = 2, kPin = 3, kButtonCount = 4 };
  // Bits of a button's state word.
  static constexpr unsigned kHover = 1u << 0, kPressed = 1u << 1, kDisabled = 1u << 2;
  // The frame around the client area and the caption band inside it.
  static constexpr int kBorder = 9, kCaption = 40, kCaptionStrip = 32;
  static constexpr int kMinWidth = 18, kMinHeight = 49;

  // Where a window point lies, as the Windows frame answers a hit test.
  enum class Hit {
    kClient, kNowhere, kCaption, kMinimize, kMaximize, kClose, kPin,
    kLeft, kRight, kTop, kBottom, kTopLeft, kTopRight, kBottomLeft, kBottomRight
  };

  // The band above the client area and the border around it. The dialogs' frame is a plain
  // 32-pixel caption with the window text in bold and 1-pixel borders.
  struct Metrics {
    int caption;
    int border;
    bool dialog;
  };
  static constexpr Metrics kWindowMetrics{kCaption, kBorder, false};
  static constexpr Metrics kDialogMetrics{kCaptionStrip, 1, true};

  // The buttons' names as assistive technologies read them, from the program's string table;
  // set once at start-up, before the first window.
  static void set_button_names(const std::string &minimize, const std::string &maximize,
                               const std::string &close, const std::string &pin);

  FrameChrome(Gtk::Window &window, bool pin_enabled, bool minimize_maximize,
              const Metrics &metrics = kWindowMetrics);
  ~FrameChrome() override;
  const Metrics &metrics() const { return metrics_; }

  // The window's content goes here, below the caption, inside the borders.
  Gtk::Box &client_box() { return client_; }
  Gtk::Widget &caption_widget() { return caption_; }
  void set_caption_text(const std::string &text);
  const std::string &caption_text() const { return caption_text_; }
  // Takes the maximize button away (a window the user may not maximize); the window manager is
  // told as well once the window exists.
  void remove_maximize_box();

  Hit hit_test(int x, int y) const;
  unsigned button_state(Button button) const { return state_[button]; }
  bool pinned() const { return pinned_; }
  bool active() const { return active_; }
  static const char *button_name(Button button);

  // Told of every change of a button's state word, and of the pin (for tools and tests).
  std::function<void(Button, unsigned)> on_button_state;
  // A right click on the caption (not on a button), released there; given the release.
  // Without it right clicks on the caption are left alone.
  std::function<void(GdkEventButton *)> on_caption_menu;

  // Paints the borders and outline of the whole window, clears the rounded corners.
  void paint_frame(const Cairo::RefPtr<Cairo::Context> &cr, int width, int height);
  // Paints the caption strip, emblem, text and buttons into the caption widget.
  void paint_caption(const Cairo::RefPtr<Cairo::Context> &cr, int width);

  // Pointer input in window coordinates; true when the frame took it.
  bool pointer_motion(int x, int y, bool left_down);
  bool pointer_press(GdkEventButton *event, int x, int y);
  bool pointer_release(int x, int y);
  void pointer_leave();

  // The caption's buttons, left to right, as assistive technologies see them.
  int accessible_part_count() override;
  bool accessible_part(int i, AccessiblePart &part) override;
  bool activate_accessible_part(int i) override;

 private:
  // Where a visible caption button lies in a caption `width` wide: the box the pointer finds it
  // in; its picture fills the box's top square.
  struct ButtonBox {
    Button button;
    int x, y, width, height;
  };

  // What a click on the button does.
  void click(Button button);
  // The visible buttons' boxes, left to right, for painting, hit test and accessibility alike.
  std::vector<ButtonBox> button_boxes(int width) const;
  void set_state(Button button, unsigned state);
  void clear_bits(unsigned bits);
  bool button_visible(Button button) const;

  Gtk::Window &window_;
  Metrics metrics_;
  Gtk::Box outer_{Gtk::ORIENTATION_VERTICAL};
  Gtk::DrawingArea caption_;
  Gtk::Box client_{Gtk::ORIENTATION_VERTICAL};
  bool pin_enabled_;
  bool minimize_maximize_;
  bool maximize_box_ = true;
  unsigned state_[kButtonCount] = {0, 0, 0, 0};
  bool pinned_ = false;
  bool maximized_ = false;
  bool active_ = false;
  std::string caption_text_;
};

// The frame mix-in. T is the window class; Dialog leaves out the minimize and maximize
// buttons, as the dialogs' frames have none.
template <class T, bool Dialog = false, bool Unused = false>
class FrameWindowImpl : public Gtk::Window {
 public:
  explicit FrameWindowImpl(bool pin_enabled = false) : chrome_(*this, pin_enabled, !Dialog) {}
  FrameWindowImpl(bool pin_enabled, bool minimize_maximize, const FrameChrome::Metrics &metrics)
      : chrome_(*this, pin_enabled, minimize_maximize, metrics) {}

  Gtk::Box &client_box() { return chrome_.client_box(); }
  FrameChrome &chrome() { return chrome_; }
  void set_caption_text(const std::string &text) { chrome_.set_caption_text(text); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override {
    chrome_.paint_frame(cr, get_allocated_width(), get_allocated_height());
    return Gtk::Window::on_draw(cr);
  }

 private:
  FrameChrome chrome_;
};

}  // namespace Zunaui
