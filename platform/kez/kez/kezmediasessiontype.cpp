/* KezMediaSessionType: a kind of media session by media type and label. */
#include "kezmediasessiontype.h"

KezMediaSessionType *kez_media_session_type_audio(void)
{
  return kez_media_session_type_new("audio", "main");
}

KezMediaSessionType *kez_media_session_type_video(void)
{
  return kez_media_session_type_new("video", "main");
}

KezMediaSessionType *kez_media_session_type_duo(void)
{
  return kez_media_session_type_new("video", "presentation");
}

KezMediaSessionType *kez_media_session_type_h224(void)
{
  return kez_media_session_type_new("application", "h224");
}
