/* Test doubles of the call model as the media pipeline reaches it, for programs that link the
 * media modules without the call: no call is there to hear of a media session, and far-end
 * camera control has no service. */
#include "kezconference.h"
#include "kezfecc.h"
#include "kezfeccgrabber.h"
#include "kezfeccrenderer.h"

extern "C" {

void kez_conference_send_fur(KezConference *) {}

KezMediaResilienceControl *kez_conference_get_mrc(KezConference *)
{
  return NULL;
}

void kez_conference_dispatch_rr(KezConference *, KezRtpRemoteReceiveStats *, KezMediaSessionType *)
{
}

KezConferenceStreamManager *kez_conference_get_stream_manager(KezConference *)
{
  return NULL;
}

gboolean kez_conference_get_vevo_enabled_without_locking(KezConference *)
{
  return FALSE;
}

void kez_conference_on_media_session_decryption_failure(KezConference *, const gchar *,
                                                        const gchar *)
{
}

void kez_conference_on_media_session_farend_mute(KezConference *, const gchar *, const gchar *,
                                                 gboolean)
{
}

KezFecc *kez_fecc_new(KezMainContextWrapper *, KezConference *)
{
  return NULL;
}

gint kez_fecc_start_action(KezFecc *, gint)
{
  return -1;
}

gint kez_fecc_stop_action(KezFecc *)
{
  return -1;
}

KezFeccGrabber *kez_fecc_grabber_new(gint, const gchar *, gboolean)
{
  return NULL;
}

KezFeccRenderer *kez_fecc_renderer_new(const gchar *, KezRendererInfo *)
{
  return NULL;
}

} // extern "C"
