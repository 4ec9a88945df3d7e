#include "animation_ctrl.h"

#include "zunaui-accessible.h"

#include "png_resource.h"

#include <glibmm/main.h>

namespace Rux::GUI
{
AnimationCtrl::AnimationCtrl(unsigned png_id, int frame_count, bool horizontal, int interval_ms)
  : image_(load_png_resource_bitmap(png_id, "PNG")), interval_(interval_ms),
    frame_count_(frame_count), horizontal_(horizontal)
{
  if (image_ && frame_count_ > 0) {
    frame_width_ = horizontal_ ? image_->get_width() / frame_count_ : image_->get_width();
    frame_height_ = horizontal_ ? image_->get_height() : image_->get_height() / frame_count_;
  }
  Zunaui::set_accessible_role(*this, ATK_ROLE_ANIMATION);
}

AnimationCtrl::~AnimationCtrl()
{
  timer_.disconnect();
}

void AnimationCtrl::start()
{
  current_frame_ = 0;
  timer_.disconnect();
  if (frame_count_ > 0 && interval_ > 0)
    timer_ = Glib::signal_timeout().connect(
      [this] {
        next_frame();
        return true;
      },
      unsigned(interval_));
  queue_draw();
}

void AnimationCtrl::stop()
{
  timer_.disconnect();
  current_frame_ = 0;
}

void AnimationCtrl::next_frame()
{
  if (frame_count_ <= 0)
    return;
  current_frame_ = (current_frame_ + 1) % frame_count_;
  queue_draw();
}

bool AnimationCtrl::on_draw(const Cairo::RefPtr<Cairo::Context> &cr)
{
  // Nothing of our own behind the frame: the parent's drawing shows through.
  if (!image_ || frame_width_ <= 0 || frame_height_ <= 0)
    return true;
  const int w = get_allocated_width(), h = get_allocated_height();
  const int x = (w - frame_width_) / 2, y = (h - frame_height_) / 2;
  const int sx = horizontal_ ? current_frame_ * frame_width_ : 0;
  const int sy = horizontal_ ? 0 : current_frame_ * frame_height_;
  cr->save();
  cr->set_source(image_, x - sx, y - sy);
  cr->rectangle(x, y, frame_width_, frame_height_);
  cr->fill();
  cr->restore();
  return true;
}
}  // namespace Rux::GUI
