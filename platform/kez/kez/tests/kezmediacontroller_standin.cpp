// Records what the conference's media controller is told (tests only).
#include "kezmediacontroller_standin.h"

#include "kezapi.h"

#include <mutex>

namespace
{

std::mutex g_lock;
std::vector<kez_test::MediaControllerCall> g_calls;

void record(kez_test::MediaControllerCall call)
{
  std::lock_guard<std::mutex> guard(g_lock);
  g_calls.push_back(std::move(call));
}

} // namespace

std::vector<kez_test::MediaControllerCall> kez_test::media_controller_calls()
{
  std::lock_guard<std::mutex> guard(g_lock);
  return g_calls;
}

void kez_test::media_controller_reset()
{
  std::lock_guard<std::mutex> guard(g_lock);
  g_calls.clear();
}

extern "C" {

KEZ_API void kez_media_controller_on_mute(void *controller, const gchar *media_type,
                                          const gchar *label, gboolean muted)
{
  record({controller, "mute", media_type ? media_type : "", label ? label : "", muted, FALSE});
}

KEZ_API void kez_media_controller_on_video_potential(void *controller, gboolean local_can_receive,
                                                     gboolean remote_can_receive)
{
  record({controller, "video-potential", "", "", local_can_receive, remote_can_receive});
}
}
