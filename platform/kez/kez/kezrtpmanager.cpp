/* KezRtpManager: dispatches the events of the process's one rtpbin to the RTP sessions. */
#include "kezrtpmanager.h"

#include <stdio.h>

#include "kezassert.h"
#include "kezrtpmanager.priv.h"
#include "kezrtpsession.h"
#include "kezrtpshim.h"

namespace
{

enum Handler {
  ON_TIMEOUT,
  ON_BYE_TIMEOUT,
  ON_NEW_SSRC,
  ON_SSRC_ACTIVE,
  ON_SSRC_SDES,
  ON_BYE_SSRC,
  ON_SSRC_APP,
  PAD_ADDED,
  REQUEST_PT_MAP,
  PAYLOAD_TYPE_CHANGE,
};

// The RTP session of rtpbin session @id, referenced; NULL when no session owns it. Every
// event calls its session outside the manager mutex, so a session's handler may take its
// own locks and call GStreamer without ordering against other sessions.
KezRtpSession *lookup_session(KezRtpManager *self, guint id)
{
  KezRtpManagerPrivate *priv = self->priv;
  KezRtpSession *session = NULL;
  g_mutex_lock(&priv->mutex);
  auto it = priv->rtp_session_map.find(id);
  if (it != priv->rtp_session_map.end())
    session = KEZ_RTP_SESSION(g_object_ref(it->second));
  g_mutex_unlock(&priv->mutex);
  return session;
}

void on_timeout(GstElement *, guint id, guint ssrc, KezRtpManager *self)
{
  if (KezRtpSession *session = lookup_session(self, id)) {
    kez_rtp_session_on_remove_ssrc(session, id, ssrc, TRUE);
    g_object_unref(session);
  }
}

void on_bye_timeout(GstElement *, guint id, guint ssrc, KezRtpManager *self)
{
  if (KezRtpSession *session = lookup_session(self, id)) {
    kez_rtp_session_on_remove_ssrc(session, id, ssrc, FALSE);
    g_object_unref(session);
  }
}

void on_new_ssrc(GstElement *, guint id, guint ssrc, KezRtpManager *self)
{
  if (KezRtpSession *session = lookup_session(self, id)) {
    kez_rtp_session_on_new_ssrc(session, id, ssrc);
    g_object_unref(session);
  }
}

void on_ssrc_active(GstElement *, guint id, guint ssrc, KezRtpManager *self)
{
  if (KezRtpSession *session = lookup_session(self, id)) {
    kez_rtp_session_on_new_rr(session, id, ssrc);
    g_object_unref(session);
  }
}

void on_ssrc_sdes(GstElement *, guint id, guint ssrc, KezRtpManager *self)
{
  if (KezRtpSession *session = lookup_session(self, id)) {
    kez_rtp_session_on_ssrc_sdes(session, id, ssrc);
    g_object_unref(session);
  }
}

void on_bye_ssrc(GstElement *, guint id, guint ssrc, KezRtpManager *self)
{
  if (KezRtpSession *session = lookup_session(self, id)) {
    kez_rtp_session_on_ssrc_bye(session, id, ssrc);
    g_object_unref(session);
  }
}

// "on-ssrc-app" of the design: the stock rtpbin reports received APP packets on each
// internal session's "on-app-rtcp", which carries the packet's fields one by one.
struct AppHandlerData {
  KezRtpManager *manager; // outlives every registered session
  guint id;
};

void on_app_rtcp(GObject *, guint subtype, guint ssrc, const gchar *name, GstBuffer *data,
                 AppHandlerData *user)
{
  KezRtpSession *session = lookup_session(user->manager, user->id);
  if (!session)
    return;
  GstStructure *app = kezrtp::app_structure_new(subtype, ssrc, name, data);
  kez_rtp_session_on_ssrc_app(session, app);
  gst_structure_free(app);
  g_object_unref(session);
}

void app_handler_data_free(gpointer data, GClosure *)
{
  g_free(data);
}

void on_pad_added(GstElement *, GstPad *pad, KezRtpManager *self)
{
  g_autofree gchar *name = gst_pad_get_name(pad);
  guint id = 0, ssrc = 0, pt = 0;
  if (!g_str_has_prefix(name, "recv_rtp_src_") ||
      sscanf(name, "recv_rtp_src_%u_%u_%u", &id, &ssrc, &pt) != 3)
    return;
  if (KezRtpSession *session = lookup_session(self, id)) {
    kez_rtp_session_on_pad_added(session, pad, ssrc, pt);
    g_object_unref(session);
  }
}

GstCaps *on_request_pt_map(GstElement *, guint id, guint pt, KezRtpManager *self)
{
  GstCaps *caps = NULL;
  if (KezRtpSession *session = lookup_session(self, id)) {
    caps = kez_rtp_session_on_request_pt_map(session, id, pt);
    g_object_unref(session);
  }
  return caps;
}

void on_payload_type_change(GstElement *, guint id, guint pt, KezRtpManager *self)
{
  if (KezRtpSession *session = lookup_session(self, id)) {
    kez_rtp_session_on_pt_type_changed(session, id, pt);
    g_object_unref(session);
  }
}

gulong connect(GstElement *rtpbin, const char *signal, GCallback callback, KezRtpManager *self)
{
  gulong id = g_signal_connect(rtpbin, signal, callback, self);
  KEZ_ASSERT(id != 0);
  return id;
}

} // namespace

void kez_rtp_manager_finalize_hook(KezRtpManager *self)
{
  KezRtpManagerPrivate *priv = self->priv;
  KEZ_ASSERT(priv->rtp_session_map.size() == 0);
  KEZ_ASSERT(priv->rtpbin == NULL && "provider should be detached from the GstRtpBin");
}

void kez_rtp_manager_attach(KezRtpManager *self, GstElement *rtpbin)
{
  g_return_if_fail(KEZ_IS_RTP_MANAGER(self) && GST_IS_ELEMENT(rtpbin));
  KezRtpManagerPrivate *priv = self->priv;
  KEZ_ASSERT(priv->rtpbin == NULL && "provider already attached to a GstRtpBin");
  priv->rtpbin = GST_ELEMENT(gst_object_ref(rtpbin));
  gulong *ids = priv->handler_ids;
  ids[ON_TIMEOUT] = connect(rtpbin, "on-timeout", G_CALLBACK(on_timeout), self);
  ids[ON_BYE_TIMEOUT] = connect(rtpbin, "on-bye-timeout", G_CALLBACK(on_bye_timeout), self);
  ids[ON_NEW_SSRC] = connect(rtpbin, "on-new-ssrc", G_CALLBACK(on_new_ssrc), self);
  ids[ON_SSRC_ACTIVE] = connect(rtpbin, "on-ssrc-active", G_CALLBACK(on_ssrc_active), self);
  ids[ON_SSRC_SDES] = connect(rtpbin, "on-ssrc-sdes", G_CALLBACK(on_ssrc_sdes), self);
  ids[ON_BYE_SSRC] = connect(rtpbin, "on-bye-ssrc", G_CALLBACK(on_bye_ssrc), self);
  // Received APP packets come per internal session; see kez_rtp_manager_register_gst_session.
  ids[ON_SSRC_APP] = 0;
  ids[PAD_ADDED] = connect(rtpbin, "pad-added", G_CALLBACK(on_pad_added), self);
  ids[REQUEST_PT_MAP] = connect(rtpbin, "request-pt-map", G_CALLBACK(on_request_pt_map), self);
  ids[PAYLOAD_TYPE_CHANGE] =
      connect(rtpbin, "payload-type-change", G_CALLBACK(on_payload_type_change), self);
}

void kez_rtp_manager_detach(KezRtpManager *self)
{
  g_return_if_fail(KEZ_IS_RTP_MANAGER(self));
  KezRtpManagerPrivate *priv = self->priv;
  KEZ_ASSERT(priv->rtpbin != NULL && "provider not attached to a GstRtpBin");
  for (gulong &id : priv->handler_ids) {
    if (id != 0)
      g_signal_handler_disconnect(priv->rtpbin, id);
    id = 0;
  }
  gst_object_unref(priv->rtpbin);
  priv->rtpbin = NULL;
}

GstElement *kez_rtp_manager_get_rtp_bin(KezRtpManager *self)
{
  g_return_val_if_fail(KEZ_IS_RTP_MANAGER(self), NULL);
  GstElement *rtpbin = self->priv->rtpbin;
  return rtpbin ? GST_ELEMENT(gst_object_ref(rtpbin)) : NULL;
}

KezRtpSession *kez_rtp_manager_create_session(KezRtpManager *self,
                                              gboolean cname_probation_on_receive)
{
  g_return_val_if_fail(KEZ_IS_RTP_MANAGER(self), NULL);
  return kez_rtp_session_new(self, cname_probation_on_receive);
}

void kez_rtp_manager_register_gst_session(KezRtpManager *self, guint gst_session_id,
                                          KezRtpSession *rtp_session)
{
  g_return_if_fail(KEZ_IS_RTP_MANAGER(self) && KEZ_IS_RTP_SESSION(rtp_session));
  KezRtpManagerPrivate *priv = self->priv;
  GObject *internal = NULL;
  if (priv->rtpbin)
    g_signal_emit_by_name(priv->rtpbin, "get-internal-session", gst_session_id, &internal);

  g_mutex_lock(&priv->mutex);
  KEZ_ASSERT(priv->rtp_session_map.find(gst_session_id) == priv->rtp_session_map.end() &&
             "g_hash_table_lookup (priv->rtp_session_map, GUINT_TO_POINTER (gst_session_id)) == "
             "NULL");
  priv->rtp_session_map[gst_session_id] = KEZ_RTP_SESSION(g_object_ref(rtp_session));
  if (internal) {
    auto *data = g_new0(AppHandlerData, 1);
    data->manager = self;
    data->id = gst_session_id;
    gulong handler = g_signal_connect_data(internal, "on-app-rtcp", G_CALLBACK(on_app_rtcp), data,
                                           app_handler_data_free, GConnectFlags(0));
    priv->app_handlers[gst_session_id] = {internal, handler};
  }
  g_mutex_unlock(&priv->mutex);
}

void kez_rtp_manager_unregister_gst_session(KezRtpManager *self, guint gst_session_id)
{
  g_return_if_fail(KEZ_IS_RTP_MANAGER(self));
  KezRtpManagerPrivate *priv = self->priv;
  KezRtpSession *rtp_session = NULL;
  std::pair<GObject *, gulong> app = {NULL, 0};
  g_mutex_lock(&priv->mutex);
  auto it = priv->rtp_session_map.find(gst_session_id);
  if (it != priv->rtp_session_map.end()) {
    rtp_session = it->second;
    priv->rtp_session_map.erase(it);
  }
  auto app_it = priv->app_handlers.find(gst_session_id);
  if (app_it != priv->app_handlers.end()) {
    app = app_it->second;
    priv->app_handlers.erase(app_it);
  }
  g_mutex_unlock(&priv->mutex);
  KEZ_ASSERT(rtp_session);
  if (app.first) {
    g_signal_handler_disconnect(app.first, app.second);
    g_object_unref(app.first);
  }
  g_object_unref(rtp_session);
}
