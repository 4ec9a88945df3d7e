/* KezConferenceBin: one call's media sessions inside the main pipeline. */
#include "kezconferencebin.h"

#include <vector>

#include "kezassert.h"
#include "kezconferencebin.priv.h"
#include "kezgrabber.h"
#include "kezgrabberdescriptor.h"
#include "kezfullupdatepolicy.h"
#include "kezmainpipeline.h"
#include "kezmediaendpoint.h"
#include "kezmediasession.h"
#include "kezmediasessioninfo.h"

namespace
{

// The list holds media sessions as plain objects.
inline KezMediaSession *as_session(GObject *object)
{
  return (KezMediaSession *)object;
}

gint session_counter; // process-wide; the first session id is 0

// References of the bin's sessions, taken under the bin's mutex; dropped with the vector.
struct SessionRefs {
  std::vector<GObject *> sessions;
  ~SessionRefs()
  {
    for (GObject *s : sessions)
      g_object_unref(s);
  }
};

// Under the bin's mutex.
GObject *find_session_locked(KezConferenceBinPrivate *priv, const gchar *media_type,
                             const gchar *label)
{
  if (priv->closed || !priv->media_sessions)
    return NULL;
  gint n = kez_media_session_list_size(priv->media_sessions);
  for (gint i = 0; i < n; i++) {
    GObject *session = kez_media_session_list_get_at(priv->media_sessions, i);
    bool match = kez_media_session_match_media_type(as_session(session), media_type, label);
    g_object_unref(session);
    if (match)
      return session; // the list still holds it
  }
  return NULL;
}

// The session of that media type and label with a reference of its own, taken under the mutex.
GObject *find_session_ref(KezConferenceBin *self, const gchar *media_type, const gchar *label)
{
  g_mutex_lock(&self->priv->mutex);
  GObject *session = find_session_locked(self->priv, media_type, label);
  if (session)
    g_object_ref(session);
  g_mutex_unlock(&self->priv->mutex);
  return session;
}

void collect_locked(KezConferenceBinPrivate *priv, SessionRefs &refs)
{
  if (priv->closed || !priv->media_sessions)
    return;
  gint n = kez_media_session_list_size(priv->media_sessions);
  for (gint i = 0; i < n; i++)
    refs.sessions.push_back(kez_media_session_list_get_at(priv->media_sessions, i));
}

void collect(KezConferenceBin *self, SessionRefs &refs)
{
  g_mutex_lock(&self->priv->mutex);
  collect_locked(self->priv, refs);
  g_mutex_unlock(&self->priv->mutex);
}

gchar *string_property(GObject *object, const char *name)
{
  gchar *value = NULL;
  g_object_get(object, name, &value, NULL);
  return value;
}

gint grabber_type_for(KezConferenceBinPrivate *priv, const gchar *media_type, const gchar *label)
{
  if (g_strcmp0(media_type, "video") == 0) {
    if (g_strcmp0(label, "main") == 0)
      return priv->presentation_in_main_stream ? KEZ_GRABBER_TYPE_DESKTOP_WINDOW
                                               : KEZ_GRABBER_TYPE_CAMERA;
    if (g_strcmp0(label, "presentation") == 0)
      return KEZ_GRABBER_TYPE_DESKTOP_WINDOW;
    return -1;
  }
  if (g_strcmp0(media_type, "audio") == 0)
    return KEZ_GRABBER_TYPE_MICROPHONE;
  if (g_strcmp0(media_type, "application") == 0)
    return KEZ_GRABBER_TYPE_FECC;
  return -1;
}

// Under the bin's mutex.
void renew_grabber_request_locked(KezConferenceBinPrivate *priv, GObject *session,
                                  const gchar *media_type, const gchar *label, GObject *remote)
{
  gint type = grabber_type_for(priv, media_type, label);
  KezGrabberDescriptor *descriptor =
      type >= 0 ? kez_grabber_descriptor_new(type, KEZ_MEDIA_SESSION_DESCRIPTOR(remote),
                                             (guint)MAX(priv->cpu_score, 0))
                : NULL;
  gint total_bitrate = 0;
  g_object_get(remote, "total-bitrate", &total_bitrate, NULL);
  g_object_set(session, "max-bitrate-out", total_bitrate, "grabber-descriptor", descriptor, NULL);
  if (descriptor)
    g_object_unref(descriptor);
}

// Under the bin's mutex.
void apply_pli_policy_locked(KezConferenceBinPrivate *priv, GObject *session)
{
  if (!priv->pli_policy_set)
    return;
  KezFullUpdatePolicy *policy = kez_full_update_policy_new(priv->use_sip_fur, priv->use_rtcp_pli);
  kez_media_session_update_decoder_monitor_policy(as_session(session), G_OBJECT(policy));
  g_object_unref(policy);
}

struct CreationPass {
  KezConferenceBin *bin;
};

// Under the bin's mutex: one local session descriptor of the creation pass.
void maybe_make_media_session(KezMediaSessionDescriptor *descriptor, gpointer data)
{
  KezConferenceBin *self = static_cast<CreationPass *>(data)->bin;
  KezConferenceBinPrivate *priv = self->priv;
  gchar *media_type = string_property(G_OBJECT(descriptor), "media-type");
  gchar *label = string_property(G_OBJECT(descriptor), "label");
  if (!find_session_locked(priv, media_type, label)) {
    gint session_id = g_atomic_int_add(&session_counter, 1);
    GObject *conference = G_OBJECT(g_weak_ref_get(&priv->conference_ref));
    GObject *session = G_OBJECT(kez_media_session_new(
        priv->multi_stream, priv->main_context, conference, priv->connection_manager,
        static_cast<KezMainPipeline *>(priv->main_pipeline), descriptor, session_id,
        priv->media_flow_listener));
    if (conference)
      g_object_unref(conference);
    if (session) {
      kez_media_session_list_append(priv->media_sessions, session);
      kez_media_session_set_send_mtu(as_session(session), priv->mtu);
      if (g_strcmp0(media_type, "audio") == 0) {
        if (priv->speaker_mute)
          kez_media_session_mute_sink(as_session(session));
        kez_media_session_set_sink_level(as_session(session), priv->speaker_level);
      }
      apply_pli_policy_locked(priv, session);
      g_object_unref(session);
    }
  }
  g_free(media_type);
  g_free(label);
}

void update_session_locked(KezConferenceBinPrivate *priv, GObject *session, KezMediaEndpoint *local,
                           KezMediaEndpoint *remote)
{
  gchar *media_type = string_property(session, "media-type");
  gchar *label = string_property(session, "label");
  KezMediaSessionDescriptor *local_descriptor =
      kez_media_endpoint_get_session_descriptor_for_media_type(local, media_type, label);
  KezMediaSessionDescriptor *remote_descriptor =
      remote ? kez_media_endpoint_get_session_descriptor_for_media_type(remote, media_type, label)
             : NULL;
  if (local_descriptor)
    kez_media_session_update_local_session_descriptor(as_session(session), local_descriptor);
  if (remote_descriptor) {
    renew_grabber_request_locked(priv, session, media_type, label, G_OBJECT(remote_descriptor));
    kez_media_session_update_remote_session_descriptor(as_session(session), remote_descriptor);
  }
  kez_media_session_update_srtp_elements(as_session(session));
  if (local_descriptor)
    g_object_unref(local_descriptor);
  if (remote_descriptor)
    g_object_unref(remote_descriptor);
  g_free(media_type);
  g_free(label);
}

GstElement *first_own_element(SessionRefs &refs, const gchar *name)
{
  for (GObject *session : refs.sessions) {
    GstElement *element = kez_media_session_get_single_element_by_name(as_session(session), name);
    if (element)
      return element;
  }
  return NULL;
}

} // namespace

void kez_conference_bin_init_hook(KezConferenceBin *self)
{
  g_weak_ref_init(&self->priv->conference_ref, NULL);
}

void kez_conference_bin_finalize_hook(KezConferenceBin *self)
{
  g_weak_ref_clear(&self->priv->conference_ref);
}

void kez_conference_bin_custom_set_property(KezConferenceBin *self, guint prop_id,
                                            const GValue *value)
{
  if (prop_id == KEZ_CONFERENCE_BIN_PROP_CONFERENCE)
    g_weak_ref_set(&self->priv->conference_ref, g_value_get_object(value));
}

void kez_conference_bin_custom_get_property(KezConferenceBin *self, guint prop_id, GValue *value)
{
  if (prop_id == KEZ_CONFERENCE_BIN_PROP_CONFERENCE)
    g_value_take_object(value, g_weak_ref_get(&self->priv->conference_ref));
}

void kez_conference_bin_close(KezConferenceBin *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  g_mutex_lock(&self->priv->mutex);
  gboolean was_closed = self->priv->closed;
  self->priv->closed = TRUE;
  g_mutex_unlock(&self->priv->mutex);
  if (!was_closed)
    kez_conference_bin_stop(self);
}

void kez_conference_bin_set_main_pipeline(KezConferenceBin *self, KezMainPipeline *main_pipeline)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  KEZ_ASSERT(main_pipeline);
  g_mutex_lock(&self->priv->mutex);
  self->priv->main_pipeline = main_pipeline;
  g_mutex_unlock(&self->priv->mutex);
}

KezMainPipeline *kez_conference_bin_get_main_pipeline(KezConferenceBin *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  KezMainPipeline *pipeline = static_cast<KezMainPipeline *>(self->priv->main_pipeline);
  if (pipeline)
    g_object_ref(pipeline);
  g_mutex_unlock(&self->priv->mutex);
  return pipeline;
}

// Under the bin's mutex: a session for every local descriptor that has none yet.
static void maybe_make_and_add_media_sessions(KezConferenceBin *self,
                                              KezMediaEndpoint *local_endpoint)
{
  KezConferenceBinPrivate *priv = self->priv;
  if (!priv->media_sessions)
    priv->media_sessions = kez_media_session_list_new();
  CreationPass pass{self};
  kez_media_endpoint_for_each_session_descriptor(local_endpoint, maybe_make_media_session, &pass);
}

void kez_conference_bin_make_and_update_media_sessions(KezConferenceBin *self,
                                                       KezMediaEndpoint *local_endpoint,
                                                       KezMediaEndpoint *remote_endpoint)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  KezConferenceBinPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KEZ_ASSERT(local_endpoint);
  if (priv->closed) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  maybe_make_and_add_media_sessions(self, local_endpoint);
  if (remote_endpoint)
    kez_media_endpoint_sync_ip(remote_endpoint);
  gint n = kez_media_session_list_size(priv->media_sessions);
  for (gint i = 0; i < n; i++) {
    GObject *session = kez_media_session_list_get_at(priv->media_sessions, i);
    update_session_locked(priv, session, local_endpoint, remote_endpoint);
    g_object_unref(session);
  }
  g_mutex_unlock(&priv->mutex);
}

gboolean kez_conference_bin_has_media_sessions(KezConferenceBin *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self), FALSE);
  g_mutex_lock(&self->priv->mutex);
  gboolean has = self->priv->media_sessions != NULL;
  g_mutex_unlock(&self->priv->mutex);
  return has;
}

void kez_conference_bin_stop(KezConferenceBin *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  KezConferenceBinPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezMediaSessionList *list = priv->media_sessions;
  priv->media_sessions = NULL;
  if (list) {
    gint n = kez_media_session_list_size(list);
    for (gint i = 0; i < n; i++) {
      GObject *session = kez_media_session_list_get_at(list, i);
      kez_media_session_close(as_session(session));
      g_object_unref(session);
    }
  }
  g_mutex_unlock(&priv->mutex);
  if (list)
    g_object_unref(list);
}

gint kez_conference_bin_get_session_id(KezConferenceBin *self, const gchar *media_type,
                                       const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self), -1);
  g_mutex_lock(&self->priv->mutex);
  GObject *session = find_session_locked(self->priv, media_type, label);
  gint id = -1;
  if (session)
    g_object_get(session, "session-id", &id, NULL);
  g_mutex_unlock(&self->priv->mutex);
  return id;
}

static void set_speaker(KezConferenceBin *self, gboolean mute)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  KezConferenceBinPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  GObject *session = find_session_locked(priv, "audio", "main");
  if (session)
    (mute ? kez_media_session_mute_sink : kez_media_session_unmute_sink)(as_session(session));
  priv->speaker_mute = mute;
  g_mutex_unlock(&priv->mutex);
}

void kez_conference_bin_mute_speaker(KezConferenceBin *self)
{
  set_speaker(self, TRUE);
}

void kez_conference_bin_unmute_speaker(KezConferenceBin *self)
{
  set_speaker(self, FALSE);
}

void kez_conference_bin_set_speaker_level(KezConferenceBin *self, gint level)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  KezConferenceBinPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  GObject *session = find_session_locked(priv, "audio", "main");
  if (session)
    kez_media_session_set_sink_level(as_session(session), level);
  priv->speaker_level = level;
  g_mutex_unlock(&priv->mutex);
}

static gboolean is_farend_mute(KezConferenceBin *self, const gchar *media_type)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self), FALSE);
  g_mutex_lock(&self->priv->mutex);
  GObject *session = find_session_locked(self->priv, media_type, "main");
  gboolean mute = session ? kez_media_session_is_farend_mute(as_session(session)) : FALSE;
  g_mutex_unlock(&self->priv->mutex);
  return mute;
}

gboolean kez_conference_bin_is_farend_mic_mute(KezConferenceBin *self)
{
  return is_farend_mute(self, "audio");
}

gboolean kez_conference_bin_is_farend_cam_mute(KezConferenceBin *self)
{
  return is_farend_mute(self, "video");
}

// The operations below look their session up under the mutex and call it outside, holding
// their own reference, so a concurrent stop cannot free it under them.
#define WITH_SESSION(self, media_type, label, fallback, expr)                                      \
  do {                                                                                             \
    g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self), fallback);                                   \
    GObject *session = find_session_ref(self, media_type, label);                                  \
    if (!session)                                                                                  \
      return fallback;                                                                             \
    auto result = (expr);                                                                          \
    g_object_unref(session);                                                                       \
    return result;                                                                                 \
  } while (0)

gint kez_conference_bin_get_receiving_pn_for_media_type(KezConferenceBin *self,
                                                        const gchar *media_type)
{
  WITH_SESSION(self, media_type, "main", -1,
               kez_media_session_get_recv_pt_used(as_session(session)));
}

gchar *kez_conference_bin_get_current_decoder_name(KezConferenceBin *self, const gchar *media_type,
                                                   const gchar *label)
{
  WITH_SESSION(self, media_type, label, (gchar *)NULL,
               kez_media_session_get_active_decoder_name(as_session(session)));
}

gchar *kez_conference_bin_get_current_encoder_name(KezConferenceBin *self, const gchar *media_type,
                                                   const gchar *label)
{
  WITH_SESSION(self, media_type, label, (gchar *)NULL,
               kez_media_session_get_active_encoder_name(as_session(session)));
}

gfloat kez_conference_bin_get_receiving_video_frame_rate(KezConferenceBin *self, const gchar *label)
{
  WITH_SESSION(self, "video", label, 0.0f,
               kez_media_session_get_decoded_sample_rate(as_session(session)));
}

KezVideoFormat *kez_conference_bin_get_receiving_video_format(KezConferenceBin *self,
                                                              const gchar *label)
{
  WITH_SESSION(self, "video", label, (KezVideoFormat *)NULL,
               kez_media_session_get_active_recv_video_format(as_session(session)));
}

gfloat kez_conference_bin_get_transmitting_video_frame_rate(KezConferenceBin *self,
                                                            const gchar *label)
{
  WITH_SESSION(self, "video", label, 0.0f,
               kez_media_session_get_encoded_sample_rate(as_session(session)));
}

KezVideoFormat *kez_conference_bin_get_transmitting_video_format(KezConferenceBin *self,
                                                                 const gchar *label)
{
  WITH_SESSION(self, "video", label, (KezVideoFormat *)NULL,
               kez_media_session_get_active_send_video_format(as_session(session)));
}

gint kez_conference_bin_get_last_dtmf_code(KezConferenceBin *self)
{
  WITH_SESSION(self, "audio", "main", -1,
               kez_media_session_get_last_dtmf_code(as_session(session)));
}

static gint decoder_error_state(GObject *session)
{
  GstElement *decoder = kez_media_session_get_active_decoder(as_session(session));
  if (!decoder)
    return 0;
  gint state = 0;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(decoder), "error-state"))
    g_object_get(decoder, "error-state", &state, NULL);
  gst_object_unref(decoder);
  return state;
}

gint kez_conference_bin_get_video_decoder_error_state(KezConferenceBin *self)
{
  WITH_SESSION(self, "video", "main", 0, decoder_error_state(session));
}

gint kez_conference_bin_get_grabber_type(KezConferenceBin *self, const gchar *media_type,
                                         const gchar *label)
{
  WITH_SESSION(self, media_type, label, 0, kez_media_session_get_grabber_type(as_session(session)));
}

GstElement *kez_conference_bin_get_element_by_media_type_and_name(KezConferenceBin *self,
                                                                  const gchar *media_type,
                                                                  const gchar *element_name)
{
  WITH_SESSION(self, media_type, "main", (GstElement *)NULL,
               kez_media_session_get_single_element_by_name(as_session(session), element_name));
}

void kez_conference_bin_link_renderer(KezConferenceBin *self, const gchar *media_type,
                                      const gchar *label)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  GObject *session = find_session_ref(self, media_type, label);
  if (session) {
    kez_media_session_maybe_link_renderer(as_session(session));
    g_object_unref(session);
  }
}

void kez_conference_bin_unlink_renderer(KezConferenceBin *self, const gchar *media_type,
                                        const gchar *label)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  GObject *session = find_session_ref(self, media_type, label);
  if (session) {
    kez_media_session_maybe_unlink_renderer(as_session(session));
    g_object_unref(session);
  }
}

void kez_conference_bin_fecc_start(KezConferenceBin *self, gint action)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  GObject *session = find_session_ref(self, "application", "h224");
  if (session) {
    kez_media_session_fecc_start(as_session(session), action);
    g_object_unref(session);
  }
}

void kez_conference_bin_fecc_stop(KezConferenceBin *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  GObject *session = find_session_ref(self, "application", "h224");
  if (session) {
    kez_media_session_fecc_stop(as_session(session));
    g_object_unref(session);
  }
}

void kez_conference_bin_request_intra(KezConferenceBin *self)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  g_mutex_lock(&self->priv->mutex);
  SessionRefs refs;
  collect_locked(self->priv, refs);
  for (GObject *session : refs.sessions) {
    GstElement *encoder = kez_media_session_get_active_encoder(as_session(session));
    if (!encoder)
      continue;
    GstPad *src = gst_element_get_static_pad(encoder, "src");
    if (src) {
      gst_pad_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                   gst_structure_new_empty("rtcp-pli")));
      gst_object_unref(src);
    }
    gst_object_unref(encoder);
  }
  g_mutex_unlock(&self->priv->mutex);
}

void kez_conference_bin_set_pli_enabled(KezConferenceBin *self, gboolean use_sip_fur,
                                        gboolean use_rtcp_pli)
{
  g_return_if_fail(KEZ_IS_CONFERENCE_BIN(self));
  KezConferenceBinPrivate *priv = self->priv;
  SessionRefs refs;
  g_mutex_lock(&priv->mutex);
  priv->use_sip_fur = use_sip_fur;
  priv->use_rtcp_pli = use_rtcp_pli;
  priv->pli_policy_set = TRUE;
  collect_locked(priv, refs);
  g_mutex_unlock(&priv->mutex);
  for (GObject *session : refs.sessions) {
    KezFullUpdatePolicy *policy = kez_full_update_policy_new(use_sip_fur, use_rtcp_pli);
    kez_media_session_update_decoder_monitor_policy(as_session(session), G_OBJECT(policy));
    g_object_unref(policy);
  }
}

KezMediaSessionInfoList *kez_conference_bin_provide_info_list(KezConferenceBin *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self), NULL);
  KezMediaSessionInfoList *list = kez_media_session_info_list_new();
  g_mutex_lock(&self->priv->mutex);
  SessionRefs refs;
  collect_locked(self->priv, refs);
  for (GObject *session : refs.sessions) {
    KezMediaSessionInfo *info = kez_media_session_provide_info(as_session(session));
    if (info) {
      kez_media_session_info_list_append(list, info);
      g_object_unref(info);
    }
  }
  g_mutex_unlock(&self->priv->mutex);
  return list;
}

KezAccumulatedStatsList *kez_conference_bin_provide_local_stats_list(KezConferenceBin *self)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self), NULL);
  KezAccumulatedStatsList *list = kez_accumulated_stats_list_new();
  g_mutex_lock(&self->priv->mutex);
  SessionRefs refs;
  collect_locked(self->priv, refs);
  for (GObject *session : refs.sessions) {
    KezAccumulatedStats *stats = kez_media_session_provide_local_stats(as_session(session));
    if (stats) {
      kez_accumulated_stats_list_append(list, stats);
      g_object_unref(stats);
    }
  }
  g_mutex_unlock(&self->priv->mutex);
  return list;
}

GObject *kez_conference_bin_get_media_session_by_id(KezConferenceBin *self, gint stream_id)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  SessionRefs refs;
  collect_locked(self->priv, refs);
  GObject *found = NULL;
  for (GObject *session : refs.sessions) {
    if (kez_media_session_has_stream_id(as_session(session), stream_id)) {
      found = G_OBJECT(g_object_ref(session));
      break;
    }
  }
  g_mutex_unlock(&self->priv->mutex);
  return found;
}

GObject *kez_conference_bin_get_media_receiver_by_id(KezConferenceBin *self, gint stream_id)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  SessionRefs refs;
  collect_locked(self->priv, refs);
  GObject *found = NULL;
  for (GObject *session : refs.sessions) {
    found = G_OBJECT(kez_media_session_get_media_receiver_by_id(as_session(session), stream_id));
    if (found)
      break;
  }
  g_mutex_unlock(&self->priv->mutex);
  return found;
}

gboolean kez_conference_bin_send_dtmf(KezConferenceBin *self, gint code, gboolean start)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self), FALSE);
  SessionRefs refs;
  collect(self, refs);
  // Only this call's own elements: another call's DTMF element must never get our digits.
  GstElement *target = first_own_element(refs, "dtmf_adder");
  if (!target)
    target = first_own_element(refs, "audio_dtmf_event_src");
  if (!target) {
    g_warning("no DTMF element in this call: DTMF %d dropped", code);
    return FALSE;
  }
  GstStructure *s =
      gst_structure_new("dtmf-event", "type", G_TYPE_INT, 1, "number", G_TYPE_INT, code, "volume",
                        G_TYPE_INT, 25, "start", G_TYPE_BOOLEAN, start, NULL);
  GstPad *src = gst_element_get_static_pad(target, "src");
  gst_object_unref(target);
  if (!src) {
    gst_structure_free(s);
    return FALSE;
  }
  // Elements upstream of the DTMF element need not answer: sent is enough.
  gst_pad_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  gst_object_unref(src);
  return TRUE;
}

gboolean kez_conference_bin_inject_named_pad_prober(KezConferenceBin *self, const gchar *media_type,
                                                    const gchar *element_name,
                                                    const gchar *pad_name, KezPadProber *prober)
{
  g_return_val_if_fail(KEZ_IS_CONFERENCE_BIN(self) && KEZ_IS_PAD_PROBER(prober), FALSE);
  GstElement *element =
      kez_conference_bin_get_element_by_media_type_and_name(self, media_type, element_name);
  if (!element)
    return FALSE;
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  gst_object_unref(element);
  if (!pad)
    return FALSE;
  kez_pad_prober_inject_on_pad(prober, pad);
  gst_object_unref(pad);
  return TRUE;
}

void kez_conference_bin_set_jitterbuffer_latency(KezConferenceBin *self, gint milliseconds)
{
  KezMainPipeline *pipeline = kez_conference_bin_get_main_pipeline(self);
  if (!pipeline)
    return;
  kez_main_pipeline_set_rtpbin_latency(pipeline, milliseconds);
  g_object_unref(pipeline);
}

gint kez_conference_bin_get_jitterbuffer_latency(KezConferenceBin *self)
{
  KezMainPipeline *pipeline = kez_conference_bin_get_main_pipeline(self);
  if (!pipeline)
    return 0;
  gint latency = kez_main_pipeline_get_rtpbin_latency(pipeline);
  g_object_unref(pipeline);
  return latency;
}
