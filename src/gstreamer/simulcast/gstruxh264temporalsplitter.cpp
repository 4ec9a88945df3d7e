// rux_h264temporalsplitter: distributes the NAL units of one spatial layer over one src pad
// per temporal layer, switched on and off by PSCP control events from downstream.
#include <cstdio>

#include "gstruxh264fractal.h"

// Each incoming buffer is routed by the two nal_ref_idc bits of its first NAL header to one of the
// requested source pads, which are kept sorted by temporal id. A pad's record says whether it
// forwards; control events arriving from downstream on that pad switch this, and other upstream
// events continue to the sink pad. Before a pad's first unit its ids are announced in a custom
// event. When a unit carries the marker flag, the other forwarding pads get a small placeholder
// with the same timestamps, which gives the temporal funnel a timestamp to match on each of them.
GST_DEBUG_CATEGORY_STATIC(rux_temporal_splitter_debug);
#define GST_CAT_DEFAULT rux_temporal_splitter_debug

namespace
{

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src_%u", GST_PAD_SRC, GST_PAD_REQUEST,
                                                            GST_STATIC_CAPS("video/x-h264"));

// GObject reserves property id 0, so the real ids start at 1.
enum { PROP_0, PROP_SPATIAL_ID, PROP_FORWARD_STREAM_DEFAULT };

// A start code followed by two bytes. The temporal funnel recognises placeholders by a payload
// that begins with 0x7f, so a change here needs the same change there.
const guint8 kPlaceholder[6] = {0x00, 0x00, 0x00, 0x01, 0x7f, 0x08};

// State of one source pad, held as its element private. It is plain data from g_new0 and freed
// with g_free, unlike the funnel's type of the same name; the anonymous namespaces keep the two
// apart.
struct PadPriv {
  gint temporal_id;
  // Whether units go out on this pad. It starts with the element's default and is changed by PSCP
  // start and stop events.
  gboolean forward;
  // Set once the ids were announced, so that this happens a single time per pad.
  gboolean sdes_sent;
};

} // namespace

#define RUX_TYPE_H264_TEMPORAL_SPLITTER (rux_h264_temporal_splitter_get_type())
G_DECLARE_FINAL_TYPE(RuxH264TemporalSplitter, rux_h264_temporal_splitter, RUX,
                     H264_TEMPORAL_SPLITTER, GstElement)
#define RUX_IS_H264_TEMPORAL_SPLITTER(obj)                                                         \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), RUX_TYPE_H264_TEMPORAL_SPLITTER))

struct _RuxH264TemporalSplitter {
  GstElement parent;
  GstPad *sinkpad;
  // Ordered by temporal id, highest first; guarded by the object lock.
  GList *srcpads;
  // Id for the next pad requested without a usable name. It only rises, also when pads are
  // removed, so such a pad does not get an id that was handed out before.
  gint next_temporal_id;
  guint spatial_id;
  // Copied into each new pad's record; a later change leaves existing pads as they are.
  gboolean forward_default;
};

G_DEFINE_TYPE(RuxH264TemporalSplitter, rux_h264_temporal_splitter, GST_TYPE_ELEMENT)

namespace
{

PadPriv *pad_priv(GstPad *pad)
{
  return static_cast<PadPriv *>(gst_pad_get_element_private(pad));
}

// Length of the start code among the first min(size, 4) bytes: zeros then 0x01, else 0.
int start_code_len(const guint8 *data, gsize size)
{
  // Examples: 00 00 01 has two zeros and gives 3, 00 00 00 01 gives 4, and 00 00 00 00 gives 0.
  // The test zeros < look stops the read of data[zeros] from going past a short buffer.
  const gsize look = MIN(size, 4);
  gsize zeros = 0;
  while (zeros < look && data[zeros] == 0)
    zeros++;
  if (zeros >= 1 && zeros <= 3 && zeros < look && data[zeros] == 0x01)
    return static_cast<int>(zeros + 1);
  return 0;
}

// A new reference to the pad for the temporal id, or NULL.
GstPad *rux_h264_temporal_splitter_find_pad(RuxH264TemporalSplitter *self, gint temporal_id)
{
  GstPad *found = nullptr;
  GST_OBJECT_LOCK(self);
  for (GList *l = self->srcpads; l; l = l->next) {
    GstPad *pad = GST_PAD(l->data);
    // The list runs from the highest id down, so this finds the exact id or else the nearest lower
    // one. With pads 2 and 0, a unit of id 1 goes to pad 0 and a unit of id 3 to pad 2. NULL means
    // that each pad has a higher id or that there are none.
    if (pad_priv(pad)->temporal_id <= temporal_id) {
      found = GST_PAD(gst_object_ref(pad));
      break;
    }
  }
  GST_OBJECT_UNLOCK(self);
  return found;
}

// Sends the pad's spatial and temporal id downstream as a custom event, with all values as
// strings. Width and height are added only if the sink pad has fixed caps that contain both.
void rux_h264_temporal_splitter_push_sdes(RuxH264TemporalSplitter *self, GstPad *pad,
                                          gint temporal_id)
{
  gchar spatial[16], temporal[16];
  g_snprintf(spatial, sizeof spatial, "%d", static_cast<gint>(self->spatial_id));
  g_snprintf(temporal, sizeof temporal, "%d", temporal_id);
  GstStructure *s = gst_structure_new("application/x-rtp-source-sdes", "PSCP_spatial_id",
                                      G_TYPE_STRING, spatial, "PSCP_temporal_id", G_TYPE_STRING,
                                      temporal, "PSCP_spatial_name", G_TYPE_STRING, spatial, NULL);
  GstCaps *caps = gst_pad_get_current_caps(self->sinkpad);
  gint w, h;
  if (caps && gst_caps_is_fixed(caps) &&
      gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &w) &&
      gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &h)) {
    gchar ws[16], hs[16];
    g_snprintf(ws, sizeof ws, "%d", w);
    g_snprintf(hs, sizeof hs, "%d", h);
    gst_structure_set(s, "PSCP_width", G_TYPE_STRING, ws, "PSCP_height", G_TYPE_STRING, hs, NULL);
  }
  if (caps)
    gst_caps_unref(caps);
  // The event takes over the structure, so s is not freed here.
  gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, s));
}

// Sends a placeholder to each forwarding pad except target. Pads that are switched off get none.
void rux_h264_temporal_splitter_push_empty_buffers(RuxH264TemporalSplitter *self, GstPad *target,
                                                   GstBuffer *unit)
{
  GList *pads = nullptr;
  GST_OBJECT_LOCK(self);
  // The pads are collected with references under the object lock and served after it is released,
  // since a push may block or call back into this element.
  for (GList *l = self->srcpads; l; l = l->next)
    if (l->data != target && pad_priv(GST_PAD(l->data))->forward)
      pads = g_list_append(pads, gst_object_ref(l->data));
  GST_OBJECT_UNLOCK(self);
  for (GList *l = pads; l; l = l->next) {
    GstPad *pad = GST_PAD(l->data);
    GST_DEBUG_OBJECT(self, "Pushing empty buffer on pad %s:%s", GST_DEBUG_PAD_NAME(pad));
    GstBuffer *b = gst_buffer_new_memdup(kPlaceholder, sizeof kPlaceholder);
    // Takes over the unit's timestamps and flags, the marker included, so that the placeholder
    // stands for the same picture.
    gst_buffer_copy_into(
        b, unit, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
    // A failed push ends the round, but its result is not passed on; the chain function reports
    // the result of the pad that gets the unit.
    if (gst_pad_push(pad, b) != GST_FLOW_OK)
      break;
  }
  g_list_free_full(pads, gst_object_unref);
}

// Sorts one buffer by its first NAL header, so a buffer is expected to hold a single unit;
// anything after the first would follow it to the same pad. The buffer is either pushed or
// unreferenced on each path.
GstFlowReturn rux_h264_temporal_splitter_chain(GstPad *, GstObject *parent, GstBuffer *buf)
{
  RuxH264TemporalSplitter *self = RUX_H264_TEMPORAL_SPLITTER(parent);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) {
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  const int sc = start_code_len(map.data, map.size);
  // At least one byte must follow the start code, and the top bit of the header, which H.264
  // requires to be zero, must be clear. An empty buffer or a bare 00 00 00 01 fails the first test
  // and is dropped without stopping the stream.
  const bool usable = map.size > static_cast<gsize>(sc) && (map.data[sc] & 0x80) == 0;
  const guint8 header = usable ? map.data[sc] : 0;
  const gsize size = map.size;
  gst_buffer_unmap(buf, &map);
  if (!usable) {
    GST_WARNING_OBJECT(self, "Dropping a buffer of %" G_GSIZE_FORMAT " bytes without a NAL header",
                       size);
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
  }
  // The more important the unit is as a reference, the lower its temporal id. Header 0x65 has the
  // bits 3 and gives id 0, 0x41 has 2 and gives 1, and 0x01 has 0 and gives 3.
  const gint temporal_id = 3 - ((header >> 5) & 3);
  GST_DEBUG_OBJECT(self, "Received buffer with temporal id %d, size %d", temporal_id,
                   static_cast<int>(size));
  GstPad *pad = rux_h264_temporal_splitter_find_pad(self, temporal_id);
  // Reached when no pad has this id or a lower one. Unlike a malformed buffer, this is returned as
  // an error and stops upstream.
  if (!pad) {
    GST_ERROR_OBJECT(self, "There was no pad for temporal id %d", temporal_id);
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  PadPriv *priv = pad_priv(pad);
  if (!priv->sdes_sent) {
    // Announces the pad's own id, which can be lower than the unit's when the unit fell back to
    // this pad. It is sent even if the pad is switched off at the moment.
    rux_h264_temporal_splitter_push_sdes(self, pad, priv->temporal_id);
    priv->sdes_sent = TRUE;
  }
  GstFlowReturn ret = GST_FLOW_OK;
  if (priv->forward) {
    // The marker flag ends a picture, so placeholders are sent once per picture. With pads 2, 1
    // and 0 forwarding and a marked unit of id 0, pads 2 and 1 get a placeholder, then pad 0 gets
    // the unit.
    if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_MARKER))
      rux_h264_temporal_splitter_push_empty_buffers(self, pad, buf);
    GST_DEBUG_OBJECT(self, "Pushing on pad %s:%s", GST_DEBUG_PAD_NAME(pad));
    ret = gst_pad_push(pad, buf);
  } else {
    GST_DEBUG_OBJECT(self, "Dropping on pad %s:%s", GST_DEBUG_PAD_NAME(pad));
    gst_buffer_unref(buf);
  }
  gst_object_unref(pad);
  return ret;
}

// Copies each event from upstream to all source pads. The pads are referenced under the lock and
// served outside it. With no pads the result is TRUE; the sticky events remain on the sink pad for
// pads made later.
gboolean rux_h264_temporal_splitter_sink_event(GstPad *, GstObject *parent, GstEvent *event)
{
  RuxH264TemporalSplitter *self = RUX_H264_TEMPORAL_SPLITTER(parent);
  GST_INFO_OBJECT(self, "Sink received event %s", GST_EVENT_TYPE_NAME(event));
  GList *pads = nullptr;
  GST_OBJECT_LOCK(self);
  for (GList *l = self->srcpads; l; l = l->next)
    pads = g_list_append(pads, gst_object_ref(l->data));
  GST_OBJECT_UNLOCK(self);
  gboolean ok = TRUE;
  for (GList *l = pads; l; l = l->next)
    ok = gst_pad_push_event(GST_PAD(l->data), gst_event_ref(event)) && ok;
  g_list_free_full(pads, gst_object_unref);
  gst_event_unref(event);
  return ok;
}

// Handles events from downstream. Key frame requests and PSCP control are treated here per pad;
// what is not consumed goes upstream through the sink pad.
gboolean rux_h264_temporal_splitter_src_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH264TemporalSplitter *self = RUX_H264_TEMPORAL_SPLITTER(parent);
  GST_DEBUG_OBJECT(self, "Src %s:%s received event %s", GST_DEBUG_PAD_NAME(pad),
                   GST_EVENT_TYPE_NAME(event));
  PadPriv *priv = pad_priv(pad);
  gboolean consumed = FALSE;
  const GstStructure *s = gst_event_get_structure(event);
  if (priv && s && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    if (gst_structure_has_name(s, "rtcp-pli")) {
      // Only the pad with temporal id 0 may pass a PLI upstream, so the pads of one spatial layer
      // do not each ask the encoder for the same picture. Returning TRUE below tells the sender
      // that the event was handled.
      if (priv->temporal_id != 0) {
        GST_WARNING_OBJECT(self, "Supress PLI for temporal id: %d", priv->temporal_id);
        consumed = TRUE;
      } else {
        GST_WARNING_OBJECT(self, "Forward PLI for temporal id: %d", priv->temporal_id);
      }
    } else if (gst_structure_has_name(s, "application/x-rtp-source-app") &&
               g_strcmp0(gst_structure_get_string(s, "name"), "PSCP") == 0) {
      // A message without a subtype counts as a start. Subtype 1 switches the pad on and 2
      // switches it off; other values are consumed without any change.
      guint subtype = 1;
      if (!gst_structure_get_uint(s, "subtype", &subtype))
        subtype = 1;
      if (subtype == 1) {
        GST_WARNING_OBJECT(self, "PSCP start stream for temporal id: %d", priv->temporal_id);
        priv->forward = TRUE;
      } else if (subtype == 2) {
        GST_WARNING_OBJECT(self, "PSCP stop stream for temporal id: %d", priv->temporal_id);
        priv->forward = FALSE;
      }
      consumed = TRUE;
    }
  }
  if (consumed) {
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_push_event(self->sinkpad, event);
}

// Makes a source pad for the id, puts it in its place in the sorted list and adds it to the
// element. The caller has to make sure that the id is free.
GstPad *create_pad_for_temporal_id(RuxH264TemporalSplitter *self, gint id)
{
  GST_INFO_OBJECT(self, "Creating pad for temporal id %d", id);
  gchar *name = g_strdup_printf("src_%d", id);
  GstPad *pad = gst_pad_new_from_static_template(&src_template, name);
  g_free(name);
  if (!pad)
    return nullptr;
  // Zeroed memory leaves sdes_sent FALSE, so the first unit triggers the announcement.
  PadPriv *priv = g_new0(PadPriv, 1);
  priv->temporal_id = id;
  priv->forward = self->forward_default;
  gst_pad_set_element_private(pad, priv);
  GST_OBJECT_LOCK(self);
  GList *l = self->srcpads;
  // Skips the higher ids. Inserting 1 into 2, 0 stops at 0 and gives 2, 1, 0; if the end is
  // reached, l is NULL and the pad is appended. The search in find_pad depends on this order.
  while (l && pad_priv(GST_PAD(l->data))->temporal_id > id)
    l = l->next;
  self->srcpads = g_list_insert_before(self->srcpads, l, pad);
  GST_OBJECT_UNLOCK(self);
  gst_pad_use_fixed_caps(pad);
  gst_pad_set_event_function(pad, rux_h264_temporal_splitter_src_event);
  // GStreamer wants a pad to be active before it is added to a running element, and sticky events
  // cannot be stored on a flushing pad.
  gst_pad_set_active(pad, TRUE);
  // A pad made mid-stream starts with the stream's caps and segment.
  gst_pad_sticky_events_foreach(
      self->sinkpad,
      [](GstPad *, GstEvent **event, gpointer pad) -> gboolean {
        // The events are stored, not pushed, because the pad has no peer yet; GStreamer delivers
        // them ahead of the first buffer once the pad is linked.
        gst_pad_store_sticky_event(GST_PAD(pad), *event);
        return TRUE;
      },
      pad);
  gst_element_add_pad(GST_ELEMENT(self), pad);
  return pad;
}

bool has_pad_with_id(RuxH264TemporalSplitter *self, gint id)
{
  bool found = false;
  GST_OBJECT_LOCK(self);
  for (GList *l = self->srcpads; l && !found; l = l->next)
    found = pad_priv(GST_PAD(l->data))->temporal_id == id;
  GST_OBJECT_UNLOCK(self);
  return found;
}

// Takes the id from a name such as src_2, or the next one in sequence if there is no name or it
// does not parse. An id that is already in use is refused with NULL.
GstPad *rux_h264_temporal_splitter_request_new_pad(GstElement *element, GstPadTemplate *templ,
                                                   const gchar *name, const GstCaps *)
{
  g_return_val_if_fail(templ != NULL, nullptr);
  g_return_val_if_fail(RUX_IS_H264_TEMPORAL_SPLITTER(element), nullptr);
  RuxH264TemporalSplitter *self = RUX_H264_TEMPORAL_SPLITTER(element);
  if (GST_PAD_TEMPLATE_DIRECTION(templ) != GST_PAD_SRC) {
    GST_WARNING_OBJECT(self, "Requested pad is not a src pad");
    return nullptr;
  }
  if (!gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element), "src_%u")) {
    GST_WARNING_OBJECT(self, "This is not our template");
    return nullptr;
  }
  gint id = -1;
  if (name && sscanf(name, "src_%d", &id) == 1 && id >= 0) {
    if (has_pad_with_id(self, id)) {
      GST_WARNING_OBJECT(self, "Pad %s already exists", name);
      return nullptr;
    }
    GST_OBJECT_LOCK(self);
    // Keeps automatic ids clear of chosen ones: after a request for src_3 the counter is at least
    // 4.
    self->next_temporal_id = MAX(self->next_temporal_id, id + 1);
    GST_OBJECT_UNLOCK(self);
  } else {
    GST_OBJECT_LOCK(self);
    id = self->next_temporal_id++;
    GST_OBJECT_UNLOCK(self);
  }
  GstPad *pad = create_pad_for_temporal_id(self, id);
  if (!pad) {
    GST_WARNING_OBJECT(self, "Failed creating new pad for %s", name ? name : "(null)");
    return nullptr;
  }
  GST_INFO_OBJECT(self, "Returning new request pad (%p) with name %s", pad, GST_PAD_NAME(pad));
  return pad;
}

// Ends a pad and frees its record. The pad must already be out of srcpads, because code that walks
// that list reads each record without a NULL check.
void remove_pad(RuxH264TemporalSplitter *self, GstPad *pad)
{
  gst_pad_set_active(pad, FALSE);
  PadPriv *priv = pad_priv(pad);
  gst_pad_set_element_private(pad, nullptr);
  g_free(priv);
  gst_element_remove_pad(GST_ELEMENT(self), pad);
}

// Unlinks the pad under the lock, so no new unit can be routed to it, and then removes it. A pad
// that is not in the list, for example one released earlier, is left alone.
void rux_h264_temporal_splitter_release_pad(GstElement *element, GstPad *pad)
{
  RuxH264TemporalSplitter *self = RUX_H264_TEMPORAL_SPLITTER(element);
  GST_OBJECT_LOCK(self);
  GList *l = g_list_find(self->srcpads, pad);
  if (l)
    self->srcpads = g_list_delete_link(self->srcpads, l);
  GST_OBJECT_UNLOCK(self);
  if (!l) {
    GST_WARNING_OBJECT(self, "Trying to release unknown pad %s:%s", GST_DEBUG_PAD_NAME(pad));
    return;
  }
  // Removing the pad drops the element's reference; this one keeps it valid for the log line
  // below.
  gst_object_ref(pad);
  remove_pad(self, pad);
  GST_INFO_OBJECT(self, "Released pad %s:%s", GST_DEBUG_PAD_NAME(pad));
  gst_object_unref(pad);
}

void rux_h264_temporal_splitter_remove_src_pads(RuxH264TemporalSplitter *self)
{
  GST_OBJECT_LOCK(self);
  GList *pads = self->srcpads;
  // The whole list is taken over in one step, so other threads see an empty list while the pads
  // are removed without the lock. A second call finds nothing to do.
  self->srcpads = nullptr;
  GST_OBJECT_UNLOCK(self);
  for (GList *l = pads; l; l = l->next)
    remove_pad(self, GST_PAD(l->data));
  g_list_free(pads);
}

GstStateChangeReturn rux_h264_temporal_splitter_change_state(GstElement *element,
                                                             GstStateChange transition)
{
  // The parent runs first, as its step down to READY deactivates the pads and ends the data flow
  // before their records are freed. Afterwards the source pads are gone and must be requested
  // again.
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(rux_h264_temporal_splitter_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    rux_h264_temporal_splitter_remove_src_pads(RUX_H264_TEMPORAL_SPLITTER(element));
  return ret;
}

void rux_h264_temporal_splitter_set_property(GObject *object, guint prop_id, const GValue *value,
                                             GParamSpec *pspec)
{
  RuxH264TemporalSplitter *self = RUX_H264_TEMPORAL_SPLITTER(object);
  switch (prop_id) {
  case PROP_SPATIAL_ID:
    // Read when a pad is announced, so a new value does not reach pads that have already sent
    // their ids.
    self->spatial_id = g_value_get_uint(value);
    break;
  case PROP_FORWARD_STREAM_DEFAULT:
    self->forward_default = g_value_get_boolean(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

void rux_h264_temporal_splitter_get_property(GObject *object, guint prop_id, GValue *value,
                                             GParamSpec *pspec)
{
  RuxH264TemporalSplitter *self = RUX_H264_TEMPORAL_SPLITTER(object);
  switch (prop_id) {
  case PROP_SPATIAL_ID:
    g_value_set_uint(value, self->spatial_id);
    break;
  case PROP_FORWARD_STREAM_DEFAULT:
    g_value_set_boolean(value, self->forward_default);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

void rux_h264_temporal_splitter_dispose(GObject *object)
{
  // Covers an element that is destroyed while it still has source pads. Dispose may run more than
  // once, which the emptied list allows.
  rux_h264_temporal_splitter_remove_src_pads(RUX_H264_TEMPORAL_SPLITTER(object));
  G_OBJECT_CLASS(rux_h264_temporal_splitter_parent_class)->dispose(object);
}

} // namespace

static void rux_h264_temporal_splitter_class_init(RuxH264TemporalSplitterClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  // The debug category is named ruxtemporaldemux, and that is the name to use in GST_DEBUG, not
  // the element's.
  GST_DEBUG_CATEGORY_INIT(rux_temporal_splitter_debug, "ruxtemporaldemux", 0,
                          "BRASOLIN TELECOM Temporal Demux");
  gobject_class->set_property = rux_h264_temporal_splitter_set_property;
  gobject_class->get_property = rux_h264_temporal_splitter_get_property;
  gobject_class->dispose = rux_h264_temporal_splitter_dispose;
  element_class->request_new_pad = rux_h264_temporal_splitter_request_new_pad;
  element_class->release_pad = rux_h264_temporal_splitter_release_pad;
  element_class->change_state = rux_h264_temporal_splitter_change_state;
  g_object_class_install_property(
      gobject_class, PROP_SPATIAL_ID,
      g_param_spec_uint("spatial-id", "Spatial id",
                        "An id used to group all of the out put streams.", 0, G_MAXUINT, 0,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  // The default TRUE given here only describes the property. It does not set the field, so it has
  // to agree with the value assigned in the init function.
  g_object_class_install_property(
      gobject_class, PROP_FORWARD_STREAM_DEFAULT,
      g_param_spec_boolean("forward-stream-default", "Forward Stream Defualt",
                           "Used to set if streams will be forwarded by default.", TRUE,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "BRASOLIN TELECOM Temporal Demux", "Demux/Video",
      "Splits video stream based on the temporal id", "BRASOLIN Telecom video team");
}

static void rux_h264_temporal_splitter_init(RuxH264TemporalSplitter *self)
{
  // Set by hand because GObject clears the instance to zero, which would leave new pads switched
  // off. For spatial_id and next_temporal_id zero is the wanted start.
  self->forward_default = TRUE;
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, rux_h264_temporal_splitter_chain);
  gst_pad_set_event_function(self->sinkpad, rux_h264_temporal_splitter_sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
}
