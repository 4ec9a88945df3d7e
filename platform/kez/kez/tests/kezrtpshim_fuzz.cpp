// Fuzz target: one RTCP compound (APP, SDES, BYE and whatever else) into what the RTP session
// adds to the rtpbin. The compound is received by a live RTP session in GStreamer's rtpbin,
// whose events reach our handlers and a listener; it is scanned for our BYE as our own output
// would be; and queued APP packets are appended to it as to an outgoing compound.
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <cstdint>
#include <cstring>
#include <deque>

#include "kezrtpsession.h"
#include "kezrtpshim.h"
#include "ruxrtp.h"

// GLib drops its first quark block on purpose once GStreamer's quarks outgrow it; the leak
// suppression names the block's constructor frame, which only full unwinding sees.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
  return "fast_unwind_on_malloc=0";
}

namespace
{

// Reads what the listener is handed, so a malformed structure shows under the sanitizers.
struct Reader {
  GObject parent;
};
struct ReaderClass {
  GObjectClass parent;
};

void read_structure(KezStructureWrapper *wrapper)
{
  GstStructure *s = kez_structure_wrapper_get_structure(wrapper);
  if (!s)
    return;
  gchar *text = gst_structure_to_string(s);
  g_free(text);
  if (const GValue *v = gst_structure_get_value(s, "data")) {
    if (GST_VALUE_HOLDS_BUFFER(v)) {
      GstBuffer *b = gst_value_get_buffer(v);
      GstMapInfo map;
      if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
        volatile guint8 sum = 0;
        for (gsize i = 0; i < map.size; i++)
          sum = guint8(sum + map.data[i]);
        gst_buffer_unmap(b, &map);
      }
    }
  }
}

void on_rr(KezRtcpListener *, KezRtpRemoteReceiveStats *) {}
void on_sdes(KezRtcpListener *, KezStructureWrapper *sdes, guint)
{
  read_structure(sdes);
}
void on_app(KezRtcpListener *, KezStructureWrapper *app, guint)
{
  read_structure(app);
}
void on_bye(KezRtcpListener *, guint, gboolean) {}

void iface_init(KezRtcpListenerInterface *iface)
{
  iface->on_rr_received = on_rr;
  iface->on_sdes_received = on_sdes;
  iface->on_app_received = on_app;
  iface->on_bye_received = on_bye;
}

GType reader_get_type();
G_DEFINE_TYPE_WITH_CODE(Reader, reader, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_rtcp_listener_get_type(), iface_init))
void reader_class_init(ReaderClass *) {}
void reader_init(Reader *) {}

GstPad *feed = nullptr; // linked to the session's RTCP input
KezRtpSession *session = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  g_unsetenv("GST_PLUGIN_PATH");
  gst_init(nullptr, nullptr);
  gst_debug_set_default_threshold(GST_LEVEL_NONE);
  rux_rtp_plugin_init(nullptr);
  GstElement *pipeline = gst_pipeline_new(NULL);
  GstElement *rtpbin = gst_element_factory_make("rtpbin", NULL);
  gst_bin_add(GST_BIN(pipeline), rtpbin);
  KezRtpManager *manager = kez_rtp_manager_new();
  g_object_set(manager, "main-pipeline", pipeline, NULL);
  kez_rtp_manager_attach(manager, rtpbin);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  session = kez_rtp_manager_create_session(manager, TRUE);
  kez_rtp_session_register_rtcp_listener(session,
                                         KEZ_RTCP_LISTENER(g_object_new(reader_get_type(), NULL)));
  feed = gst_pad_new("feed", GST_PAD_SRC);
  gst_pad_set_active(feed, TRUE);
  kez_rtp_session_link_rtcp_recv_sink(session, feed);
  gst_pad_push_event(feed, gst_event_new_stream_start("rtcp-fuzz"));
  GstCaps *caps = gst_caps_new_empty_simple("application/x-rtcp");
  gst_pad_push_event(feed, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(feed, gst_event_new_segment(&segment));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 1400)
    return 0;
  // Our own output: the BYE scan and the APP append on a compound with room to grow.
  GstBuffer *out = gst_buffer_new_allocate(NULL, 1400, NULL);
  gst_buffer_fill(out, 0, data, size);
  gst_buffer_set_size(out, size);
  const gboolean valid_before =
      size > 0 && gst_rtcp_buffer_validate_data_reduced(const_cast<guint8 *>(data), (guint)size);
  kezrtp::compound_has_bye_for(out, 0x11223344);
  std::deque<GstStructure *> queue;
  GstBuffer *payload = gst_buffer_new_allocate(NULL, 8, NULL);
  gst_buffer_memset(payload, 0, 0xab, 8);
  queue.push_back(kezrtp::app_structure_new(1, 0x11223344, "PSCP", payload));
  gst_buffer_unref(payload);
  if (kezrtp::append_app_packets(out, queue, 0x11223344) > 0 && valid_before) {
    // What we append to a valid compound keeps it valid.
    GstMapInfo map;
    gst_buffer_map(out, &map, GST_MAP_READ);
    if (!gst_rtcp_buffer_validate_data_reduced(map.data, (guint)map.size))
      __builtin_trap();
    gst_buffer_unmap(out, &map);
  }
  for (GstStructure *s : queue)
    gst_structure_free(s);
  gst_buffer_unref(out);

  // Received: through the demultiplexer into the rtpbin and our handlers.
  if (size > 0)
    gst_pad_push(feed, gst_buffer_new_memdup(data, size));
  return 0;
}
