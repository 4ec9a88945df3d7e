#include "ruxdtmfadd.h"

#include <math.h>

#include <initializer_list>

GST_DEBUG_CATEGORY_STATIC(rux_dtmf_add_debug);
#define GST_CAT_DEFAULT rux_dtmf_add_debug

#define DTMF_CAPS                                                                                  \
  "audio/x-raw, format = (string) F32LE, layout = (string) interleaved, "                          \
  "rate = (int) 48000, channels = (int) 1"

namespace
{
struct DtmfTone {
  const char *name;
  int number;
  int low;
  int high;
};
const DtmfTone tones[16] = {
    {"DTMF_KEY_EVENT_0", 0, 941, 1336},  {"DTMF_KEY_EVENT_1", 1, 697, 1209},
    {"DTMF_KEY_EVENT_2", 2, 697, 1336},  {"DTMF_KEY_EVENT_3", 3, 697, 1477},
    {"DTMF_KEY_EVENT_4", 4, 770, 1209},  {"DTMF_KEY_EVENT_5", 5, 770, 1336},
    {"DTMF_KEY_EVENT_6", 6, 770, 1477},  {"DTMF_KEY_EVENT_7", 7, 852, 1209},
    {"DTMF_KEY_EVENT_8", 8, 852, 1336},  {"DTMF_KEY_EVENT_9", 9, 852, 1477},
    {"DTMF_KEY_EVENT_S", 10, 941, 1209}, {"DTMF_KEY_EVENT_P", 11, 941, 1477},
    {"DTMF_KEY_EVENT_A", 12, 697, 1633}, {"DTMF_KEY_EVENT_B", 13, 770, 1633},
    {"DTMF_KEY_EVENT_C", 14, 852, 1633}, {"DTMF_KEY_EVENT_D", 15, 941, 1633},
};
} // namespace

struct _RuxDTMFAdd {
  GstBaseTransform parent;
  // Written by the event's thread, read by the streaming thread: guarded by the object lock.
  double sample_counter;
  guint16 volume;
  int tone;
  int active;
  int buffer_counter;
};

G_DEFINE_TYPE(RuxDTMFAdd, rux_dtmf_add, GST_TYPE_BASE_TRANSFORM)
GST_ELEMENT_REGISTER_DEFINE(ruxdtmfadd, "ruxdtmfadd", GST_RANK_NONE, RUX_TYPE_DTMF_ADD);

static gboolean rux_dtmf_add_src_event(GstBaseTransform *trans, GstEvent *event)
{
  RuxDTMFAdd *self = RUX_DTMF_ADD(trans);
  GstState state = GST_STATE_VOID_PENDING;
  const GstStructure *s = gst_event_get_structure(event);
  bool playing =
      gst_element_get_state(GST_ELEMENT(trans), &state, nullptr, 0) == GST_STATE_CHANGE_SUCCESS &&
      state == GST_STATE_PLAYING;
  if (!playing || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM || !s ||
      !gst_structure_has_name(s, "dtmf-event"))
    return GST_BASE_TRANSFORM_CLASS(rux_dtmf_add_parent_class)->src_event(trans, event);

  int type, number, volume;
  gboolean start;
  gboolean result = FALSE;
  if (gst_structure_get_int(s, "type", &type) && gst_structure_get_boolean(s, "start", &start) &&
      gst_structure_get_int(s, "number", &number) && gst_structure_get_int(s, "volume", &volume) &&
      type == 1) {
    GST_OBJECT_LOCK(self);
    if (!start) {
      self->active = 0;
      result = TRUE;
    } else if (number >= 0 && number < 16) {
      self->tone = number;
      self->volume = (guint16)CLAMP(volume, 0, G_MAXUINT16);
      self->sample_counter = 0;
      self->active = 1;
      result = TRUE;
    } else {
      GST_WARNING_OBJECT(self, "tone number %d outside the tone table", number);
    }
    GST_OBJECT_UNLOCK(self);
  }
  gst_event_unref(event);
  return result;
}

static GstFlowReturn rux_dtmf_add_transform_ip(GstBaseTransform *trans, GstBuffer *buf)
{
  RuxDTMFAdd *self = RUX_DTMF_ADD(trans);
  GST_OBJECT_LOCK(self);
  if (self->active) {
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READWRITE)) {
      const DtmfTone &t = tones[self->tone];
      // Integer division: the level moves in whole 20 dB steps (25 gives 0.1, 0 to 19 give 1).
      double amplitude = pow(10.0, self->volume / -20);
      float *samples = (float *)map.data;
      size_t n = map.size / sizeof(float);
      for (size_t i = 0; i < n; i++) {
        double time = self->sample_counter / 48000.0;
        samples[i] = (float)(amplitude * 0.5 *
                             (sin(2 * G_PI * t.low * time) + sin(2 * G_PI * t.high * time)));
        self->sample_counter += 1;
      }
      gst_buffer_unmap(buf, &map);
    }
  }
  self->buffer_counter++;
  GST_OBJECT_UNLOCK(self);
  return GST_FLOW_OK;
}

static void rux_dtmf_add_class_init(RuxDTMFAddClass *klass)
{
  GstElementClass *ec = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *bt = GST_BASE_TRANSFORM_CLASS(klass);
  bt->transform_ip = rux_dtmf_add_transform_ip;
  bt->src_event = rux_dtmf_add_src_event;
  for (const char *name : {"sink", "src"})
    gst_element_class_add_pad_template(
        ec, gst_pad_template_new(name, g_str_equal(name, "sink") ? GST_PAD_SINK : GST_PAD_SRC,
                                 GST_PAD_ALWAYS, gst_caps_from_string(DTMF_CAPS)));
  gst_element_class_set_static_metadata(ec, "BRASOLIN DTMFAdder", "Probing / ", " DTMFAdder",
                                        "BRASOLIN");
  GST_DEBUG_CATEGORY_INIT(rux_dtmf_add_debug, "ruxdtmfadder", 0, "ruxdtmfadder");
}

static void rux_dtmf_add_init(RuxDTMFAdd *self)
{
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}
