// ruxenc_h264b: the baseline H.264 encoder element, with the Vevo long-term-reference
// feedback of the sending side.
#include <gst/video/video.h>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "gstruxh264encb.h"
#include "gstruxh264fractal-marshal.h"
#include "gstruxh264fractal.h"
#include "rux_h264_enc.h"
#include "ruxi420input.h"
#include "ruxkeyframelimiter.h"

GST_DEBUG_CATEGORY_STATIC(rux_h264encb_debug);
#define GST_CAT_DEFAULT rux_h264encb_debug

namespace
{

// 15 bytes more than kOutputSize, so that chain can round the start of the block up to a multiple
// of 16 and still hand the core its full 1728 bytes: 1743 - 15 = 1728. Change the two together.
constexpr guint kOutputBlock = 1743;
constexpr guint kOutputSize = 1728;
constexpr guint kMaxTimestamps = 30;
// The RTP times stored beside this marker are cut to 32 bits, so none of them can equal the 64-bit
// maximum. An acknowledgement, whose time is a guint, therefore cannot match an entry that still
// carries the marker.
constexpr guint64 kNoIdrTime = G_MAXUINT64;
// How long reports about the sequence before our last IDR picture may still come while that
// picture travels and the receiver's answers come back (seconds on a busy machine).
constexpr GstClockTime kIdrArrivalGrace = 2 * GST_SECOND;
// Room the user-data SEI needs beside its message in the core's output buffer.
constexpr guint kMaxVevoMessage = kOutputSize - 64;

enum {
  SIGNAL_FRAME_SKIPPED,
  SIGNAL_REQUEST_RTP_BASE_TIME,
  SIGNAL_ACKED_NACKED_REFERENCE_FRAME,
  SIGNAL_FAST_PIC_UPDATE,
  SIGNAL_OUT_OF_SYNC,
  SIGNAL_SEND_SEI,
  LAST_SIGNAL
};

enum {
  PROP_0,
  PROP_BITRATE,
  PROP_FRAMERATE,
  PROP_MAX_MBPS,
  PROP_MAX_STATIC_MBPS,
  PROP_LEVEL,
  PROP_QP,
  PROP_MIN_QP,
  PROP_MAX_QP,
  PROP_INTRA_PERIOD,
  PROP_GOP_SIZE,
  PROP_TEMPORAL_LEVELS,
  PROP_ENABLE_FLUX,
  PROP_MAX_REF_FRAMES,
  PROP_MAX_REF_MB,
  PROP_SUPER_P_PERIOD,
  PROP_LONG_TERM_PERIOD,
  PROP_MAX_BYTES_PER_PACKET,
};

// The values index kFrameTypeNames, so both lists have to keep the same order and length. -1 is
// used beside them for "no event" and must not reach the array.
enum FrameType { kFrameI = 0, kFrameP = 1, kFrameLongTerm = 2, kFrameSuperP = 3 };
const char *const kFrameTypeNames[] = {"frame-type-i", "frame-type-p", "frame-type-long-term",
                                       "frame-type-super-p"};

guint signals[LAST_SIGNAL];

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264,width = (int) [ 16, MAX ],height = (int) [ 16, MAX ],"
                    "framerate = (fraction) [ 0, MAX ],stream-format = (string) byte-stream,"
                    "alignment = (string) nal"));
GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw,format = (string) I420,width = (int) [ 16, MAX ],"
                    "height = (int) [ 16, MAX ],framerate = (fraction) [ 0, MAX ]"));

} // namespace

// One long-term reference picture the receiver may report on, stored in lt_status under its
// long-term index. status is 0 while no report has come, 1 after an ACK and -1 after a NACK.
// frame_num alone does not identify the picture, because the numbering starts again at an IDR
// picture, so the RTP time of that IDR picture is kept with it.
struct RuxLtEntry {
  guint32 frame_num;
  guint64 idr_rtp_time;
  gint32 status;
};

// State shared by the streaming thread, the core's callbacks and the feedback signals. vevo_lock
// guards the long-term table, the message queue and the recovery flags; the object lock guards
// force_intra and key_limiter. Where both are held, vevo_lock is taken first, and new code has to
// keep that order. Neither may be held while the core encodes, since nal_cb takes both.
struct RuxH264EncBPrivate {
  rux_h264_enc_handle *enc_handle = nullptr;
  rux_h264_enc_create_params cparams{};
  rux_h264_enc_exec_params eparams{};
  GMutex vevo_lock;
  gboolean enable_vevo = FALSE;
  // The mode the present core runs in, while enable_vevo is the mode asked for. Only
  // reconfigure_encoder_for_vevo copies one to the other, between two frames, so a property write
  // cannot change the mode in the middle of a picture.
  gboolean vevo_active = FALSE;
  // Set by a NACK or an accepted out-of-sync report, and cleared when a super P picture is
  // complete or the state is reset. It stays set over frames that bring no such picture, so the
  // recovery is tried again.
  gboolean need_recovery = FALSE;
  std::map<guint32, RuxLtEntry> lt_status;
  // Gate of the queue below: send_sei adds nothing and chain puts nothing back while it is false.
  bool have_vevo_messages = false;
  std::deque<GstBuffer *> vevo_messages;
  guint64 idr_rtp_time = kNoIdrTime;
  // Stream times of the last IDR picture and of the last picture coded.
  GstClockTime idr_pts = GST_CLOCK_TIME_NONE;
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
  guint32 last_super_p_frame_num = 0;
  guint32 last_long_term_frame_num = 0;
  guint32 last_frame_num = 0;
  std::deque<GstClockTime> timestamps;
  guint32 frame_count = G_MAXUINT32;
  // -1 matches none of the frame types, so the first picture announces its type.
  gint32 last_frame_type = -1;
  // An intra picture the element itself needs (a new stream, a new core).
  gboolean force_intra = TRUE;
  // The far ends' requests for one.
  RuxKeyFrameLimiter key_limiter;
  guint8 *output_block = nullptr;
  std::vector<GstBuffer *> sei_units;
  // Borrowed, set only while chain works on a frame. nal_cb reads the timestamps from it and so
  // depends on being called from within rux_h264_enc_execute.
  GstBuffer *current_buffer = nullptr;
  GstBufferFlags current_flags = GstBufferFlags(0);
  GstFlowReturn flow = GST_FLOW_OK;
  // The last slice of the current frame went out.
  bool picture_pushed = false;
  // The Vevo control record handed to the core, and what it points to.
  bool have_vevo_record = false;
  // eparams.vevo points to this member, and its ref_status points into the vector below. Resizing
  // that vector elsewhere would leave the core a dangling pointer; new_vevo_record sets both anew.
  rux_h264_enc_vevo vevo{};
  std::vector<gint32> ref_status;
  guint8 *message = nullptr;
  // Layout of the negotiated raw frames.
  GstVideoInfo info;
  gboolean have_info = FALSE;
};

struct _RuxH264EncB {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  RuxH264EncBPrivate *priv;
};

// The macro declares rux_h264_encb_init and rux_h264_encb_class_init as static functions at global
// scope, which is why both are defined outside the unnamed namespace. It also provides
// rux_h264_encb_parent_class for dispose and finalize.
G_DEFINE_TYPE(RuxH264EncB, rux_h264_encb, GST_TYPE_ELEMENT)

namespace
{

void free_vevo_messages(RuxH264EncBPrivate *priv)
{
  for (GstBuffer *b : priv->vevo_messages)
    gst_buffer_unref(b);
  priv->vevo_messages.clear();
  priv->have_vevo_messages = false;
}

// Besides freeing the message, this takes the record away from the core by clearing eparams.vevo.
// Frames run without Vevo control until new_vevo_record is called.
void free_vevo_record(RuxH264EncBPrivate *priv)
{
  g_free(priv->message);
  priv->message = nullptr;
  priv->vevo = {};
  priv->ref_status.clear();
  priv->have_vevo_record = false;
  priv->eparams.vevo = nullptr;
}

// The status array gets one zero per reference frame, so num_ref_frames must have its final value
// by now. With 4 reference frames the core sees four entries, all unreported.
void new_vevo_record(RuxH264EncBPrivate *priv)
{
  free_vevo_record(priv);
  priv->ref_status.assign(priv->cparams.num_ref_frames, 0);
  priv->vevo.ref_status = priv->ref_status.data();
  priv->have_vevo_record = true;
  priv->eparams.vevo = &priv->vevo;
}

// Drops only the message bytes and keeps the record with its status array. It ends each frame in
// Vevo mode; otherwise the core would be given the same message again with the next one.
void release_message(RuxH264EncBPrivate *priv)
{
  g_free(priv->message);
  priv->message = nullptr;
  priv->vevo.message = nullptr;
  priv->vevo.message_len = 0;
}

void drop_sei_units(RuxH264EncBPrivate *priv)
{
  for (GstBuffer *b : priv->sei_units)
    gst_buffer_unref(b);
  priv->sei_units.clear();
}

// Severity 2 is the only one treated as fatal: it posts an element error and sets flow, after
// which nal_cb discards the units still to come and chain returns the error upstream. Other
// severities are only logged.
gint32 report_error_cb(void *context, gint32 severity, const char *, gint32, const char *message)
{
  RuxH264EncB *self = static_cast<RuxH264EncB *>(context);
  if (severity == 2) {
    GST_ERROR_OBJECT(self, "Encoder core reported: %s", message);
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, (NULL), ("%s", message));
    self->priv->flow = GST_FLOW_ERROR;
  } else {
    GST_INFO_OBJECT(self, "Encoder core reported: %s", message);
  }
  return severity;
}

// The event travels in order with the buffers. nal_cb gets here before it pushes the unit, so
// downstream learns the new type ahead of the picture's data. type has to be a valid index, not
// -1.
void rux_h264encb_push_frame_type_event(RuxH264EncB *self, gint32 type)
{
  GstEvent *event = gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                         gst_structure_new_empty(kFrameTypeNames[type]));
  gst_pad_push_event(self->srcpad, event);
}

// Keeps the reference bookkeeping in step with what the core really produced, rather than with
// what was asked for. It runs for each slice unit before it is pushed and ignores parameter sets
// and other types. Most of the state moves only on the last slice of a picture. The caller must
// not hold vevo_lock.
void vevo_on_new_nalu(RuxH264EncB *self, const guint8 *nal, guint32 lt_idx, guint32 frame_num,
                      GstClockTime timestamp, guint32 end_of_picture)
{
  RuxH264EncBPrivate *priv = self->priv;
  // Four bytes of start code come first, so byte 4 is the NAL header, and its low five bits are
  // the type: 1 is a slice of a non-IDR picture, 5 a slice of an IDR picture.
  const int type = nal[4] & 0x1f;
  if (type != 1 && type != 5)
    return;
  const bool idr = type == 5;
  guint64 new_time = 0;
  if (idr && end_of_picture) {
    guint32 base = 0;
    // Emitted before the lock is taken, because a handler may answer with one of the feedback
    // signals, and those lock vevo_lock themselves. Without a handler base stays 0.
    g_signal_emit(self, signals[SIGNAL_REQUEST_RTP_BASE_TIME], 0, &base);
    guint64 ts = GST_CLOCK_TIME_IS_VALID(timestamp) ? timestamp : 0;
    // Converts to the 90 kHz RTP clock and wraps at 32 bits as RTP timestamps do. A picture at 2 s
    // with base 1000 gives 2 * 90000 + 1000 = 181000.
    new_time = static_cast<guint32>(gst_util_uint64_scale(ts, 90000, GST_SECOND) + base);
  }
  gint32 frame_type;
  {
    g_mutex_lock(&priv->vevo_lock);
    // An IDR picture makes the older references useless, so the table is emptied. This has to come
    // before the entry is made below: an earlier slice of the same picture may have filed one
    // under the old IDR time, and it is now replaced by one with the new time.
    if (idr && end_of_picture) {
      priv->last_super_p_frame_num = 0;
      priv->idr_rtp_time = new_time;
      priv->idr_pts = timestamp;
      priv->lt_status.clear();
    }
    if (end_of_picture)
      priv->last_pts = timestamp;
    const bool long_term = priv->have_vevo_record && priv->vevo.long_term;
    const bool super_p = priv->have_vevo_record && priv->vevo.super_p;
    // An IDR picture is filed even when no long-term picture was asked for, so the receiver's
    // report on it can be matched. A reused index goes back to status 0, since an ACK for the
    // picture it held before says nothing about the new one.
    if ((long_term || idr) && lt_idx < priv->cparams.num_ref_frames) {
      RuxLtEntry &e = priv->lt_status[lt_idx];
      e.status = 0;
      e.frame_num = frame_num;
      e.idr_rtp_time = priv->idr_rtp_time;
      priv->last_long_term_frame_num = frame_num;
    }
    // Recovery counts as done only when the core delivered the last slice of the super P picture.
    // If the frame was skipped instead, need_recovery stays set and the next frames try again.
    if (super_p && end_of_picture) {
      priv->last_super_p_frame_num = frame_num;
      priv->last_long_term_frame_num = frame_num;
      priv->need_recovery = FALSE;
    }
    // frame_num went back, through a wrap or an IDR picture. The remembered numbers would spoil
    // the distances in vevo_encoder_control: with 250 remembered and 2 as the current number, the
    // signed difference is -248 and holds back recovery for a long time. Counting from 0 keeps the
    // differences small.
    if (frame_num < priv->last_frame_num) {
      priv->last_long_term_frame_num = 0;
      priv->last_super_p_frame_num = 0;
    }
    priv->last_frame_num = frame_num;
    frame_type = idr ? kFrameI : super_p ? kFrameSuperP : long_term ? kFrameLongTerm : kFrameP;
    // Only a change of type is announced, so a run of P pictures, or several slices of one
    // picture, gives a single event.
    if (frame_type == priv->last_frame_type)
      frame_type = -1;
    else
      priv->last_frame_type = frame_type;
    g_mutex_unlock(&priv->vevo_lock);
  }
  // Pushed after the unlock, as the event runs code of other elements that may come back with
  // feedback.
  if (frame_type >= 0)
    rux_h264encb_push_frame_type_event(self, frame_type);
}

// Called by the core for each NAL unit while chain is inside rux_h264_enc_execute. SEI units are
// held back and appended to the last slice of the picture; other units go out at once, each in its
// own buffer. After a failed push the remaining units of the frame are ignored, and chain returns
// the failure.
void nal_cb(const guint8 *nal, guint32 length, guint32 lt_idx, guint32 frame_num,
            guint32 end_of_picture, void *context)
{
  RuxH264EncB *self = static_cast<RuxH264EncB *>(context);
  RuxH264EncBPrivate *priv = self->priv;
  // Fewer than 5 bytes would leave no header byte behind the start code to read.
  if (priv->flow != GST_FLOW_OK || length < 5)
    return;
  const int type = nal[4] & 0x1f;
  if (type == 6) {
    priv->sei_units.push_back(gst_buffer_new_memdup(nal, length));
    return;
  }
  // The buffer of the last slice needs room for the held SEI units too: a slice of 900 bytes with
  // SEI units of 40 and 60 bytes takes 1000.
  gsize size = length;
  if (end_of_picture)
    for (GstBuffer *b : priv->sei_units)
      size += gst_buffer_get_size(b);
  GstBuffer *out = gst_buffer_new_allocate(NULL, size, NULL);
  if (!out) {
    priv->flow = GST_FLOW_ERROR;
    GST_WARNING_OBJECT(self, "gst_pad_alloc_buffer returned %s. buffersize = %u",
                       gst_flow_get_name(priv->flow), length);
    return;
  }
  GST_LOG_OBJECT(self, "Push NAL unit, type %d, size %u, total with SEI message(s) %d", type,
                 length, static_cast<int>(size));
  gboolean vevo_active;
  g_mutex_lock(&priv->vevo_lock);
  vevo_active = priv->vevo_active;
  g_mutex_unlock(&priv->vevo_lock);
  if (vevo_active)
    vevo_on_new_nalu(self, nal, lt_idx, frame_num, GST_BUFFER_PTS(priv->current_buffer),
                     end_of_picture);
  gst_buffer_copy_into(out, priv->current_buffer, GST_BUFFER_COPY_TIMESTAMPS, 0, -1);
  // Replaces the whole flag word, so it has to stand before the marker flag is set below.
  // current_flags carries the input's DISCONT and GAP only until the first successful push, so
  // just the first unit of the picture shows them.
  GST_BUFFER_FLAGS(out) = priv->current_flags;
  gst_buffer_fill(out, 0, nal, length);
  if (end_of_picture) {
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_MARKER);
    // Only a finished IDR picture counts as sent. force_intra is read before it is cleared,
    // because the limiter is told whether this picture was the element's own. It is cleared only
    // if this frame was requested as intra.
    if (type == 5) {
      GST_OBJECT_LOCK(self);
      // The element's own intra picture is the first of a new core.
      const bool opens_sequence = priv->force_intra;
      if (priv->eparams.intra)
        priv->force_intra = FALSE;
      priv->key_limiter.sent(GST_BUFFER_PTS(priv->current_buffer), opens_sequence);
      GST_OBJECT_UNLOCK(self);
    }
    gsize offset = length;
    for (GstBuffer *b : priv->sei_units) {
      GstMapInfo map;
      if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        gst_buffer_fill(out, offset, map.data, map.size);
        offset += map.size;
        gst_buffer_unmap(b, &map);
      }
    }
    drop_sei_units(priv);
  }
  // The push takes over the buffer even when it fails, so there is no unref here. picture_pushed
  // is set only for a last slice that was accepted; chain uses it to decide whether the Vevo
  // messages must be sent again.
  priv->flow = gst_pad_push(self->srcpad, out);
  if (priv->flow == GST_FLOW_OK && end_of_picture)
    priv->picture_pushed = true;
  if (priv->flow == GST_FLOW_OK)
    priv->current_flags =
        GstBufferFlags(priv->current_flags & ~(GST_BUFFER_FLAG_DISCONT | GST_BUFFER_FLAG_GAP));
  else
    GST_WARNING_OBJECT(self, "gst_pad_push returned %s. padname = %s",
                       gst_flow_get_name(priv->flow), GST_PAD_NAME(self->srcpad));
}

// Takes Vevo messages for this frame: the batch never grows past the packet limit, and a
// message that could never fit is refused instead of overflowing the core's buffer.
void take_vevo_messages(RuxH264EncB *self)
{
  RuxH264EncBPrivate *priv = self->priv;
  // Signed on purpose: the packet limit can be as low as 1, which gives -59. The default 1344
  // gives 1284. With a negative limit one message is taken alone, bounded only by kMaxVevoMessage.
  const gint64 limit = static_cast<gint64>(priv->eparams.max_bytes_per_packet) - 60;
  std::vector<GstBuffer *> taken;
  gsize total = 0;
  while (!priv->vevo_messages.empty()) {
    GstBuffer *b = priv->vevo_messages.front();
    const gsize size = gst_buffer_get_size(b);
    // Only the message at the head can be refused. One that is too big but stands behind others
    // ends the batch and is judged when it reaches the head for a later frame. With a limit of
    // 1284 and messages of 500, 700 and 200 bytes, the first two make 1200, the third would make
    // 1400 and waits.
    if (taken.empty()) {
      if (size > kMaxVevoMessage || (limit >= 0 && static_cast<gint64>(size) > limit)) {
        GST_WARNING_OBJECT(self,
                           "Vevo message of %" G_GSIZE_FORMAT " bytes exceeds the limit, "
                           "dropped",
                           size);
        priv->vevo_messages.pop_front();
        gst_buffer_unref(b);
        continue;
      }
    } else if (limit < 0 || static_cast<gint64>(total + size) > limit) {
      break;
    }
    taken.push_back(b);
    total += size;
    priv->vevo_messages.pop_front();
  }
  if (taken.empty())
    return;
  // The batch becomes one block owned by priv->message, which release_message frees after the
  // frame. The core gets a plain pointer to it, so it must outlive the encode call.
  priv->message = static_cast<guint8 *>(g_malloc(total));
  gsize offset = 0;
  for (GstBuffer *b : taken) {
    offset += gst_buffer_extract(b, 0, priv->message + offset, gst_buffer_get_size(b));
    gst_buffer_unref(b);
  }
  priv->vevo.message = priv->message;
  priv->vevo.message_len = static_cast<guint32>(total);
}

// Decides, before each frame in Vevo mode, whether the core shall make a long-term or a super P
// picture, and hands it the receiver's reports and waiting messages. Call it with vevo_lock held.
// It only writes the request; vevo_on_new_nalu updates the counters once the picture exists.
void vevo_encoder_control(RuxH264EncB *self)
{
  RuxH264EncBPrivate *priv = self->priv;
  gint32 long_term = 0, super_p = 0;
  // The distance is counted in frame_num from the last long-term picture, using the number of the
  // previous picture. With a period of 30 and the last one at 60, the request is made once
  // last_frame_num is 90. 0 turns it off.
  if (priv->cparams.long_term_period != 0 &&
      priv->last_frame_num - priv->last_long_term_frame_num >= priv->cparams.long_term_period)
    long_term = 1;
  // This period counts input buffers, including skipped ones, not frame_num. Frame 0 is left out,
  // because it is the intra picture of a core just made for a Vevo switch.
  const bool periodic = priv->cparams.super_p_period != 0 && priv->frame_count != 0 &&
                        priv->frame_count % priv->cparams.super_p_period == 0;
  // Super P pictures keep a distance of at least 3 in frame_num, whatever asks for them. After one
  // at 40, a NACK at 41 has to wait until last_frame_num is 43. This gives the previous recovery a
  // little time before the next.
  if ((periodic || priv->need_recovery) &&
      static_cast<gint32>(priv->last_frame_num - priv->last_super_p_frame_num) >= 3) {
    // Without an acknowledged reference the core recovers with an IDR picture, paced like a
    // requested one: reports about pictures from before the last IDR picture reached the
    // receiver would otherwise answer it with another every third picture. The recovery
    // waits, still wanted, for the first picture the pace allows.
    bool acked = false;
    for (const auto &[idx, entry] : priv->lt_status)
      acked = acked || entry.status == 1;
    // Taken inside vevo_lock, the same order as in reconfigure_encoder_for_vevo. Taking them the
    // other way round anywhere could deadlock.
    GST_OBJECT_LOCK(self);
    const bool allowed = acked || priv->key_limiter.allows(
                                      priv->current_buffer ? GST_BUFFER_PTS(priv->current_buffer)
                                                           : GST_CLOCK_TIME_NONE);
    GST_OBJECT_UNLOCK(self);
    if (allowed) {
      // A super P picture is requested as long-term too, so vevo_on_new_nalu files it in the table
      // and the receiver can acknowledge it as the next recovery point.
      super_p = 1;
      long_term = 1;
    }
  }
  // Both bounds are needed: the max-ref-frames property can change num_ref_frames after the array
  // was sized.
  for (const auto &[idx, entry] : priv->lt_status)
    if (idx < priv->cparams.num_ref_frames && idx < priv->ref_status.size())
      priv->ref_status[idx] = entry.status;
  if (priv->have_vevo_messages)
    take_vevo_messages(self);
  priv->vevo.super_p = super_p;
  priv->vevo.long_term = long_term;
}

// Called with vevo_lock held. FALSE when the core could not be made again.
gboolean reconfigure_encoder_for_vevo(RuxH264EncB *self)
{
  RuxH264EncBPrivate *priv = self->priv;
  g_assert(priv->cparams.num_ref_frames > 0U);
  GST_OBJECT_LOCK(self);
  rux_h264_enc_destroy(priv->enc_handle);
  priv->enc_handle = nullptr;
  // From here to the new record the old state is thrown away: indices, reports and messages
  // belonged to the destroyed core and mean nothing to the next.
  priv->vevo_active = priv->enable_vevo;
  priv->lt_status.clear();
  free_vevo_messages(priv);
  free_vevo_record(priv);
  priv->enc_handle = rux_h264_enc_create(&priv->cparams);
  priv->have_vevo_messages = true;
  new_vevo_record(priv);
  priv->idr_rtp_time = kNoIdrTime;
  priv->idr_pts = GST_CLOCK_TIME_NONE;
  priv->last_super_p_frame_num = 0;
  // chain has already counted the current buffer, so 0 makes this very frame number 0, which the
  // periodic super P test leaves out.
  priv->frame_count = 0;
  priv->need_recovery = FALSE;
  // chain worked out eparams.intra before it noticed the switch, so setting force_intra alone
  // would come too late for the current frame. force_intra keeps the request alive should this
  // frame be skipped.
  priv->eparams.intra = 1;
  priv->force_intra = TRUE;
  GST_OBJECT_UNLOCK(self);
  return priv->enc_handle != nullptr;
}

// Clears the feedback state for a new core without changing the mode. With Vevo on, a fresh record
// sized for the present num_ref_frames is made; with it off, the queue stays closed. Call it with
// vevo_lock held.
void vevo_reset(RuxH264EncBPrivate *priv)
{
  priv->need_recovery = FALSE;
  priv->last_super_p_frame_num = 0;
  priv->lt_status.clear();
  free_vevo_messages(priv);
  free_vevo_record(priv);
  if (priv->vevo_active) {
    new_vevo_record(priv);
    priv->have_vevo_messages = true;
  }
}

// Estimates the real input rate from the last timestamps and corrects the rate given to the core
// when it is more than 2 percent off. Buffers without a timestamp are logged and otherwise
// ignored, so they do not disturb the history.
void update_instantaneous_fps(RuxH264EncB *self, GstBuffer *buf)
{
  RuxH264EncBPrivate *priv = self->priv;
  const GstClockTime ts = GST_BUFFER_PTS(buf);
  if (GST_CLOCK_TIME_IS_VALID(ts))
    GST_DEBUG_OBJECT(self, "Current buffer timestamp = %u:%02u:%02u.%09u\n",
                     static_cast<guint>(ts / (GST_SECOND * 3600)),
                     static_cast<guint>((ts / (GST_SECOND * 60)) % 60),
                     static_cast<guint>((ts / GST_SECOND) % 60),
                     static_cast<guint>(ts % GST_SECOND));
  else
    GST_DEBUG_OBJECT(self, "Current buffer timestamp = %u:%02u:%02u.%09u\n", 99, 99, 99, 999999999);
  if (!GST_CLOCK_TIME_IS_VALID(ts))
    return;
  priv->timestamps.push_front(ts);
  if (priv->timestamps.size() > kMaxTimestamps)
    priv->timestamps.pop_back();
  const guint64 n = priv->timestamps.size();
  if (n < 2)
    return;
  // Newest first, k newest timestamps are each compared with the one s places older, and the
  // average interval is taken, which evens out jitter. With 30 stored, k is 5 and s is 25; with 7
  // they are 5 and 2. The highest index is k - 1 + s = n - 1, so it stays inside the history.
  const guint64 k = n > 5 ? 5 : n - 1, s = n - k;
  guint64 sum = 0;
  for (guint64 i = 0; i < k; i++)
    sum += (priv->timestamps[i] - priv->timestamps[i + s]) / s;
  // Cut to whole milliseconds: frames 33.33 ms apart give 33 and an estimate of 30.3. Intervals
  // under 1 ms become 0 and have to leave here, before the division.
  const guint64 interval = sum / k / 1000000;
  if (interval == 0)
    return;
  float estimate = 1000.0f / static_cast<float>(interval);
  GST_DEBUG_OBJECT(self, "current instantaneous framerate into encoder: %f\n", estimate);
  // With fewer than 7 timestamps the estimate is logged but not used.
  if (n < 7)
    return;
  const float current = static_cast<float>(priv->eparams.framerate);
  // The band absorbs the rounding above: 30.3 lies within 29.4 to 30.6, so a rate of 30 stays. At
  // 60 frames per second the 16.67 ms become 16 and the estimate 62.5, outside the band, but the
  // clamp brings it back to 60.
  if (estimate < 0.98f * current || estimate > 1.02f * current) {
    estimate = CLAMP(estimate, 1.0f, 60.0f);
    GST_DEBUG_OBJECT(self, "updating encoder with re-estimate framerate: %f (was: %u)\n", estimate,
                     priv->eparams.framerate);
    priv->eparams.framerate = static_cast<guint32>(estimate);
  }
}

// Checks the raw caps, then replaces the core, since size and rate are fixed when it is made.
// Refused caps return before anything is touched and leave the old core running. Once that is
// destroyed, a failure leaves enc_handle null, and chain answers buffers with
// GST_FLOW_NOT_NEGOTIATED.
gboolean rux_h264encb_sink_set_caps(RuxH264EncB *self, GstCaps *caps)
{
  RuxH264EncBPrivate *priv = self->priv;
  g_return_val_if_fail(caps, FALSE);
  g_return_val_if_fail(gst_caps_is_fixed(caps), FALSE);
  GstStructure *s = gst_caps_get_structure(caps, 0);
  gint width, height, fps_n, fps_d;
  const gchar *format = gst_structure_get_string(s, "format");
  if (!gst_structure_has_name(s, "video/x-raw") || !format || strcmp(format, "I420") != 0 ||
      !gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height) ||
      !gst_structure_get_fraction(s, "framerate", &fps_n, &fps_d) || width <= 0 || height <= 0)
    return FALSE;
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps))
    return FALSE;
  // Whole frames per second, rounded down: 30000/1001 becomes 29. Downstream still gets the exact
  // fraction in the source caps.
  const guint32 fps = fps_d != 0 ? static_cast<guint32>(fps_n / fps_d) : 0;
  // The rate compared is the one in use, which update_instantaneous_fps may have moved since the
  // last caps.
  if (priv->enc_handle && static_cast<guint32>(width) == priv->cparams.width &&
      static_cast<guint32>(height) == priv->cparams.height && fps == priv->eparams.framerate) {
    GST_INFO_OBJECT(self, "set_caps with identical caps (old == new): do nothing");
    return TRUE;
  }
  rux_h264_enc_destroy(priv->enc_handle);
  priv->enc_handle = nullptr;
  priv->have_info = FALSE;
  priv->cparams.width = width;
  priv->cparams.height = height;
  priv->eparams.framerate = fps;
  gint par_n, par_d;
  if (gst_structure_get_fraction(s, "pixel-aspect-ratio", &par_n, &par_d)) {
    priv->cparams.par_n = static_cast<guint16>(par_n);
    priv->cparams.par_d = static_cast<guint16>(par_d);
  } else {
    priv->cparams.par_n = priv->cparams.par_d = 0;
  }
  // The core passes this pointer back to both callbacks, which cast it to the element. It has to
  // be set before the core is created.
  priv->cparams.context = self;
  priv->cparams.report_error_cb = report_error_cb;
  priv->cparams.nal_cb = nal_cb;
  priv->eparams.intra = 1;
  GST_OBJECT_LOCK(self);
  priv->force_intra = TRUE;
  GST_OBJECT_UNLOCK(self);
  priv->frame_count = 0;
  // 0 means "choose for me" and becomes the number of temporal levels. It has to happen before
  // vevo_reset, which sizes the status array from it, and the max-ref-frames property reads back
  // the chosen number afterwards.
  if (priv->cparams.num_ref_frames == 0)
    priv->cparams.num_ref_frames = priv->cparams.temporal_levels;
  g_mutex_lock(&priv->vevo_lock);
  priv->idr_rtp_time = kNoIdrTime;
  priv->idr_pts = GST_CLOCK_TIME_NONE;
  vevo_reset(priv);
  g_mutex_unlock(&priv->vevo_lock);

  GstCaps *src_caps =
      gst_caps_new_simple("video/x-h264", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                          "framerate", GST_TYPE_FRACTION, fps_n, fps_d, "stream-format",
                          G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "nal", NULL);
  // An unlinked pad has no peer to ask, so its caps are simply accepted. The question comes first
  // so that caps the peer cannot take are refused here and not at the first push.
  const gboolean accepted =
      !gst_pad_is_linked(self->srcpad) || gst_pad_peer_query_accept_caps(self->srcpad, src_caps);
  const gboolean set = accepted && gst_pad_set_caps(self->srcpad, src_caps);
  gst_caps_unref(src_caps);
  if (!set)
    return FALSE;
  g_free(priv->output_block);
  priv->output_block = static_cast<guint8 *>(g_try_malloc(kOutputBlock));
  if (!priv->output_block)
    return FALSE;
  priv->enc_handle = rux_h264_enc_create(&priv->cparams);
  if (!priv->enc_handle) {
    GST_ERROR_OBJECT(self, "Could not create the encoder core for %dx%d", width, height);
    return FALSE;
  }
  priv->info = info;
  priv->have_info = TRUE;
  GST_OBJECT_LOCK(self);
  priv->force_intra = TRUE;
  GST_OBJECT_UNLOCK(self);
  GST_INFO_OBJECT(self,
                  "Encoder created with parameters: width %u, height %u, pixel-aspect-ratio "
                  "%d/%d, num_ref_frames %u, temporal_levels %u, super_p_period %u",
                  priv->cparams.width, priv->cparams.height, priv->cparams.par_n,
                  priv->cparams.par_d, priv->cparams.num_ref_frames, priv->cparams.temporal_levels,
                  priv->cparams.super_p_period);
  return TRUE;
}

// The caps event ends here: raw caps must not travel on behind an encoder, and set_caps has
// already sent the H.264 caps. Other events take the default way downstream.
gboolean sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH264EncB *self = RUX_H264_ENCB(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps *caps;
    gst_event_parse_caps(event, &caps);
    const gboolean ok = rux_h264encb_sink_set_caps(self, caps);
    // The caps belong to the event, so it is released only after they have been used.
    gst_event_unref(event);
    return ok;
  }
  return gst_pad_event_default(pad, parent, event);
}

// A picture loss indication is consumed here and only noted in the limiter; chain asks it at the
// next frame whether a key frame is due. Other events go on upstream.
gboolean rux_h264encb_src_pad_event(GstPad *, GstObject *parent, GstEvent *event)
{
  RuxH264EncB *self = RUX_H264_ENCB(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && gst_event_has_name(event, "rtcp-pli")) {
    GST_INFO_OBJECT(self, "Received PLI. Will force intra...");
    GST_OBJECT_LOCK(self);
    self->priv->key_limiter.request();
    GST_OBJECT_UNLOCK(self);
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_push_event(self->sinkpad, event);
}

// Encodes one raw frame. It settles whether the picture is intra, switches the Vevo mode if asked,
// prepares the Vevo request and runs the core, which pushes its output through nal_cb during the
// call. What comes after sorts out the result and puts unsent messages back. The buffer is owned
// here and released on every way out.
GstFlowReturn rux_h264encb_chain(GstPad *pad, GstObject *parent, GstBuffer *buf)
{
  RuxH264EncB *self = RUX_H264_ENCB(parent);
  RuxH264EncBPrivate *priv = self->priv;
  if (!priv->enc_handle || !priv->have_info) {
    GST_WARNING_OBJECT(self, "Buffer before caps: not negotiated");
    gst_buffer_unref(buf);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  priv->frame_count++;
  // An I420 frame has a full luma plane and two chroma planes of a quarter each: 640x480 needs
  // 460800 bytes. A shorter buffer is dropped with GST_FLOW_OK, so one bad frame does not stop the
  // stream.
  const gsize needed = static_cast<gsize>(priv->cparams.width) * priv->cparams.height * 3 / 2;
  if (gst_buffer_get_size(buf) < needed) {
    GST_WARNING_OBJECT(self, "GST_BUFFER_SIZE(buf) = %u",
                       static_cast<guint>(gst_buffer_get_size(buf)));
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
  }
  update_instantaneous_fps(self, buf);
  GST_OBJECT_LOCK(self);
  priv->eparams.intra = priv->force_intra || priv->key_limiter.due(GST_BUFFER_PTS(buf)) ? 1 : 0;
  GST_OBJECT_UNLOCK(self);
  // Must be reset before the core runs: nal_cb discards everything while flow is not OK.
  priv->flow = GST_FLOW_OK;
  priv->picture_pushed = false;
  priv->current_buffer = buf;
  // The marker is taken off the input's flags because nal_cb sets it itself, on the last slice
  // only.
  priv->current_flags = GstBufferFlags(GST_BUFFER_FLAGS(buf) & ~GST_BUFFER_FLAG_MARKER);

  g_mutex_lock(&priv->vevo_lock);
  if (priv->enable_vevo != priv->vevo_active && !reconfigure_encoder_for_vevo(self)) {
    g_mutex_unlock(&priv->vevo_lock);
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, (NULL),
                      ("Could not create the encoder core again for the Vevo switch"));
    priv->current_buffer = nullptr;
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  }
  if (priv->vevo_active)
    vevo_encoder_control(self);
  // Released before the core runs, since nal_cb locks it again and a GMutex is not recursive.
  g_mutex_unlock(&priv->vevo_lock);

  // Rounds up to a multiple of 16 and skips at most 15 bytes: an address ending in 8 moves on by
  // 8, one already on the boundary stays.
  priv->eparams.output =
      reinterpret_cast<guint8 *>((reinterpret_cast<guintptr>(priv->output_block) + 15) & ~15);
  priv->eparams.output_size = kOutputSize;
  GST_DEBUG_OBJECT(self,
                   "Execute encode frame with parameters: intra %d, bitrate %u, framerate %u, "
                   "max_mbps %u, max_static_mbps %u",
                   priv->eparams.intra, priv->eparams.bitrate, priv->eparams.framerate,
                   priv->eparams.max_mbps, priv->eparams.max_static_mbps);
  // Stays negative when the input could not be read, so that frame counts neither as skipped nor
  // as failed.
  gint32 result = -1;
  {
    // The inner scope keeps the input object alive until the core has returned. eparams.input is
    // cleared before the object goes, so no pointer to its data is left behind.
    RuxI420Input input(GST_ELEMENT(self), buf, &priv->info);
    if (input.data()) {
      priv->eparams.input = input.data();
      result = rux_h264_enc_execute(priv->enc_handle, &priv->eparams);
      priv->eparams.input = nullptr;
    }
  }
  priv->current_buffer = nullptr;

  if (result < 0) {
    // the frame was dropped unread
  } else if (result & RUX_H264_ENC_SKIPPED) {
    GST_DEBUG_OBJECT(self, "Skipped frame #%u", priv->frame_count);
    g_signal_emit(self, signals[SIGNAL_FRAME_SKIPPED], 0, buf, pad);
  } else if (result & RUX_H264_ENC_TAKEN) {
    GST_DEBUG_OBJECT(self, "Encoded frame #%u", priv->frame_count);
    GST_OBJECT_LOCK(self);
    if (priv->eparams.intra)
      priv->force_intra = FALSE;
    GST_OBJECT_UNLOCK(self);
  } else {
    GST_WARNING_OBJECT(self, "Encode frame #%u failed (flags = %016x).", priv->frame_count,
                       static_cast<guint>(result));
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, (NULL), ("The encoder core refused the frame"));
    priv->flow = GST_FLOW_ERROR;
  }
  // The batch returns as a single buffer to the head of the queue, ahead of messages that came
  // meanwhile, so the order is kept. The copy has to be made before release_message frees the
  // bytes.
  g_mutex_lock(&priv->vevo_lock);
  if (priv->vevo_active) {
    // Messages of a frame that went out without a picture wait for the next one.
    if (priv->message && !priv->picture_pushed && priv->have_vevo_messages)
      priv->vevo_messages.push_front(gst_buffer_new_memdup(priv->message, priv->vevo.message_len));
    release_message(priv);
  }
  g_mutex_unlock(&priv->vevo_lock);
  // SEI units still held here belong to a picture whose last slice did not go out; they must not
  // end up on the next one.
  drop_sei_units(priv);
  gst_buffer_unref(buf);
  return priv->flow;
}

// Default handlers of the action signals.
void rux_h264encb_acked_nacked_reference_frame(RuxH264EncB *self, gboolean ack, gint frame_num,
                                               guint rtp_time)
{
  RuxH264EncBPrivate *priv = self->priv;
  g_mutex_lock(&priv->vevo_lock);
  // Both numbers have to match, since frame_num repeats after each IDR picture: a late ACK for
  // frame 4 of the previous sequence must not confirm frame 4 of this one. Reports that match
  // nothing change no state, not even a NACK.
  RuxLtEntry *found = nullptr;
  for (auto &[idx, entry] : priv->lt_status)
    if (entry.frame_num == static_cast<guint32>(frame_num) &&
        entry.idr_rtp_time == static_cast<guint64>(rtp_time)) {
      found = &entry;
      break;
    }
  if (found && ack == 1) {
    found->status = 1;
    GST_DEBUG_OBJECT(self, "Received flux ACK message. (frame num %d)", frame_num);
  } else if (found) {
    // vevo_encoder_control passes the -1 to the core with the next frame, which also tries a
    // recovery picture.
    found->status = -1;
    priv->need_recovery = TRUE;
    GST_DEBUG_OBJECT(self, "Received flux NACK message. (frame num %d)", frame_num);
  } else {
    GST_DEBUG_OBJECT(self, "Got an ACK=%d for unknown LT frame not in local array..(frame_num %d)",
                     ack, frame_num);
  }
  g_mutex_unlock(&priv->vevo_lock);
}

void rux_h264encb_out_of_sync(RuxH264EncB *self, gint frame_num, guint rtp_time)
{
  RuxH264EncBPrivate *priv = self->priv;
  g_mutex_lock(&priv->vevo_lock);
  // A report names the IDR picture its sequence began with. One about an earlier sequence
  // was sent before our last IDR picture arrived, which repairs what it saw; a receiver that
  // lost that picture asks for a key frame itself. Taking such reports made an IDR picture
  // for each, while the feedback is seconds behind. But a receiver that lost the IDR picture
  // of a core made anew for another size cannot tell: the new parameter sets have the numbers
  // of the old ones it still holds, and it decodes the new pictures with them, out of sync.
  // Reports about the earlier sequence still coming long after our IDR picture went out say
  // it never arrived.
  const bool earlier =
      priv->idr_rtp_time != kNoIdrTime && rtp_time != static_cast<guint32>(priv->idr_rtp_time);
  // Measured in stream time, not by the clock. With the IDR picture at 10 s, reports about an
  // earlier sequence are ignored until the last picture coded is at 12 s, and from then on taken
  // as proof of its loss. Without valid timestamps they stay ignored.
  const bool idr_lost = earlier && GST_CLOCK_TIME_IS_VALID(priv->idr_pts) &&
                        GST_CLOCK_TIME_IS_VALID(priv->last_pts) &&
                        priv->last_pts >= priv->idr_pts + kIdrArrivalGrace;
  if (earlier && !idr_lost) {
    GST_DEBUG_OBJECT(self, "OutOfSync message about an earlier sequence ignored. (frame_num %d)",
                     frame_num);
  } else {
    GST_DEBUG_OBJECT(self, "Received flux OutOfSync message. (frame_num %d)", frame_num);
    priv->need_recovery = TRUE;
  }
  g_mutex_unlock(&priv->vevo_lock);
}

// Answered like a picture loss indication: at most one IDR picture per half second.
void rux_h264encb_fast_pic_update(RuxH264EncB *self)
{
  GST_OBJECT_LOCK(self);
  self->priv->key_limiter.request();
  GST_OBJECT_UNLOCK(self);
  GST_DEBUG_OBJECT(self, "Received a VEVO Fast Pic Update");
}

// The signal only lends the buffer, so the queue takes its own reference, which take_vevo_messages
// or free_vevo_messages gives back. Outside Vevo mode the message is dropped.
void rux_h264encb_send_sei(RuxH264EncB *self, gpointer buffer)
{
  RuxH264EncBPrivate *priv = self->priv;
  if (!buffer || !GST_IS_BUFFER(buffer))
    return;
  g_mutex_lock(&priv->vevo_lock);
  if (priv->vevo_active && priv->have_vevo_messages)
    priv->vevo_messages.push_back(gst_buffer_ref(GST_BUFFER(buffer)));
  g_mutex_unlock(&priv->vevo_lock);
}

// Values stored in eparams go to the core with the next frame. Those in cparams reach it only when
// a core is created, by new caps or a Vevo switch. The two periods are also read for each frame in
// vevo_encoder_control, so there they act at once.
void rux_h264encb_set_property(GObject *object, guint prop_id, const GValue *value,
                               GParamSpec *pspec)
{
  RuxH264EncB *self = RUX_H264_ENCB(object);
  RuxH264EncBPrivate *priv = self->priv;
  switch (prop_id) {
  case PROP_BITRATE:
    // The core keeps 16 bits of it.
    priv->eparams.bitrate = MIN(g_value_get_uint(value), 65535u);
    break;
  case PROP_MAX_MBPS:
    priv->eparams.max_mbps = g_value_get_uint(value);
    break;
  case PROP_MAX_STATIC_MBPS:
    priv->eparams.max_static_mbps = g_value_get_uint(value);
    break;
  case PROP_LEVEL:
    priv->cparams.level = g_value_get_uint(value);
    break;
  case PROP_QP:
    priv->eparams.qp = g_value_get_uint(value);
    break;
  case PROP_MIN_QP:
    priv->eparams.min_qp = g_value_get_uint(value);
    break;
  case PROP_MAX_QP:
    priv->eparams.max_qp = g_value_get_uint(value);
    break;
  case PROP_INTRA_PERIOD:
    priv->eparams.intra_period = g_value_get_uint(value);
    break;
  case PROP_GOP_SIZE:
    priv->eparams.gop_size = g_value_get_uint(value);
    break;
  case PROP_TEMPORAL_LEVELS:
    priv->cparams.temporal_levels = g_value_get_uint(value);
    break;
  case PROP_ENABLE_FLUX:
    // Only the wish is stored; chain compares it with vevo_active under the same lock and rebuilds
    // the core before the next frame.
    g_mutex_lock(&priv->vevo_lock);
    priv->enable_vevo = g_value_get_boolean(value);
    g_mutex_unlock(&priv->vevo_lock);
    break;
  case PROP_MAX_REF_FRAMES:
    priv->cparams.num_ref_frames = g_value_get_uint(value);
    break;
  case PROP_MAX_REF_MB:
    break;
  case PROP_SUPER_P_PERIOD:
    priv->cparams.super_p_period = g_value_get_uint(value);
    break;
  case PROP_LONG_TERM_PERIOD:
    priv->cparams.long_term_period = g_value_get_uint(value);
    break;
  case PROP_MAX_BYTES_PER_PACKET:
    priv->eparams.max_bytes_per_packet = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

void rux_h264encb_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  RuxH264EncB *self = RUX_H264_ENCB(object);
  RuxH264EncBPrivate *priv = self->priv;
  switch (prop_id) {
  case PROP_BITRATE:
    g_value_set_uint(value, priv->eparams.bitrate);
    break;
  // Shows the rate in use, which may be the measured one rather than that of the caps.
  case PROP_FRAMERATE:
    g_value_set_uint(value, priv->eparams.framerate);
    break;
  case PROP_MAX_MBPS:
    g_value_set_uint(value, priv->eparams.max_mbps);
    break;
  case PROP_MAX_STATIC_MBPS:
    g_value_set_uint(value, priv->eparams.max_static_mbps);
    break;
  case PROP_LEVEL:
    g_value_set_uint(value, priv->cparams.level);
    break;
  case PROP_QP:
    g_value_set_uint(value, priv->eparams.qp);
    break;
  case PROP_MIN_QP:
    g_value_set_uint(value, priv->eparams.min_qp);
    break;
  case PROP_MAX_QP:
    g_value_set_uint(value, priv->eparams.max_qp);
    break;
  case PROP_INTRA_PERIOD:
    g_value_set_uint(value, priv->eparams.intra_period);
    break;
  case PROP_GOP_SIZE:
    g_value_set_uint(value, priv->eparams.gop_size);
    break;
  case PROP_TEMPORAL_LEVELS:
    g_value_set_uint(value, priv->cparams.temporal_levels);
    break;
  case PROP_ENABLE_FLUX:
    g_mutex_lock(&priv->vevo_lock);
    g_value_set_boolean(value, priv->enable_vevo);
    g_mutex_unlock(&priv->vevo_lock);
    break;
  case PROP_MAX_REF_FRAMES:
    g_value_set_uint(value, priv->cparams.num_ref_frames);
    break;
  case PROP_MAX_REF_MB:
    g_value_set_uint(value, 0);
    break;
  case PROP_SUPER_P_PERIOD:
    g_value_set_uint(value, priv->cparams.super_p_period);
    break;
  case PROP_LONG_TERM_PERIOD:
    g_value_set_uint(value, priv->cparams.long_term_period);
    break;
  case PROP_MAX_BYTES_PER_PACKET:
    g_value_set_uint(value, priv->eparams.max_bytes_per_packet);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

// GObject may run dispose more than once, so each step leaves a null pointer or an empty container
// behind. priv and its mutex stay until finalize, because the element can still be called after
// this.
void rux_h264encb_dispose(GObject *object)
{
  RuxH264EncB *self = RUX_H264_ENCB(object);
  RuxH264EncBPrivate *priv = self->priv;
  if (priv) {
    rux_h264_enc_destroy(priv->enc_handle);
    priv->enc_handle = nullptr;
    g_free(priv->output_block);
    priv->output_block = nullptr;
    priv->timestamps.clear();
    free_vevo_messages(priv);
    free_vevo_record(priv);
    priv->lt_status.clear();
    drop_sei_units(priv);
  }
  G_OBJECT_CLASS(rux_h264_encb_parent_class)->dispose(object);
}

// priv was made with new, so it needs delete to run the destructors of its containers. The parent
// comes last, since it frees the instance itself.
void finalize(GObject *object)
{
  RuxH264EncB *self = RUX_H264_ENCB(object);
  g_mutex_clear(&self->priv->vevo_lock);
  delete self->priv;
  self->priv = nullptr;
  G_OBJECT_CLASS(rux_h264_encb_parent_class)->finalize(object);
}

// G_PARAM_STATIC_STRINGS makes GObject keep the pointers instead of copies, so pass string
// literals only.
GParamSpec *uint_prop(const char *name, const char *nick, const char *blurb, guint min, guint max,
                      guint def, bool writable = true)
{
  return g_param_spec_uint(
      name, nick, blurb, min, max, def,
      GParamFlags((writable ? G_PARAM_READWRITE : G_PARAM_READABLE) | G_PARAM_STATIC_STRINGS));
}

} // namespace

static void rux_h264_encb_class_init(RuxH264EncBClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_h264encb_debug, "ruxenc_h264b", 0,
                          "BRASOLIN TELECOM H.264 Encoder, Baseline");
  gobject_class->set_property = rux_h264encb_set_property;
  gobject_class->get_property = rux_h264encb_get_property;
  gobject_class->dispose = rux_h264encb_dispose;
  gobject_class->finalize = finalize;
  // Default handlers of the action signals. They run last, after handlers connected in the normal
  // way, and are found through the structure offsets given to g_signal_new below.
  klass->acked_nacked_reference_frame = rux_h264encb_acked_nacked_reference_frame;
  klass->fast_pic_update = rux_h264encb_fast_pic_update;
  klass->out_of_sync = rux_h264encb_out_of_sync;
  klass->send_sei = rux_h264encb_send_sei;

  // The defaults stated here are only descriptive, as the properties are not set at construction.
  // rux_h264_encb_init assigns the same values by hand, so change both places together.
  g_object_class_install_property(
      gobject_class, PROP_BITRATE,
      uint_prop("bitrate", "Bitrate", "Target video bitrate (in kbps)", 1, G_MAXUINT, 768));
  g_object_class_install_property(
      gobject_class, PROP_FRAMERATE,
      uint_prop("framerate", "Framerate", "Current video framerate", 0, G_MAXUINT, 0, false));
  g_object_class_install_property(gobject_class, PROP_MAX_MBPS,
                                  uint_prop("max-mbps", "Max Mbps",
                                            "Maximum allowed dynamic macroblocks per second", 0,
                                            G_MAXUINT, G_MAXUINT));
  g_object_class_install_property(gobject_class, PROP_MAX_STATIC_MBPS,
                                  uint_prop("max-static-mbps", "Max static Mbps",
                                            "Maximum allowed static macroblocks per second", 0,
                                            G_MAXUINT, G_MAXUINT));
  g_object_class_install_property(gobject_class, PROP_LEVEL,
                                  uint_prop("level", "Level",
                                            "Level indicator as defined by H.264. 13 = Level 1.3",
                                            10, 51, 40));
  g_object_class_install_property(
      gobject_class, PROP_QP,
      uint_prop("qp", "QP", "Forced quantization parameter for all frames. 52 = disable", 0, 52,
                52));
  g_object_class_install_property(
      gobject_class, PROP_MIN_QP,
      uint_prop("min-qp", "Min QP", "Minimum quantization parameter", 12, 51, 23));
  g_object_class_install_property(
      gobject_class, PROP_MAX_QP,
      uint_prop("max-qp", "Max QP", "Maximum quantization parameter", 12, 51, 43));
  g_object_class_install_property(
      gobject_class, PROP_INTRA_PERIOD,
      uint_prop("intra-period", "Intra period",
                "Number of frames between every intra frame. 0 = disable", 0, G_MAXUINT, 0));
  g_object_class_install_property(gobject_class, PROP_GOP_SIZE,
                                  uint_prop("gop-size", "GOP size",
                                            "Distance between two frames of lowest temporal level",
                                            1, 255, 1));
  // The minimum of 1 matters beyond the core: set_caps uses this number as the count of reference
  // frames when that is 0.
  g_object_class_install_property(
      gobject_class, PROP_TEMPORAL_LEVELS,
      uint_prop("temporal-levels", "Temporal levels", "Number of temporal levels", 1, 8, 1));
  g_object_class_install_property(
      gobject_class, PROP_ENABLE_FLUX,
      g_param_spec_boolean("enable-flux", "Enable VEvo", "Enable VEvo", FALSE,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(gobject_class, PROP_MAX_REF_FRAMES,
                                  uint_prop("max-ref-frames", "Max reference frames",
                                            "Maximum number of reference frames. 0 = guess.", 0, 16,
                                            0));
  g_object_class_install_property(
      gobject_class, PROP_MAX_REF_MB,
      uint_prop("max-ref-mb", "Max macro blocks in all reference frames",
                "Max macro blocks in all reference frames", 0, 130560, 0));
  g_object_class_install_property(
      gobject_class, PROP_SUPER_P_PERIOD,
      uint_prop("super-p-period", "Super P frame period",
                "Distance between each periodic Super P frame. 0 = no periodic super p.", 0,
                G_MAXINT, 0));
  g_object_class_install_property(
      gobject_class, PROP_LONG_TERM_PERIOD,
      uint_prop("long-term-period", "Period of long term (LT) frames",
                "Distance between each periodic long term prediction frame. 0 = no periodic LT.", 0,
                G_MAXINT, 0));
  g_object_class_install_property(gobject_class, PROP_MAX_BYTES_PER_PACKET,
                                  uint_prop("max-bytes-per-packet", "MaxBytesPerPacket",
                                            "Max number of bytes per packet generated", 1, 1344,
                                            1344));

  const GType type = G_TYPE_FROM_CLASS(klass);
  // The static scope flag passes the buffer to handlers without an extra reference, so a handler
  // that wants to keep it has to take its own.
  signals[SIGNAL_FRAME_SKIPPED] = g_signal_new(
      "frame-skipped", type, G_SIGNAL_RUN_LAST, G_STRUCT_OFFSET(RuxH264EncBClass, frame_skipped),
      NULL, NULL, NULL, G_TYPE_NONE, 2, GST_TYPE_BUFFER | G_SIGNAL_TYPE_STATIC_SCOPE, GST_TYPE_PAD);
  // The pointer leads to a guint32 of vevo_on_new_nalu, into which a handler writes the RTP base
  // time before it returns.
  signals[SIGNAL_REQUEST_RTP_BASE_TIME] =
      g_signal_new("request-rtp-base-time", type, G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(RuxH264EncBClass, request_rtp_base_time), NULL, NULL,
                   g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
  signals[SIGNAL_ACKED_NACKED_REFERENCE_FRAME] = g_signal_new(
      "acked-nacked-reference-frame", type, GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
      G_STRUCT_OFFSET(RuxH264EncBClass, acked_nacked_reference_frame), NULL, NULL,
      gst_ruxh264fractal_marshal_VOID__BOOLEAN_INT_UINT, G_TYPE_NONE, 3, G_TYPE_BOOLEAN, G_TYPE_INT,
      G_TYPE_UINT);
  signals[SIGNAL_FAST_PIC_UPDATE] =
      g_signal_new("fast-pic-update", type, GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                   G_STRUCT_OFFSET(RuxH264EncBClass, fast_pic_update), NULL, NULL,
                   g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
  signals[SIGNAL_OUT_OF_SYNC] = g_signal_new(
      "out-of-sync", type, GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
      G_STRUCT_OFFSET(RuxH264EncBClass, out_of_sync), NULL, NULL,
      gst_ruxh264fractal_marshal_VOID__INT_UINT, G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_UINT);
  signals[SIGNAL_SEND_SEI] =
      g_signal_new("send-sei", type, GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                   G_STRUCT_OFFSET(RuxH264EncBClass, send_sei), NULL, NULL,
                   g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);

  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "BRASOLIN TELECOM H.264 Encoder, Baseline",
                                        "Encoder/Video",
                                        "H.264 Encoder Baseline Profile, optimized for x86 "
                                        "architectures",
                                        "BRASOLIN Telecom video team");
}

// Builds the private state first, because the pad functions set below depend on it. No core exists
// yet: its size is unknown until caps arrive.
static void rux_h264_encb_init(RuxH264EncB *self)
{
  self->priv = new RuxH264EncBPrivate();
  RuxH264EncBPrivate *priv = self->priv;
  g_mutex_init(&priv->vevo_lock);
  gst_video_info_init(&priv->info);
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, rux_h264encb_chain);
  gst_pad_set_event_function(self->sinkpad, sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(self->srcpad, rux_h264encb_src_pad_event);
  // Once caps are set on this pad, queries are answered with exactly those, as the output format
  // follows from the input and is not open to choice.
  gst_pad_use_fixed_caps(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

  // Fills in the library's defaults first; the assignments after it override single fields and
  // would be lost in the other order. The same holds for the execute parameters below.
  rux_h264_enc_default_create_params(&priv->cparams);
  priv->cparams.width = priv->cparams.height = 0;
  priv->cparams.par_n = priv->cparams.par_d = 0;
  priv->cparams.num_ref_frames = 0;
  priv->cparams.temporal_levels = 1;
  priv->cparams.level = 40;
  priv->cparams.super_p_period = priv->cparams.long_term_period = 0;
  rux_h264_enc_default_exec_params(&priv->eparams);
  priv->eparams.intra = 1;
  priv->eparams.intra_period = 0;
  priv->eparams.gop_size = 1;
  priv->eparams.min_qp = 23;
  priv->eparams.max_qp = 43;
  priv->eparams.qp = 52;
  priv->eparams.bitrate = 768;
  priv->eparams.enable_frame_skip = 1;
  priv->eparams.max_bytes_per_packet = 1344;
  priv->eparams.max_mbps = priv->eparams.max_static_mbps = G_MAXUINT32;
  priv->eparams.vevo = nullptr;
}
