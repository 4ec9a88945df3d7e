// The ready-made components of a layered window: image buttons, the pop-ups' close button,
// coloured text buttons and links. Each draws itself into the window's surface and animates
// its state changes from the window's one timer.
#pragma once

#include "layered_window.h"

#include <glibmm/ustring.h>

namespace Rux::GUI
{
// Progress of a component's transition at now: 0 .. 1, 1 when it has no duration.
double transition_progress(const LayeredWinComponent &c, uint64_t now);

// from -> to channel by channel (alpha included) at progress p, every channel scaled by opacity.
uint32_t blend_argb(uint32_t from, uint32_t to, double p, float opacity);

// A component text: a string-table id is loaded, a text is taken as it is.
Glib::ustring component_text(unsigned string_id);

// Starting a transition of d ms from the component's current previous_flags; returns d.
uint64_t start_transition(LayeredWinComponent &c, uint64_t d);

class ImageButtonComponent : public LayeredWinComponent
{
public:
  // A strip of four equal frames side by side: 1 normal, 2 hot, 3 pressed (0 is never shown).
  ImageButtonComponent(unsigned png_id, unsigned command_id);

  Cairo::RefPtr<Cairo::ImageSurface> image;
  uint64_t fade_ms = 130;

  void draw(const Cairo::RefPtr<Cairo::Context> &cr, const Pango::FontDescription &font,
            uint64_t now, float opacity) override;
  uint64_t on_hot_changed(bool) override { return start_transition(*this, fade_ms); }
  uint64_t on_pressed_changed(bool) override { return start_transition(*this, fade_ms); }
  uint64_t on_focus_changed(bool) override { return start_transition(*this, 0); }

  static int frame_of(unsigned flags);
};

class CloseButtonComponent : public ImageButtonComponent
{
public:
  explicit CloseButtonComponent(unsigned command_id) : ImageButtonComponent(24585, command_id) {}
  bool is_tab_stop() const override { return false; }
  Glib::ustring accessible_name() const override { return component_text(12333); }
};

class TextButtonComponent : public LayeredWinComponent
{
public:
  TextButtonComponent(unsigned string_id, unsigned command_id, uint32_t normal, uint32_t hot,
                      uint32_t pressed, uint32_t text_color);
  TextButtonComponent(const Glib::ustring &text, unsigned command_id, uint32_t normal,
                      uint32_t hot, uint32_t pressed, uint32_t text_color);

  Glib::ustring text;
  uint32_t text_color; // ARGB, as the fill colours
  uint32_t normal_color, hot_color, pressed_color;

  // The fill colour at now: previous state's colour blended into the current one.
  uint32_t fill_color(uint64_t now, float opacity) const;
  uint32_t color_of(unsigned flags) const;
  // The focus rectangle shows once the focus is in both the previous and the current flags.
  bool shows_focus() const { return previous_flags & flags & FLAG_FOCUSED; }

  void draw(const Cairo::RefPtr<Cairo::Context> &cr, const Pango::FontDescription &font,
            uint64_t now, float opacity) override;
  uint64_t on_hot_changed(bool) override { return start_transition(*this, 130); }
  uint64_t on_pressed_changed(bool) override { return start_transition(*this, 130); }
  uint64_t on_focus_changed(bool) override { return start_transition(*this, 0); }
  bool activates_on_enter() const override { return true; }
  Glib::ustring accessible_name() const override { return text; }
};

class HyperlinkButtonComponent : public LayeredWinComponent
{
public:
  HyperlinkButtonComponent(unsigned string_id, unsigned command_id, bool always_underlined);
  HyperlinkButtonComponent(const Glib::ustring &text, unsigned command_id,
                           bool always_underlined);

  static constexpr uint32_t kLinkColor = 0xFF2D92C6;
  static constexpr uint32_t kPressedColor = 0xFF367297;

  Glib::ustring text;
  bool always_underlined;

  bool underlined() const { return always_underlined || (flags & (FLAG_HOT | FLAG_PRESSED)); }
  uint32_t color() const { return flags & FLAG_PRESSED ? kPressedColor : kLinkColor; }

  void draw(const Cairo::RefPtr<Cairo::Context> &cr, const Pango::FontDescription &font,
            uint64_t now, float opacity) override;
  const char *cursor() const override { return "pointer"; }
  AtkRole accessible_role() const override { return ATK_ROLE_LINK; }
  Glib::ustring accessible_name() const override { return text; }
};
}  // namespace Rux::GUI
