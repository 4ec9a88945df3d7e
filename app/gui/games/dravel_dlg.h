// The window of the hidden falling-block game: a translucent layered pop-up with the caption
// "Dravel", a close button, a "Play / Pause" link in the footer, the next-piece preview, the
// score panel and the 10 x 22 board. A timeout drives the falling pieces. It lives until it is
// closed and then deletes itself, so it is always made with new.
#pragma once

#include "dravel.h"
#include "layered_components.h"
#include "rux_dialogs.h"

#include <memory>

namespace Rux::GUI::Dialog
{
class DravelDlg : public LayeredDialogImpl<DravelDlg>, public IModelessDialogUI
{
public:
  static constexpr unsigned kPlayPauseId = 1;
  static constexpr unsigned kCloseId = 2;
  static constexpr int kContentWidth = 344;
  static constexpr int kContentHeight = 528;

  DravelDlg();
  // The game play is taken over (tests feed their own piece sequence).
  explicit DravelDlg(std::unique_ptr<Games::Dravel::StandardGamePlay> game_play);
  ~DravelDlg() override;

  // Centred over the owner (the screen without one), titled "Dravel".
  void show(Gtk::Window *owner, bool activate, bool layered) override;
  // Hides the window and deletes the object from the main loop.
  void close() override;
  Gtk::Window *get_window() override { return this; }
  void set_layered(bool layered) override { layered_window_set_layered(this, layered); }

  // Starts a game when none runs, then pauses or resumes it.
  void play_pause();
  // One timer step: the piece falls a row; a game over resets the board and pauses.
  void game_step();

  bool paused() const { return paused_; }
  // The running fall interval in ms, 0 while the timer is stopped.
  unsigned fall_timer_interval() const { return timer_.connected() ? timer_interval_ : 0; }
  Games::Dravel::Board &board() { return board_; }
  const Games::Dravel::StandardGamePlay &game_play() const { return *game_play_; }

  // The layered dialog's hooks.
  void paint_caption(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band);
  void paint_footer(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band);
  void draw_text(const Cairo::RefPtr<Cairo::Context> &cr, const Pango::FontDescription &font,
                 const Rect &content, double alpha);
  void on_command(unsigned id, int code);

  CloseButtonComponent close_button{kCloseId};
  HyperlinkButtonComponent link{Glib::ustring("Play / Pause"), kPlayPauseId, false};

protected:
  // Holding a key does nothing; the game keys act when they are released.
  bool on_key_press_event(GdkEventKey *) override { return true; }
  bool on_key_release_event(GdkEventKey *e) override;

private:
  void apply_fall_timer();

  std::unique_ptr<Games::Dravel::StandardGamePlay> game_play_;
  Games::Dravel::Board board_;
  bool paused_ = true;
  bool closing_ = false;
  unsigned timer_interval_ = 0;
  sigc::connection timer_;
};

// Height of the caption and of the footer: 15 vertical dialog units and 2 pixels.
int dravel_band_height(const DialogBase &base);

// Where the window and its two components go for a window of that owner rectangle.
struct DravelLayout
{
  Rect window;
  RectF close, link;
};
DravelLayout layout_dravel(const DialogBase &base, const Rect &owner);
}  // namespace Rux::GUI::Dialog
