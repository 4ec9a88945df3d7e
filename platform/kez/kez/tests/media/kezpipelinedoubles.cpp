/* Stand-ins for the neighbours of the main pipeline and the conference bins. */
#include "kezpipelinedoubles.h"

#include <mutex>

#include "kezgrabber.h"
#include "kezgstutil.h"
#include "kezmediasessiondescriptor.h"
#include "kezrenderer.h"

namespace
{

std::mutex calls_mutex;
std::vector<std::string> calls;

} // namespace

std::vector<std::string> kez_test_calls()
{
  std::lock_guard lock(calls_mutex);
  return calls;
}

void kez_test_calls_clear()
{
  std::lock_guard lock(calls_mutex);
  calls.clear();
}

void kez_test_record(const std::string &line)
{
  std::lock_guard lock(calls_mutex);
  calls.push_back(line);
}

bool kez_test_wait_for_call(const std::string &line, int timeout_ms)
{
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    for (const auto &c : kez_test_calls())
      if (c == line)
        return true;
    g_usleep(10000);
  }
  return false;
}

// ---- grabbers

struct TestGrabber {
  GObject parent;
  gint type;
  GstElement *bin;
};
struct TestGrabberClass {
  GObjectClass parent_class;
};

static const char *grabber_name(gint type)
{
  switch (type) {
  case 1:
    return "microphone";
  case 2:
    return "camera";
  case 3:
    return "desktop_window";
  default:
    return "other";
  }
}

static KezPadWrapper *grabber_add(KezGrabber *g, KezElementWrapper *parent, KezGrabberDescriptor *,
                                  KezPadWrapper *peer)
{
  TestGrabber *self = (TestGrabber *)g;
  GstElement *pipeline = GST_ELEMENT(kez_element_wrapper_get_element(parent));
  gchar *bin_name = g_strdup_printf("grabber_bin_%s", grabber_name(self->type));
  gchar *src_name = g_strdup_printf("%s_src", grabber_name(self->type));
  self->bin = gst_bin_new(bin_name);
  GstElement *src = gst_element_factory_make("audiotestsrc", src_name);
  g_object_set(src, "is-live", TRUE, NULL);
  gst_bin_add(GST_BIN(self->bin), src);
  bin_make_ghost_pad_to_element(GST_BIN(self->bin), src, "src");
  gst_object_ref(self->bin);
  gst_bin_add(GST_BIN(pipeline), self->bin);
  GstPad *srcpad = gst_element_get_static_pad(self->bin, "src");
  GstPad *peer_pad = GST_PAD(kez_pad_wrapper_get_pad(peer));
  gst_pad_link_full(srcpad, peer_pad, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(peer_pad);
  lock_and_play_element(self->bin);
  gst_object_unref(pipeline);
  g_free(bin_name);
  g_free(src_name);
  kez_test_record("grabber add " + std::to_string(self->type));
  return wrap_pad(srcpad);
}

static gboolean grabber_update(KezGrabber *, KezGrabberDescriptor *)
{
  kez_test_record("grabber update");
  return TRUE;
}

static void grabber_stop_and_unlink(KezGrabber *g, KezPadWrapper *)
{
  TestGrabber *self = (TestGrabber *)g;
  kez_test_record("grabber stop " + std::to_string(self->type));
  if (self->bin) {
    stop_element(self->bin);
    GstObject *parent = gst_object_get_parent(GST_OBJECT(self->bin));
    if (parent) {
      gst_bin_remove(GST_BIN(parent), self->bin);
      gst_object_unref(parent);
    }
    gst_clear_object(&self->bin);
  }
}

static gint grabber_type(KezGrabber *g)
{
  return ((TestGrabber *)g)->type;
}

static void test_grabber_iface_init(KezGrabberInterface *iface)
{
  iface->add_play_link_and_get_srcpad = grabber_add;
  iface->update_descriptor = grabber_update;
  iface->stop_and_unlink = grabber_stop_and_unlink;
  iface->get_configured_grabber_type = grabber_type;
}

static void test_grabber_finalize(GObject *object)
{
  gst_clear_object(&((TestGrabber *)object)->bin);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

static void test_grabber_class_init(TestGrabberClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = test_grabber_finalize;
}
static void test_grabber_init(TestGrabber *) {}

G_DEFINE_TYPE_WITH_CODE(TestGrabber, test_grabber, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_grabber_get_type(), test_grabber_iface_init))

struct TestGrabberFactory {
  GObject parent;
};
struct TestGrabberFactoryClass {
  GObjectClass parent_class;
};

static KezGrabber *factory_create(KezGrabberFactory *, gint type)
{
  if (type == 0 || type == 5)
    return NULL;
  TestGrabber *g = (TestGrabber *)g_object_new(test_grabber_get_type(), NULL);
  g->type = type;
  return (KezGrabber *)g;
}
static KezMediaDeviceList *factory_list(KezGrabberFactory *, gint)
{
  return kez_media_device_list_new();
}
static void factory_set(KezGrabberFactory *, gint, const gchar *) {}

static void test_grabber_factory_iface_init(KezGrabberFactoryInterface *iface)
{
  iface->create = factory_create;
  iface->list_devices = factory_list;
  iface->set_media_device = factory_set;
}
static void test_grabber_factory_class_init(TestGrabberFactoryClass *) {}
static void test_grabber_factory_init(TestGrabberFactory *) {}
G_DEFINE_TYPE_WITH_CODE(TestGrabberFactory, test_grabber_factory, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_grabber_factory_get_type(),
                                              test_grabber_factory_iface_init))

GObject *kez_test_grabber_factory_new(void)
{
  return G_OBJECT(g_object_new(test_grabber_factory_get_type(), NULL));
}

// ---- renderers

struct TestRenderer {
  GObject parent;
  GstElement *sink;
  gchar *name;
};
struct TestRendererClass {
  GObjectClass parent_class;
};

static KezPadWrapper *renderer_add(KezRenderer *r, KezElementWrapper *parent)
{
  TestRenderer *self = (TestRenderer *)r;
  GstElement *pipeline = GST_ELEMENT(kez_element_wrapper_get_element(parent));
  self->sink = gst_element_factory_make("fakesink", self->name);
  g_object_set(self->sink, "sync", FALSE, "async", FALSE, NULL);
  gst_object_ref(self->sink);
  gst_bin_add(GST_BIN(pipeline), self->sink);
  lock_and_play_element(self->sink);
  gst_object_unref(pipeline);
  kez_test_record(std::string("renderer add ") + self->name);
  return wrap_pad(gst_element_get_static_pad(self->sink, "sink"));
}

static void renderer_stop(KezRenderer *r)
{
  TestRenderer *self = (TestRenderer *)r;
  kez_test_record(std::string("renderer stop ") + self->name);
  if (self->sink) {
    stop_element(self->sink);
    GstObject *parent = gst_object_get_parent(GST_OBJECT(self->sink));
    if (parent) {
      gst_bin_remove(GST_BIN(parent), self->sink);
      gst_object_unref(parent);
    }
    gst_clear_object(&self->sink);
  }
}

static void test_renderer_iface_init(KezRendererInterface *iface)
{
  iface->add_play_and_get_sinkpad = renderer_add;
  iface->stop = renderer_stop;
}
static void test_renderer_finalize(GObject *object)
{
  TestRenderer *self = (TestRenderer *)object;
  gst_clear_object(&self->sink);
  g_free(self->name);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}
static void test_renderer_class_init(TestRendererClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = test_renderer_finalize;
}
static void test_renderer_init(TestRenderer *) {}
G_DEFINE_TYPE_WITH_CODE(TestRenderer, test_renderer, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_renderer_get_type(), test_renderer_iface_init))

struct TestRendererFactory {
  GObject parent;
};
struct TestRendererFactoryClass {
  GObjectClass parent_class;
};
static KezRenderer *renderer_factory_create(KezRendererFactory *, KezRendererInfo *info)
{
  TestRenderer *r = (TestRenderer *)g_object_new(test_renderer_get_type(), NULL);
  r->name = kez_renderer_info_make_name(info, "renderer");
  return (KezRenderer *)r;
}
static KezMediaDeviceList *renderer_factory_list(KezRendererFactory *, const gchar *, const gchar *)
{
  return kez_media_device_list_new();
}
static void renderer_factory_set(KezRendererFactory *, const gchar *, const gchar *, const gchar *)
{
}
static void test_renderer_factory_iface_init(KezRendererFactoryInterface *iface)
{
  iface->create = renderer_factory_create;
  iface->list_devices = renderer_factory_list;
  iface->set_media_device = renderer_factory_set;
}
static void test_renderer_factory_class_init(TestRendererFactoryClass *) {}
static void test_renderer_factory_init(TestRendererFactory *) {}
G_DEFINE_TYPE_WITH_CODE(TestRendererFactory, test_renderer_factory, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_renderer_factory_get_type(),
                                              test_renderer_factory_iface_init))

GObject *kez_test_renderer_factory_new(void)
{
  return G_OBJECT(g_object_new(test_renderer_factory_get_type(), NULL));
}

// ---- the conference manager's device events

extern "C" {
void kez_conference_manager_on_grabber_play(GObject *, gint type)
{
  kez_test_record("play " + std::to_string(type));
}
void kez_conference_manager_on_grabber_lost(GObject *, gint type)
{
  kez_test_record("lost " + std::to_string(type));
}
void kez_conference_manager_on_grabber_not_found(GObject *, gint type)
{
  kez_test_record("not_found " + std::to_string(type));
}
void kez_conference_manager_on_grabber_busy(GObject *, gint type)
{
  kez_test_record("busy " + std::to_string(type));
}
}

// ---- media endpoints

struct TestEndpoint {
  GObject parent;
  GPtrArray *descriptors;
};
struct TestEndpointClass {
  GObjectClass parent_class;
};
static void test_endpoint_finalize(GObject *object)
{
  g_ptr_array_unref(((TestEndpoint *)object)->descriptors);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}
static void test_endpoint_class_init(TestEndpointClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = test_endpoint_finalize;
}
static void test_endpoint_init(TestEndpoint *self)
{
  self->descriptors = g_ptr_array_new_with_free_func(g_object_unref);
}
G_DEFINE_TYPE(TestEndpoint, test_endpoint, G_TYPE_OBJECT)

GObject *kez_test_endpoint_new(void)
{
  return G_OBJECT(g_object_new(test_endpoint_get_type(), NULL));
}

void kez_test_endpoint_add(GObject *endpoint, const char *media_type, const char *label,
                           int total_bitrate)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new(media_type, label);
  g_object_set(d, "total-bitrate", total_bitrate, NULL);
  g_ptr_array_add(((TestEndpoint *)endpoint)->descriptors, d);
}

// ---- media sessions

struct TestSession {
  GObject parent;
  gchar *media_type, *label;
  gint session_id, max_bitrate_out;
  GObject *grabber_descriptor;
  GPtrArray *elements;
};
struct TestSessionClass {
  GObjectClass parent_class;
};
enum {
  PROP_0,
  PROP_MEDIA_TYPE,
  PROP_LABEL,
  PROP_SESSION_ID,
  PROP_MAX_BITRATE_OUT,
  PROP_GRABBER_DESCRIPTOR
};

static void test_session_set_property(GObject *object, guint id, const GValue *value, GParamSpec *)
{
  TestSession *self = (TestSession *)object;
  switch (id) {
  case PROP_MEDIA_TYPE:
    g_free(self->media_type);
    self->media_type = g_value_dup_string(value);
    break;
  case PROP_LABEL:
    g_free(self->label);
    self->label = g_value_dup_string(value);
    break;
  case PROP_SESSION_ID:
    self->session_id = g_value_get_int(value);
    break;
  case PROP_MAX_BITRATE_OUT:
    self->max_bitrate_out = g_value_get_int(value);
    break;
  case PROP_GRABBER_DESCRIPTOR: {
    g_clear_object(&self->grabber_descriptor);
    self->grabber_descriptor = G_OBJECT(g_value_dup_object(value));
    gint type = -1;
    if (self->grabber_descriptor)
      g_object_get(self->grabber_descriptor, "grabber-type", &type, NULL);
    kez_test_record("ms" + std::to_string(self->session_id) + " grabber " + std::to_string(type) +
                    " bitrate " + std::to_string(self->max_bitrate_out));
    break;
  }
  }
}

static void test_session_get_property(GObject *object, guint id, GValue *value, GParamSpec *)
{
  TestSession *self = (TestSession *)object;
  switch (id) {
  case PROP_MEDIA_TYPE:
    g_value_set_string(value, self->media_type);
    break;
  case PROP_LABEL:
    g_value_set_string(value, self->label);
    break;
  case PROP_SESSION_ID:
    g_value_set_int(value, self->session_id);
    break;
  case PROP_MAX_BITRATE_OUT:
    g_value_set_int(value, self->max_bitrate_out);
    break;
  case PROP_GRABBER_DESCRIPTOR:
    g_value_set_object(value, self->grabber_descriptor);
    break;
  }
}

static void test_session_finalize(GObject *object)
{
  TestSession *self = (TestSession *)object;
  g_free(self->media_type);
  g_free(self->label);
  g_clear_object(&self->grabber_descriptor);
  g_ptr_array_unref(self->elements);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

static void test_session_class_init(TestSessionClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = test_session_set_property;
  oc->get_property = test_session_get_property;
  oc->finalize = test_session_finalize;
  g_object_class_install_property(
      oc, PROP_MEDIA_TYPE, g_param_spec_string("media-type", "", "", NULL, G_PARAM_READWRITE));
  g_object_class_install_property(oc, PROP_LABEL,
                                  g_param_spec_string("label", "", "", NULL, G_PARAM_READWRITE));
  g_object_class_install_property(
      oc, PROP_SESSION_ID,
      g_param_spec_int("session-id", "", "", G_MININT, G_MAXINT, 0, G_PARAM_READWRITE));
  g_object_class_install_property(
      oc, PROP_MAX_BITRATE_OUT,
      g_param_spec_int("max-bitrate-out", "", "", G_MININT, G_MAXINT, 0, G_PARAM_READWRITE));
  g_object_class_install_property(
      oc, PROP_GRABBER_DESCRIPTOR,
      g_param_spec_object("grabber-descriptor", "", "", G_TYPE_OBJECT, G_PARAM_READWRITE));
}
static void test_session_init(TestSession *self)
{
  self->elements = g_ptr_array_new_with_free_func(gst_object_unref);
}
G_DEFINE_TYPE(TestSession, test_session, G_TYPE_OBJECT)

void kez_test_session_add_element(GObject *session, GstElement *element)
{
  g_ptr_array_add(((TestSession *)session)->elements, gst_object_ref(element));
}

static std::string ms(GObject *session)
{
  return "ms" + std::to_string(((TestSession *)session)->session_id);
}

static const char *str(const gchar *s)
{
  return s ? s : "(null)";
}

extern "C" {

void kez_media_endpoint_for_each_session_descriptor(GObject *endpoint, GFunc func, gpointer data)
{
  g_ptr_array_foreach(((TestEndpoint *)endpoint)->descriptors, func, data);
}

void kez_media_endpoint_sync_ip(GObject *)
{
  kez_test_record("sync_ip");
}

GObject *kez_media_endpoint_get_session_descriptor_for_media_type(GObject *endpoint,
                                                                  const gchar *media_type,
                                                                  const gchar *label)
{
  GPtrArray *all = ((TestEndpoint *)endpoint)->descriptors;
  for (guint i = 0; i < all->len; i++) {
    gchar *m = NULL, *l = NULL;
    g_object_get(all->pdata[i], "media-type", &m, "label", &l, NULL);
    bool match = g_strcmp0(m, media_type) == 0 && g_strcmp0(l, label) == 0;
    g_free(m);
    g_free(l);
    if (match)
      return G_OBJECT(g_object_ref(all->pdata[i]));
  }
  return NULL;
}

GObject *kez_full_update_policy_new(gboolean sip, gboolean pli)
{
  GObject *policy = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  g_object_set_data(policy, "flags", GINT_TO_POINTER((sip ? 2 : 0) | (pli ? 1 : 0)));
  return policy;
}

GObject *kez_media_session_new(gboolean, GObject *, GObject *, GObject *, GObject *, GObject *local,
                               gint session_id, GObject *)
{
  gchar *m = NULL, *l = NULL;
  g_object_get(local, "media-type", &m, "label", &l, NULL);
  GObject *s = G_OBJECT(g_object_new(test_session_get_type(), "media-type", m, "label", l,
                                     "session-id", session_id, NULL));
  kez_test_record(ms(s) + " new " + str(m) + "/" + str(l));
  g_free(m);
  g_free(l);
  return s;
}

gboolean kez_media_session_match_media_type(GObject *s, const gchar *media_type, const gchar *label)
{
  TestSession *t = (TestSession *)s;
  return g_strcmp0(t->media_type, media_type) == 0 && g_strcmp0(t->label, label) == 0;
}

void kez_media_session_set_send_mtu(GObject *s, gint mtu)
{
  kez_test_record(ms(s) + " mtu " + std::to_string(mtu));
}
void kez_media_session_mute_sink(GObject *s)
{
  kez_test_record(ms(s) + " mute");
}
void kez_media_session_unmute_sink(GObject *s)
{
  kez_test_record(ms(s) + " unmute");
}
void kez_media_session_set_sink_level(GObject *s, gint level)
{
  kez_test_record(ms(s) + " level " + std::to_string(level));
}
void kez_media_session_update_local_session_descriptor(GObject *s, GObject *)
{
  kez_test_record(ms(s) + " local");
}
void kez_media_session_update_remote_session_descriptor(GObject *s, GObject *)
{
  kez_test_record(ms(s) + " remote");
}
void kez_media_session_update_srtp_elements(GObject *s)
{
  kez_test_record(ms(s) + " srtp");
}
void kez_media_session_close(GObject *s)
{
  kez_test_record(ms(s) + " close");
}
gboolean kez_media_session_is_farend_mute(GObject *)
{
  return TRUE;
}
gint kez_media_session_get_recv_pt_used(GObject *)
{
  return 96;
}
gchar *kez_media_session_get_active_decoder_name(GObject *)
{
  return g_strdup("H264");
}
gchar *kez_media_session_get_active_encoder_name(GObject *)
{
  return g_strdup("H264");
}
gfloat kez_media_session_get_decoded_sample_rate(GObject *)
{
  return 30.0f;
}
gfloat kez_media_session_get_encoded_sample_rate(GObject *)
{
  return 25.0f;
}
GObject *kez_media_session_get_active_recv_video_format(GObject *)
{
  return NULL;
}
GObject *kez_media_session_get_active_send_video_format(GObject *)
{
  return NULL;
}
gint kez_media_session_get_last_dtmf_code(GObject *)
{
  return 7;
}
GstElement *kez_media_session_get_active_decoder(GObject *)
{
  return NULL;
}
GstElement *kez_media_session_get_active_encoder(GObject *)
{
  return NULL;
}
gint kez_media_session_get_grabber_type(GObject *)
{
  return 2;
}
GstElement *kez_media_session_get_single_element_by_name(GObject *s, const gchar *pattern)
{
  GPtrArray *all = ((TestSession *)s)->elements;
  for (guint i = 0; i < all->len; i++)
    if (g_pattern_match_simple(pattern, GST_ELEMENT_NAME(all->pdata[i])))
      return GST_ELEMENT(gst_object_ref(all->pdata[i]));
  return NULL;
}
void kez_media_session_maybe_link_renderer(GObject *s)
{
  kez_test_record(ms(s) + " link_renderer");
}
void kez_media_session_maybe_unlink_renderer(GObject *s)
{
  kez_test_record(ms(s) + " unlink_renderer");
}
gint kez_media_session_fecc_start(GObject *s, gint action)
{
  kez_test_record(ms(s) + " fecc_start " + std::to_string(action));
  return 0;
}
gint kez_media_session_fecc_stop(GObject *s)
{
  kez_test_record(ms(s) + " fecc_stop");
  return 0;
}
void kez_media_session_update_decoder_monitor_policy(GObject *s, GObject *policy)
{
  kez_test_record(ms(s) + " policy " +
                  std::to_string(GPOINTER_TO_INT(g_object_get_data(policy, "flags"))));
}
GObject *kez_media_session_provide_info(GObject *)
{
  return NULL;
}
GObject *kez_media_session_provide_local_stats(GObject *)
{
  return NULL;
}
gboolean kez_media_session_has_stream_id(GObject *s, gint stream_id)
{
  return ((TestSession *)s)->session_id * 10 == stream_id;
}
GObject *kez_media_session_get_media_receiver_by_id(GObject *, gint)
{
  return NULL;
}
void kez_media_session_renderer_pad_arrived(GObject *s, gint stream_id, GstPad *pad)
{
  kez_test_record(ms(s) + " renderer_pad " + std::to_string(stream_id) + " " +
                  (pad ? "pad" : "none"));
}
void kez_media_session_on_srtp_decryption_failure(GObject *s)
{
  kez_test_record(ms(s) + " decryption_failure");
}
void kez_media_session_set_dtmf_code(GObject *s, gint code)
{
  kez_test_record(ms(s) + " dtmf " + std::to_string(code));
}

} // extern "C"

GObject *kez_test_session_new(const char *media_type, const char *label, int session_id)
{
  return G_OBJECT(g_object_new(test_session_get_type(), "media-type", media_type, "label", label,
                               "session-id", session_id, NULL));
}
