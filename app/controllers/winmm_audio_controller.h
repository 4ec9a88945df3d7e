// The program's few sounds: the ring tone of an incoming call, the ringback of an outgoing one
// and the desktop's beep. One sound plays at a time; a new one replaces the last. Whether an
// incoming call rings at all is the alert factory's decision, not this class's.
#pragma once

#include "rux_controls.h"

namespace Rux
{
class WinMMAudioController : public IAudioControl
{
public:
  // Loops ring tone index (an index outside the three tones plays the first).
  void play_ringtone(int index) override;
  // Stops whatever the program plays.
  void stop() override;
  // Loops the ringback tone.
  void play_ringback() override;
  // The desktop's one beep, whatever the type; nothing without a display.
  void beep(int type) override;
};
} // namespace Rux
