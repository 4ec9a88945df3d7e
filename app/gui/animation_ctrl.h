// A small looping frame animation from one picture holding every frame side by side or stacked;
// the sign-in form's busy indicator. The frame is drawn centred over what the parent drew.
#pragma once

#include <cairomm/surface.h>
#include <gtkmm/drawingarea.h>

namespace Rux::GUI
{
class AnimationCtrl : public Gtk::DrawingArea
{
public:
  // Stopped at frame 0 until start.
  AnimationCtrl(unsigned png_id, int frame_count, bool horizontal, int interval_ms);
  ~AnimationCtrl() override;

  // Frame 0, then one frame further every interval.
  void start();
  // Stops and goes back to frame 0.
  void stop();
  // What the timer does each interval: the next frame, round to 0 after the last.
  void next_frame();

  bool running() const { return timer_.connected(); }
  int current_frame() const { return current_frame_; }
  int frame_width() const { return frame_width_; }
  int frame_height() const { return frame_height_; }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context> &cr) override;

private:
  Cairo::RefPtr<Cairo::ImageSurface> image_;
  int interval_;
  int frame_count_;
  int current_frame_ = 0;
  int frame_width_ = 0;
  int frame_height_ = 0;
  bool horizontal_;
  sigc::connection timer_;
};
}  // namespace Rux::GUI
