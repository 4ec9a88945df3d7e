/* KezRtpManager: dispatches the events of the process's one rtpbin to the RTP sessions. */
#pragma once

#include <gst/gst.h>

#include "kezrtpmanager.gen.h"

G_BEGIN_DECLS

typedef struct _KezRtpSession KezRtpSession;

/*
 * Connects to the rtpbin's signals and keeps a reference to it. The manager must not be
 * attached already.
 */
KEZ_API void kez_rtp_manager_attach(KezRtpManager *self, GstElement *rtpbin);
/* Disconnects from the rtpbin and drops it. The manager must be attached. */
KEZ_API void kez_rtp_manager_detach(KezRtpManager *self);
/* Returns: (transfer full) (nullable): the rtpbin, NULL while detached. */
KEZ_API GstElement *kez_rtp_manager_get_rtp_bin(KezRtpManager *self);
/* Returns: (transfer full): a new RTP session inside the rtpbin. */
KEZ_API KezRtpSession *kez_rtp_manager_create_session(KezRtpManager *self,
                                                      gboolean cname_probation_on_receive);
/* Maps rtpbin session @gst_session_id to @rtp_session (referenced); the id must be new. */
KEZ_API void kez_rtp_manager_register_gst_session(KezRtpManager *self, guint gst_session_id,
                                                  KezRtpSession *rtp_session);
/* Removes the mapping of @gst_session_id, which must exist. */
KEZ_API void kez_rtp_manager_unregister_gst_session(KezRtpManager *self, guint gst_session_id);

G_END_DECLS
