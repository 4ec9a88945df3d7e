/**
 * SECTION:element-ruxrtcpdemux
 *
 * Each compound RTCP packet is split: APP packets and payload-specific feedback addressed to
 * an SSRC with a request pad "src_<ssrc>" leave on that pad behind an empty receiver report
 * of the current sender; receiver reports go to every request pad and to "src"; everything
 * else leaves on "src". Without request pads compounds pass unchanged.
 */
#include "ruxrtcpdemux.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "ruxrtp.h"

GST_DEBUG_CATEGORY_STATIC(rux_rtcp_demux_debug);
// The GST_WARNING_OBJECT and GST_DEBUG_OBJECT calls below log to this category, which class_init
// sets up before an instance can exist.
#define GST_CAT_DEFAULT rux_rtcp_demux_debug

namespace
{

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                             GST_STATIC_CAPS("application/x-rtcp"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS("application/x-rtcp"));
// The number in the pad name is the SSRC itself. ssrc_from_name reads it back on request and on
// release, so the name is the only place where a caller states it.
GstStaticPadTemplate request_template = GST_STATIC_PAD_TEMPLATE(
    "src_%u", GST_PAD_SRC, GST_PAD_REQUEST, GST_STATIC_CAPS("application/x-rtcp"));

// Four bytes of RTCP header and four of sender SSRC, with no report blocks.
const guint kEmptyRrSize = 8;

// One output being filled while a compound is split.
struct Output {
  // Owned here until output_close hands it on; null means there is no mapping left to undo.
  GstBuffer *buffer = nullptr;
  GstMapInfo map = GST_MAP_INFO_INIT;
  // Bytes written so far. Zero also means that no report leads the output yet.
  gsize offset = 0;
  GstPad *pad = nullptr; // a request pad, held for the push
  guint dropped = 0;     // packets that did not fit
};

// A zero-filled buffer with the input's timestamps and room for a leading empty RR.
void output_open(Output &o, GstBuffer *input, GstPad *pad)
{
  // An output takes each input packet at most once plus one empty report, so this size is enough:
  // a 100-byte compound gets 108 bytes.
  const gsize size = gst_buffer_get_size(input) + kEmptyRrSize;
  o.buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  gst_buffer_copy_into(o.buffer, input, GST_BUFFER_COPY_METADATA, 0, -1);
  gst_buffer_map(o.buffer, &o.map, GST_MAP_WRITE);
  std::memset(o.map.data, 0, o.map.size);
  // The extra reference keeps the pad alive between the unlock in the chain function and the push,
  // when another thread may release it.
  o.pad = pad ? GST_PAD(gst_object_ref(pad)) : nullptr;
}

void output_write(Output &o, const guint8 *bytes, gsize len)
{
  // A packet is written whole or not at all, so an output never ends in the middle of one.
  if (o.offset + len > o.map.size) {
    o.dropped++;
    return;
  }
  std::memcpy(o.map.data + o.offset, bytes, len);
  o.offset += len;
}

void output_write_empty_rr(Output &o, guint32 sender)
{
  // 0x80 is version 2 with no padding and no report blocks. The length field counts 32-bit words
  // less one, so 1 stands for 8 bytes. The SSRC goes out in network order: 0x01020304 becomes 01
  // 02 03 04.
  const guint8 rr[kEmptyRrSize] = {0x80,
                                   GST_RTCP_TYPE_RR,
                                   0,
                                   1,
                                   guint8(sender >> 24),
                                   guint8(sender >> 16),
                                   guint8(sender >> 8),
                                   guint8(sender)};
  output_write(o, rr, sizeof rr);
}

// Reduced-size compounds start with feedback or APP; every output still begins with a report.
void output_append(Output &o, const guint8 *bytes, gsize len, guint32 sender)
{
  // The second byte of an RTCP packet is its type. Once something has been written the offset is
  // no longer zero, so an output gets at most one empty report.
  if (o.offset == 0 && bytes[1] != GST_RTCP_TYPE_SR && bytes[1] != GST_RTCP_TYPE_RR)
    output_write_empty_rr(o, sender);
  output_write(o, bytes, len);
}

// Ends the buffer at the last packet written; NULL when it holds nothing.
GstBuffer *output_close(Output &o, GstObject *parent)
{
  // The mapping has to end before the buffer is resized and validated below.
  gst_buffer_unmap(o.buffer, &o.map);
  GstBuffer *b = o.buffer;
  // Clearing the pointer keeps a later output_discard from unmapping and freeing the buffer again.
  o.buffer = nullptr;
  if (o.dropped)
    GST_WARNING_OBJECT(parent, "left out %u RTCP packets that did not fit", o.dropped);
  if (o.offset == 0) {
    gst_buffer_unref(b);
    return nullptr;
  }
  gst_buffer_set_size(b, o.offset);
  // This is the strict check, which wants a sender or receiver report first, unlike the
  // reduced-size check on the input.
  if (!gst_rtcp_buffer_validate(b)) {
    GST_WARNING_OBJECT(parent, "dropping an output that is no valid RTCP compound");
    gst_buffer_unref(b);
    return nullptr;
  }
  return b;
}

void output_discard(Output &o)
{
  // After output_close only the pad reference is left to drop. An output that was never closed
  // still has its mapping and buffer, and both are released here.
  if (o.buffer) {
    gst_buffer_unmap(o.buffer, &o.map);
    gst_buffer_unref(o.buffer);
    o.buffer = nullptr;
  }
  if (o.pad)
    gst_object_unref(o.pad);
  o.pad = nullptr;
}

gboolean ssrc_from_name(const gchar *name, guint32 *ssrc)
{
  guint value = 0;
  char tail = 0;
  // The extra %c catches trailing characters: "src_12" converts one item and passes, "src_12x"
  // converts two and is refused, and "src_" converts none.
  if (!name || std::sscanf(name, "src_%u%c", &value, &tail) != 1)
    return FALSE;
  *ssrc = value;
  return TRUE;
}

gboolean copy_sticky_event(GstPad *, GstEvent **event, gpointer pad)
{
  // Storing only records the event on the new pad; it goes downstream ahead of the first buffer
  // pushed there. Returning TRUE continues with the next event.
  gst_pad_store_sticky_event(GST_PAD(pad), *event);
  return TRUE;
}

} // namespace

G_DEFINE_TYPE(RuxRtcpDemux, rux_rtcp_demux, GST_TYPE_ELEMENT)
GST_ELEMENT_REGISTER_DEFINE(ruxrtcpdemux, "ruxrtcpdemux", GST_RANK_NONE, RUX_TYPE_RTCP_DEMUX);

// Works in two stages: under the lock it copies the packets into one output for "src" and one for
// each SSRC concerned, then it unlocks and pushes them. The input buffer is owned here, so each
// path either frees it or passes it on.
static GstFlowReturn rux_rtcp_demux_chain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
  RuxRtcpDemux *demux = RUX_RTCP_DEMUX(parent);

  // The reduced check also accepts compounds that do not begin with a report. A bad packet is
  // dropped with GST_FLOW_OK, since an error would stop the stream.
  if (!gst_rtcp_buffer_validate_reduced(buffer)) {
    GST_DEBUG_OBJECT(demux, "invalid RTCP packet received");
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }

  g_mutex_lock(&demux->lock);
  if (g_hash_table_size(demux->pads) == 0) {
    // The lock is not recursive and a push runs downstream code for an unknown time, so it is
    // released before each push.
    g_mutex_unlock(&demux->lock);
    return gst_pad_push(demux->srcpad, buffer);
  }

  Output forwarded;
  output_open(forwarded, buffer, nullptr);
  // Ordered by SSRC, which is also the order of the pushes below. References into a std::map stay
  // valid when entries are added.
  std::map<guint32, Output> per_ssrc;
  // Opens an output the first time its SSRC is needed, so a pad that nothing is meant for gets no
  // buffer.
  auto record_for = [&](guint32 ssrc, GstPad *pad) -> Output & {
    auto it = per_ssrc.find(ssrc);
    if (it == per_ssrc.end()) {
      it = per_ssrc.emplace(ssrc, Output()).first;
      output_open(it->second, buffer, pad);
    }
    return it->second;
  };

  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp);
  const guint8 *data = rtcp.map.data;
  // Taken from the latest sender report, receiver report or payload-specific feedback, and used in
  // the empty reports. It stays 0 until one has been seen, for example when a compound starts with
  // an APP packet.
  guint32 sender = 0;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    const guint8 *bytes = data + packet.offset;
    // The length field counts 32-bit words less one: a value of 6 means 4 * 7 = 28 bytes, header
    // included.
    const gsize len = 4u * (gsize(gst_rtcp_packet_get_length(&packet)) + 1);
    gboolean keyed = FALSE;
    guint32 key = 0;
    switch (gst_rtcp_packet_get_type(&packet)) {
    case GST_RTCP_TYPE_SR:
      gst_rtcp_packet_sr_get_sender_info(&packet, &sender, nullptr, nullptr, nullptr, nullptr);
      output_append(forwarded, bytes, len, sender);
      break;
    case GST_RTCP_TYPE_RR: {
      sender = gst_rtcp_packet_rr_get_ssrc(&packet);
      output_append(forwarded, bytes, len, sender);
      GHashTableIter iter;
      gpointer k, v;
      // This loop only makes sure that each request pad has an output; the next one writes the
      // report to them all. The lock keeps the table from changing in between.
      g_hash_table_iter_init(&iter, demux->pads);
      while (g_hash_table_iter_next(&iter, &k, &v))
        record_for(GPOINTER_TO_UINT(k), GST_PAD(v));
      for (auto &entry : per_ssrc)
        output_append(entry.second, bytes, len, sender);
      break;
    }
    case GST_RTCP_TYPE_SDES:
    case GST_RTCP_TYPE_BYE:
    case GST_RTCP_TYPE_RTPFB:
      output_append(forwarded, bytes, len, sender);
      break;
    case GST_RTCP_TYPE_APP:
      keyed = TRUE;
      key = gst_rtcp_packet_app_get_ssrc(&packet);
      break;
    case GST_RTCP_TYPE_PSFB:
      keyed = TRUE;
      key = gst_rtcp_packet_fb_get_media_ssrc(&packet);
      sender = gst_rtcp_packet_fb_get_sender_ssrc(&packet);
      break;
    // Other types are copied to no output: keyed stays FALSE, so the loop moves on.
    default:
      GST_WARNING_OBJECT(demux, "got unknown RTCP packet");
      break;
    }
    if (!keyed)
      continue;
    GstPad *pad = GST_PAD(g_hash_table_lookup(demux->pads, GUINT_TO_POINTER(key)));
    if (pad) {
      Output &o = record_for(key, pad);
      // If a receiver report has already reached this output, the packet simply follows it.
      // Otherwise the empty one goes first and moves the offset to 8, so output_append adds no
      // second: 12 bytes of feedback make an output of 20.
      if (o.offset == 0)
        output_write_empty_rr(o, sender);
      output_append(o, bytes, len, sender);
    } else {
      output_append(forwarded, bytes, len, sender);
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
  // The pads can be used without the lock from here on, because each output holds its own
  // reference.
  g_mutex_unlock(&demux->lock);
  gst_buffer_unref(buffer);

  GstFlowReturn result = GST_FLOW_OK;
  // When all packets went to request pads this output is empty, nothing is pushed on "src" and the
  // result stays GST_FLOW_OK.
  if (GstBuffer *out = output_close(forwarded, GST_OBJECT(demux)))
    result = gst_pad_push(demux->srcpad, out);
  else
    GST_DEBUG_OBJECT(demux, "nothing left for src");
  for (auto &entry : per_ssrc) {
    Output &o = entry.second;
    // Any result but GST_FLOW_OK, from "src" or from a request pad, ends the pushes for this
    // compound and is returned upstream. The remaining outputs still pass through output_discard,
    // which frees their buffers and pad references.
    if (result == GST_FLOW_OK) {
      if (GstBuffer *out = output_close(o, GST_OBJECT(demux)))
        result = gst_pad_push(o.pad, out);
    } else {
      GST_DEBUG_OBJECT(demux, "dropping the output for ssrc %u after a failed push", entry.first);
    }
    output_discard(o);
  }
  return result;
}

static GstPad *rux_rtcp_demux_request_new_pad(GstElement *element, GstPadTemplate *templ,
                                              const gchar *name, const GstCaps *)
{
  RuxRtcpDemux *demux = RUX_RTCP_DEMUX(element);
  g_return_val_if_fail(templ != nullptr, nullptr);
  if (GST_PAD_TEMPLATE_DIRECTION(templ) != GST_PAD_SRC) {
    GST_WARNING_OBJECT(demux, "Requested pad is not a src pad");
    return nullptr;
  }
  if (!name) {
    GST_WARNING_OBJECT(demux, "Default requested pads not supported");
    return nullptr;
  }
  // Compares the template pointer itself, so a template from another element is refused even if it
  // looks the same.
  if (templ != gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element), "src_%u")) {
    GST_WARNING_OBJECT(demux, "Not our template");
    return nullptr;
  }
  guint32 ssrc = 0;
  if (!ssrc_from_name(name, &ssrc)) {
    GST_WARNING_OBJECT(demux, "Failed to get ssrc from requested pad");
    return nullptr;
  }
  // The check and the insertion share one lock, so two threads asking for the same SSRC cannot
  // both get a pad.
  g_mutex_lock(&demux->lock);
  if (g_hash_table_contains(demux->pads, GUINT_TO_POINTER(ssrc))) {
    g_mutex_unlock(&demux->lock);
    GST_WARNING_OBJECT(demux, "Pad for ssrc %u already exists", ssrc);
    return nullptr;
  }
  GstPad *pad = gst_pad_new_from_template(templ, name);
  g_hash_table_insert(demux->pads, GUINT_TO_POINTER(ssrc), pad);
  g_mutex_unlock(&demux->lock);
  gst_pad_use_fixed_caps(pad);
  // A pad has to be active before it joins an element that may already be running.
  gst_pad_set_active(pad, TRUE);
  // A pad added mid-stream starts with the stream's events so far.
  gst_pad_sticky_events_foreach(demux->sinkpad, copy_sticky_event, pad);
  // Comes after the events are stored because it announces the pad to the application. The element
  // also takes ownership here, and the caller gets a borrowed pointer.
  gst_element_add_pad(element, pad);
  return pad;
}

static void rux_rtcp_demux_release_pad(GstElement *element, GstPad *pad)
{
  RuxRtcpDemux *demux = RUX_RTCP_DEMUX(element);
  guint32 ssrc = 0;
  if (!ssrc_from_name(GST_PAD_NAME(pad), &ssrc)) {
    GST_WARNING_OBJECT(demux, "Failed to get ssrc from pad %s:%s", GST_DEBUG_PAD_NAME(pad));
    return;
  }
  g_mutex_lock(&demux->lock);
  // Compares the pad, not just the SSRC, so a foreign pad with a matching name cannot remove the
  // entry of ours.
  const gboolean known = g_hash_table_lookup(demux->pads, GUINT_TO_POINTER(ssrc)) == pad;
  if (known)
    g_hash_table_remove(demux->pads, GUINT_TO_POINTER(ssrc));
  g_mutex_unlock(&demux->lock);
  if (!known) {
    GST_WARNING_OBJECT(demux, "Unknow pad %s:%s", GST_DEBUG_PAD_NAME(pad));
    return;
  }
  // The pad has already left the table, so a new compound no longer finds it. One being split
  // earlier may still hold a reference to it.
  gst_pad_set_active(pad, FALSE);
  gst_element_remove_pad(element, pad);
}

static void rux_rtcp_demux_dispose(GObject *object)
{
  RuxRtcpDemux *demux = RUX_RTCP_DEMUX(object);
  GList *pads = nullptr;
  g_mutex_lock(&demux->lock);
  // Dispose can run more than once; the emptied table gives a second run nothing to do. The pads
  // are collected under the lock but removed outside it, and the list only borrows them.
  if (demux->pads) {
    pads = g_hash_table_get_values(demux->pads);
    g_hash_table_remove_all(demux->pads);
  }
  g_mutex_unlock(&demux->lock);
  for (GList *l = pads; l; l = l->next) {
    gst_pad_set_active(GST_PAD(l->data), FALSE);
    gst_element_remove_pad(GST_ELEMENT(demux), GST_PAD(l->data));
  }
  g_list_free(pads);
  G_OBJECT_CLASS(rux_rtcp_demux_parent_class)->dispose(object);
}

static void rux_rtcp_demux_finalize(GObject *object)
{
  RuxRtcpDemux *demux = RUX_RTCP_DEMUX(object);
  // The table and the mutex are freed here and not in dispose, which uses both and may be
  // repeated.
  g_hash_table_destroy(demux->pads);
  g_mutex_clear(&demux->lock);
  G_OBJECT_CLASS(rux_rtcp_demux_parent_class)->finalize(object);
}

static void rux_rtcp_demux_class_init(RuxRtcpDemuxClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_rtcp_demux_debug, "ruxrtcpdemux", 0, "RUX RTCP DEMUX");
  gobject_class->dispose = rux_rtcp_demux_dispose;
  gobject_class->finalize = rux_rtcp_demux_finalize;
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_add_static_pad_template(element_class, &request_template);
  gst_element_class_set_static_metadata(
      element_class, "Demux rtcp packets based on ssrc", "Codec/Demuxer/Network/RTP",
      "Sends RTCP feedback to the pad of the sender it is about", "Brasolin Media Team");
  element_class->request_new_pad = rux_rtcp_demux_request_new_pad;
  element_class->release_pad = rux_rtcp_demux_release_pad;
}

static void rux_rtcp_demux_init(RuxRtcpDemux *demux)
{
  // The mutex and the table exist before the sink pad, because the chain function needs both.
  g_mutex_init(&demux->lock);
  // The keys are SSRCs stored in the pointer value, hence direct hashing. There are no destroy
  // functions: the element owns the pads and the table only points to them.
  demux->pads = g_hash_table_new(g_direct_hash, g_direct_equal);
  demux->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(demux->sinkpad, rux_rtcp_demux_chain);
  gst_element_add_pad(GST_ELEMENT(demux), demux->sinkpad);
  demux->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_element_add_pad(GST_ELEMENT(demux), demux->srcpad);
}
