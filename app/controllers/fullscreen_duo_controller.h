// Carries out the user's answer to the offer to share a full-screen window as the call's
// presentation: sharing starts it, declining or closing the offer just closes it.
#pragma once

#include "rux_controls.h"
#include "rux_notifications.h"

namespace Rux
{
class FullscreenDuoController : public IFullscreenDuoControl
{
public:
  // The alert factory's offer; set once the factory exists.
  void set_ui(IFullScreenMonitorUI *ui) { ui_ = ui; }

  // Takes ownership of the conference wrapper.
  void start_presentation(Kez::Conference *conference, ForeignWindow window) override;
  void decline_presentation(Kez::Conference *conference) override;
  void cancel_closed(Kez::Conference *conference) override;

private:
  IFullScreenMonitorUI *ui_ = nullptr;
};
} // namespace Rux
