#include "winmm_audio_controller.h"

#include "player.h"
#include "ringtones.h"

#include <gdk/gdk.h>

namespace Rux
{
void WinMMAudioController::play_ringtone(int index)
{
  Port::Sound::play(Port::Sound::ringtone_resource(index), Port::Sound::Repeat::Loop);
}

void WinMMAudioController::stop()
{
  Port::Sound::stop();
}

void WinMMAudioController::play_ringback()
{
  Port::Sound::play(Port::Sound::kRingback, Port::Sound::Repeat::Loop);
}

void WinMMAudioController::beep(int)
{
  if (GdkDisplay *display = gdk_display_get_default())
    gdk_display_beep(display);
}
} // namespace Rux
