/* Stand-ins of media endpoints and media sessions, as the conference bins and the main
 * pipeline's bus and renderer road reach them; they take the place of the real ones in the
 * program that links them. */
#include <gst/gst.h>

#include <string>

#include "kezmediaendpoint.h"
#include "kezmediasessiondescriptor.h"
#include "kezpipelinedoubles.h"

// ---- media endpoints: the real ones, filled for the tests

GObject *kez_test_endpoint_new(void)
{
  KezMediaEndpoint *endpoint = kez_media_endpoint_new();
  // Cleared straight after construction, so a test finds only the descriptors it adds through
  // kez_test_endpoint_add.
  kez_media_endpoint_clear_session_descriptors(endpoint);
  return G_OBJECT(endpoint);
}

void kez_test_endpoint_add(GObject *endpoint, const char *media_type, const char *label,
                           int total_bitrate)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new(media_type, label);
  g_object_set(d, "total-bitrate", total_bitrate, NULL);
  kez_media_endpoint_add_session_descriptor(KEZ_MEDIA_ENDPOINT(endpoint), d);
  g_object_unref(d);
}

// ---- media sessions

struct TestSession {
  // Must stay the first member: GObject hands out pointers to it, and the functions below cast
  // them straight to TestSession.
  GObject parent;
  gchar *media_type, *label;
  gint session_id, max_bitrate_out;
  GObject *grabber_descriptor;
  // Holds one reference to each element, released through the array's free function when the
  // session is finalized.
  GPtrArray *elements;
};
struct TestSessionClass {
  GObjectClass parent_class;
};
// GObject reserves property id 0, so PROP_0 takes that value and the real ids start at 1.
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
    // The old descriptor is released before the new one is taken. The GValue has its own
    // reference, so setting the same object again does not lose it, and setting NULL just leaves
    // the field empty.
    g_clear_object(&self->grabber_descriptor);
    self->grabber_descriptor = G_OBJECT(g_value_dup_object(value));
    gint type = -1;
    if (self->grabber_descriptor)
      g_object_get(self->grabber_descriptor, "grabber-type", &type, NULL);
    // The line carries the id and bitrate held at this moment, so max-bitrate-out has to be set
    // before the descriptor to show up. Session 3 with a bitrate of 512 and a NULL descriptor
    // records "ms3 grabber -1 bitrate 512".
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
    // The value takes a reference of its own, so whoever reads the property with g_object_get must
    // unref the result.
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
  // G_DEFINE_TYPE comes further down, so its parent class pointer is not declared yet and the
  // parent is looked up from the object's class. That gives GObject as long as nothing derives
  // from TestSession.
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

static void test_session_class_init(TestSessionClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = test_session_set_property;
  oc->get_property = test_session_get_property;
  oc->finalize = test_session_finalize;
  // None of these is a construct property, so g_object_new runs the setter only for those it is
  // given. A fresh session therefore records no grabber line until a descriptor is set.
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
  // Made for each instance, so the finalizer and the element search can use the array without a
  // NULL check. The other fields start zeroed by GObject.
  self->elements = g_ptr_array_new_with_free_func(gst_object_unref);
}
G_DEFINE_TYPE(TestSession, test_session, G_TYPE_OBJECT)

void kez_test_session_add_element(GObject *session, GstElement *element)
{
  // The array takes a reference of its own; the caller's stays with the caller.
  g_ptr_array_add(((TestSession *)session)->elements, gst_object_ref(element));
}

// Prefix of the recorded lines, such as "ms3" for session id 3, which tells apart the sessions
// that write to the same record.
static std::string ms(GObject *session)
{
  return "ms" + std::to_string(((TestSession *)session)->session_id);
}

// Adding a NULL char pointer to a std::string is undefined, and a descriptor's media type or label
// may be NULL, so they pass through here before being recorded.
static const char *str(const gchar *s)
{
  return s ? s : "(null)";
}

extern "C" {

// Only the local descriptor and the session id matter; the other arguments are ignored. Media type
// and label are copied from the descriptor, so local must not be NULL. A video/main descriptor
// with id 3 records "ms3 new video/main".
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
  // g_strcmp0 accepts NULL: two NULL labels match, but NULL does not match an empty string. Both
  // parts must be equal, case included.
  return g_strcmp0(t->media_type, media_type) == 0 && g_strcmp0(t->label, label) == 0;
}

// This and the similar calls below change nothing in the session; their whole effect is one
// recorded line, so a test checks both that they were made and in which order.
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
  // A fresh copy, since the return type hands the string to the caller to free with g_free.
  return g_strdup("H264");
}
gchar *kez_media_session_get_active_encoder_name(GObject *)
{
  return g_strdup("H264");
}
gfloat kez_media_session_get_decoded_sample_rate(GObject *)
{
  // Differs from the encoder's 25, so a mix-up of the two rates shows in the result.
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
// The pattern is a glob with * and ?, tried in the order the elements were added: with "enc0" and
// "enc1" present, "enc*" gives "enc0". The caller owns the returned reference; without a match the
// result is NULL.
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
  gboolean sip = FALSE, pli = FALSE;
  g_object_get(policy, "use-sip-fur", &sip, "use-rtcp-pli", &pli, NULL);
  // Packs both switches into one number: 2 for use-sip-fur plus 1 for use-rtcp-pli, so 3 means
  // both and 0 neither.
  kez_test_record(ms(s) + " policy " + std::to_string((sip ? 2 : 0) | (pli ? 1 : 0)));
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
  // Each session owns exactly one stream id, ten times its own: session 3 answers to 30 and to
  // nothing else, and session 0 to 0.
  return ((TestSession *)s)->session_id * 10 == stream_id;
}
GObject *kez_media_session_get_media_receiver_by_id(GObject *, gint)
{
  return NULL;
}
void kez_media_session_renderer_pad_arrived(GObject *s, gint stream_id, GstPad *pad)
{
  // Only the presence of the pad is recorded; no reference to it is kept.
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

// Builds a session directly, without a descriptor and, unlike kez_media_session_new, without
// recording a "new" line.
GObject *kez_test_session_new(const char *media_type, const char *label, int session_id)
{
  return G_OBJECT(g_object_new(test_session_get_type(), "media-type", media_type, "label", label,
                               "session-id", session_id, NULL));
}
