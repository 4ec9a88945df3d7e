/* KezConferenceCameraFormatSelector: the call's camera selector. */
#include "kezconferencecameraformatselector.h"

#include "kezconferencecameraformatselector.priv.h"

// Creates the selector with one g_object_new call that passes the remote session descriptor and
// the CPU score as properties, so no separate setup call follows.
KezConferenceCameraFormatSelector *
kez_conference_camera_format_selector_new(KezMediaSessionDescriptor *remote, guint cpu_score)
{
  return KEZ_CONFERENCE_CAMERA_FORMAT_SELECTOR(
      g_object_new(KEZ_TYPE_CONFERENCE_CAMERA_FORMAT_SELECTOR, "remote-video-desc", remote,
                   "cpu-score", cpu_score, NULL));
}
