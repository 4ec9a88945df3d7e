// ruxenc_h264bs: encodes one raw stream at several resolutions, one encoder core per request
// src pad, each pad's size chosen from what its peer accepts.
#include <gst/video/video.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gstruxh264fractal.h"
#include "rux_h264_enc.h"
#include "ruxi420input.h"
#include "ruxresolutiongroup.h"

// Takes I420 frames on one sink pad and gives each usable request pad its own H.264 core, bitrate
// share and scaled picture. The caps event does the setup: it groups the pads by what their peers
// accept, picks sizes, makes the cores and splits the bitrate. Each buffer then goes through the
// chain function, which scales and encodes for one pad after another, while the cores hand NAL
// units to nal_cb for pushing. The callbacks find the current buffer, its flags and the flow
// result in the element, whose mutex the chain holds for the whole frame.
GST_DEBUG_CATEGORY_STATIC(rux_h264encbs_debug);
#define GST_CAT_DEFAULT rux_h264encbs_debug

namespace
{

// The block is 15 bytes larger than the size told to the core, 1743 against 1728, so its start can
// move up to a 16-byte boundary and still leave the full size.
constexpr guint kOutputBlock = 1743;
constexpr guint kOutputSize = 1728;

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw,format = (string) I420,width = (int) [ 16, MAX ],"
                    "height = (int) [ 16, MAX ],framerate = (fraction) [ 0, MAX ]"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src_%u", GST_PAD_SRC, GST_PAD_REQUEST,
    GST_STATIC_CAPS("video/x-h264,width = (int) [ 16, MAX ],height = (int) [ 16, MAX ],"
                    "framerate = (fraction) [ 0, MAX ],stream-format = (string) byte-stream,"
                    "alignment = (string) nal"));

// GObject reserves property id 0, so the real ids start at 1.
enum {
  PAD_PROP_0,
  PAD_PROP_MAX_MBPS,
  PAD_PROP_MAX_STATIC_MBPS,
  PAD_PROP_LEVEL,
  PAD_PROP_QP,
  PAD_PROP_MIN_QP,
  PAD_PROP_MAX_QP,
  PAD_PROP_INTRA_PERIOD,
  PAD_PROP_GOP_SIZE,
  PAD_PROP_TEMPORAL_LEVELS,
  PAD_PROP_ACTIVE_TEMPORAL_LEVELS,
  PAD_PROP_BITRATE,
  PAD_PROP_MAX_REF_FRAMES,
};

enum { PROP_0, PROP_BITRATE, PROP_FRAMERATE, PROP_MAX_BYTES_PER_PACKET };

} // namespace

// ---- the encoder pad ----

#define RUX_TYPE_H264_ENC_PAD (rux_h264enc_pad_get_type())
G_DECLARE_FINAL_TYPE(RuxH264EncPad, rux_h264enc_pad, RUX, H264_ENC_PAD, GstPad)

struct _RuxH264EncPad {
  GstPad parent;
  // Null until setup_encpad makes a core, and null again when a size or its caps are refused. The
  // chain skips a pad in that state.
  rux_h264_enc_handle *enc_handle;
  // Handed to the core at creation. Its width and height are also the size scale_and_encode scales
  // to, so they must stay those of the core in enc_handle.
  rux_h264_enc_create_params cparams;
  rux_h264_enc_exec_params eparams;
  // Set to 1 by a key-frame request or a new core, and swapped back to 0 by the next encode.
  // Requests come in without the element's lock, hence the atomic access there.
  gint force_intra;
  // The pad's picture area against the largest one in use, 0 when its group is not in use. It is
  // the input of the bitrate split.
  gfloat relative_size;
  // The share the split gave this pad; here it only feeds the log, while eparams.bitrate carries
  // the rate itself.
  gfloat weight;
  // Warned once that it has no encoder.
  gboolean warned;
};

G_DEFINE_TYPE(RuxH264EncPad, rux_h264enc_pad, GST_TYPE_PAD)

namespace
{

// Only stores the value; nothing is sent to a running core from here. Fields of eparams go along
// with the next encoded frame, while level, temporal levels and reference frames wait in cparams
// until a core is made.
void rux_h264enc_pad_set_property(GObject *object, guint prop_id, const GValue *value,
                                  GParamSpec *pspec)
{
  RuxH264EncPad *pad = RUX_H264_ENC_PAD(object);
  switch (prop_id) {
  case PAD_PROP_MAX_MBPS:
    pad->eparams.max_mbps = g_value_get_uint(value);
    break;
  case PAD_PROP_MAX_STATIC_MBPS:
    pad->eparams.max_static_mbps = g_value_get_uint(value);
    break;
  case PAD_PROP_LEVEL:
    pad->cparams.level = g_value_get_uint(value);
    break;
  case PAD_PROP_QP:
    pad->eparams.qp = g_value_get_uint(value);
    break;
  case PAD_PROP_MIN_QP:
    pad->eparams.min_qp = g_value_get_uint(value);
    break;
  case PAD_PROP_MAX_QP:
    pad->eparams.max_qp = g_value_get_uint(value);
    break;
  case PAD_PROP_INTRA_PERIOD:
    pad->eparams.intra_period = g_value_get_uint(value);
    break;
  case PAD_PROP_GOP_SIZE:
    pad->eparams.gop_size = g_value_get_uint(value);
    break;
  case PAD_PROP_TEMPORAL_LEVELS:
    pad->cparams.temporal_levels = g_value_get_uint(value);
    break;
  case PAD_PROP_ACTIVE_TEMPORAL_LEVELS:
    pad->eparams.active_temporal_levels = g_value_get_int(value);
    break;
  case PAD_PROP_BITRATE:
    // The split of the element's rate decides.
    break;
  case PAD_PROP_MAX_REF_FRAMES:
    pad->cparams.num_ref_frames = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

void rux_h264enc_pad_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  RuxH264EncPad *pad = RUX_H264_ENC_PAD(object);
  switch (prop_id) {
  case PAD_PROP_MAX_MBPS:
    g_value_set_uint(value, pad->eparams.max_mbps);
    break;
  case PAD_PROP_MAX_STATIC_MBPS:
    g_value_set_uint(value, pad->eparams.max_static_mbps);
    break;
  case PAD_PROP_LEVEL:
    g_value_set_uint(value, pad->cparams.level);
    break;
  case PAD_PROP_QP:
    g_value_set_uint(value, pad->eparams.qp);
    break;
  case PAD_PROP_MIN_QP:
    g_value_set_uint(value, pad->eparams.min_qp);
    break;
  case PAD_PROP_MAX_QP:
    g_value_set_uint(value, pad->eparams.max_qp);
    break;
  case PAD_PROP_INTRA_PERIOD:
    g_value_set_uint(value, pad->eparams.intra_period);
    break;
  case PAD_PROP_GOP_SIZE:
    g_value_set_uint(value, pad->eparams.gop_size);
    break;
  case PAD_PROP_TEMPORAL_LEVELS:
    g_value_set_uint(value, pad->cparams.temporal_levels);
    break;
  case PAD_PROP_ACTIVE_TEMPORAL_LEVELS:
    g_value_set_int(value, pad->eparams.active_temporal_levels);
    break;
  case PAD_PROP_BITRATE:
    g_value_set_uint(value, 768);
    break;
  case PAD_PROP_MAX_REF_FRAMES:
    // Reads 0 until the first core is made; rux_h264enc_pad_src_setcaps then replaces the 0 with
    // the number it chose.
    g_value_set_uint(value, pad->cparams.num_ref_frames);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

// GObject may run dispose more than once, so the handle is cleared to keep a second run from
// destroying the same core again.
void rux_h264enc_pad_dispose(GObject *object)
{
  RuxH264EncPad *pad = RUX_H264_ENC_PAD(object);
  rux_h264_enc_destroy(pad->enc_handle);
  pad->enc_handle = nullptr;
  G_OBJECT_CLASS(rux_h264enc_pad_parent_class)->dispose(object);
}

// G_PARAM_STATIC_STRINGS makes GObject keep the three pointers instead of copying the text, so
// callers must pass literals or other strings that live as long as the class.
GParamSpec *uint_prop(const char *name, const char *nick, const char *blurb, guint min, guint max,
                      guint def)
{
  return g_param_spec_uint(name, nick, blurb, min, max, def,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

} // namespace

// The defaults given here are only announced, not applied, because no property has a construct
// flag. rux_h264enc_pad_init has to set the same values, so change both together.
static void rux_h264enc_pad_class_init(RuxH264EncPadClass *klass)
{
  GObjectClass *c = G_OBJECT_CLASS(klass);
  c->set_property = rux_h264enc_pad_set_property;
  c->get_property = rux_h264enc_pad_get_property;
  c->dispose = rux_h264enc_pad_dispose;
  g_object_class_install_property(c, PAD_PROP_MAX_MBPS,
                                  uint_prop("max-mbps", "Max Mbps",
                                            "Maximum allowed dynamic macroblocks per second", 1,
                                            G_MAXUINT, G_MAXUINT));
  g_object_class_install_property(c, PAD_PROP_MAX_STATIC_MBPS,
                                  uint_prop("max-static-mbps", "Max static Mbps",
                                            "Maximum allowed static macroblocks per second", 1,
                                            G_MAXUINT, G_MAXUINT));
  g_object_class_install_property(c, PAD_PROP_LEVEL,
                                  uint_prop("level", "Level",
                                            "Level indicator as defined by H.264. 13 = Level 1.3",
                                            10, 51, 40));
  g_object_class_install_property(
      c, PAD_PROP_QP,
      uint_prop("qp", "QP", "Forced quantization parameter for all frames. 52 = disable", 0, 52,
                52));
  g_object_class_install_property(
      c, PAD_PROP_MIN_QP,
      uint_prop("min-qp", "Min QP", "Minimum quantization parameter", 12, 51, 23));
  g_object_class_install_property(
      c, PAD_PROP_MAX_QP,
      uint_prop("max-qp", "Max QP", "Maximum quantization parameter", 12, 51, 43));
  g_object_class_install_property(
      c, PAD_PROP_INTRA_PERIOD,
      uint_prop("intra-period", "Intra period",
                "Number of frames between every intra frame. 0 = disable", 0, G_MAXUINT, 0));
  g_object_class_install_property(c, PAD_PROP_GOP_SIZE,
                                  uint_prop("gop-size", "GOP size",
                                            "Distance between two frames of lowest temporal level",
                                            1, 255, 1));
  g_object_class_install_property(
      c, PAD_PROP_TEMPORAL_LEVELS,
      uint_prop("temporal-levels", "Temporal levels", "Number of temporal levels", 1, 8, 1));
  g_object_class_install_property(
      c, PAD_PROP_ACTIVE_TEMPORAL_LEVELS,
      g_param_spec_int("active-temporal-levels", "Active temporal level",
                       "Number of active temporal levels (rest is skipped). -1 = all", -1, 8, -1,
                       GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      c, PAD_PROP_BITRATE,
      uint_prop("bitrate", "Bitrate", "Target video bitrate (in kbps)", 1, G_MAXUINT, 768));
  g_object_class_install_property(c, PAD_PROP_MAX_REF_FRAMES,
                                  uint_prop("max-ref-frames", "Max reference frames",
                                            "Maximum number of reference frames. 0 = guess.", 0, 16,
                                            0));
}

static void rux_h264enc_pad_init(RuxH264EncPad *pad)
{
  // The core's own defaults come first and fill the fields this element does not know; the lines
  // after them then override the ones it exposes as properties. In the other order the overrides
  // would be lost. Size, context and callbacks are added later, when the pad's caps are known.
  rux_h264_enc_default_create_params(&pad->cparams);
  rux_h264_enc_default_exec_params(&pad->eparams);
  // 0 means not chosen: the number is taken from the temporal levels when the core is made.
  pad->cparams.num_ref_frames = 0;
  pad->cparams.temporal_levels = 1;
  pad->cparams.level = 40;
  pad->eparams.intra_period = 0;
  pad->eparams.min_qp = 23;
  pad->eparams.max_qp = 43;
  pad->eparams.qp = 52;
  pad->eparams.bitrate = 768;
  pad->eparams.gop_size = 1;
  pad->eparams.max_bytes_per_packet = 1344;
  pad->eparams.max_mbps = pad->eparams.max_static_mbps = G_MAXUINT32;
  pad->eparams.active_temporal_levels = -1;
  pad->eparams.enable_frame_skip = 0;
  pad->eparams.vevo = nullptr;
}

// ---- the element ----

#define RUX_TYPE_H264_ENCBS (rux_h264_encbs_get_type())
G_DECLARE_FINAL_TYPE(RuxH264EncBS, rux_h264_encbs, RUX, H264_ENCBS, GstElement)
#define RUX_IS_H264ENCBS(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), RUX_TYPE_H264_ENCBS))

struct _RuxH264EncBS {
  GstElement parent;
  // Borrowed: the element owns the pad from gst_element_add_pad on.
  GstPad *sinkpad;
  // Every requested pad in order of request, also those that have no resolution group. The list
  // holds no references of its own.
  GList *encpads;
  // Pad requests and releases, caps and the chain.
  GMutex lock;
  GstClockTime cur_ts, prev_ts;
  // output_mem is the address to free, output the 16-byte aligned one inside it. All pads share
  // this one block, which works because they are encoded one after another under the lock and
  // nal_cb copies each unit out.
  guint8 *output_mem;
  guint8 *output;
  // Borrowed from the chain for one frame so that nal_cb can copy its timestamps; null between
  // frames.
  GstBuffer *cur_buf;
  // Flags for the next NAL unit, taken from the input buffer and reduced once the first push has
  // succeeded.
  GstBufferFlags cur_flags;
  // Result of the current frame. The callbacks set it, the chain resets it before encoding and
  // returns it afterwards.
  GstFlowReturn flow;
  gint fps_n, fps_d;
  // Starts as fps_n / fps_d and then follows the buffer timestamps, so it can drift away from the
  // caps. It is -1 before the first caps.
  gfloat framerate;
  guint bitrate;
  guint max_bytes_per_packet;
  // Size of the raw input. GObject zero-fills the instance, and the chain takes a width of 0 as
  // not negotiated.
  gint width, height;
  GstVideoInfo info;
  gint next_pad_index;
  // Owned list with one entry for each pad whose peer gave a usable size range. Each sink caps
  // event rebuilds it, and releasing a pad takes that pad's entry out.
  GList *groups;
};

static void rux_h264encbs_child_proxy_init(gpointer g_iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(RuxH264EncBS, rux_h264_encbs, GST_TYPE_ELEMENT,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_CHILD_PROXY, rux_h264encbs_child_proxy_init))

namespace
{

// Takes no reference and needs the pad to be inside the element. During encoding that holds, since
// release_pad must get the lock before it can remove a pad.
RuxH264EncBS *element_of(RuxH264EncPad *pad)
{
  return RUX_H264_ENCBS(GST_OBJECT_PARENT(pad));
}

// The context is the pad stored in cparams. Severity 2 posts an element error and marks the
// frame's flow as failed, so nal_cb drops what still comes and the chain returns the error
// upstream. Any other severity is only logged.
gint32 report_error_cb(void *context, gint32 severity, const char *, gint32, const char *message)
{
  RuxH264EncPad *pad = static_cast<RuxH264EncPad *>(context);
  RuxH264EncBS *self = element_of(pad);
  if (severity == 2) {
    GST_ERROR_OBJECT(self, "Encoder core reported: %s", message);
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, (NULL), ("%s", message));
    self->flow = GST_FLOW_ERROR;
  } else {
    GST_INFO_OBJECT(self, "Encoder core reported: %s", message);
  }
  return severity;
}

// Called by the core while rux_h264_enc_execute runs, so the lock is held and cur_buf is set.
// After a failed push or a core error, the remaining units of this frame are dropped, also those
// for other pads, because the flow result is shared.
void nal_cb(const guint8 *nal, guint32 length, guint32, guint32, guint32 end_of_picture,
            void *context)
{
  RuxH264EncPad *pad = static_cast<RuxH264EncPad *>(context);
  RuxH264EncBS *self = element_of(pad);
  if (self->flow != GST_FLOW_OK || length < 5)
    return;
  // nal[4] is the header byte behind a four-byte start code, which is why units under 5 bytes were
  // turned away above. A header of 0x65 is logged as type 5 and priority 3.
  GST_DEBUG_OBJECT(self, "Push NAL unit at pad %s:%s (size %u, type %d, pri %d)",
                   GST_DEBUG_PAD_NAME(pad), length, nal[4] & 0x1f, (nal[4] >> 5) & 3);
  // A copy is needed because the memory belongs to the core's side and the output block is used
  // again, while downstream may keep the buffer for long.
  GstBuffer *out = gst_buffer_new_memdup(nal, length);
  gst_buffer_copy_into(out, self->cur_buf, GST_BUFFER_COPY_TIMESTAMPS, 0, -1);
  // This assignment replaces all flags of the new buffer, so the marker can only be added after
  // it. The chain has already removed the input's own marker, which leaves the marker to the unit
  // that ends the picture.
  GST_BUFFER_FLAGS(out) = self->cur_flags;
  if (end_of_picture)
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_MARKER);
  self->flow = gst_pad_push(GST_PAD(pad), out);
  // A discontinuity or gap is told once: after the first successful push the later units of the
  // frame go out without these flags.
  if (self->flow == GST_FLOW_OK)
    self->cur_flags =
        GstBufferFlags(self->cur_flags & ~(GST_BUFFER_FLAG_DISCONT | GST_BUFFER_FLAG_GAP));
  else
    GST_WARNING_OBJECT(self, "gst_pad_push returned %s. padname = %s",
                       gst_flow_get_name(self->flow), GST_PAD_NAME(pad));
}

// Called with the lock held. FALSE when the pad cannot code that size.
gboolean rux_h264enc_pad_src_setcaps(RuxH264EncBS *self, RuxH264EncPad *pad, GstCaps *caps)
{
  g_return_val_if_fail(caps, FALSE);
  g_return_val_if_fail(gst_caps_is_fixed(caps), FALSE);
  GstStructure *s = gst_caps_get_structure(caps, 0);
  gint w, h;
  if (!gst_structure_has_name(s, "video/x-h264") || !gst_structure_get_int(s, "width", &w) ||
      !gst_structure_get_int(s, "height", &h))
    return FALSE;
  // Any smaller size is reachable: an odd difference is cropped unevenly.
  if (self->width < w || self->height < h) {
    GST_WARNING_OBJECT(self, "Cannot transform and encode from %dx%d to %dx%d", self->width,
                       self->height, w, h);
    return FALSE;
  }
  pad->cparams.width = w;
  pad->cparams.height = h;
  pad->cparams.context = pad;
  pad->cparams.report_error_cb = report_error_cb;
  pad->cparams.nal_cb = nal_cb;
  // Reference frames default to one per temporal level, so 3 levels without an explicit setting
  // give 3 reference frames.
  if (pad->cparams.num_ref_frames == 0)
    pad->cparams.num_ref_frames = pad->cparams.temporal_levels;
  GST_INFO_OBJECT(self, "Create encoder for pad %s:%s, resolution %dx%d", GST_DEBUG_PAD_NAME(pad),
                  w, h);
  GST_DEBUG_OBJECT(self,
                   "Encoder parameters: width %d, height %d, ref frames %d, temporal levels %d", w,
                   h, pad->cparams.num_ref_frames, pad->cparams.temporal_levels);
  // The size is a creation parameter, so another size needs another core. The old one goes first,
  // and enc_handle is overwritten with the result of the create call, null on failure.
  rux_h264_enc_destroy(pad->enc_handle);
  // Makes the first picture of the new core an intra picture, since a receiver has nothing earlier
  // in this size to refer to.
  pad->force_intra = 1;
  pad->warned = FALSE;
  pad->enc_handle = rux_h264_enc_create(&pad->cparams);
  if (!pad->enc_handle) {
    GST_ERROR_OBJECT(self, "Unable to allocate core encoder for pad %s:%s",
                     GST_DEBUG_PAD_NAME(pad));
    return FALSE;
  }
  return TRUE;
}

// Asks what the pad and its peer both accept and records it as a smallest and a largest size. A
// pad without a peer has no allowed caps and gets no group, so the chain does not visit it until a
// later caps event finds it linked.
void add_resolution_group(RuxH264EncBS *self, RuxH264EncPad *pad)
{
  GstCaps *allowed = gst_pad_get_allowed_caps(GST_PAD(pad));
  if (!allowed || gst_caps_is_empty(allowed)) {
    GST_WARNING_OBJECT(self, "Unable to find resolution group on pad %s:%s",
                       GST_DEBUG_PAD_NAME(pad));
    if (allowed)
      gst_caps_unref(allowed);
    return;
  }
  // Only the first structure counts, which is the one caps put first by preference.
  GstStructure *s = gst_caps_get_structure(allowed, 0);
  // The first index is the field, 0 for width and 1 for height; the second is 0 for the minimum
  // and 1 for the maximum. A fixed width of 640 is stored as 640 and 640, a range as its two ends.
  // A missing field or another type, such as a list, clears ok, and the array is then not read.
  gint bounds[2][2];
  const char *fields[2] = {"width", "height"};
  bool ok = true;
  for (int i = 0; i < 2 && ok; i++) {
    const GValue *v = gst_structure_get_value(s, fields[i]);
    if (v && G_VALUE_HOLDS_INT(v)) {
      bounds[i][0] = bounds[i][1] = g_value_get_int(v);
    } else if (v && GST_VALUE_HOLDS_INT_RANGE(v)) {
      bounds[i][0] = gst_value_get_int_range_min(v);
      bounds[i][1] = gst_value_get_int_range_max(v);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    gchar *text = gst_caps_to_string(allowed);
    GST_WARNING_OBJECT(self, "Unexepected caps %s on pad %s:%s\n", text, GST_DEBUG_PAD_NAME(pad));
    g_free(text);
  } else {
    GST_DEBUG_OBJECT(self, "Adding resolution group [%dx%d, %dx%d] for pad %s:%s", bounds[0][0],
                     bounds[1][0], bounds[0][1], bounds[1][1], GST_DEBUG_PAD_NAME(pad));
    self->groups = resolution_group_add(self->groups, bounds[0][0], bounds[1][0], bounds[0][1],
                                        bounds[1][1], pad);
  }
  gst_caps_unref(allowed);
}

// Builds the groups anew for the current input size; width and height must already be set. The
// order matters: all pads are added before the list is sorted and filled, and a size is selected
// before in_use, width and height are read for the relative sizes.
void setup_resolution_groups(RuxH264EncBS *self)
{
  resolution_groups_free(self->groups);
  self->groups = nullptr;
  for (GList *l = self->encpads; l; l = l->next)
    add_resolution_group(self, RUX_H264_ENC_PAD(l->data));
  self->groups = resolution_groups_sort_and_fill(self->groups);
  resolution_groups_select(self->width, self->height, self->groups);
  gint32 largest = 0;
  for (GList *l = self->groups; l; l = l->next) {
    auto *g = static_cast<RuxResolutionGroup *>(l->data);
    if (g->in_use)
      largest = MAX(largest, resolution_area(g->width, g->height));
  }
  for (GList *l = self->groups; l; l = l->next) {
    auto *g = static_cast<RuxResolutionGroup *>(l->data);
    RuxH264EncPad *pad = RUX_H264_ENC_PAD(g->pad);
    if (g->in_use) {
      // With largest at 921600, a 640x360 group gets 230401 / 921601, about 0.25. Adding 1 on both
      // sides keeps the divisor from being 0.
      pad->relative_size =
          static_cast<gfloat>(g->width * g->height + 1) / static_cast<gfloat>(largest + 1);
      GST_DEBUG_OBJECT(self, "group %dx%d has relative size %.2f", g->width, g->height,
                       pad->relative_size);
    } else {
      pad->relative_size = 0;
    }
  }
}

// Gives the pad of one group its core and its source caps. A failure here stays with this pad: it
// ends up without a core, and the other pads go on.
void setup_encpad(RuxH264EncBS *self, RuxResolutionGroup *g)
{
  RuxH264EncPad *pad = RUX_H264_ENC_PAD(g->pad);
  if (g->in_use) {
    GstCaps *caps = gst_caps_new_simple("video/x-h264", "width", G_TYPE_INT, g->width, "height",
                                        G_TYPE_INT, g->height, "framerate", GST_TYPE_FRACTION,
                                        self->fps_n, self->fps_d, "stream-format", G_TYPE_STRING,
                                        "byte-stream", "alignment", G_TYPE_STRING, "nal", NULL);
    GstCaps *current = gst_pad_get_current_caps(GST_PAD(pad));
    // When the same input caps arrive again, the running core is kept, which avoids a needless new
    // start with an intra picture. The frame rate is part of the comparison, so a new rate makes a
    // new core even at the same size.
    const bool same = current && gst_caps_is_equal(current, caps) && pad->enc_handle;
    if (!same &&
        (!rux_h264enc_pad_src_setcaps(self, pad, caps) || !gst_pad_set_caps(GST_PAD(pad), caps))) {
      gchar *text = gst_caps_to_string(caps);
      GST_WARNING_OBJECT(self, "Not able to set caps %s for pad %s:%s", text,
                         GST_DEBUG_PAD_NAME(pad));
      g_free(text);
      // A pad whose caps were refused codes nothing.
      rux_h264_enc_destroy(pad->enc_handle);
      pad->enc_handle = nullptr;
    }
    if (current)
      gst_caps_unref(current);
    gst_caps_unref(caps);
  } else {
    GST_DEBUG_OBJECT(self, "Pad %s:%s is not in use, skip setup", GST_DEBUG_PAD_NAME(pad));
  }
  // This is done for kept cores too, because the sink caps handler has just replaced the output
  // block and the address from before is no longer valid.
  pad->eparams.output = self->output;
  pad->eparams.output_size = kOutputSize;
}

// Splits the element's total rate over the groups by relative size. The vectors run parallel to
// the groups list, so entry i belongs to the i-th group in both loops. Groups not in use stay in
// the list with size 0 to keep the positions matched.
void configure_bitrates(RuxH264EncBS *self)
{
  std::vector<gfloat> relative, weights;
  for (GList *l = self->groups; l; l = l->next) {
    auto *g = static_cast<RuxResolutionGroup *>(l->data);
    relative.push_back(g->in_use ? RUX_H264_ENC_PAD(g->pad)->relative_size : 0.0f);
  }
  weights.resize(relative.size());
  std::vector<guint> rates(relative.size());
  rux_simulcast_split_bitrate(relative.data(), relative.size(), self->bitrate, weights.data(),
                              rates.data());
  size_t i = 0;
  for (GList *l = self->groups; l; l = l->next, i++) {
    auto *g = static_cast<RuxResolutionGroup *>(l->data);
    RuxH264EncPad *pad = RUX_H264_ENC_PAD(g->pad);
    pad->weight = weights[i];
    pad->eparams.bitrate = rates[i];
    GST_INFO_OBJECT(self, "Resolution %dx%d (%.2f%%) -> Bitrate %d kbps (%.2f%%)", g->width,
                    g->height, pad->relative_size, pad->eparams.bitrate, pad->weight);
  }
}

// Checks everything before it takes the lock, so caps that are refused leave the former setup
// untouched. The steps under the lock depend on each other: the input size is needed to select
// groups, the groups to make the cores, and the relative sizes to split the bitrate. A pad that
// gets no core does not make the caps fail.
gboolean rux_h264encbs_sink_setcaps(RuxH264EncBS *self, GstCaps *caps)
{
  g_return_val_if_fail(caps, FALSE);
  g_return_val_if_fail(gst_caps_is_fixed(caps), FALSE);
  GstStructure *s = gst_caps_get_structure(caps, 0);
  const gchar *format = gst_structure_get_string(s, "format");
  gint w, h, n, d;
  GstVideoInfo info;
  if (!gst_structure_has_name(s, "video/x-raw") || g_strcmp0(format, "I420") != 0 ||
      !gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h) ||
      !gst_structure_get_fraction(s, "framerate", &n, &d) || d == 0 ||
      !gst_video_info_from_caps(&info, caps))
    return FALSE;
  g_mutex_lock(&self->lock);
  self->width = w;
  self->height = h;
  self->info = info;
  self->fps_n = n;
  self->fps_d = d;
  // The zero denominator was ruled out above. A rate of 30000/1001 gives about 29.97, and 0/1
  // gives 0, which the first usable pair of timestamps replaces.
  self->framerate = static_cast<gfloat>(n) / static_cast<gfloat>(d);
  g_free(self->output_mem);
  self->output_mem = static_cast<guint8 *>(g_try_malloc(kOutputBlock));
  if (!self->output_mem) {
    self->output = nullptr;
    g_mutex_unlock(&self->lock);
    return FALSE;
  }
  self->output = reinterpret_cast<guint8 *>((reinterpret_cast<guintptr>(self->output_mem) + 15) &
                                            ~guintptr(15));
  setup_resolution_groups(self);
  for (GList *l = self->groups; l; l = l->next)
    setup_encpad(self, static_cast<RuxResolutionGroup *>(l->data));
  configure_bitrates(self);
  g_mutex_unlock(&self->lock);
  return TRUE;
}

// Compares the distance of two neighbouring buffers with the rate in use and changes the rate only
// when it is clearly off. Both buffers need a valid time; a buffer without one also stops the
// estimate for the buffer after it.
void update_instantaneous_fps(RuxH264EncBS *self, GstBuffer *buf)
{
  self->cur_ts = GST_BUFFER_PTS(buf);
  if (GST_CLOCK_TIME_IS_VALID(self->cur_ts) && GST_CLOCK_TIME_IS_VALID(self->prev_ts)) {
    // Whole milliseconds. Two buffers less than 1 ms apart give 0, which becomes an infinite rate
    // and is cut to 60 below.
    const gint64 d =
        (static_cast<gint64>(self->cur_ts) - static_cast<gint64>(self->prev_ts)) / 1000000;
    gfloat f = d == 0 ? INFINITY : 1000.0f / static_cast<gfloat>(d);
    GST_DEBUG_OBJECT(self, "current instantaneous framerate into encoder: %f", f);
    // At a rate of 30 the accepted band is 21 to 33. A distance of 33 ms gives 30.3 and changes
    // nothing, while 66 ms gives 15.2 and becomes the new rate. The wide band keeps timestamp
    // jitter from moving the rate on every frame. A new rate is held between 1 and 60.
    if (f < 0.7f * self->framerate || f > 1.1f * self->framerate) {
      f = f > 60 ? 60 : f < 1 ? 1 : f;
      GST_DEBUG_OBJECT(self, "updating encoder with re-estimate framerate: %f (was: %lf)", f,
                       static_cast<double>(self->framerate));
      self->framerate = f;
    }
  }
  self->prev_ts = self->cur_ts;
}

// Plain decimation by s with centre cropping.
void downscale(const guint8 *src, guint8 *dst, gint W, gint H, gint left, gint right, gint top,
               gint bottom, gint s)
{
  // Chroma has half the resolution, so its crop offsets are left / 2 and top / 2. Odd values would
  // shift colour against brightness.
  g_return_if_fail(!((left % 2) || (top % 2)));
  const gint ow = (W - left - right) / s, oh = (H - top - bottom) / s;
  for (gint y = 0; y < oh; y++)
    for (gint x = 0; x < ow; x++)
      dst[static_cast<gsize>(y) * ow + x] = src[static_cast<gsize>(top + y * s) * W + left + x * s];
  const gsize src_plane = static_cast<gsize>(W) * H, dst_plane = static_cast<gsize>(ow) * oh;
  for (int p = 0; p < 2; p++) {
    // Each chroma plane holds a quarter of the luma samples, so the second one starts a quarter
    // plane after the first. The step s is the same as for luma, as both sides are already halved.
    const guint8 *cs = src + src_plane + p * (src_plane / 4);
    guint8 *cd = dst + dst_plane + p * (dst_plane / 4);
    for (gint y = 0; y < oh / 2; y++)
      for (gint x = 0; x < ow / 2; x++)
        cd[static_cast<gsize>(y) * (ow / 2) + x] =
            cs[static_cast<gsize>(top / 2 + y * s) * (W / 2) + left / 2 + x * s];
  }
}

// Returns the core's result, or 0 when no memory was left for the scaled picture. The chain tests
// bit 0 of these results, so 0 counts as not encoded. A picture that already has the pad's size
// goes to the core without a copy.
gint scale_and_encode(RuxH264EncBS *self, RuxH264EncPad *pad, const guint8 *picture)
{
  const gint W = self->width, H = self->height;
  const gint w = static_cast<gint>(pad->cparams.width), h = static_cast<gint>(pad->cparams.height);
  guint8 *block = nullptr;
  const guint8 *input = picture;
  if (w != W || h != H) {
    // The smaller of the two ratios makes the scaled area fit in both directions, and the rest is
    // cropped. 1280x720 to 480x270 gives s = 2, with 160 columns cut on each side and 90 rows at
    // top and bottom.
    const gint s = MIN(W / w, H / h);
    // An odd difference leaves the extra line on the right or bottom, so the size is coded.
    const gint left = ((W - w * s) / 2) & ~1, top = ((H - h * s) / 2) & ~1;
    const gint right = W - w * s - left, bottom = H - h * s - top;
    GST_LOG_OBJECT(self, "Scale input %ux%u to %ux%u", W, H, w, h);
    // The extra 15 bytes leave room to move the start up to a 16-byte boundary.
    const gsize size = static_cast<gsize>(w) * h * 3 / 2 + 15;
    block = static_cast<guint8 *>(g_try_malloc(size));
    if (!block) {
      GST_WARNING_OBJECT(self,
                         "Failed allocating %u bytes for scaled (aligned) input buffer. Skip "
                         "encoding",
                         static_cast<guint>(size));
      return 0;
    }
    guint8 *aligned =
        reinterpret_cast<guint8 *>((reinterpret_cast<guintptr>(block) + 15) & ~guintptr(15));
    downscale(picture, aligned, W, H, left, right, top, bottom, s);
    input = aligned;
  }
  // Rounds to the nearest whole number, so 29.97 is passed as 30.
  pad->eparams.framerate = static_cast<guint32>(self->framerate + 0.5f);
  pad->eparams.input = input;
  // Reads and clears the request in one step, so one that arrives just after it is kept for the
  // next frame. It comes after the allocation, so a frame skipped for lack of memory does not use
  // the request up.
  pad->eparams.intra = g_atomic_int_exchange(&pad->force_intra, 0);
  pad->eparams.max_bytes_per_packet = self->max_bytes_per_packet;
  GST_DEBUG_OBJECT(self,
                   "Execute encode frame with parameters: intra %d, bitrate %u (%.2f), framerate "
                   "%u, max_mbps %u, max_static_mbps %u, active levels %d",
                   pad->eparams.intra, pad->eparams.bitrate, pad->weight, pad->eparams.framerate,
                   pad->eparams.max_mbps, pad->eparams.max_static_mbps,
                   pad->eparams.active_temporal_levels);
  // The NAL units of this picture leave through nal_cb during this call, so input must stay valid
  // until it returns.
  const gint result = rux_h264_enc_execute(pad->enc_handle, &pad->eparams);
  GST_DEBUG_OBJECT(self, "Execute returned %d", result);
  // The picture is freed or unmapped soon after, so no pointer to it is left in the parameters.
  pad->eparams.input = nullptr;
  g_free(block);
  return result;
}

// Owns buf and gives it back on every path. The lock is held from here through all the pushes, so
// caps changes and pad requests or releases wait until the frame is done.
GstFlowReturn rux_h264encbs_chain(GstPad *, GstObject *parent, GstBuffer *buf)
{
  RuxH264EncBS *self = RUX_H264_ENCBS(parent);
  g_mutex_lock(&self->lock);
  const gsize needed = static_cast<gsize>(self->width) * self->height * 3 / 2;
  // Before any caps the answer is not negotiated. A buffer that is too short, below 460800 bytes
  // for 640x480, is dropped with OK so that one bad frame does not stop the stream.
  if (self->width <= 0 || gst_buffer_get_size(buf) < needed) {
    GST_WARNING_OBJECT(self, "GST_BUFFER_SIZE(buf) = %u",
                       static_cast<guint>(gst_buffer_get_size(buf)));
    g_mutex_unlock(&self->lock);
    gst_buffer_unref(buf);
    return self->width <= 0 ? GST_FLOW_NOT_NEGOTIATED : GST_FLOW_OK;
  }
  update_instantaneous_fps(self, buf);
  self->cur_buf = buf;
  // The input's marker is taken off because one frame becomes several units, and only the last of
  // them may carry it.
  self->cur_flags = GstBufferFlags(GST_BUFFER_FLAGS(buf) & ~GST_BUFFER_FLAG_MARKER);
  self->flow = GST_FLOW_OK;
  // Collects the results of all groups by OR, where bit 0 stands for success. The warning below
  // therefore appears only when no group set that bit.
  gint code = 0;
  {
    RuxI420Input picture(GST_ELEMENT(self), buf, &self->info);
    if (!picture.data()) {
      self->cur_buf = nullptr;
      g_mutex_unlock(&self->lock);
      gst_buffer_unref(buf);
      return GST_FLOW_OK;
    }
    for (GList *l = self->groups; l; l = l->next) {
      auto *g = static_cast<RuxResolutionGroup *>(l->data);
      RuxH264EncPad *pad = RUX_H264_ENC_PAD(g->pad);
      if (!g->in_use) {
        GST_DEBUG_OBJECT(self, "Pad %s:%s is not in use", GST_DEBUG_PAD_NAME(pad));
        // A group that is not in use counts as handled, so idle pads alone do not cause the
        // warning about a failed encode.
        code |= 1;
      } else if (!pad->enc_handle) {
        if (!pad->warned)
          GST_WARNING_OBJECT(self, "Pad %s:%s has no encoder, skipped", GST_DEBUG_PAD_NAME(pad));
        // Set after the first message, so a pad without a core does not log on every frame. The
        // next attempt to make a core that gets as far as replacing the old one clears it.
        pad->warned = TRUE;
      } else {
        GST_DEBUG_OBJECT(self, "Process video for pad %s:%s", GST_DEBUG_PAD_NAME(pad));
        code |= scale_and_encode(self, pad, picture.data());
      }
    }
  }
  self->cur_buf = nullptr;
  // Copied while the lock is still held, because another thread may change the field after the
  // unlock.
  const GstFlowReturn flow = self->flow;
  if (flow == GST_FLOW_OK) {
    if (!(code & 1))
      GST_WARNING_OBJECT(self, "rux_h264_enc_execute failed (code = %d).", code);
    GST_DEBUG_OBJECT(self, "Processed a frame");
  }
  g_mutex_unlock(&self->lock);
  // The block above has closed, so picture has already released its mapping when the buffer is
  // given back.
  gst_buffer_unref(buf);
  return flow;
}

// Raw caps end here, since each source pad has caps of its own that setup_encpad sends. All other
// events, such as segment and end of stream, get the default handling. caps belongs to the event,
// so the event is released only after the setup has used it.
gboolean rux_h264encbs_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH264EncBS *self = RUX_H264_ENCBS(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps *caps;
    gst_event_parse_caps(event, &caps);
    const gboolean ok = rux_h264encbs_sink_setcaps(self, caps);
    gst_event_unref(event);
    return ok;
  }
  return gst_pad_event_default(pad, parent, event);
}

// A picture loss request marks only this pad and ends here; other events go upstream through the
// sink pad. Several requests before the next frame lead to one intra picture.
gboolean rux_h264enc_pad_src_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH264EncBS *self = RUX_H264_ENCBS(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && gst_event_has_name(event, "rtcp-pli")) {
    // Do not take the element's lock here: the chain holds it while pushing, and a peer that sends
    // this event from inside the push would block on itself.
    g_atomic_int_set(&RUX_H264_ENC_PAD(pad)->force_intra, 1);
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_push_event(self->sinkpad, event);
}

// Makes the pad ready before it is shown: its event function is set, it is activated and it has
// the sticky events before it joins the element. It has no core yet; that comes with the grouping
// done for sink caps.
GstPad *rux_h264encbs_request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *name,
                                      const GstCaps *)
{
  g_return_val_if_fail(RUX_IS_H264ENCBS(element), nullptr);
  g_return_val_if_fail(templ != NULL, nullptr);
  RuxH264EncBS *self = RUX_H264_ENCBS(element);
  GST_DEBUG_OBJECT(self, "Trying to request pad with name %s", name ? name : "(null)");
  if (GST_PAD_TEMPLATE_DIRECTION(templ) != GST_PAD_SRC) {
    GST_WARNING_OBJECT(self, "Requested pad is not a src pad");
    return nullptr;
  }
  if (templ != gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element), "src_%u")) {
    GST_WARNING_OBJECT(self, "This is not our template");
    return nullptr;
  }
  g_mutex_lock(&self->lock);
  gint number;
  // The number is read after the four characters of "src_". Asking for src_5 moves the next free
  // number to 6, so a later request without a name gets src_6; asking for src_2 afterwards leaves
  // it at 6.
  if (name && strlen(name) > 4 && sscanf(name + 4, "%d", &number) == 1 && number >= 0) {
    if (self->next_pad_index <= number)
      self->next_pad_index = number + 1;
  } else {
    number = self->next_pad_index++;
  }
  gchar *pad_name = g_strdup_printf("src_%d", number);
  if (gst_element_get_static_pad(element, pad_name)) {
    g_mutex_unlock(&self->lock);
    GST_WARNING_OBJECT(self, "Pad %s already exists", pad_name);
    g_free(pad_name);
    return nullptr;
  }
  GstPad *pad = GST_PAD(g_object_new(RUX_TYPE_H264_ENC_PAD, "name", pad_name, "direction",
                                     GST_PAD_SRC, "template", templ, NULL));
  g_free(pad_name);
  gst_pad_set_event_function(pad, rux_h264enc_pad_src_event);
  gst_pad_use_fixed_caps(pad);
  GST_INFO_OBJECT(self, "Created pad with name %s", GST_PAD_NAME(pad));
  self->encpads = g_list_append(self->encpads, pad);
  gst_pad_set_active(pad, TRUE);
  // A pad made mid-stream starts with the stream and segment of the input.
  gst_pad_sticky_events_foreach(
      self->sinkpad,
      [](GstPad *, GstEvent **event, gpointer p) -> gboolean {
        // The sink's caps describe raw video and would be wrong on this pad, which gets H.264 caps
        // from setup_encpad.
        if (GST_EVENT_TYPE(*event) != GST_EVENT_CAPS)
          gst_pad_store_sticky_event(GST_PAD(p), *event);
        return TRUE;
      },
      pad);
  gst_element_add_pad(element, pad);
  g_mutex_unlock(&self->lock);
  // Emitted after the unlock, because handlers may call the child proxy functions, which take the
  // same lock.
  gst_child_proxy_child_added(GST_CHILD_PROXY(element), G_OBJECT(pad), GST_OBJECT_NAME(pad));
  return pad;
}

// Waiting for the lock lets a running frame finish first, so the core is not in use when the pad
// leaves. A pad that is not in the list is left alone with a warning.
void rux_h264encbs_release_pad(GstElement *element, GstPad *pad)
{
  RuxH264EncBS *self = RUX_H264_ENCBS(element);
  GST_DEBUG_OBJECT(self, "Trying to release pad %s:%s", GST_DEBUG_PAD_NAME(pad));
  g_mutex_lock(&self->lock);
  GList *l = g_list_find(self->encpads, pad);
  if (!l) {
    g_mutex_unlock(&self->lock);
    GST_WARNING_OBJECT(self, "Unknow pad %s:%s", GST_DEBUG_PAD_NAME(pad));
    return;
  }
  self->encpads = g_list_delete_link(self->encpads, l);
  // The pad leaves its group at once: it is never encoded for again.
  for (GList *g = self->groups; g;) {
    // Fetched before the entry may be deleted, since the link is freed with it.
    GList *next = g->next;
    auto *group = static_cast<RuxResolutionGroup *>(g->data);
    if (group->pad == pad) {
      resolution_group_free(group);
      self->groups = g_list_delete_link(self->groups, g);
    }
    g = next;
  }
  // Removing the pad drops the element's reference, which may be the last one. This extra
  // reference keeps the pad alive for the signal and the log line below.
  gst_object_ref(pad);
  gst_element_remove_pad(element, pad);
  g_mutex_unlock(&self->lock);
  gst_child_proxy_child_removed(GST_CHILD_PROXY(element), G_OBJECT(pad), GST_OBJECT_NAME(pad));
  GST_INFO_OBJECT(self, "Released pad %s:%s", GST_DEBUG_PAD_NAME(pad));
  gst_object_unref(pad);
}

void rux_h264encbs_set_property(GObject *object, guint prop_id, const GValue *value,
                                GParamSpec *pspec)
{
  RuxH264EncBS *self = RUX_H264_ENCBS(object);
  switch (prop_id) {
  case PROP_BITRATE:
    self->bitrate = g_value_get_uint(value);
    break;
  case PROP_MAX_BYTES_PER_PACKET:
    // scale_and_encode copies this into the pad's parameters for each frame, so a new limit counts
    // from the next one.
    self->max_bytes_per_packet = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

void rux_h264encbs_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  RuxH264EncBS *self = RUX_H264_ENCBS(object);
  switch (prop_id) {
  case PROP_BITRATE:
    g_value_set_uint(value, self->bitrate);
    break;
  case PROP_FRAMERATE:
    // The field is -1 before the first caps; MAX turns that into 0, and 0.5 is then cut to 0. A
    // rate of 29.97 reads as 30.
    g_value_set_uint(value, static_cast<guint>(MAX(self->framerate, 0.0f) + 0.5f));
    break;
  case PROP_MAX_BYTES_PER_PACKET:
    g_value_set_uint(value, self->max_bytes_per_packet);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

// Ends the cores and groups but leaves the pads listed, since the parent's dispose still hands
// them to release_pad. As dispose may run again, each pointer is cleared once its target is gone.
void rux_h264encbs_dispose(GObject *object)
{
  RuxH264EncBS *self = RUX_H264_ENCBS(object);
  for (GList *l = self->encpads; l; l = l->next) {
    RuxH264EncPad *pad = RUX_H264_ENC_PAD(l->data);
    rux_h264_enc_destroy(pad->enc_handle);
    pad->enc_handle = nullptr;
  }
  // The pads themselves go through release_pad when the parent disposes.
  resolution_groups_free(self->groups);
  self->groups = nullptr;
  g_clear_pointer(&self->output_mem, g_free);
  self->output = nullptr;
  G_OBJECT_CLASS(rux_h264_encbs_parent_class)->dispose(object);
}

void rux_h264encbs_finalize(GObject *object)
{
  // Only here, not in dispose: release_pad still takes the lock while the parent disposes.
  g_mutex_clear(&RUX_H264_ENCBS(object)->lock);
  G_OBJECT_CLASS(rux_h264_encbs_parent_class)->finalize(object);
}

// Returns a new reference that the caller must drop, taken under the lock so that the pad cannot
// vanish in between. An index past the end gives null.
GObject *rux_h264encbs_child_proxy_get_child_by_index(GstChildProxy *proxy, guint index)
{
  RuxH264EncBS *self = RUX_H264_ENCBS(proxy);
  g_mutex_lock(&self->lock);
  gpointer pad = g_list_nth_data(self->encpads, index);
  if (pad)
    gst_object_ref(pad);
  g_mutex_unlock(&self->lock);
  return G_OBJECT(pad);
}

// The count may be out of date as soon as the lock is released, so a caller that loops up to it
// must still expect null for an index.
guint rux_h264encbs_child_proxy_get_children_count(GstChildProxy *proxy)
{
  RuxH264EncBS *self = RUX_H264_ENCBS(proxy);
  g_mutex_lock(&self->lock);
  const guint n = g_list_length(self->encpads);
  g_mutex_unlock(&self->lock);
  GST_DEBUG_OBJECT(self, "children count: %d", n);
  return n;
}

} // namespace

// With these two functions the proxy's default lookup can find a pad by name, so pad properties
// can be set through the element, for example src_0::max-qp.
static void rux_h264encbs_child_proxy_init(gpointer g_iface, gpointer)
{
  GstChildProxyInterface *iface = static_cast<GstChildProxyInterface *>(g_iface);
  iface->get_child_by_index = rux_h264encbs_child_proxy_get_child_by_index;
  iface->get_children_count = rux_h264encbs_child_proxy_get_children_count;
}

// As with the pad, the defaults in the property specs are not applied by GObject;
// rux_h264_encbs_init sets 768 and 1344 to match. The framerate can only be read, as it follows
// caps and timestamps.
static void rux_h264_encbs_class_init(RuxH264EncBSClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_h264encbs_debug, "ruxenc_h264bs", 0,
                          "BRASOLIN TELECOM H.264 Encoder, Baseline Simulcast");
  gobject_class->set_property = rux_h264encbs_set_property;
  gobject_class->get_property = rux_h264encbs_get_property;
  gobject_class->dispose = rux_h264encbs_dispose;
  gobject_class->finalize = rux_h264encbs_finalize;
  element_class->request_new_pad = rux_h264encbs_request_new_pad;
  element_class->release_pad = rux_h264encbs_release_pad;
  g_object_class_install_property(
      gobject_class, PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bitrate", "Target total video bitrate (in kbps)", 1, G_MAXUINT,
                        768, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_FRAMERATE,
      g_param_spec_uint("framerate", "Framerate", "Current video framerate", 0, G_MAXUINT, 0,
                        GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_MAX_BYTES_PER_PACKET,
      g_param_spec_uint("max-bytes-per-packet", "MaxBytesPerPacket",
                        "Max number of bytes per packet generated", 1, 1344, 1344,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  // Naming the pad type in the template lets tools that inspect the element show the properties of
  // its pads.
  gst_element_class_add_static_pad_template_with_gtype(element_class, &src_template,
                                                       RUX_TYPE_H264_ENC_PAD);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(
      element_class, "BRASOLIN TELECOM H.264 Encoder, Baseline Simulcast", "Encoder/Video",
      "H.264 Encoder Baseline Simulcast, optimized for x86 architectures",
      "BRASOLIN Telecom video team");
}

static void rux_h264_encbs_init(RuxH264EncBS *self)
{
  g_mutex_init(&self->lock);
  // With no previous time, the first buffer makes no rate estimate and only supplies the start for
  // the second.
  self->cur_ts = self->prev_ts = GST_CLOCK_TIME_NONE;
  self->flow = GST_FLOW_OK;
  self->fps_n = self->fps_d = -1;
  self->framerate = -1.0f;
  self->bitrate = 768;
  self->max_bytes_per_packet = 1344;
  gst_video_info_init(&self->info);
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  // The functions are set before the pad is added, so no data can reach it without them.
  gst_pad_set_chain_function(self->sinkpad, rux_h264encbs_chain);
  gst_pad_set_event_function(self->sinkpad, rux_h264encbs_sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
}
