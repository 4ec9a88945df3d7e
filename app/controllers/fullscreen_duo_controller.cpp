#include "fullscreen_duo_controller.h"

#include "Conference.h"

#include <glib.h>

#include <memory>

namespace Rux
{
void FullscreenDuoController::start_presentation(Kez::Conference *conference, ForeignWindow window)
{
  std::unique_ptr<Kez::Conference> owned(conference);
  // The framework takes a 32-bit window id; an X window id always fits.
  if (owned && window <= G_MAXUINT32)
    owned->start_presentation(guint(window));
  else if (owned)
    g_warning("presentation not started: window id %lu out of range", window);
  if (ui_)
    ui_->hide_duo_alert();
}

void FullscreenDuoController::decline_presentation(Kez::Conference *)
{
  if (ui_)
    ui_->hide_duo_alert();
}

void FullscreenDuoController::cancel_closed(Kez::Conference *conference)
{
  decline_presentation(conference);
}
} // namespace Rux
