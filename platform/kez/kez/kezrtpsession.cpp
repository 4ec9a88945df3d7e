/* KezRtpSession: the RTP side of one media session inside the process's rtpbin.
 *
 * The rtpbin is GStreamer's own. What the session needs beyond it is done here on its public
 * interface: APP packets ride on "on-sending-rtcp" of the receive rtpbin session, BYE is an
 * EOS into "send_rtp_sink" whose EOS we keep from leaving the rtpbin, probation drops RTP of
 * sources whose CNAME is not known yet, and the FEC count comes from the receive bin's FEC
 * decoder. */
#include "kezrtpsession.h"

#include <algorithm>
#include <stdio.h>
#include <vector>

#include "kezassert.h"
#include "kezcapswrapper.h"
#include "kezmainpipeline.h"
#include "kezpadwrapper.h"
#include "kezrtpsession.priv.h"
#include "kezrtpshim.h"

/* One rtpbin session of an RTP session. Pads are references; the request pads go back to the
 * rtpbin when the record is freed. */
struct KezGstRtpSession {
  // Read back from the name of the pad the rtpbin handed out: "recv_rtcp_sink_3" gives 3. The
  // names of the record's other rtpbin pads are built from it, and it is the key in gst_sessions.
  guint id;
  // Fixed when the record is made. It names the demultiplexer's request pad and tells our own BYE
  // from one of the far end.
  guint32 ssrc;
  gboolean bye_sent;       // LOCK: session mutex
  // Set under the mutex before the sender's pad is requested, so two callers cannot pick the same
  // rtpbin session. Nothing sets it back: a later sender gets a new rtpbin session, even after the
  // first one unlinked.
  gboolean send_taken;     // LOCK: session mutex; a sender is being or has been linked
  GstPad *recv_rtp_sink;   // receive session only
  GstPad *recv_rtcp_sink;  // requesting it made the rtpbin session
  GstPad *send_rtp_src;    // while a sender is linked
  GstPad *send_rtcp_src;   // once the send bin exists
  GstPad *send_rtp_sink;   // the sender's or, for BYE, one requested for it
  GstPad *rtp_funnel_pad;  // the funnel's pad behind send_rtp_src
  GstPad *rtcp_funnel_pad; // the funnel's pad behind send_rtcp_src
  GstPad *demux_pad;       // the demultiplexer's pad in front of recv_rtcp_sink
  // TRUE for a sender's "src_<ssrc>" pad, which must be released to the demultiplexer. FALSE for
  // the static "src" of the receive session, which may only be unlinked and unreferenced.
  gboolean demux_pad_requested;
  GObject *internal; // the rtpbin's internal session object
  // 0 on a session made for a further sender; there is then nothing to disconnect when the record
  // is freed.
  gulong sending_rtcp_handler;
};

namespace
{

// Longest wait for one element's state change. The two helpers below go on afterwards whatever the
// outcome.
constexpr GstClockTime kStateWait = 5 * GST_SECOND;
// Limit for one whole kez_rtp_session_send_bye call, not for each rtpbin session. With polls of 5
// ms that makes about 200 checks at most.
constexpr gint64 kByeWaitUs = G_USEC_PER_SEC;
// A BYE usually leaves within milliseconds: every media session of a call waits for its own in
// turn when the call or the program ends, so a coarse step would cost each of them its length.
constexpr gulong kByePollUs = 5 * 1000;
// A picture loss indication goes out this soon at the latest when the rtpbin allows early
// feedback; the decoder monitor already paces the requests.
constexpr GstClockTime kPliMaxDelay = 100 * GST_MSECOND;

// Starts at -1 so that the first session gets number 0: g_atomic_int_add returns the old -1 and
// the constructed hook adds 1 to it.
gint session_counter = -1;

// A locked element ignores the state changes of its parent bin, so it keeps playing whatever the
// main pipeline does. The lock has to be set before the element joins the pipeline; from then on
// its state changes by direct calls such as stop_element.
void lock_and_play_element(GstElement *element)
{
  gst_element_set_locked_state(element, TRUE);
  gst_element_set_state(element, GST_STATE_PLAYING);
  gst_element_get_state(element, NULL, NULL, kStateWait);
}

// An element has to be in NULL before its last reference goes. The locked state set earlier does
// not stand in the way, as it holds off only changes coming from the parent.
void stop_element(GstElement *element)
{
  gst_element_set_state(element, GST_STATE_NULL);
  gst_element_get_state(element, NULL, NULL, kStateWait);
}

// The caller owns the returned reference, or gets NULL when the element refuses. Giving the pad up
// takes two steps: gst_element_release_request_pad, then an unref.
GstPad *request_pad(GstElement *element, const gchar *name)
{
  return gst_element_request_pad_simple(element, name);
}

// With the checks off, GStreamer demands neither a common parent bin nor matching caps, so pads of
// elements in different bins can be joined directly. A pad that is already linked still fails, and
// that trips the assertion.
void link_pads(GstPad *src, GstPad *sink)
{
  GstPadLinkReturn ret = gst_pad_link_full(src, sink, GST_PAD_LINK_CHECK_NOTHING);
  KEZ_ASSERT(ret == GST_PAD_LINK_OK);
}

// The action signal hands over a reference that the caller must drop. It leaves NULL for an id the
// rtpbin does not know.
GObject *get_internal_session(GstElement *rtpbin, guint id)
{
  GObject *internal = NULL;
  g_signal_emit_by_name(rtpbin, "get-internal-session", id, &internal);
  return internal;
}

// Reading "stats" builds a new structure, a snapshot of that moment, which the caller must free.
GstStructure *get_source_stats(GObject *source)
{
  GstStructure *stats = NULL;
  g_object_get(source, "stats", &stats, NULL);
  return stats;
}

// The SSRC the internal session gives its local source (the payloader takes it from the caps
// the rtpbin answers).
guint32 get_internal_ssrc(GObject *internal)
{
  guint ssrc = 0;
  g_object_get(internal, "internal-ssrc", &ssrc, NULL);
  return ssrc;
}

// Until it is set, the internal session only suggests its SSRC and a payloader picks its own;
// setting it makes the rtpbin offer it in the sender's caps, so the SSRC we report is the one
// on the wire.
guint32 fix_internal_ssrc(GObject *internal)
{
  guint32 ssrc = get_internal_ssrc(internal);
  g_object_set(internal, "internal-ssrc", ssrc, NULL);
  return ssrc;
}

// The local source of an internal session (a reference); NULL before it has sent or reported.
GObject *get_internal_source(GObject *internal)
{
  GObject *source = NULL;
  g_signal_emit_by_name(internal, "get-source-by-ssrc", get_internal_ssrc(internal), &source);
  return source;
}

// A CNAME must never be empty on the wire: an internal session without one gets the
// rtpbin's, or a made-up one.
void ensure_cname(GstElement *rtpbin, GObject *internal)
{
  GstStructure *sdes = NULL;
  // This is a copy: editing it has no effect on the internal session until it is set back below.
  // The same holds for the rtpbin's "sdes".
  g_object_get(internal, "sdes", &sdes, NULL);
  if (!sdes)
    return;
  const gchar *cname = gst_structure_get_string(sdes, "cname");
  if (!cname || !*cname) {
    GstStructure *bin_sdes = NULL;
    g_object_get(rtpbin, "sdes", &bin_sdes, NULL);
    // bin_cname points into bin_sdes or, further down, into made. Both must therefore live until
    // gst_structure_set has copied the string.
    const gchar *bin_cname = bin_sdes ? gst_structure_get_string(bin_sdes, "cname") : NULL;
    g_autofree gchar *made = NULL;
    if (!bin_cname || !*bin_cname) {
      made = g_strdup_printf("zuna@%s", g_get_host_name());
      bin_cname = made;
    }
    gst_structure_set(sdes, "cname", G_TYPE_STRING, bin_cname, NULL);
    g_object_set(internal, "sdes", sdes, NULL);
    if (bin_sdes)
      gst_structure_free(bin_sdes);
  }
  gst_structure_free(sdes);
}

// The rtpbin's EOS after a BYE must not reach the funnels: they are shared by the session's
// other streams and feed the send bin, which lives on.
GstPadProbeReturn drop_eos(GstPad *, GstPadProbeInfo *info, gpointer)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  // Stream start, caps and segment events must pass, because the elements behind the pad need them
  // before the first buffer.
  return event && GST_EVENT_TYPE(event) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Carries the id and not the record, so each probe call looks the record up under the mutex and
// simply finds nothing once close has emptied the map.
struct ByeWatch {
  KezRtpSession *session; // weak: the probe is removed before the session goes
  guint id;
};

// Checks the SSRC and the flag again, because watch_rtcp_out let go of the mutex while it parsed
// the buffer. Meanwhile the record may have left the map, or kez_rtp_session_on_ssrc_bye may have
// set the flag already.
void mark_bye_sent(KezRtpSession *self, guint id, guint32 ssrc)
{
  KezRtpSessionPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  auto it = priv->gst_sessions.find(id);
  if (it != priv->gst_sessions.end() && it->second->ssrc == ssrc && !it->second->bye_sent) {
    it->second->bye_sent = TRUE;
    g_debug("RTPS [%d] sent BYE for ssrc: %u", priv->number, ssrc);
  }
  g_mutex_unlock(&priv->mutex);
}

// On "send_rtcp_src": drops the EOS and notes our own BYE leaving.
GstPadProbeReturn watch_rtcp_out(GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  auto *watch = static_cast<ByeWatch *>(user_data);
  // The probe is installed for buffers and downstream events and the info holds one or the other,
  // so events have to be sorted out before the buffer is read.
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    return drop_eos(NULL, info, NULL);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer)
    return GST_PAD_PROBE_OK;
  KezRtpSessionPrivate *priv = watch->session->priv;
  guint32 ssrc = 0;
  g_mutex_lock(&priv->mutex);
  auto it = priv->gst_sessions.find(watch->id);
  // Once our BYE has been noted the compounds need no more parsing, and later buffers pass after
  // this lookup alone.
  gboolean wanted = it != priv->gst_sessions.end() && !it->second->bye_sent;
  if (wanted)
    ssrc = it->second->ssrc;
  g_mutex_unlock(&priv->mutex);
  // Parsed without the mutex, so callbacks and other threads are not held up for each outgoing
  // compound.
  if (wanted && kezrtp::compound_has_bye_for(buffer, ssrc))
    mark_bye_sent(watch->session, watch->id, ssrc);
  return GST_PAD_PROBE_OK;
}

// Manual probation: RTP of a source whose CNAME is not known yet does not enter the rtpbin.
gboolean ssrc_released(KezRtpSession *self, GstBuffer *buffer)
{
  KezRtpSessionPrivate *priv = self->priv;
  guint32 ssrc = 0;
  if (!kezrtp::rtp_packet_ssrc(buffer, &ssrc))
    return TRUE; // not RTP: the rtpbin refuses it itself
  g_mutex_lock(&priv->shim_lock);
  // kez_rtp_session_on_ssrc_sdes adds an SSRC once a non-empty CNAME has arrived, and
  // kez_rtp_session_on_remove_ssrc takes it out again.
  gboolean released = priv->released_ssrcs.count(ssrc) != 0;
  g_mutex_unlock(&priv->shim_lock);
  return released;
}

// Clearing the pointer makes gst_buffer_list_foreach remove that entry from the list; returning
// TRUE lets it go on to the next one.
gboolean drop_unreleased(GstBuffer **buffer, guint, gpointer user_data)
{
  if (!ssrc_released(KEZ_RTP_SESSION(user_data), *buffer))
    gst_clear_buffer(buffer);
  return TRUE;
}

// A single buffer passes or is dropped whole, while a list is filtered entry by entry: of 10
// packets with 4 from an unreleased source, a list of 6 goes on.
GstPadProbeReturn probation_probe(GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  auto *self = KEZ_RTP_SESSION(user_data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    return ssrc_released(self, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK
                                                                : GST_PAD_PROBE_DROP;
  }
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    // This may give up the reference to the old list and return a copy. The result must be stored
    // back in the probe info, even if the list is dropped next, or the pad would go on with a list
    // it no longer owns.
    GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(list, drop_unreleased, self);
    GST_PAD_PROBE_INFO_DATA(info) = list;
    // When no packet is left there is nothing to push, so the list is dropped instead of being
    // sent on empty.
    if (gst_buffer_list_length(list) == 0)
      return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

// Received RTCP: compounds with SDES items the rtpbin would read past are dropped here.
gboolean sdes_fits(GstBuffer *buffer)
{
  GstMapInfo map;
  // A buffer that cannot be mapped cannot be checked and counts as unfit.
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return FALSE;
  gboolean fits = kezrtp::compound_sdes_items_fit(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  if (!fits)
    g_debug("RTCP compound of %" G_GSIZE_FORMAT " bytes with a malformed SDES item dropped",
            gst_buffer_get_size(buffer));
  return fits;
}

// Works on a list like drop_unreleased: a cleared pointer removes the entry, TRUE continues.
gboolean drop_unfit(GstBuffer **buffer, guint, gpointer)
{
  if (!sdes_fits(*buffer))
    gst_clear_buffer(buffer);
  return TRUE;
}

// The constructed hook puts this on the demultiplexer's "sink", so a compound is checked once,
// before it reaches the RTCP pad of an rtpbin session. A list loses just its unfit compounds.
GstPadProbeReturn rtcp_in_probe(GstPad *, GstPadProbeInfo *info, gpointer)
{
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
    return sdes_fits(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(list, drop_unfit, NULL);
    GST_PAD_PROBE_INFO_DATA(info) = list;
    if (gst_buffer_list_length(list) == 0)
      return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

// The receive rtpbin session's compounds carry the queued APP packets.
gboolean on_sending_rtcp(GObject *, GstBuffer *buffer, gboolean, gpointer user_data)
{
  auto *self = KEZ_RTP_SESSION(user_data);
  KezRtpSessionPrivate *priv = self->priv;
  // The feedback probes and kez_rtp_session_send_app fill both containers from other threads, so
  // they are read and changed under this lock.
  g_mutex_lock(&priv->shim_lock);
  guint32 own = priv->recv_session ? priv->recv_session->ssrc : 0;
  guint appended = kezrtp::append_app_packets(buffer, priv->app_queue, own);
  appended += kezrtp::append_pli_packets(buffer, priv->pli_ssrcs, own);
  g_mutex_unlock(&priv->shim_lock);
  // TRUE tells the rtpbin session that this compound must not be suppressed. With nothing
  // appended, FALSE leaves that to its own timing rules. One APP packet and one picture loss
  // indication count as 2, which gives TRUE.
  return appended > 0;
}

// Asks for an early compound of the receive rtpbin session; FALSE once closed.
gboolean request_early_rtcp(KezRtpSession *self, GstClockTime max_delay);

// What a decoder asks of the far sender travels upstream from its "sink" pad, and what an
// encoder answers travels downstream from its "src" pad; the stock rtpbin drops both, so they
// are taken off the pads at its edge: "send-pli" leaves as an RTCP picture loss indication for
// the stream, an "application/x-rtp-source-app" as an RTCP APP packet. The rtpbin itself only
// knows the force-key-unit event, and answers it only for caps that announce PLI feedback,
// which ours never carry.
struct FeedbackWatch {
  // Weak, because the pads belong to the rtpbin and a probe can outlive the session.
  // g_weak_ref_get returns a strong reference for the handling of one event, or NULL when the
  // session is gone.
  GWeakRef session;
  guint32 ssrc; // the stream a receive pad carries; 0 on a send pad
};

// Runs as the probe's destroy notify. GObject remembers the address of a GWeakRef, so it must be
// cleared before its memory is freed.
void feedback_watch_free(gpointer data)
{
  auto *watch = static_cast<FeedbackWatch *>(data);
  g_weak_ref_clear(&watch->session);
  g_free(watch);
}

FeedbackWatch *feedback_watch_new(KezRtpSession *self, guint32 ssrc)
{
  // On the heap since the weak reference may not move between its init and its clear; the probe
  // that gets the watch owns it.
  auto *watch = g_new0(FeedbackWatch, 1);
  g_weak_ref_init(&watch->session, self);
  watch->ssrc = ssrc;
  return watch;
}

gboolean is_app_event(GstEvent *event)
{
  const GstStructure *s = gst_event_get_structure(event);
  // An event may carry no structure at all, in which case this yields FALSE.
  return s && gst_structure_has_name(s, "application/x-rtp-source-app");
}

// Sends the event's APP structure; an encoder's answer names the stream it comes with, so the
// far end hands it to the receiver of that stream.
void send_app_of_event(KezRtpSession *self, GstEvent *event, GstPad *send_pad)
{
  // The structure inside the event belongs to the event and must not be changed, so the SSRC is
  // added to a copy.
  GstStructure *app = gst_structure_copy(gst_event_get_structure(event));
  // A receiver's event comes with no send_pad and stays as it is. For a sender, caps with
  // ssrc=1234 add ssrc=1234; a structure that already names an SSRC keeps it, and without caps the
  // field stays missing.
  if (send_pad && !gst_structure_has_field(app, "ssrc")) {
    GstCaps *caps = gst_pad_get_current_caps(send_pad);
    guint ssrc = 0;
    if (caps && gst_caps_get_size(caps) > 0 &&
        gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc))
      gst_structure_set(app, "ssrc", G_TYPE_UINT, ssrc, NULL);
    if (caps)
      gst_caps_unref(caps);
  }
  KezStructureWrapper *wrapper = kez_structure_wrapper_new();
  kez_structure_wrapper_set_structure(wrapper, app);
  // This queues a copy of its own, so the wrapper and the local structure go right afterwards,
  // whether the packet was accepted or refused.
  kez_rtp_session_send_app(self, wrapper);
  g_object_unref(wrapper);
  gst_structure_free(app);
}

GstPadProbeReturn watch_receiver_feedback(GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  // Other upstream events, such as QoS or reconfigure, must still get through to the rtpbin.
  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM)
    return GST_PAD_PROBE_OK;
  const bool pli = gst_event_has_name(event, "send-pli");
  if (!pli && !is_app_event(event))
    return GST_PAD_PROBE_OK;
  auto *watch = static_cast<FeedbackWatch *>(user_data);
  auto *self = static_cast<KezRtpSession *>(g_weak_ref_get(&watch->session));
  if (self) {
    if (pli) {
      // The SSRC has to be stored before the early compound is requested, because on_sending_rtcp
      // picks it up while that compound is built. The lock is let go before the request, as
      // on_sending_rtcp takes it too.
      g_mutex_lock(&self->priv->shim_lock);
      self->priv->pli_ssrcs.insert(watch->ssrc);
      g_mutex_unlock(&self->priv->shim_lock);
      request_early_rtcp(self, kPliMaxDelay);
    } else {
      send_app_of_event(self, event, NULL);
    }
    g_object_unref(self);
  }
  // A recognised event ends here even when the session is already gone.
  return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn watch_sender_feedback(GstPad *pad, GstPadProbeInfo *info, gpointer user_data)
{
  // This probe sits on the rtpbin's "send_rtp_sink", whose current caps describe the sender's
  // stream. That is why the pad is passed on below for the SSRC lookup.
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_DOWNSTREAM || !is_app_event(event))
    return GST_PAD_PROBE_OK;
  auto *watch = static_cast<FeedbackWatch *>(user_data);
  auto *self = static_cast<KezRtpSession *>(g_weak_ref_get(&watch->session));
  if (self) {
    send_app_of_event(self, event, pad);
    g_object_unref(self);
  }
  return GST_PAD_PROBE_DROP;
}

// The rtpbin answers a received PLI with a force-key-unit event towards the sender; our
// encoders are asked for a key frame by "rtcp-pli".
GstPadProbeReturn translate_key_unit_request(GstPad *, GstPadProbeInfo *info, gpointer)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
      !gst_event_has_name(event, "GstForceKeyUnit"))
    return GST_PAD_PROBE_OK;
  // The new event takes the place of the old one in the probe info. The probe owns what it
  // replaces, so the old event is unreferenced here, and returning OK sends the new one on to the
  // sender.
  GST_PAD_PROBE_INFO_DATA(info) =
      gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("rtcp-pli"));
  gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

// Just a snapshot: close may run right after it. Callbacks use it to leave early and look up what
// they need later again under the mutex.
gboolean is_closed(KezRtpSession *self)
{
  g_mutex_lock(&self->priv->mutex);
  gboolean closed = self->priv->closed;
  g_mutex_unlock(&self->priv->mutex);
  return closed;
}

// Listeners are called from the copy without the mutex, so they may call back into the session,
// for example to unregister. Each entry holds a reference, which keeps a listener alive if it is
// unregistered meanwhile; release_listeners must follow.
std::vector<KezRtcpListener *> copy_rtcp_listeners(KezRtpSession *self)
{
  KezRtpSessionPrivate *priv = self->priv;
  std::vector<KezRtcpListener *> copy;
  g_mutex_lock(&priv->mutex);
  for (guint i = 0; i < priv->rtcp_listeners->len; i++)
    copy.push_back(KEZ_RTCP_LISTENER(g_object_ref(g_ptr_array_index(priv->rtcp_listeners, i))));
  g_mutex_unlock(&priv->mutex);
  return copy;
}

void release_listeners(std::vector<KezRtcpListener *> &listeners)
{
  for (KezRtcpListener *l : listeners)
    g_object_unref(l);
  listeners.clear();
}

// Like copy_rtcp_listeners, but for the single RTP listener: the caller calls it without the mutex
// and drops the reference. NULL when none is registered.
KezRtpListener *ref_rtp_listener(KezRtpSession *self)
{
  KezRtpSessionPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezRtpListener *listener =
      priv->rtp_listener ? KEZ_RTP_LISTENER(g_object_ref(priv->rtp_listener)) : NULL;
  g_mutex_unlock(&priv->mutex);
  return listener;
}

// G_MAXUINT once closed: no rtpbin session has that id.
guint recv_session_id(KezRtpSession *self)
{
  g_mutex_lock(&self->priv->mutex);
  // ref_internal finds nothing for G_MAXUINT, so a caller that passes this id on ends at its own
  // NULL check after close.
  guint id = self->priv->recv_session ? self->priv->recv_session->id : G_MAXUINT;
  g_mutex_unlock(&self->priv->mutex);
  return id;
}

// The internal session object of rtpbin session @id of ours (a reference), or NULL.
GObject *ref_internal(KezRtpSession *self, guint id)
{
  KezRtpSessionPrivate *priv = self->priv;
  GObject *internal = NULL;
  g_mutex_lock(&priv->mutex);
  auto it = priv->gst_sessions.find(id);
  // The reference is taken under the mutex, so the object stays valid for the caller even if close
  // frees the record next.
  if (it != priv->gst_sessions.end() && it->second->internal)
    internal = G_OBJECT(g_object_ref(it->second->internal));
  g_mutex_unlock(&priv->mutex);
  return internal;
}

// The rtpbin's source object of @ssrc in rtpbin session @id, or NULL.
GObject *get_remote_source(KezRtpSession *self, guint id, guint ssrc)
{
  GObject *internal = ref_internal(self, id);
  if (!internal)
    return NULL;
  GObject *source = NULL;
  // Emitted on a reference and after ref_internal has let go of the mutex, so no lock of this
  // session is held while rtpbin code runs.
  g_signal_emit_by_name(internal, "get-source-by-ssrc", ssrc, &source);
  g_object_unref(internal);
  return source;
}

// Missing stats or a missing field count as no BYE.
gboolean has_source_received_bye(GObject *source)
{
  GstStructure *stats = get_source_stats(source);
  gboolean bye = FALSE;
  if (stats) {
    gst_structure_get_boolean(stats, "received-bye", &bye);
    gst_structure_free(stats);
  }
  return bye;
}

// The funnel numbers its own pads. The returned one must be kept, since unlinking later needs it
// to release the request pad.
GstPad *link_to_funnel(GstElement *funnel, GstPad *src)
{
  GstPad *sink_pad = request_pad(funnel, "sink_%u");
  KEZ_ASSERT(sink_pad && "sink_pad");
  link_pads(src, sink_pad);
  return sink_pad;
}

// For pads that exist already. "send_rtp_src_%u" appears when the rtpbin is asked for
// "send_rtp_sink_%u" with the same id, so that request has to come first.
GstPad *get_rtp_bin_pad(GstElement *rtpbin, const char *format, guint id)
{
  g_autofree gchar *name = g_strdup_printf(format, id);
  GstPad *pad = gst_element_get_static_pad(rtpbin, name);
  KEZ_ASSERT(pad && "pad");
  return pad;
}

// Format "send_rtp_sink_%u" with id 2 asks for "send_rtp_sink_2". The result may be NULL, which is
// for the caller to check.
GstPad *request_rtp_bin_pad(GstElement *rtpbin, const char *format, guint id)
{
  g_autofree gchar *name = g_strdup_printf(format, id);
  return request_pad(rtpbin, name);
}

void add_rtcp_out_watch(KezRtpSession *self, KezGstRtpSession *gst_session)
{
  auto *watch = g_new0(ByeWatch, 1);
  watch->session = self;
  watch->id = gst_session->id;
  gst_pad_add_probe(
      gst_session->send_rtcp_src,
      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      watch_rtcp_out, watch, g_free);
}

// Requests the RTCP output of @gst_session and feeds it into the RTCP send funnel.
void link_rtcp_output(KezRtpSession *self, KezGstRtpSession *gst_session)
{
  KezRtpSessionPrivate *priv = self->priv;
  // Both create_gst_session and kez_rtp_session_link_rtcp_send_src come here. A record that
  // already has its output is left alone, so it gets no second probe or funnel pad.
  if (gst_session->send_rtcp_src)
    return;
  GstPad *pad = request_rtp_bin_pad(priv->rtpbin, "send_rtcp_src_%u", gst_session->id);
  KEZ_ASSERT(pad && !gst_pad_is_linked(pad));
  gst_session->send_rtcp_src = pad;
  // The watch goes on before the link, so that neither a BYE nor an EOS gets into the funnel
  // unseen.
  add_rtcp_out_watch(self, gst_session);
  gst_session->rtcp_funnel_pad = link_to_funnel(priv->rtcp_send_funnel, pad);
}

KezGstRtpSession *kez_gst_rtp_session_new(KezRtpSession *self, gboolean receive)
{
  KezRtpSessionPrivate *priv = self->priv;
  auto *gst_session = g_new0(KezGstRtpSession, 1);
  // Asked for with the bare template, the rtpbin picks a free id and creates the session. The id
  // is then read back from the pad's name.
  gst_session->recv_rtcp_sink = request_pad(priv->rtpbin, "recv_rtcp_sink_%u");
  KEZ_ASSERT(gst_session->recv_rtcp_sink && "self->recv_rtcp_sink");
  KEZ_ASSERT(!GST_PAD_IS_LINKED(gst_session->recv_rtcp_sink));
  g_autofree gchar *name = gst_pad_get_name(gst_session->recv_rtcp_sink);
  KEZ_ASSERT(sscanf(name, "recv_rtcp_sink_%u", &gst_session->id) == 1);
  gst_session->internal = get_internal_session(priv->rtpbin, gst_session->id);
  KEZ_ASSERT(gst_session->internal && "rtp_session");
  // Done before the record is linked to anything, so that no report can go out without a CNAME.
  ensure_cname(priv->rtpbin, gst_session->internal);
  gst_session->ssrc = fix_internal_ssrc(gst_session->internal);
  gst_session->bye_sent = FALSE;
  if (receive) {
    // The handler holds a plain pointer to the session, so it has to be disconnected before the
    // session goes; kez_gst_rtp_session_free does that. As just one rtpbin session has it, a
    // queued packet is not offered to several compounds.
    gst_session->sending_rtcp_handler = g_signal_connect(gst_session->internal, "on-sending-rtcp",
                                                         G_CALLBACK(on_sending_rtcp), self);
  }
  return gst_session;
}

// Accepts a pad that was never requested. The assertion enforces that unlink_gst_session ran
// first. The pad is released to the rtpbin before our reference goes, because the release needs a
// valid pad.
void check_unlinked_and_release(GstElement *rtpbin, GstPad **pad)
{
  if (!*pad)
    return;
  KEZ_ASSERT(!gst_pad_is_linked(*pad));
  gst_element_release_request_pad(rtpbin, *pad);
  gst_object_unref(*pad);
  *pad = NULL;
}

void kez_gst_rtp_session_free(GstElement *rtpbin, KezGstRtpSession *gst_session)
{
  if (gst_session->sending_rtcp_handler)
    g_signal_handler_disconnect(gst_session->internal, gst_session->sending_rtcp_handler);
  check_unlinked_and_release(rtpbin, &gst_session->recv_rtp_sink);
  check_unlinked_and_release(rtpbin, &gst_session->send_rtcp_src);
  check_unlinked_and_release(rtpbin, &gst_session->send_rtp_sink);
  // Not a request pad: the rtpbin removes it along with "send_rtp_sink", so there is nothing to
  // release. unlink_gst_session must have dropped the reference by now.
  KEZ_ASSERT(gst_session->send_rtp_src == NULL);
  // Requested first, hence released last: this pad brought the rtpbin session into being.
  check_unlinked_and_release(rtpbin, &gst_session->recv_rtcp_sink);
  g_clear_object(&gst_session->internal);
  g_free(gst_session);
}

// Makes the record, links its RTCP paths and makes it known to the manager. The receive session is
// created once by the constructed hook; later calls serve further senders, whose record starts out
// as taken.
KezGstRtpSession *create_gst_session(KezRtpSession *self, gboolean receive)
{
  KezRtpSessionPrivate *priv = self->priv;
  KezGstRtpSession *gst_session = kez_gst_rtp_session_new(self, receive);

  // Storing the record and looking at the funnel happen under one lock.
  // kez_rtp_session_link_rtcp_send_src links the funnel and copies the map under the same lock, so
  // a new record sees the linked funnel here or is in that copy, and no session misses both.
  g_mutex_lock(&priv->mutex);
  priv->gst_sessions[gst_session->id] = gst_session;
  if (receive)
    priv->recv_session = gst_session;
  else
    gst_session->send_taken = TRUE;
  GstPad *funnel_src = gst_element_get_static_pad(priv->rtcp_send_funnel, "src");
  // A linked funnel output is the sign that the send bin exists. Otherwise the RTCP output is
  // requested later, when that bin is linked.
  gboolean send_bin_exists = gst_pad_is_linked(funnel_src);
  gst_object_unref(funnel_src);
  g_mutex_unlock(&priv->mutex);

  if (send_bin_exists)
    link_rtcp_output(self, gst_session);

  if (receive) {
    gst_session->demux_pad = gst_element_get_static_pad(priv->rtcp_recv_demux, "src");
  } else {
    // An SSRC of 1234 asks the demultiplexer for "src_1234", so each further sender has its own
    // RTCP input.
    g_autofree gchar *name = g_strdup_printf("src_%u", gst_session->ssrc);
    gst_session->demux_pad = request_pad(priv->rtcp_recv_demux, name);
    gst_session->demux_pad_requested = TRUE;
  }
  KEZ_ASSERT(gst_session->demux_pad && gst_session->recv_rtcp_sink &&
             "gst_session->recv_rtcp_sink");
  link_pads(gst_session->demux_pad, gst_session->recv_rtcp_sink);

  KezRtpManager *manager = NULL;
  g_object_get(self, "rtp-manager", &manager, NULL);
  // Comes last: from here on the manager can route rtpbin events of this id to the session, and by
  // now the record is in the map and its RTCP input is linked.
  kez_rtp_manager_register_gst_session(manager, gst_session->id, self);
  g_object_unref(manager);
  return gst_session;
}

// Undoes the links but leaves the rtpbin's request pads to kez_gst_rtp_session_free, which asserts
// that they are unlinked. The pads of the funnels and the demultiplexer are released here, so
// those elements must still exist.
void unlink_gst_session(KezRtpSession *self, KezGstRtpSession *gst_session)
{
  KezRtpSessionPrivate *priv = self->priv;
  if (gst_session->send_rtp_src) {
    if (gst_session->rtp_funnel_pad) {
      gst_pad_unlink(gst_session->send_rtp_src, gst_session->rtp_funnel_pad);
      gst_element_release_request_pad(priv->rtp_send_funnel, gst_session->rtp_funnel_pad);
      gst_clear_object(&gst_session->rtp_funnel_pad);
    }
    gst_clear_object(&gst_session->send_rtp_src);
  }
  if (gst_session->send_rtcp_src && gst_session->rtcp_funnel_pad) {
    gst_pad_unlink(gst_session->send_rtcp_src, gst_session->rtcp_funnel_pad);
    gst_element_release_request_pad(priv->rtcp_send_funnel, gst_session->rtcp_funnel_pad);
    gst_clear_object(&gst_session->rtcp_funnel_pad);
  }
  if (gst_session->send_rtp_sink) {
    // A sender that never unlinked itself must not keep the rtpbin pad.
    GstPad *peer = gst_pad_get_peer(gst_session->send_rtp_sink);
    if (peer) {
      gst_pad_unlink(peer, gst_session->send_rtp_sink);
      gst_object_unref(peer);
    }
  }
  if (gst_session->demux_pad) {
    // The receive session's static pad is just unlinked and unreferenced; a pad requested for a
    // sender also goes back to the demultiplexer.
    if (gst_pad_is_linked(gst_session->demux_pad))
      gst_pad_unlink(gst_session->demux_pad, gst_session->recv_rtcp_sink);
    if (gst_session->demux_pad_requested)
      gst_element_release_request_pad(priv->rtcp_recv_demux, gst_session->demux_pad);
    gst_clear_object(&gst_session->demux_pad);
  }
  if (gst_session->recv_rtp_sink) {
    // A receive bin that is still linked is parted here, for the same reason as a sender above.
    GstPad *peer = gst_pad_get_peer(gst_session->recv_rtp_sink);
    if (peer) {
      gst_pad_unlink(peer, gst_session->recv_rtp_sink);
      gst_object_unref(peer);
    }
  }
}

void add_to_pipeline(KezRtpSession *self, GstElement *element)
{
  GObject *pipeline = self->priv->main_pipeline;
  // Without a main pipeline the element has no parent and lives on the session's own reference.
  if (!pipeline)
    return;
  kez_main_pipeline_add_element((KezMainPipeline *)pipeline, element);
}

void remove_from_pipeline(KezRtpSession *self, GstElement *element)
{
  GObject *pipeline = self->priv->main_pipeline;
  if (pipeline)
    kez_main_pipeline_remove_element((KezMainPipeline *)pipeline, element);
}

// The receive bin's FEC decoder counts what it rebuilt per SSRC; the rtpbin does not.
guint64 fec_packets_recovered(KezRtpSession *self, guint32 ssrc)
{
  KezRtpSessionPrivate *priv = self->priv;
  GstPad *sink = NULL;
  g_mutex_lock(&priv->mutex);
  // The reference is taken under the mutex, so the pad outlasts a close that runs during the walk
  // below.
  if (priv->recv_session && priv->recv_session->recv_rtp_sink)
    sink = GST_PAD(gst_object_ref(priv->recv_session->recv_rtp_sink));
  g_mutex_unlock(&priv->mutex);
  if (!sink)
    return 0;
  guint64 count = 0;
  // Walks from the rtpbin's sink to the pad feeding it and on to the bin that owns that pad. A
  // missing link, bin, decoder or signal leaves the count at 0.
  GstPad *peer = gst_pad_get_peer(sink);
  GstElement *bin = peer ? gst_pad_get_parent_element(peer) : NULL;
  if (bin && GST_IS_BIN(bin)) {
    GstElement *decoder = gst_bin_get_by_name(GST_BIN(bin), "fec_decoder");
    if (decoder) {
      // Emitting a signal the type does not have would log a GLib warning, so it is looked up
      // first.
      if (g_signal_lookup("get-recovered-count", G_OBJECT_TYPE(decoder)))
        g_signal_emit_by_name(decoder, "get-recovered-count", (guint)ssrc, &count);
      gst_object_unref(decoder);
    }
  }
  if (bin)
    gst_object_unref(bin);
  if (peer)
    gst_object_unref(peer);
  gst_object_unref(sink);
  return count;
}

void set_mute_in_sdes(KezRtpSession *self, GObject *internal, gboolean mute)
{
  GstStructure *sdes = NULL;
  // The item is added by reading, changing and writing back the whole structure. Without the lock
  // two concurrent calls could overwrite each other's change.
  g_mutex_lock(&self->priv->sdes_lock);
  g_object_get(internal, "sdes", &sdes, NULL);
  KEZ_ASSERT(sdes && "sdes");
  // Not a standard item: the rtpbin sends it as a PRIV item with the prefix "mute".
  gst_structure_set(sdes, "mute", G_TYPE_STRING, mute ? "on" : "off", NULL);
  g_object_set(internal, "sdes", sdes, NULL);
  g_mutex_unlock(&self->priv->sdes_lock);
  gst_structure_free(sdes);
}

// Copies ids and not records, so callers can loop without the mutex and look each id up again. One
// that has gone meanwhile is then simply skipped.
std::vector<guint> session_ids(KezRtpSession *self)
{
  std::vector<guint> ids;
  g_mutex_lock(&self->priv->mutex);
  for (auto &entry : self->priv->gst_sessions)
    ids.push_back(entry.first);
  g_mutex_unlock(&self->priv->mutex);
  return ids;
}

// "send-bye" of the design: an EOS into "send_rtp_sink" makes the rtpbin session mark its
// sources and schedule their BYE.
// True when the session had a sender of its own before, so that its BYE is worth a wait.
gboolean send_bye_on(KezRtpSession *self, guint id)
{
  KezRtpSessionPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  auto it = priv->gst_sessions.find(id);
  KezGstRtpSession *gst_session = it == priv->gst_sessions.end() ? NULL : it->second;
  // If a sender has claimed the session but its pad is not stored yet, no pad is requested and
  // sink stays NULL. The function then returns FALSE without an EOS.
  gboolean need_sink = gst_session && !gst_session->send_rtp_sink && !gst_session->send_taken;
  if (need_sink)
    gst_session->send_taken = TRUE;
  GstPad *sink = gst_session && gst_session->send_rtp_sink
                     ? GST_PAD(gst_object_ref(gst_session->send_rtp_sink))
                     : NULL;
  g_mutex_unlock(&priv->mutex);
  if (!gst_session)
    return FALSE;
  if (need_sink) {
    sink = request_rtp_bin_pad(priv->rtpbin, "send_rtp_sink_%u", id);
    if (!sink)
      return FALSE;
    // Exists now that the sink above was requested. It is not linked to the funnel, as this pad
    // pair serves the BYE alone.
    GstPad *src = get_rtp_bin_pad(priv->rtpbin, "send_rtp_src_%u", id);
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, drop_eos, NULL, NULL);
    gst_object_unref(src);
    g_mutex_lock(&priv->mutex);
    // The record takes a reference of its own. The local one is dropped at the end, just as for a
    // sink that was there before.
    gst_session->send_rtp_sink = GST_PAD(gst_object_ref(sink));
    g_mutex_unlock(&priv->mutex);
  }
  if (!sink)
    return FALSE;
  // A pad that never carried data needs the stream start before the EOS.
  if (!gst_pad_get_sticky_event(sink, GST_EVENT_STREAM_START, 0)) {
    // Session number 0 and rtpbin session 2 give "kez-rtp-bye-0-2".
    g_autofree gchar *stream_id = g_strdup_printf("kez-rtp-bye-%d-%u", priv->number, id);
    gst_pad_send_event(sink, gst_event_new_stream_start(stream_id));
  }
  // Sent without the mutex, because the probes and callbacks that follow from it take it
  // themselves.
  gst_pad_send_event(sink, gst_event_new_eos());
  gst_object_unref(sink);
  return !need_sink;
}

// Whether the sessions of @ids (all when NULL) have sent their BYE.
gboolean all_bye_sent(KezRtpSession *self, const std::vector<guint> *ids = NULL)
{
  // Starts as TRUE, so an empty list of ids or an empty map counts as done. With nothing to wait
  // for, the loop in kez_rtp_session_send_bye ends at once.
  gboolean all = TRUE;
  g_mutex_lock(&self->priv->mutex);
  for (auto &entry : self->priv->gst_sessions)
    if (!ids || std::find(ids->begin(), ids->end(), entry.first) != ids->end())
      all = all && entry.second->bye_sent;
  g_mutex_unlock(&self->priv->mutex);
  return all;
}

} // namespace

// Both properties are given at construction because the constructed hook already needs the
// manager. NULL is returned for something that is not a manager.
KezRtpSession *kez_rtp_session_new(KezRtpManager *rtp_manager, gboolean cname_probation_on_receive)
{
  g_return_val_if_fail(KEZ_IS_RTP_MANAGER(rtp_manager), NULL);
  return KEZ_RTP_SESSION(g_object_new(KEZ_TYPE_RTP_SESSION, "rtp-manager", rtp_manager,
                                      "cname-probation-on-receive", cname_probation_on_receive,
                                      NULL));
}

// The manager must be attached by now, since the rtpbin is fetched from it here. Ends by creating
// the receive rtpbin session, so recv_session is set from then until close.
void kez_rtp_session_constructed_hook(KezRtpSession *self)
{
  KezRtpSessionPrivate *priv = self->priv;
  g_mutex_init(&priv->shim_lock);
  g_mutex_init(&priv->sdes_lock);
  // Atomic, so sessions made on different threads get different numbers. The number goes into the
  // element names, which must be unique within one bin: "rtp_send_funnel_0", "rtp_send_funnel_1".
  priv->number = g_atomic_int_add(&session_counter, 1) + 1;
  KEZ_ASSERT(priv->rtp_manager);
  priv->rtpbin = kez_rtp_manager_get_rtp_bin(priv->rtp_manager);
  KEZ_ASSERT(priv->rtpbin);
  g_object_get(priv->rtp_manager, "main-pipeline", &priv->main_pipeline, NULL);
  priv->rtcp_listeners = g_ptr_array_new();

  g_autofree gchar *rtp_name = g_strdup_printf("rtp_send_funnel_%d", priv->number);
  g_autofree gchar *rtcp_name = g_strdup_printf("rtcp_send_funnel_%d", priv->number);
  g_autofree gchar *demux_name = g_strdup_printf("rtcp_recv_demux_%d", priv->number);
  priv->rtp_send_funnel = gst_element_factory_make("funnel", rtp_name);
  KEZ_ASSERT(priv->rtp_send_funnel && "priv->rtp_send_funnel");
  priv->rtcp_send_funnel = gst_element_factory_make("funnel", rtcp_name);
  KEZ_ASSERT(priv->rtcp_send_funnel && "priv->rtcp_send_funnel");
  priv->rtcp_recv_demux = gst_element_factory_make("ruxrtcpdemux", demux_name);
  KEZ_ASSERT(priv->rtcp_recv_demux && "priv->rtcp_recv_demux");
  for (GstElement *element :
       {priv->rtp_send_funnel, priv->rtcp_send_funnel, priv->rtcp_recv_demux}) {
    // Turns the floating reference into one the session owns, so its pointers stay valid while the
    // pipeline takes the elements in and lets them go.
    gst_object_ref_sink(element);
    lock_and_play_element(element);
    add_to_pipeline(self, element);
  }
  GstPad *demux_sink = gst_element_get_static_pad(priv->rtcp_recv_demux, "sink");
  // In place before the demultiplexer is linked to anything, so the first compound is checked too.
  gst_pad_add_probe(demux_sink,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    rtcp_in_probe, NULL, NULL);
  gst_object_unref(demux_sink);

  create_gst_session(self, TRUE);
}

// Expects that kez_rtp_session_close has run and that the listeners have been unregistered; the
// assertions check both. Remote sources and unsent APP packets may be left over and are released
// here.
void kez_rtp_session_finalize_hook(KezRtpSession *self)
{
  KezRtpSessionPrivate *priv = self->priv;
  KEZ_ASSERT(priv->gst_sessions.size() == 0 && "g_hash_table_size (priv->gst_sessions) == 0");
  KEZ_ASSERT(priv->rtp_listener == NULL);
  KEZ_ASSERT(priv->rtcp_listeners->len == 0);
  g_ptr_array_free(priv->rtcp_listeners, TRUE);
  for (auto &entry : priv->remote_sources)
    g_object_unref(entry.second);
  for (GstStructure *app : priv->app_queue)
    gst_structure_free(app);
  g_clear_object(&priv->main_pipeline);
  gst_clear_object(&priv->rtpbin);
  g_mutex_clear(&priv->shim_lock);
  g_mutex_clear(&priv->sdes_lock);
}

// Takes the session apart in a fixed order: unregister and unlink each record, empty the map, free
// the records, then stop the elements. Listeners stay registered and must be taken out by their
// owners.
void kez_rtp_session_close(KezRtpSession *self)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KezRtpSessionPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  // The flag is tested and set in one locked step, so of two closing threads just one does the
  // work. Callbacks that ask is_closed return early from now on.
  gboolean first = !priv->closed;
  priv->closed = TRUE;
  std::vector<KezGstRtpSession *> records;
  if (first) {
    for (auto &entry : priv->gst_sessions)
      records.push_back(entry.second);
  }
  g_mutex_unlock(&priv->mutex);
  if (!first)
    return;

  for (KezGstRtpSession *gst_session : records) {
    // Unregistered before the pads are parted, so the manager stops routing rtpbin events to a
    // record that is being taken apart.
    kez_rtp_manager_unregister_gst_session(priv->rtp_manager, gst_session->id);
    unlink_gst_session(self, gst_session);
  }
  g_mutex_lock(&priv->mutex);
  // The map is emptied before the records are freed, so a lookup under the mutex no longer finds
  // one that is about to go.
  priv->gst_sessions.clear();
  priv->recv_session = NULL;
  g_mutex_unlock(&priv->mutex);
  for (KezGstRtpSession *gst_session : records)
    kez_gst_rtp_session_free(priv->rtpbin, gst_session);

  for (GstElement *element :
       {priv->rtp_send_funnel, priv->rtcp_send_funnel, priv->rtcp_recv_demux}) {
    // Stopped before the removal, and after the records have given back their funnel and
    // demultiplexer pads.
    stop_element(element);
    remove_from_pipeline(self, element);
  }
  // The link and unlink methods work on these elements, so they have to be called before close.
  gst_clear_object(&priv->rtp_send_funnel);
  gst_clear_object(&priv->rtcp_send_funnel);
  gst_clear_object(&priv->rtcp_recv_demux);
}

// Holds a reference until the listener is unregistered. Duplicates are not looked for: a listener
// registered twice is called twice and needs two unregister calls.
void kez_rtp_session_register_rtcp_listener(KezRtpSession *self, KezRtcpListener *listener)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KEZ_ASSERT(listener);
  g_mutex_lock(&self->priv->mutex);
  g_ptr_array_add(self->priv->rtcp_listeners, g_object_ref(listener));
  g_mutex_unlock(&self->priv->mutex);
}

gboolean kez_rtp_session_unregister_rtcp_listener(KezRtpSession *self, KezRtcpListener *listener)
{
  g_return_val_if_fail(KEZ_IS_RTP_SESSION(self), FALSE);
  g_mutex_lock(&self->priv->mutex);
  gboolean removed = g_ptr_array_remove(self->priv->rtcp_listeners, listener);
  g_mutex_unlock(&self->priv->mutex);
  // The array has no free function, so the reference taken on registering is dropped by hand. That
  // happens outside the mutex, as it may be the last one and run the listener's finalizer.
  if (removed)
    g_object_unref(listener);
  return removed;
}

void kez_rtp_session_register_rtp_listener(KezRtpSession *self, KezRtpListener *listener)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KEZ_ASSERT(listener);
  g_mutex_lock(&self->priv->mutex);
  // There is room for one RTP listener. The previous one must be unregistered before another is
  // registered.
  KEZ_ASSERT(self->priv->rtp_listener == NULL);
  self->priv->rtp_listener = KEZ_RTP_LISTENER(g_object_ref(listener));
  g_mutex_unlock(&self->priv->mutex);
}

void kez_rtp_session_unregister_rtp_listener(KezRtpSession *self, KezRtpListener *listener)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KEZ_ASSERT(listener);
  g_mutex_lock(&self->priv->mutex);
  // The caller must name the listener that is registered now; a second unregister call trips this
  // too.
  KEZ_ASSERT(self->priv->rtp_listener == listener);
  self->priv->rtp_listener = NULL;
  g_mutex_unlock(&self->priv->mutex);
  g_object_unref(listener);
}

void kez_rtp_session_link_rtp_recv_sink(KezRtpSession *self, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KEZ_ASSERT(pad);
  KezRtpSessionPrivate *priv = self->priv;
  GstPad *sink = request_rtp_bin_pad(priv->rtpbin, "recv_rtp_sink_%u", recv_session_id(self));
  KEZ_ASSERT(sink && "priv->recv_session->recv_rtp_sink");
  if (priv->cname_probation_on_receive) {
    // Added before the pads are linked, so the first packet already meets the probation.
    gst_pad_add_probe(sink,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      probation_probe, self, NULL);
  }
  g_mutex_lock(&priv->mutex);
  GstPad *old = priv->recv_session->recv_rtp_sink;
  priv->recv_session->recv_rtp_sink = sink;
  g_mutex_unlock(&priv->mutex);
  if (old)
    gst_object_unref(old); // the rtpbin hands out its one pad again
  link_pads(pad, sink);
}

void kez_rtp_session_unlink_rtp_recv_sink(KezRtpSession *self, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  GstPad *sink = self->priv->recv_session ? self->priv->recv_session->recv_rtp_sink : NULL;
  KEZ_ASSERT(sink && gst_pad_is_linked(sink));
  // Just the link goes. The record keeps the request pad, ready for a later link, and close
  // releases it.
  gboolean ret = gst_pad_unlink(pad, sink);
  KEZ_ASSERT(ret);
}

void kez_rtp_session_link_rtcp_recv_sink(KezRtpSession *self, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KezRtpSessionPrivate *priv = self->priv;
  KEZ_ASSERT(priv->rtcp_recv_demux && "priv->rtcp_recv_demux");
  // The demultiplexer stands between this one input and the rtpbin sessions, so the caller links
  // RTCP once however many senders there are.
  GstPad *sink = gst_element_get_static_pad(priv->rtcp_recv_demux, "sink");
  link_pads(pad, sink);
  gst_object_unref(sink);
}

void kez_rtp_session_unlink_rtcp_recv_sink(KezRtpSession *self, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  GstPad *sink = gst_element_get_static_pad(self->priv->rtcp_recv_demux, "sink");
  KEZ_ASSERT(gst_pad_is_linked(sink));
  gboolean ret = gst_pad_unlink(pad, sink);
  gst_object_unref(sink);
  KEZ_ASSERT(ret);
}

void kez_rtp_session_link_rtp_send_src(KezRtpSession *self, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  // The funnel merges the RTP of the senders linked so far and of later ones into this one pad, so
  // the send bin is linked once.
  GstPad *src_pad = gst_element_get_static_pad(self->priv->rtp_send_funnel, "src");
  KEZ_ASSERT(src_pad && "src_pad");
  link_pads(src_pad, pad);
  gst_object_unref(src_pad);
}

void kez_rtp_session_unlink_rtp_send_src(KezRtpSession *self, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  GstPad *src_pad = gst_element_get_static_pad(self->priv->rtp_send_funnel, "src");
  KEZ_ASSERT(gst_pad_is_linked(src_pad));
  gboolean ret = gst_pad_unlink(src_pad, pad);
  gst_object_unref(src_pad);
  KEZ_ASSERT(ret);
}

void kez_rtp_session_link_rtcp_send_src(KezRtpSession *self, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KezRtpSessionPrivate *priv = self->priv;
  std::vector<KezGstRtpSession *> records;
  g_mutex_lock(&priv->mutex);
  GstPad *src_pad = gst_element_get_static_pad(priv->rtcp_send_funnel, "src");
  // Linking under the mutex pairs with create_gst_session, which takes the linked funnel as its
  // sign to request an RTCP output itself.
  link_pads(src_pad, pad);
  gst_object_unref(src_pad);
  for (auto &entry : priv->gst_sessions)
    records.push_back(entry.second);
  g_mutex_unlock(&priv->mutex);
  // The pads are requested without the mutex. Records that have an output from an earlier link are
  // skipped, so the send bin can be unlinked and linked again.
  for (KezGstRtpSession *gst_session : records)
    link_rtcp_output(self, gst_session);
}

void kez_rtp_session_unlink_rtcp_send_src(KezRtpSession *self, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  GstPad *src_pad = gst_element_get_static_pad(self->priv->rtcp_send_funnel, "src");
  KEZ_ASSERT(gst_pad_is_linked(src_pad));
  gboolean ret = gst_pad_unlink(src_pad, pad);
  gst_object_unref(src_pad);
  KEZ_ASSERT(ret);
}

// The first sender shares the receive rtpbin session, a further one gets a session of its own:
// with receive id 0 the first call returns 0 and the second returns the new id, say 1. The id is
// what kez_rtp_session_get_sender_ssrc expects. The session must not be closed.
guint kez_rtp_session_link_rtp_send_sink(KezRtpSession *self, GstPad *src_pad)
{
  g_return_val_if_fail(KEZ_IS_RTP_SESSION(self) && GST_IS_PAD(src_pad), 0);
  KezRtpSessionPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezGstRtpSession *gst_session = priv->recv_session;
  // A receive session already used for a BYE counts as taken as well, and the sender then goes to
  // a new one.
  gboolean use_receive = !gst_session->send_taken;
  gst_session->send_taken = TRUE;
  g_mutex_unlock(&priv->mutex);
  if (!use_receive)
    gst_session = create_gst_session(self, FALSE);

  GstPad *sink = request_rtp_bin_pad(priv->rtpbin, "send_rtp_sink_%u", gst_session->id);
  KEZ_ASSERT(sink);
  // Both probes are on the pad before the link, so no event between the sender and the rtpbin
  // crosses it unseen.
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, translate_key_unit_request, NULL,
                    NULL);
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, watch_sender_feedback,
                    feedback_watch_new(self, 0), feedback_watch_free);
  link_pads(src_pad, sink);
  GstPad *src = get_rtp_bin_pad(priv->rtpbin, "send_rtp_src_%u", gst_session->id);
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, drop_eos, NULL, NULL);
  GstPad *funnel_pad = link_to_funnel(priv->rtp_send_funnel, src);
  // Stored under the mutex once the whole path stands, since send_bye_on reads send_rtp_sink from
  // other threads. Until then send_taken keeps it from requesting the same pad.
  g_mutex_lock(&priv->mutex);
  gst_session->send_rtp_sink = sink;
  gst_session->send_rtp_src = src;
  gst_session->rtp_funnel_pad = funnel_pad;
  g_mutex_unlock(&priv->mutex);
  return gst_session->id;
}

// Parts just the caller's pad. The rtpbin pad, its funnel link and send_taken stay until close, so
// kez_rtp_session_send_bye still finds a sink for the EOS.
void kez_rtp_session_unlink_rtp_send_sink(KezRtpSession *self, GstPad *src_pad)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KEZ_ASSERT(gst_pad_is_linked(src_pad));
  GstPad *peer = gst_pad_get_peer(src_pad);
  gboolean ret = peer && gst_pad_unlink(src_pad, peer);
  if (peer)
    gst_object_unref(peer);
  KEZ_ASSERT(ret);
}

guint kez_rtp_session_get_sender_ssrc(KezRtpSession *self, guint gst_session_id)
{
  g_return_val_if_fail(KEZ_IS_RTP_SESSION(self), 0);
  // 0 is returned for an id that is not one of ours or after close.
  guint ssrc = 0;
  g_mutex_lock(&self->priv->mutex);
  auto it = self->priv->gst_sessions.find(gst_session_id);
  if (it != self->priv->gst_sessions.end())
    ssrc = it->second->ssrc;
  g_mutex_unlock(&self->priv->mutex);
  return ssrc;
}

KezRtpLocalReceiveStats *kez_rtp_session_get_local_receive_stats(KezRtpSession *self, guint ssrc)
{
  g_return_val_if_fail(KEZ_IS_RTP_SESSION(self), NULL);
  KezRtpSessionPrivate *priv = self->priv;
  GObject *source = NULL;
  g_mutex_lock(&priv->mutex);
  // kez_rtp_session_on_new_ssrc fills this map from the receive rtpbin session, so an SSRC seen
  // elsewhere or already removed gives NULL.
  auto it = priv->remote_sources.find(ssrc);
  if (it != priv->remote_sources.end())
    source = G_OBJECT(g_object_ref(it->second));
  g_mutex_unlock(&priv->mutex);
  if (!source)
    return NULL;
  GstStructure *stats = get_source_stats(source);
  g_object_unref(source);
  if (!stats || !gst_structure_has_name(stats, "application/x-rtp-source-stats")) {
    if (stats)
      gst_structure_free(stats);
    return NULL;
  }
  KezRtpLocalReceiveStats *result =
      kezrtp::create_local_receive_stats(stats, fec_packets_recovered(self, ssrc));
  // The getters leave a variable untouched when the field is missing, so these defaults then reach
  // the jitter conversion.
  guint jitter = 0;
  gint clock_rate = -1;
  guint64 received = 0;
  gst_structure_get_uint(stats, "jitter", &jitter);
  gst_structure_get_int(stats, "clock-rate", &clock_rate);
  gst_structure_get_uint64(stats, "packets-received", &received);
  gst_structure_free(stats);
  g_mutex_lock(&priv->mutex);
  // The first read of an SSRC creates its entry, which is kept between reads and erased by
  // kez_rtp_session_on_remove_ssrc. The mutex guards the map and the entry alike.
  const gint jitter_ms = priv->jitter_scales[ssrc].read(jitter, clock_rate, received);
  g_mutex_unlock(&priv->mutex);
  // Replaces the jitter in the result with the converted one, so it must come after the result was
  // built from the raw stats.
  g_object_set(result, "jitter", jitter_ms, NULL);
  return result;
}

// The list can be shorter than the number of rtpbin sessions, or empty: a session that has neither
// sent nor reported has no local source yet and is skipped.
KezRtpLocalSendStatsList *kez_rtp_session_get_local_send_stats(KezRtpSession *self)
{
  g_return_val_if_fail(KEZ_IS_RTP_SESSION(self), NULL);
  KezRtpLocalSendStatsList *list = kez_rtp_local_send_stats_list_new();
  for (guint id : session_ids(self)) {
    GObject *internal = ref_internal(self, id);
    if (!internal)
      continue;
    GObject *source = get_internal_source(internal);
    g_object_unref(internal);
    if (!source)
      continue;
    GstStructure *stats = get_source_stats(source);
    g_object_unref(source);
    if (stats && gst_structure_has_name(stats, "application/x-rtp-source-stats")) {
      KezRtpLocalSendStats *send = kezrtp::create_local_send_stats(stats);
      kez_rtp_local_send_stats_list_append(list, send);
      g_object_unref(send);
    }
    if (stats)
      gst_structure_free(stats);
  }
  return list;
}

namespace
{

gboolean request_early_rtcp(KezRtpSession *self, GstClockTime max_delay)
{
  GObject *internal = ref_internal(self, recv_session_id(self));
  if (!internal)
    return FALSE;
  gboolean early = FALSE;
  // Whether the early compound was granted is not passed on. If it was not, what is queued waits
  // for the next regular compound.
  g_signal_emit_by_name(internal, "send-rtcp-full", (guint64)max_delay, &early);
  g_object_unref(internal);
  return TRUE;
}

} // namespace

// TRUE means queued, not sent: the packet leaves with a later compound of the receive rtpbin
// session. FALSE means a bad argument, a packet out of bounds or a closed session, and nothing was
// queued.
gboolean kez_rtp_session_send_app(KezRtpSession *self, KezStructureWrapper *wrapper)
{
  g_return_val_if_fail(KEZ_IS_RTP_SESSION(self), FALSE);
  g_return_val_if_fail(wrapper, FALSE);
  GstStructure *app = kez_structure_wrapper_get_structure(wrapper);
  g_return_val_if_fail(app, FALSE);
  g_return_val_if_fail(gst_structure_has_name(app, "application/x-rtp-source-app"), FALSE);
  // Checked before queueing, so the caller hears of a bad packet here and not while a compound is
  // being built.
  if (!kezrtp::app_structure_is_sendable(app)) {
    g_warning("RTPS [%d] APP packet refused: name, subtype or data length out of bounds",
              self->priv->number);
    return FALSE;
  }
  KezRtpSessionPrivate *priv = self->priv;
  GObject *internal = ref_internal(self, recv_session_id(self));
  if (!internal)
    return FALSE; // closed
  g_mutex_lock(&priv->shim_lock);
  // The queue owns its copy, so the caller may change or free the wrapper afterwards. It is filled
  // before the compound is requested, which may be built at once on another thread.
  priv->app_queue.push_back(gst_structure_copy(app));
  g_mutex_unlock(&priv->shim_lock);
  gboolean early = FALSE;
  g_signal_emit_by_name(internal, "send-rtcp-full", (guint64)GST_SECOND, &early);
  g_object_unref(internal);
  return TRUE;
}

// Without wait it returns at once with the state so far. With wait it blocks the calling thread
// for up to kByeWaitUs, so it must not be called with the session mutex held.
gboolean kez_rtp_session_send_bye(KezRtpSession *self, gboolean wait)
{
  g_return_val_if_fail(KEZ_IS_RTP_SESSION(self), FALSE);
  KezRtpSessionPrivate *priv = self->priv;
  // A session that never had a sender is not waited for: nobody expects its BYE.
  std::vector<guint> sending;
  // Each rtpbin session gets its EOS, but just those with a sender of their own go on the list to
  // wait for.
  for (guint id : session_ids(self))
    if (send_bye_on(self, id))
      sending.push_back(id);
  gboolean all = all_bye_sent(self);
  if (wait) {
    const gint64 start = g_get_monotonic_time();
    while (!all_bye_sent(self, &sending) && g_get_monotonic_time() - start < kByeWaitUs)
      g_usleep(kByePollUs);
    // The result counts the sessions that were not waited for as well. With one sending and one
    // idle session the loop ends when the first BYE is out, yet the result is FALSE until the
    // second is out too.
    all = all_bye_sent(self);
  }
  if (all)
    g_debug("RTPS [%d] BYE sent on all sessions", priv->number);
  else
    g_debug("RTPS [%d] BYE not sent on all sstreams yet", priv->number);
  return all;
}

void kez_rtp_session_signal_media_mute(KezRtpSession *self, gboolean mute)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  // The item goes into the SDES of each rtpbin session, since the far end may see a different SSRC
  // for each sender. It travels with later compounds; nothing is sent from here.
  for (guint id : session_ids(self)) {
    GObject *internal = ref_internal(self, id);
    if (!internal)
      continue;
    set_mute_in_sdes(self, internal, mute);
    g_object_unref(internal);
  }
}

void kez_rtp_session_on_new_rr(KezRtpSession *self, guint gst_session_id, guint ssrc)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  if (is_closed(self))
    return;
  // The source that sent the report is looked up first. It may have left the rtpbin since, and
  // then the report is dropped.
  GObject *source = get_remote_source(self, gst_session_id, ssrc);
  if (!source)
    return;
  GObject *internal = ref_internal(self, gst_session_id);
  GObject *internal_source = NULL;
  if (internal) {
    internal_source = get_internal_source(internal);
    g_object_unref(internal);
  }
  // Without a local source we have nothing to set the report against, so listeners are not called.
  if (!internal_source) {
    g_object_unref(source);
    return;
  }
  GstStructure *remote_stats = get_source_stats(source);
  GstStructure *internal_stats = get_source_stats(internal_source);
  g_object_unref(source);
  g_object_unref(internal_source);
  if (remote_stats) {
    // Listeners share this one object, which is released after the last of them returned. It joins
    // the reporter's stats with those of our own source.
    KezRtpRemoteReceiveStats *stats = kezrtp::create_receive_stats(remote_stats, internal_stats);
    std::vector<KezRtcpListener *> listeners = copy_rtcp_listeners(self);
    for (KezRtcpListener *listener : listeners)
      kez_rtcp_listener_on_rr_received(listener, stats);
    release_listeners(listeners);
    g_object_unref(stats);
    gst_structure_free(remote_stats);
  }
  if (internal_stats)
    gst_structure_free(internal_stats);
}

void kez_rtp_session_on_new_ssrc(KezRtpSession *self, guint gst_session_id, guint ssrc)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KezRtpSessionPrivate *priv = self->priv;
  if (is_closed(self))
    return;
  g_debug("RTPS [%d:%u] new ssrc: %u", priv->number, gst_session_id, ssrc);
  // Sources of further sender sessions are not tracked; remote_sources holds those of the receive
  // session.
  if (gst_session_id != recv_session_id(self))
    return;
  GObject *source = get_remote_source(self, gst_session_id, ssrc);
  if (!source)
    return;
  GObject *old = NULL;
  g_mutex_lock(&priv->mutex);
  auto it = priv->remote_sources.find(ssrc);
  if (it != priv->remote_sources.end())
    old = it->second;
  // The map takes over the reference from the lookup. If the SSRC was known already, the new
  // object replaces the old one, which is unreferenced once the mutex is free.
  priv->remote_sources[ssrc] = source;
  g_mutex_unlock(&priv->mutex);
  if (old)
    g_object_unref(old);
}

void kez_rtp_session_on_remove_ssrc(KezRtpSession *self, guint gst_session_id, guint ssrc,
                                    gboolean timed_out)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KezRtpSessionPrivate *priv = self->priv;
  if (is_closed(self))
    return;
  g_debug("RTPS [%d:%u] remove ssrc: %u, timedout: %d", priv->number, gst_session_id, ssrc,
          timed_out);
  if (gst_session_id != recv_session_id(self))
    return;
  // The rtpbin may have forgotten the source by now. The reference kept in remote_sources then
  // still tells whether it had said BYE.
  GObject *source = get_remote_source(self, gst_session_id, ssrc);
  if (!source) {
    g_mutex_lock(&priv->mutex);
    auto it = priv->remote_sources.find(ssrc);
    if (it != priv->remote_sources.end())
      source = G_OBJECT(g_object_ref(it->second));
    g_mutex_unlock(&priv->mutex);
  }
  // A source that said BYE was reported then; only a silent one is reported here.
  if (timed_out && !(source && has_source_received_bye(source))) {
    // Also reached when no source object was found: a timeout then counts as silence. TRUE in the
    // call tells listeners that this was a timeout and not a received BYE.
    std::vector<KezRtcpListener *> listeners = copy_rtcp_listeners(self);
    for (KezRtcpListener *listener : listeners)
      kez_rtcp_listener_on_bye_received(listener, ssrc, TRUE);
    release_listeners(listeners);
  }
  if (source)
    g_object_unref(source);
  // Erased after the listeners ran, so they can still ask for the local receive stats of this
  // SSRC.
  GObject *old = NULL;
  g_mutex_lock(&priv->mutex);
  auto it = priv->remote_sources.find(ssrc);
  if (it != priv->remote_sources.end()) {
    old = it->second;
    priv->remote_sources.erase(it);
  }
  priv->jitter_scales.erase(ssrc);
  g_mutex_unlock(&priv->mutex);
  if (old)
    g_object_unref(old);
  g_mutex_lock(&priv->shim_lock);
  // If the same SSRC comes back, it has to show its CNAME again before its RTP gets through.
  priv->released_ssrcs.erase(ssrc);
  g_mutex_unlock(&priv->shim_lock);
}

void kez_rtp_session_on_ssrc_sdes(KezRtpSession *self, guint gst_session_id, guint ssrc)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KezRtpSessionPrivate *priv = self->priv;
  if (is_closed(self))
    return;
  GObject *source = get_remote_source(self, gst_session_id, ssrc);
  if (!source)
    return;
  // SDES that comes with or after a BYE must neither reach the listeners nor release the SSRC.
  if (has_source_received_bye(source)) {
    g_debug("RTPS sdes on ssrc that has bye: %u", ssrc);
    g_object_unref(source);
    return;
  }
  GstStructure *sdes = NULL;
  g_mutex_lock(&priv->sdes_lock);
  g_object_get(source, "sdes", &sdes, NULL);
  g_mutex_unlock(&priv->sdes_lock);
  g_object_unref(source);
  if (!sdes)
    return;
  if (!gst_structure_has_name(sdes, "application/x-rtp-source-sdes")) {
    gst_structure_free(sdes);
    return;
  }
  // Points into sdes, which is therefore freed at the very end, after the test for the release.
  const gchar *cname = gst_structure_get_string(sdes, "cname");
  if (cname)
    g_debug("RTP [%d] cname: %s, %u", priv->number, cname, ssrc);
  KezStructureWrapper *wrapper = kez_structure_wrapper_new();
  kez_structure_wrapper_set_structure(wrapper, sdes);
  std::vector<KezRtcpListener *> listeners = copy_rtcp_listeners(self);
  for (KezRtcpListener *listener : listeners)
    kez_rtcp_listener_on_sdes_received(listener, wrapper, ssrc);
  release_listeners(listeners);
  g_object_unref(wrapper);
  // Released after the listeners were told. The rtpbin has seen no RTP of this source until now,
  // so they know its CNAME before its stream can start. An empty CNAME releases nothing.
  if (priv->cname_probation_on_receive && cname && *cname) {
    g_mutex_lock(&priv->shim_lock);
    priv->released_ssrcs.insert(ssrc);
    g_mutex_unlock(&priv->shim_lock);
  }
  gst_structure_free(sdes);
}

void kez_rtp_session_on_ssrc_bye(KezRtpSession *self, guint gst_session_id, guint ssrc)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  KezRtpSessionPrivate *priv = self->priv;
  if (is_closed(self))
    return;
  g_mutex_lock(&priv->mutex);
  auto it = priv->gst_sessions.find(gst_session_id);
  KezGstRtpSession *gst_session = it == priv->gst_sessions.end() ? NULL : it->second;
  // The rtpbin reports our own BYE here as well. This is the second way to set the flag, beside
  // watch_rtcp_out, and whichever comes first counts.
  if (gst_session && gst_session->ssrc == ssrc) {
    gst_session->bye_sent = TRUE;
    g_mutex_unlock(&priv->mutex);
    g_debug("RTPS [%d] sent BYE for ssrc: %u", priv->number, ssrc);
    return;
  }
  // Compared while the mutex is held. A far BYE seen in a sender's extra session is not passed on;
  // listeners get it from the receive session.
  gboolean receive = gst_session && gst_session == priv->recv_session;
  g_mutex_unlock(&priv->mutex);
  if (!receive)
    return;
  g_debug("RTPS [%d] recv BYE for ssrc: %u", priv->number, ssrc);
  std::vector<KezRtcpListener *> listeners = copy_rtcp_listeners(self);
  for (KezRtcpListener *listener : listeners)
    kez_rtcp_listener_on_bye_received(listener, ssrc, FALSE);
  release_listeners(listeners);
}

void kez_rtp_session_on_ssrc_app(KezRtpSession *self, const GstStructure *app)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  if (!app || !gst_structure_has_name(app, "application/x-rtp-source-app") || is_closed(self))
    return;
  // Stays 0 when the packet names no stream, and listeners get that 0.
  guint ssrc = 0;
  gst_structure_get_uint(app, "ssrc", &ssrc);
  KezStructureWrapper *wrapper = kez_structure_wrapper_new();
  kez_structure_wrapper_set_structure(wrapper, app);
  std::vector<KezRtcpListener *> listeners = copy_rtcp_listeners(self);
  for (KezRtcpListener *listener : listeners)
    kez_rtcp_listener_on_app_received(listener, wrapper, ssrc);
  release_listeners(listeners);
  g_object_unref(wrapper);
}

void kez_rtp_session_on_pad_added(KezRtpSession *self, GstPad *pad, guint ssrc, guint payload_type)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  if (is_closed(self))
    return;
  // Set before the listener hears of the pad, because a decoder linked by it may ask for a picture
  // at once. Without a listener the probe stays on the pad all the same.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, watch_receiver_feedback,
                    feedback_watch_new(self, ssrc), feedback_watch_free);
  KezRtpListener *listener = ref_rtp_listener(self);
  if (!listener)
    return;
  KezPadWrapper *wrapper = wrap_pad(GST_PAD(gst_object_ref(pad)));
  kez_rtp_listener_pad_added(listener, wrapper, ssrc, payload_type);
  g_object_unref(wrapper);
  g_object_unref(listener);
}

// The id of the rtpbin session is not used, as one listener answers for all of them. NULL means
// that no caps are known: the session is closed, has no listener, or the listener gave none.
GstCaps *kez_rtp_session_on_request_pt_map(KezRtpSession *self, guint, guint payload_type)
{
  g_return_val_if_fail(KEZ_IS_RTP_SESSION(self), NULL);
  if (is_closed(self))
    return NULL;
  KezRtpListener *listener = ref_rtp_listener(self);
  if (!listener)
    return NULL;
  // Called without the mutex on a reference of its own, so the listener may use the session while
  // it answers.
  KezCapsWrapper *wrapper = kez_rtp_listener_request_pt_map(listener, payload_type);
  g_object_unref(listener);
  if (!wrapper)
    return NULL;
  GstCaps *caps = kez_caps_wrapper_get_caps(wrapper);
  g_object_unref(wrapper);
  return caps;
}

// Passed straight on to the listener, without the rtpbin session id; dropped when the session is
// closed or has no listener.
void kez_rtp_session_on_pt_type_changed(KezRtpSession *self, guint, guint payload_type)
{
  g_return_if_fail(KEZ_IS_RTP_SESSION(self));
  if (is_closed(self))
    return;
  KezRtpListener *listener = ref_rtp_listener(self);
  if (!listener)
    return;
  kez_rtp_listener_on_pt_type_changed(listener, payload_type);
  g_object_unref(listener);
}
