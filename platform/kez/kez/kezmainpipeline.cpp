/* KezMainPipeline: the process's one GStreamer pipeline and what it lends to the calls. */
#include "kezmainpipeline.h"

#include <cstdlib>

#include "kezassert.h"
#include "kezconferencebin.h"
#include "kezconferencemanager.h"
#include "kezdispatcherthread.h"
#include "kezelementfinder.h"
#include "kezgrabber.h"
#include "kezgstutil.h"
#include "kezjitterbuffertimeline.h"
#include "kezlogger.h"
#include "kezmainpipeline.priv.h"
#include "kezmediasession.h"
#include "kezplugins.h"
#include "kezpresentationpreview.h"
#include "kezprovdata.h"
#include "kezrenderer.h"
#include "kezrtpmanager.h"
#include "kezselfview.h"
#include "kezsystemclock.h"

namespace
{

constexpr const char *kClosePipelineBus = "Zuna/close-pipeline-bus";
constexpr gint64 kStopWaitUs = 2 * G_USEC_PER_SEC;

/*
 * The plug-in files of the design and the elements each provides today. Nothing is loaded by
 * path: GStreamer's elements come from its registry, ours are registered statically, so a
 * file becomes a check that its elements are there.
 */
struct PluginFile {
  const char *entry;
  const char *elements; // space separated; empty: nothing on this platform
};
constexpr PluginFile kStandardPlugins[] = {
    {"libfsfunnel", "funnel"},
    {"libgstalaw", "alawenc alawdec"},
    {"libgstcoreelements", "identity capsfilter fakesink queue"},
    {"libgstdtmf", "rtpdtmfsrc rtpdtmfmux rtpdtmfdepay"},
    {"libgstmulaw", "mulawenc mulawdec"},
    {"libgstrtp", "rtppcmupay rtppcmudepay rtppcmapay rtppcmadepay rtph264pay rtph264depay"},
    {"libgstrtpmanager", "rtpbin"},
    {"libgstrtpmux", "rtpmux"},
    {"libgstselector", "input-selector output-selector"},
    {"libgstudp", ""},
    {"libgstvideofit", ""},
    {"libgstvolume", "volume"},
    {"libgstaudioconvert", "audioconvert"},
    {"libgstwinks", ""},
    {"libgstwinscreencap", ""},
};
constexpr PluginFile kDemoPlugins[] = {{"libgstdssrc", ""}, {"libgstvideoscale", "videoscale"}};

gchar *missing_factories; // set once by the start-up: the factories not found, or NULL

void register_dynamic_plugins(const PluginFile *table, gsize count)
{
  for (gsize i = 0; i < count; i++) {
    g_debug("loading plugin '%s'", table[i].entry);
    gchar **names = g_strsplit(table[i].elements, " ", -1);
    for (gchar **n = names; *n; n++) {
      if (!**n)
        continue;
      GstElementFactory *factory = gst_element_factory_find(*n);
      if (factory) {
        gst_object_unref(factory);
        continue;
      }
      gchar *joined =
          missing_factories ? g_strconcat(missing_factories, " ", *n, NULL) : g_strdup(*n);
      g_free(missing_factories);
      missing_factories = joined;
    }
    g_strfreev(names);
  }
}

void load_appsrc_and_sink_type()
{
  GstElement *sink = gst_element_factory_make("appsink", NULL);
  KEZ_ASSERT(sink);
  gst_object_unref(gst_object_ref_sink(sink));
  GstElement *src = gst_element_factory_make("appsrc", NULL);
  KEZ_ASSERT(src);
  gst_object_unref(gst_object_ref_sink(src));
}

bool demo_mode()
{
  const char *mode = g_getenv("KEZ_DEMO_MODE");
  return mode &&
         (g_ascii_strcasecmp(mode, "Dalvane") == 0 || g_ascii_strcasecmp(mode, "Pellisk") == 0);
}

gpointer startup_once(gpointer)
{
  // Our own elements are registered below; a folder of loadable plug-ins must not add them
  // a second time.
  g_setenv("GST_PLUGIN_PATH", "", TRUE);
  gst_init(NULL, NULL);
  kez_logger_on_gst_initialized();
  register_dynamic_plugins(kStandardPlugins, G_N_ELEMENTS(kStandardPlugins));
  kez_register_elements();
  load_appsrc_and_sink_type();
  if (demo_mode())
    register_dynamic_plugins(kDemoPlugins, G_N_ELEMENTS(kDemoPlugins));
  if (missing_factories)
    g_warning("GStreamer elements missing: %s", missing_factories);
  return NULL;
}

gint grabber_type_of_source(GstObject *src)
{
  if (!src)
    return KEZ_GRABBER_TYPE_OTHER;
  const gchar *name = GST_OBJECT_NAME(src);
  if (g_strcmp0(name, "desktop_window_src") == 0)
    return KEZ_GRABBER_TYPE_DESKTOP_WINDOW;
  if (g_strcmp0(name, "camera_src") == 0)
    return KEZ_GRABBER_TYPE_CAMERA;
  if (g_strcmp0(name, "microphone_src") == 0)
    return KEZ_GRABBER_TYPE_MICROPHONE;
  return KEZ_GRABBER_TYPE_OTHER;
}

// The session id in the name of the source's parent ("udp_receive_bin_3_video_main"), or -1.
gint session_id_of_source(GstObject *src)
{
  if (!src)
    return -1;
  GstObject *parent = gst_object_get_parent(src);
  if (!parent)
    return -1;
  gchar *name = gst_object_get_name(parent);
  gst_object_unref(parent);
  static GRegex *regex = g_regex_new(".*_bin_(\\d+)", G_REGEX_OPTIMIZE, (GRegexMatchFlags)0, NULL);
  GMatchInfo *match = NULL;
  gint id = -1;
  if (name && g_regex_match(regex, name, (GRegexMatchFlags)0, &match)) {
    gchar *digits = g_match_info_fetch(match, 1);
    guint64 value = 0;
    if (g_ascii_string_to_unsigned(digits, 10, 0, G_MAXINT, &value, NULL))
      id = (gint)value;
    g_free(digits);
  }
  g_match_info_free(match);
  g_free(name);
  return id;
}

typedef void (*GrabberEvent)(GObject *manager, gint grabber_type);

void tell_conference_manager(KezMainPipeline *self, GrabberEvent event, gint grabber_type)
{
  if (self->priv->stopping.load())
    return;
  GObject *manager = G_OBJECT(g_weak_ref_get(&self->priv->conf_manager_ref));
  if (!manager)
    return;
  event(manager, grabber_type);
  g_object_unref(manager);
}

typedef void (*SessionCall)(GObject *session, gpointer data);

void with_media_session(KezMainPipeline *self, gint session_id, SessionCall call, gpointer data)
{
  KezMainPipelinePrivate *priv = self->priv;
  if (session_id < 0)
    return;
  g_mutex_lock(&priv->session_mutex);
  GObject *session = G_OBJECT(g_hash_table_lookup(priv->sessions, GINT_TO_POINTER(session_id)));
  if (session)
    call(session, data);
  g_mutex_unlock(&priv->session_mutex);
}

void on_error(KezMainPipeline *self, GstMessage *message)
{
  GError *error = NULL;
  gchar *debug = NULL;
  gst_message_parse_error(message, &error, &debug);
  GstObject *src = GST_MESSAGE_SRC(message);
  g_message("%s: gst_error: %s (%s)\n", src ? GST_OBJECT_NAME(src) : "(none)", error->message,
            debug ? debug : "");
  gint type = grabber_type_of_source(src);
  if (error->domain == GST_CORE_ERROR && error->code >= 1 && error->code <= 14) {
    g_message("core error (%d) not handled", error->code);
  } else if (error->domain == GST_LIBRARY_ERROR && error->code >= 1 && error->code <= 6) {
    g_message("library error (%d) not handled", error->code);
  } else if (error->domain == GST_RESOURCE_ERROR) {
    switch (error->code) {
    case GST_RESOURCE_ERROR_FAILED:
    case GST_RESOURCE_ERROR_OPEN_READ:
    case GST_RESOURCE_ERROR_READ:
      tell_conference_manager(self, kez_conference_manager_on_grabber_lost, type);
      break;
    case GST_RESOURCE_ERROR_NOT_FOUND:
      tell_conference_manager(self, kez_conference_manager_on_grabber_not_found, type);
      break;
    case GST_RESOURCE_ERROR_BUSY:
      tell_conference_manager(self, kez_conference_manager_on_grabber_busy, type);
      break;
    default:
      if (error->code >= 1 && error->code <= 14)
        g_message("resource error (%d) not handled", error->code);
      break;
    }
  } else if (error->domain == GST_STREAM_ERROR) {
    if (error->code == GST_STREAM_ERROR_DECRYPT_NOKEY) {
      if (!self->priv->stopping.load())
        with_media_session(
            self, session_id_of_source(src),
            [](GObject *session, gpointer) {
              kez_media_session_on_srtp_decryption_failure((KezMediaSession *)session);
            },
            NULL);
    } else if (error->code >= 1 && error->code <= 12) {
      g_message("stream error (%d) not handled", error->code);
    }
  }
  g_clear_error(&error);
  g_free(debug);
}

void on_element_message(KezMainPipeline *self, GstMessage *message)
{
  const GstStructure *s = gst_message_get_structure(message);
  if (!s)
    return;
  if (gst_structure_has_name(s, "dtmf-event")) {
    gint number;
    if (!gst_structure_get_int(s, "number", &number) || self->priv->stopping.load())
      return;
    with_media_session(
        self, session_id_of_source(GST_MESSAGE_SRC(message)),
        [](GObject *session, gpointer code) {
          kez_media_session_set_dtmf_code((KezMediaSession *)session, GPOINTER_TO_INT(code));
        },
        GINT_TO_POINTER(number));
  } else if (gst_structure_has_name(s, "GstVideoDetect") &&
             gst_structure_has_field_typed(s, "have-pattern", G_TYPE_BOOLEAN)) {
    guint data = 0;
    if (gst_structure_get_uint(s, "data", &data) && !self->priv->stopping.load())
      g_object_set(self, "pattern-code", (gint)data, NULL);
  }
}

// Runs on the thread of "main-context".
gboolean bus_handler(GstBus *, GstMessage *message, gpointer data)
{
  KezMainPipeline *self = KEZ_MAIN_PIPELINE(data);
  KezMainPipelinePrivate *priv = self->priv;
  GstObject *src = GST_MESSAGE_SRC(message);
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_EOS:
    g_message("End of stream from %s\n", src ? GST_OBJECT_NAME(src) : "(none)");
    break;
  case GST_MESSAGE_ERROR:
    on_error(self, message);
    break;
  case GST_MESSAGE_WARNING: {
    GError *error = NULL;
    gchar *debug = NULL;
    gst_message_parse_warning(message, &error, &debug);
    g_message("%s: gst_warning: %s (%s)\n", src ? GST_OBJECT_NAME(src) : "(none)", error->message,
              debug ? debug : "");
    g_clear_error(&error);
    g_free(debug);
    break;
  }
  case GST_MESSAGE_STATE_CHANGED: {
    gint type = grabber_type_of_source(src);
    GstState old_state, new_state;
    gst_message_parse_state_changed(message, &old_state, &new_state, NULL);
    if (type != KEZ_GRABBER_TYPE_OTHER && old_state != GST_STATE_PLAYING &&
        new_state == GST_STATE_PLAYING)
      tell_conference_manager(self, kez_conference_manager_on_grabber_play, type);
    break;
  }
  case GST_MESSAGE_APPLICATION: {
    const GstStructure *s = gst_message_get_structure(message);
    if (s && gst_structure_has_name(s, kClosePipelineBus)) {
      g_mutex_lock(&priv->mutex);
      priv->bus_watch_active = FALSE;
      g_clear_pointer(&priv->bus_watch, g_source_unref);
      g_cond_broadcast(&priv->bus_watch_cond);
      g_mutex_unlock(&priv->mutex);
      return G_SOURCE_REMOVE;
    }
    break;
  }
  case GST_MESSAGE_ELEMENT:
    on_element_message(self, message);
    break;
  case GST_MESSAGE_LATENCY:
    gst_bin_recalculate_latency(GST_BIN(priv->pipeline));
    break;
  default:
    break;
  }
  return G_SOURCE_CONTINUE;
}

void make_pipeline(KezMainPipeline *self)
{
  KezMainPipelinePrivate *priv = self->priv;
  priv->pipeline = gst_pipeline_new(NULL);
  KEZ_ASSERT(GST_IS_ELEMENT(priv->pipeline));
  gst_object_ref_sink(priv->pipeline);
  gst_pipeline_use_clock(GST_PIPELINE(priv->pipeline), priv->clock);
  lock_and_play_element(priv->pipeline);
}

void add_bus_watch(KezMainPipeline *self)
{
  KezMainPipelinePrivate *priv = self->priv;
  GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(priv->pipeline));
  GSource *source = gst_bus_create_watch(bus);
  gst_object_unref(bus);
  g_source_set_callback(source, (GSourceFunc)(void (*)(void))bus_handler, self, NULL);
  GMainContext *context =
      priv->main_context ? kez_main_context_wrapper_get_main_context(priv->main_context) : NULL;
  g_source_attach(source, context);
  if (context)
    g_main_context_unref(context);
  g_mutex_lock(&priv->mutex);
  priv->bus_watch = source;
  priv->bus_watch_active = TRUE;
  g_mutex_unlock(&priv->mutex);
}

// The SDES of every local source.
GstStructure *make_sdes(KezMainPipelinePrivate *priv)
{
  gchar *cname = NULL, *name = NULL;
  if (priv->config) {
    KezProvData *prov = NULL;
    g_object_get(priv->config, "prov-data", &prov, NULL);
    if (prov) {
      cname = kez_prov_data_get_uri(prov);
      name = kez_prov_data_get_display_name(prov);
      g_object_unref(prov);
    }
  }
  GstStructure *sdes =
      gst_structure_new("application/x-rtp-source-sdes", "name", G_TYPE_STRING, name ? name : "",
                        "tool", G_TYPE_STRING, "Brasolin Zuna", NULL);
  // Without provisioning data a CNAME of user and host, never an empty one.
  if (!cname || !*cname) {
    g_free(cname);
    cname = g_strdup_printf("%s@%s", g_get_user_name(), g_get_host_name());
  }
  gst_structure_set(sdes, "cname", G_TYPE_STRING, cname, NULL);
  g_free(cname);
  g_free(name);
  return sdes;
}

// rtpjitterbuffer's "slave" mode: output times follow the arrival times it is given.
constexpr gint kRtpJitterBufferModeSlave = 1;
// The most a lip-sync correction moves a stream's time stamps per packet.
constexpr guint64 kLipSyncStepPerPacket = 2 * GST_MSECOND;

void on_new_jitterbuffer(GstElement *, GstElement *jitterbuffer, guint, guint, gpointer)
{
  kez_jitter_buffer_timeline_attach(jitterbuffer);
}

void make_rtpbin(KezMainPipeline *self)
{
  KezMainPipelinePrivate *priv = self->priv;
  GstStructure *sdes = make_sdes(priv);
  priv->rtpbin = kez_element_factory_make("gstrtpbin", "kez_rtpbin");
  KEZ_ASSERT(priv->rtpbin);
  gst_object_ref_sink(priv->rtpbin);
  g_object_set(priv->rtpbin, "latency", 50u, "do-lost", TRUE, "sdes", sdes, NULL);
  // The jitter buffers keep the sender's timeline. Slaved to raw arrival times, a packet
  // later than the latency re-times the stream later (a gap no concealment fills) and the
  // skew estimate then pulls it back (media time played twice); that happened in every call,
  // at its start and after any stall of either end. Late packets are late: the jitter buffer
  // reports them lost and they are concealed. Yet the timeline is not fixed by the first
  // packet for good: when that one came late (a burst at the start of a call on a busy
  // machine), the whole call kept its delay; the arrivals each jitter buffer is given move
  // the timeline back once a whole window of packets shows it late, or on when the path
  // got longer for good.
  g_object_set(priv->rtpbin, "buffer-mode", kRtpJitterBufferModeSlave, NULL);
  // Lip sync moves a stream's time stamps by what the sender reports of its clocks; applied at
  // once, each correction was a hole of its size in the sound or sound skipped (0.3 s under
  // loss, where the corrections from the audio and the video reports disagree and flip).
  // Moved 2 ms a packet (0.1 s a second of sound), a correction leaves no hole, and one that
  // flips back at once hardly reaches the sound.
  g_object_set(priv->rtpbin, "max-ts-offset-adjustment", kLipSyncStepPerPacket, NULL);
  // A sender report ties the RTP time to when the media were taken (RFC 3550's sampling
  // instant). "Send time" adds the pipeline's latency, which is mostly our jitter buffers' and
  // follows the jitter of the media we receive: each change moved the far end's reports by the
  // whole change, one stream's report seconds before the other's, and its lip sync pulled
  // sound and pictures apart by 50 to 100 ms until the next.
  g_object_set(priv->rtpbin, "rtcp-sync-send-time", FALSE, NULL);
  g_signal_connect(priv->rtpbin, "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), NULL);
  gst_structure_free(sdes);
  lock_and_play_element(priv->rtpbin);
  gst_bin_add(GST_BIN(priv->pipeline), priv->rtpbin);
  KezRtpManager *manager = kez_rtp_manager_new();
  kez_rtp_manager_attach(manager, priv->rtpbin);
  g_object_set(self, "rtp-manager", manager, NULL);
  g_object_set(manager, "main-pipeline", self, NULL);
  g_object_unref(manager);
}

void on_request_rendererer_pad(KezPadEventListener *listener, KezRendererInfo *info)
{
  KezMainPipeline *self = KEZ_MAIN_PIPELINE(listener);
  KezMainPipelinePrivate *priv = self->priv;
  GstPad *pad = kez_main_pipeline_acquire_renderer_pad(self, info);
  gint session_id = 0, stream_id = 0;
  g_object_get(info, "session-id", &session_id, "stream-id", &stream_id, NULL);
  g_mutex_lock(&priv->session_mutex);
  GObject *session = G_OBJECT(g_hash_table_lookup(priv->sessions, GINT_TO_POINTER(session_id)));
  if (session) {
    kez_media_session_renderer_pad_arrived((KezMediaSession *)session, stream_id, pad);
  } else {
    g_message("a renderer-pad arrived for a mediasession (%d) that has gone!", session_id);
    kez_main_pipeline_release_renderer_pad(self, pad);
  }
  g_mutex_unlock(&priv->session_mutex);
  if (pad)
    gst_object_unref(pad);
}

// Under the object mutex.
GObject *take_self_view_locked(KezMainPipelinePrivate *priv)
{
  GObject *view = G_OBJECT(priv->self_view);
  priv->self_view = NULL;
  return view;
}

void unlink_self_view(GObject *view)
{
  kez_self_view_unlink(KEZ_SELF_VIEW(view));
}

void unlink_presentation_preview(GObject *preview)
{
  kez_presentation_preview_unlink(KEZ_PRESENTATION_PREVIEW(preview));
}

void unlink_and_release(GObject *view, void (*unlink)(GObject *))
{
  if (!view)
    return;
  unlink(view);
  g_object_unref(view);
}

void stop(KezMainPipeline *self)
{
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  priv->stopping = true;
  if (priv->pipeline) {
    GstStructure *s = gst_structure_new_empty(kClosePipelineBus);
    gst_element_post_message(priv->pipeline,
                             gst_message_new_application(GST_OBJECT(priv->pipeline), s));
  }
  GMainContext *context =
      priv->main_context ? kez_main_context_wrapper_get_main_context(priv->main_context) : NULL;
  bool on_context_thread = g_main_context_is_owner(context ? context : g_main_context_default());
  if (context)
    g_main_context_unref(context);
  // Bounded, and never on the thread that would have to run the handler.
  const gint64 deadline = g_get_monotonic_time() + kStopWaitUs;
  while (priv->bus_watch_active && !on_context_thread) {
    if (!g_cond_wait_until(&priv->bus_watch_cond, &priv->mutex, deadline))
      break;
  }
  if (priv->bus_watch_active) {
    g_message("the bus watch did not see the close message; removing it");
    g_source_destroy(priv->bus_watch);
    g_clear_pointer(&priv->bus_watch, g_source_unref);
    priv->bus_watch_active = FALSE;
  }
  unlink_and_release(take_self_view_locked(priv), unlink_self_view);
  if (priv->rtpbin)
    change_element_state(priv->rtpbin, GST_STATE_NULL, TRUE);
  if (priv->pipeline)
    change_element_state(priv->pipeline, GST_STATE_NULL, TRUE);
  GObject *manager = priv->rtp_manager ? G_OBJECT(g_object_ref(priv->rtp_manager)) : NULL;
  g_mutex_unlock(&priv->mutex);
  if (manager) {
    g_object_set(manager, "main-pipeline", NULL, NULL);
    g_object_unref(manager);
  }
}

void destroy_table(GHashTable **table, GMutex *mutex)
{
  g_mutex_lock(mutex);
  GHashTable *t = *table;
  *table = NULL;
  g_mutex_unlock(mutex);
  if (t)
    g_hash_table_destroy(t);
}

} // namespace

void kez_main_pipeline_class_init_hook(KezMainPipelineClass *klass)
{
  KEZ_PAD_EVENT_LISTENER_CLASS(klass)->on_request_rendererer_pad = on_request_rendererer_pad;
}

void kez_main_pipeline_init_hook(KezMainPipeline *self)
{
  KezMainPipelinePrivate *priv = self->priv;
  g_weak_ref_init(&priv->conf_manager_ref, NULL);
  g_cond_init(&priv->bus_watch_cond);
  g_mutex_init(&priv->session_mutex);
  g_mutex_init(&priv->renderer_mutex);
  g_mutex_init(&priv->grabber_mutex);
}

void kez_main_pipeline_custom_set_property(KezMainPipeline *self, guint prop_id,
                                           const GValue *value)
{
  if (prop_id == KEZ_MAIN_PIPELINE_PROP_CONF_MANAGER)
    g_weak_ref_set(&self->priv->conf_manager_ref, g_value_get_object(value));
}

void kez_main_pipeline_custom_get_property(KezMainPipeline *self, guint prop_id, GValue *value)
{
  if (prop_id == KEZ_MAIN_PIPELINE_PROP_CONF_MANAGER)
    g_value_take_object(value, g_weak_ref_get(&self->priv->conf_manager_ref));
}

void kez_main_pipeline_constructed_hook(KezMainPipeline *self)
{
  KezMainPipelinePrivate *priv = self->priv;
  kez_main_pipeline_startup();
  priv->clock = GST_CLOCK(kez_system_clock_new());
  make_pipeline(self);
  add_bus_watch(self);
  make_rtpbin(self);
  KezDispatcher *dispatcher = NULL;
  g_object_get(self, "dispatcher", &dispatcher, NULL);
  if (dispatcher)
    g_object_unref(dispatcher);
  else
    kez_dispatcher_thread_maybe_provide_dispatcher_thread_for_listener(self);
  KezElementAddedProberList *probers = kez_element_added_prober_list_new();
  g_object_set(self, "element-added-probers", probers, NULL);
  g_object_unref(probers);
  priv->sessions = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, g_object_unref);
  priv->renderers =
      g_hash_table_new_full(g_direct_hash, g_direct_equal, gst_object_unref, g_object_unref);
  priv->grabbers =
      g_hash_table_new_full(g_direct_hash, g_direct_equal, gst_object_unref, g_object_unref);
}

void kez_main_pipeline_close(KezMainPipeline *self)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  gboolean was_closed = priv->closed;
  priv->closed = TRUE;
  g_mutex_unlock(&priv->mutex);
  if (was_closed)
    return;
  stop(self);
  kez_dispatcher_thread_maybe_close(self);
}

void kez_main_pipeline_finalize_hook(KezMainPipeline *self)
{
  KezMainPipelinePrivate *priv = self->priv;
  if (priv->bus_watch) {
    g_source_destroy(priv->bus_watch);
    g_clear_pointer(&priv->bus_watch, g_source_unref);
  }
  g_clear_object(&priv->self_view);
  g_clear_object(&priv->presentation_preview);
  if (priv->rtp_manager)
    kez_rtp_manager_detach(KEZ_RTP_MANAGER(priv->rtp_manager));
  g_clear_object(&priv->rtp_manager);
  destroy_table(&priv->sessions, &priv->session_mutex);
  destroy_table(&priv->renderers, &priv->renderer_mutex);
  destroy_table(&priv->grabbers, &priv->grabber_mutex);
  g_clear_object(&priv->clock);
  g_clear_object(&priv->rtpbin);
  g_clear_object(&priv->pipeline);
  g_mutex_clear(&priv->session_mutex);
  g_mutex_clear(&priv->renderer_mutex);
  g_mutex_clear(&priv->grabber_mutex);
  g_cond_clear(&priv->bus_watch_cond);
  g_weak_ref_clear(&priv->conf_manager_ref);
}

gint kez_main_pipeline_startup(void)
{
  static GOnce once = G_ONCE_INIT;
  g_once(&once, startup_once, NULL);
  return 0;
}

void kez_main_pipeline_load_plugin(const gchar *name)
{
  g_return_if_fail(name != NULL);
  kez_main_pipeline_startup();
  for (const PluginFile &p : kStandardPlugins) {
    if (g_str_equal(p.entry, name))
      register_dynamic_plugins(&p, 1);
  }
  for (const PluginFile &p : kDemoPlugins) {
    if (g_str_equal(p.entry, name))
      register_dynamic_plugins(&p, 1);
  }
}

KezMainPipeline *kez_main_pipeline_new(GObject *conf_manager, KezConfig *config,
                                       KezRendererFactory *renderer_factory,
                                       KezGrabberFactory *grabber_factory,
                                       KezMainContextWrapper *main_context,
                                       KezDispatcher *dispatcher)
{
  kez_main_pipeline_startup();
  if (missing_factories) {
    g_warning("no main pipeline: GStreamer elements missing: %s", missing_factories);
    return NULL;
  }
  return KEZ_MAIN_PIPELINE(g_object_new(KEZ_TYPE_MAIN_PIPELINE, "conf-manager", conf_manager,
                                        "config", config, "renderer-factory", renderer_factory,
                                        "grabber-factory", grabber_factory, "main-context",
                                        main_context, "dispatcher", dispatcher, NULL));
}

GstPipeline *kez_main_pipeline_get_pipeline(KezMainPipeline *self)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self), NULL);
  return self->priv->pipeline ? GST_PIPELINE(gst_object_ref(self->priv->pipeline)) : NULL;
}

gboolean kez_main_pipeline_add_element(KezMainPipeline *self, GstElement *element)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self) && self->priv->pipeline, FALSE);
  return gst_bin_add(GST_BIN(self->priv->pipeline), element);
}

gboolean kez_main_pipeline_remove_element(KezMainPipeline *self, GstElement *element)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self) && self->priv->pipeline, FALSE);
  return gst_bin_remove(GST_BIN(self->priv->pipeline), element);
}

void kez_main_pipeline_add_clock(KezMainPipeline *self, GstElement *element)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self) && GST_IS_ELEMENT(element));
  GstClock *clock = kez_main_pipeline_get_clock(self);
  gst_element_set_clock(element, clock);
  if (clock)
    gst_object_unref(clock);
}

GstClock *kez_main_pipeline_get_clock(KezMainPipeline *self)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self), NULL);
  return self->priv->pipeline ? gst_pipeline_get_clock(GST_PIPELINE(self->priv->pipeline)) : NULL;
}

void kez_main_pipeline_add_media_session(KezMainPipeline *self, gint session_id,
                                         GObject *media_session)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self) && G_IS_OBJECT(media_session));
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->session_mutex);
  if (priv->sessions)
    g_hash_table_replace(priv->sessions, GINT_TO_POINTER(session_id), g_object_ref(media_session));
  g_mutex_unlock(&priv->session_mutex);
}

void kez_main_pipeline_remove_media_session(KezMainPipeline *self, gint session_id)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->session_mutex);
  if (priv->sessions)
    g_hash_table_remove(priv->sessions, GINT_TO_POINTER(session_id));
  g_mutex_unlock(&priv->session_mutex);
}

void kez_main_pipeline_attach_conference_bin(KezMainPipeline *self, KezConferenceBin *bin)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  kez_conference_bin_set_main_pipeline(bin, self);
}

void kez_main_pipeline_detach_conference_bin(KezMainPipeline *self, KezConferenceBin *bin)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  kez_conference_bin_stop(bin);
}

GstPad *kez_main_pipeline_acquire_grabber_pad(KezMainPipeline *self,
                                              KezGrabberDescriptor *descriptor, GstPad *consumer)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self), NULL);
  g_return_val_if_fail(KEZ_IS_GRABBER_DESCRIPTOR(descriptor) && GST_IS_PAD(consumer), NULL);
  KezMainPipelinePrivate *priv = self->priv;
  gint type = 0;
  g_object_get(descriptor, "grabber-type", &type, NULL);
  KezGrabberFactory *factory = NULL;
  g_object_get(self, "grabber-factory", &factory, NULL);
  if (!factory)
    return NULL;
  KezGrabber *grabber = kez_grabber_factory_create(factory, type);
  g_object_unref(factory);
  if (!grabber)
    return NULL;
  KezElementWrapper *parent = kez_element_wrapper_new();
  kez_element_wrapper_set_element(parent, priv->pipeline);
  KezPadWrapper *peer = kez_pad_wrapper_new();
  kez_pad_wrapper_set_pad(peer, consumer);
  KezPadWrapper *src_wrapper =
      kez_grabber_add_play_link_and_get_srcpad(grabber, parent, descriptor, peer);
  g_object_unref(parent);
  g_object_unref(peer);
  GstPad *srcpad = src_wrapper ? GST_PAD(kez_pad_wrapper_get_pad(src_wrapper)) : NULL;
  if (src_wrapper)
    g_object_unref(src_wrapper);
  if (!srcpad) {
    g_object_unref(grabber);
    return NULL;
  }
  g_mutex_lock(&priv->grabber_mutex);
  if (priv->grabbers)
    g_hash_table_replace(priv->grabbers, gst_object_ref(srcpad), grabber);
  else
    g_object_unref(grabber);
  g_mutex_unlock(&priv->grabber_mutex);
  return srcpad;
}

void kez_main_pipeline_release_grabber_pad(KezMainPipeline *self, GstPad *srcpad, GstPad *consumer)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->grabber_mutex);
  KezGrabber *grabber =
      priv->grabbers ? KEZ_GRABBER(g_hash_table_lookup(priv->grabbers, srcpad)) : NULL;
  if (grabber) {
    KezPadWrapper *peer = kez_pad_wrapper_new();
    kez_pad_wrapper_set_pad(peer, consumer);
    kez_grabber_stop_and_unlink(grabber, peer);
    g_object_unref(peer);
  }
  if (priv->grabbers)
    g_hash_table_remove(priv->grabbers, srcpad);
  g_mutex_unlock(&priv->grabber_mutex);
}

gboolean kez_main_pipeline_update_grabber_pad(KezMainPipeline *self, GstPad *srcpad,
                                              KezGrabberDescriptor *descriptor)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self), FALSE);
  if (!srcpad || !descriptor)
    return FALSE;
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->grabber_mutex);
  KezGrabber *grabber =
      priv->grabbers ? KEZ_GRABBER(g_hash_table_lookup(priv->grabbers, srcpad)) : NULL;
  gboolean result = grabber ? kez_grabber_update_descriptor(grabber, descriptor) : FALSE;
  g_mutex_unlock(&priv->grabber_mutex);
  return result;
}

gint kez_main_pipeline_get_grabber_type(KezMainPipeline *self, GstPad *srcpad)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self), 0);
  if (!srcpad)
    return 0;
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->grabber_mutex);
  KezGrabber *grabber =
      priv->grabbers ? KEZ_GRABBER(g_hash_table_lookup(priv->grabbers, srcpad)) : NULL;
  gint type = grabber ? kez_grabber_get_configured_grabber_type(grabber) : 0;
  g_mutex_unlock(&priv->grabber_mutex);
  return type;
}

GstPad *kez_main_pipeline_acquire_renderer_pad(KezMainPipeline *self, KezRendererInfo *info)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self) && KEZ_IS_RENDERER_INFO(info), NULL);
  KezMainPipelinePrivate *priv = self->priv;
  KezRendererFactory *factory = NULL;
  g_object_get(self, "renderer-factory", &factory, NULL);
  KEZ_ASSERT(factory);
  KezRenderer *renderer = kez_renderer_factory_create(factory, info);
  g_object_unref(factory);
  // A factory may refuse, e.g. once the window that shows video is gone: the stream then
  // stays on its fake sink.
  if (!renderer) {
    gchar *name = kez_renderer_info_make_name(info, "renderer");
    g_message("%s refused: the stream is not shown", name);
    g_free(name);
    return NULL;
  }
  KezElementWrapper *parent = kez_element_wrapper_new();
  kez_element_wrapper_set_element(parent, priv->pipeline);
  KezPadWrapper *wrapper = kez_renderer_add_play_and_get_sinkpad(renderer, parent);
  g_object_unref(parent);
  GstPad *renderer_sinkpad = wrapper ? GST_PAD(kez_pad_wrapper_get_pad(wrapper)) : NULL;
  if (wrapper)
    g_object_unref(wrapper);
  if (!renderer_sinkpad) {
    gchar *name = kez_renderer_info_make_name(info, "renderer");
    g_message("%s gave no pad: the stream is not shown", name);
    g_free(name);
    kez_renderer_stop(renderer);
    g_object_unref(renderer);
    return NULL;
  }
  g_mutex_lock(&priv->renderer_mutex);
  if (priv->renderers)
    g_hash_table_replace(priv->renderers, gst_object_ref(renderer_sinkpad), renderer);
  else
    g_object_unref(renderer);
  g_mutex_unlock(&priv->renderer_mutex);
  return renderer_sinkpad;
}

void kez_main_pipeline_acquire_renderer_pad_async(KezMainPipeline *self, KezRendererInfo *info)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self) && KEZ_IS_RENDERER_INFO(info));
  kez_pad_event_listener_event_on_request_rendererer_pad(KEZ_PAD_EVENT_LISTENER(self), info);
}

void kez_main_pipeline_release_renderer_pad(KezMainPipeline *self, GstPad *sinkpad)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->renderer_mutex);
  KezRenderer *renderer =
      priv->renderers ? KEZ_RENDERER(g_hash_table_lookup(priv->renderers, sinkpad)) : NULL;
  if (renderer)
    kez_renderer_stop(renderer);
  if (priv->renderers)
    g_hash_table_remove(priv->renderers, sinkpad);
  g_mutex_unlock(&priv->renderer_mutex);
}

void kez_main_pipeline_start_self_view(KezMainPipeline *self)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (!priv->self_view)
    priv->self_view = kez_self_view_new(self);
  KezSelfView *view = KEZ_SELF_VIEW(g_object_ref(priv->self_view));
  g_mutex_unlock(&priv->mutex);
  kez_self_view_link(view);
  g_object_unref(view);
}

void kez_main_pipeline_stop_self_view(KezMainPipeline *self)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  g_mutex_lock(&self->priv->mutex);
  unlink_and_release(take_self_view_locked(self->priv), unlink_self_view);
  g_mutex_unlock(&self->priv->mutex);
}

void kez_main_pipeline_start_presentation_preview(KezMainPipeline *self)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezPresentationPreview *preview = NULL;
  if (!priv->presentation_preview) {
    priv->presentation_preview = kez_presentation_preview_new(self);
    preview = KEZ_PRESENTATION_PREVIEW(g_object_ref(priv->presentation_preview));
  }
  g_mutex_unlock(&priv->mutex);
  // Linked without the pipeline's mutex: the renderer factory may call into the program.
  if (preview) {
    kez_presentation_preview_link(preview);
    g_object_unref(preview);
  }
}

void kez_main_pipeline_stop_presentation_preview(KezMainPipeline *self)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  GObject *preview = G_OBJECT(priv->presentation_preview);
  priv->presentation_preview = NULL;
  unlink_and_release(preview, unlink_presentation_preview);
  g_mutex_unlock(&priv->mutex);
}

gint kez_main_pipeline_get_rtpbin_latency(KezMainPipeline *self)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self) && self->priv->rtpbin, 0);
  guint latency = 0;
  g_object_get(self->priv->rtpbin, "latency", &latency, NULL);
  return (gint)latency;
}

void kez_main_pipeline_set_rtpbin_latency(KezMainPipeline *self, gint milliseconds)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self) && self->priv->rtpbin);
  g_return_if_fail(milliseconds >= 0);
  g_object_set(self->priv->rtpbin, "latency", (guint)milliseconds, NULL);
}

gboolean kez_main_pipeline_inject_named_pad_prober(KezMainPipeline *self, const gchar *pattern,
                                                   const gchar *pad_name, KezPadProber *prober)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self) && KEZ_IS_PAD_PROBER(prober), FALSE);
  KezElementFinder *finder = kez_element_finder_new();
  kez_element_finder_search_and_add(finder, GST_BIN(self->priv->pipeline), pattern);
  GstElement *element = kez_element_finder_get_single_element(finder);
  g_object_unref(finder);
  if (!element)
    return FALSE;
  gboolean result = kez_pad_prober_inject_on_element(prober, element, pad_name);
  gst_object_unref(element);
  return result;
}

gint kez_main_pipeline_count_named_elements(KezMainPipeline *self, const gchar *pattern)
{
  g_return_val_if_fail(KEZ_IS_MAIN_PIPELINE(self), 0);
  KezElementFinder *finder = kez_element_finder_new();
  kez_element_finder_search_and_add(finder, GST_BIN(self->priv->pipeline), pattern);
  gint count = kez_element_finder_size(finder);
  g_object_unref(finder);
  return count;
}

void kez_main_pipeline_inject_element_added_listener(KezMainPipeline *self, const gchar *pattern,
                                                     KezElementAddedListener *listener)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self) && pattern);
  KezElementWrapper *wrapper = kez_element_wrapper_new();
  kez_element_wrapper_set_element(wrapper, self->priv->pipeline);
  KezElementAddedProber *prober = kez_element_added_prober_new(wrapper, pattern);
  g_object_unref(wrapper);
  g_object_set(prober, "listener", listener, NULL);
  kez_element_added_prober_connect_to_signal(prober);
  KezElementAddedProberList *probers = NULL;
  g_object_get(self, "element-added-probers", &probers, NULL);
  if (probers) {
    kez_element_added_prober_list_append(probers, prober);
    g_object_unref(probers);
  }
  g_object_unref(prober);
}

void kez_main_pipeline_remove_element_added_listener(KezMainPipeline *self,
                                                     KezElementAddedListener *listener)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  KezElementAddedProberList *probers = NULL;
  g_object_get(self, "element-added-probers", &probers, NULL);
  if (!probers)
    return;
  for (gint i = 0; i < kez_element_added_prober_list_size(probers);) {
    KezElementAddedProber *prober = kez_element_added_prober_list_get_at(probers, i);
    KezElementAddedListener *current = NULL;
    g_object_get(prober, "listener", &current, NULL);
    if (current == listener) {
      g_object_set(prober, "listener", NULL, NULL);
      kez_element_added_prober_close(prober);
      kez_element_added_prober_list_remove(probers, prober);
    } else {
      i++;
    }
    if (current)
      g_object_unref(current);
    g_object_unref(prober);
  }
  g_object_unref(probers);
}

void kez_main_pipeline_dump_pipeline_to_file(KezMainPipeline *self, const gchar *file_name)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self) && file_name);
  KezMainPipelinePrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KEZ_ASSERT(priv->pipeline != NULL);
  gchar *dot = gst_debug_bin_to_dot_data(GST_BIN(priv->pipeline),
                                         (GstDebugGraphDetails)(GST_DEBUG_GRAPH_SHOW_ALL));
  g_mutex_unlock(&priv->mutex);
  GError *error = NULL;
  if (!g_file_set_contents(file_name, dot, -1, &error)) {
    g_warning("could not write the pipeline graph: %s", error->message);
    g_clear_error(&error);
  }
  g_free(dot);
}

void kez_main_pipeline_stop(KezMainPipeline *self)
{
  g_return_if_fail(KEZ_IS_MAIN_PIPELINE(self));
  stop(self);
}
