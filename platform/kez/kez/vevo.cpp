/* Vevo: the media-resilience probe, acknowledgement and feedback records and their codec. */
#include "vevo.h"

#include <string.h>

namespace
{

// Converts between VevoMessage records and their big-endian wire form, and fills records for
// sending. Decoding reads the first header, then takes either the probe path, one record holding a
// list of items, or the feedback path, a run of records packed back to back. Encoding makes the
// same split on the first record's type and works out the length fields itself. To build a probe,
// call an init function first and then the add functions, which append to the item list that init
// emptied; a feedback record is filled by a single init call.
constexpr gsize kWord = 4;
constexpr gsize kFeedbackShort = 12; // FAST_PIC_UPDATE: header, SSRC, kind word
constexpr gsize kFeedbackLong = 16;  // ACK, NACK, OUT_OF_SYNC: and the timestamp

// Each byte is widened to unsigned before the shift; a plain int would overflow for a top byte of
// 0x80 or more.
guint32 read32(const guint8 *p)
{
  return ((guint32)p[0] << 24) | ((guint32)p[1] << 16) | ((guint32)p[2] << 8) | p[3];
}

void write32(guint8 *p, guint32 v)
{
  p[0] = (guint8)(v >> 24);
  p[1] = (guint8)(v >> 16);
  p[2] = (guint8)(v >> 8);
  p[3] = (guint8)v;
}

// The top three bits of the first byte are the version and the low five the type: 0x23 gives
// version 1, type 3. Nothing here rejects a version. The caller must have at least four bytes.
void read_header(VevoMessage *record, const guint8 *p)
{
  record->version = p[0] >> 5;
  record->type = p[0] & 0x1F;
  record->length = p[1];
  record->seq_nr = (guint16)((p[2] << 8) | p[3]);
}

// 0x20 puts version 1 into the top three bits, so type must stay below 32 or it would spill into
// them.
void write_header(guint8 *p, guint8 type, guint8 words, guint16 seq_nr)
{
  p[0] = (guint8)(0x20 | type);
  p[1] = words;
  p[2] = (guint8)(seq_nr >> 8);
  p[3] = (guint8)seq_nr;
}

gboolean decode_probe(VevoMessage *record, const guint8 *data, gsize length)
{
  gsize words = length / kWord;
  // The header counts as a word here but not in the length field: 12 bytes are three words and
  // need a field of 2. The division drops one to three trailing bytes, which are ignored.
  if (words != (gsize)record->length + 1) {
    g_debug("Vevo probe of %" G_GSIZE_FORMAT " bytes refused: its length field says %u words",
            length, record->length);
    return FALSE;
  }
  guint32 stored = 0;
  gsize w = 1;
  // Items beyond VEVO_MAX_ITEMS are left unread, and the message still succeeds.
  while (w < words && stored < VEVO_MAX_ITEMS) {
    const guint8 *p = data + w * kWord;
    guint8 type = p[3];
    VevoItem *item = &record->u.probe.items[stored];
    switch (type) {
    case 2:
    case 3:
    case 6:
      // These types carry one byte, next to the type byte.
      item->type = type;
      item->value = p[2];
      stored++;
      break;
    case 1:
    case 4:
    case 5:
    case 7:
    case 8:
      item->type = type;
      // These types use all three upper bytes: 00 01 02 gives 258.
      item->value = ((guint32)p[0] << 16) | ((guint32)p[1] << 8) | p[2];
      stored++;
      break;
    case VEVO_ITEM_LONG:
      // The value sits in the next word, which must exist before it is read. On this refusal
      // item_count is not written, so the items must not be used.
      if (w + 1 >= words) {
        g_debug("Vevo probe refused: its last item lacks the value word");
        return FALSE;
      }
      item->type = type;
      item->value = read32(p + kWord);
      stored++;
      // Steps over the value word; the shared increment below steps over the item word.
      w++;
      break;
    default:
      break; // unknown items are skipped but count as words
    }
    w++;
  }
  record->u.probe.item_count = stored;
  return TRUE;
}

} // namespace

gboolean vevo_decode_message(VevoMessage *records, guint capacity, const guint8 *data, gsize length,
                             guint *count)
{
  g_return_val_if_fail(records && capacity > 0 && count, FALSE);
  *count = 0;
  if (!data || length < kWord) {
    g_debug("Vevo message of %" G_GSIZE_FORMAT " bytes refused: no header", length);
    return FALSE;
  }
  // Written before anything else is checked, so records[0] changes even when the message is
  // refused or its type is unknown.
  read_header(&records[0], data);
  switch (records[0].type) {
  case VEVO_MSG_PROBE:
  case VEVO_MSG_PROBE_ACK:
    if (!decode_probe(&records[0], data, length))
      return FALSE;
    *count = 1;
    return TRUE;
  case VEVO_MSG_FEEDBACK:
    break;
  default:
    return TRUE;
  }

  gsize offset = 0;
  guint filled = 0;
  // Stops at the end of the data or when the array is full; in the latter case the remaining bytes
  // are not looked at and the call still returns TRUE.
  while (offset < length && filled < capacity) {
    *count = filled; // what a refusal below leaves
    gsize left = length - offset;
    const guint8 *p = data + offset;
    if (left < kWord) {
      g_debug("Vevo feedback refused at byte %" G_GSIZE_FORMAT ": %" G_GSIZE_FORMAT
              " bytes left, no header",
              offset, left);
      return FALSE;
    }
    VevoMessage *record = &records[filled];
    read_header(record, p);
    // Field 2 gives 12 bytes, field 3 gives 16.
    gsize record_len = kWord + kWord * (gsize)record->length;
    // The upper bound keeps the reads below inside the data; the lower one guarantees that the
    // SSRC and the kind byte at offset 11 exist, so fields 0 and 1 are refused.
    if (record_len > left || record_len < kFeedbackShort) {
      g_debug("Vevo feedback refused at byte %" G_GSIZE_FORMAT
              ": length field %u with %" G_GSIZE_FORMAT " bytes left",
              offset, record->length, left);
      return FALSE;
    }
    guint8 kind = p[11];
    record->u.feedback.kind = kind;
    switch (kind) {
    case VEVO_FEEDBACK_ACK:
    case VEVO_FEEDBACK_OUT_OF_SYNC:
    case VEVO_FEEDBACK_NACK:
      // The timestamp occupies bytes 12 to 15. In a 12-byte record those would belong to the next
      // record or lie past the end.
      if (record_len < kFeedbackLong) {
        g_debug("Vevo feedback refused at byte %" G_GSIZE_FORMAT ": kind %u in %" G_GSIZE_FORMAT
                " bytes",
                offset, kind, record_len);
        return FALSE;
      }
      record->u.feedback.ssrc = read32(p + 4);
      record->u.feedback.frame_number = (guint16)((p[8] << 8) | p[9]);
      record->u.feedback.timestamp = read32(p + 12);
      offset += kFeedbackLong;
      filled++;
      break;
    case VEVO_FEEDBACK_FAST_PIC_UPDATE:
      record->u.feedback.ssrc = read32(p + 4);
      record->u.feedback.frame_number = 0;
      record->u.feedback.timestamp = 0;
      offset += kFeedbackShort;
      filled++;
      break;
    default:
      // Skipped whole and not counted; the slot keeps what was read of it.
      record->u.feedback.ssrc = read32(p + 4);
      record->u.feedback.frame_number = 0;
      record->u.feedback.timestamp = 0;
      // At least 12 after the check above, so the loop moves on; filled stays put and the next
      // record reuses this slot.
      offset += record_len;
      break;
    }
  }
  *count = filled;
  return TRUE;
}

// The first record's type settles the layout for all of them, so feedback must not be mixed with
// probes. The records' own length and version fields are ignored.
gsize vevo_encode_message(guint8 *buffer, const VevoMessage *records, guint count)
{
  g_return_val_if_fail(buffer && records, 0);
  if (count == 0)
    return 0;
  const VevoMessage *first = &records[0];
  if (first->type == VEVO_MSG_PROBE || first->type == VEVO_MSG_PROBE_ACK) {
    // Counts words after the header. Twenty two-word items make 40, well within a byte.
    guint8 words = 0;
    guint8 *p = buffer + kWord;
    // The clamp keeps a bad item_count from running past the array and the buffer size promised to
    // callers.
    guint32 n = MIN(first->u.probe.item_count, (guint32)VEVO_MAX_ITEMS);
    for (guint32 i = 0; i < n; i++) {
      const VevoItem *item = &first->u.probe.items[i];
      switch (item->type) {
      case 2:
      case 3:
        p[0] = 0;
        p[1] = 0;
        p[2] = (guint8)item->value;
        p[3] = (guint8)item->type;
        break;
      case 1:
      case 4:
      case 5:
      case 6:
      // These go out with three zero bytes, whatever value the item holds.
      case 7:
      case 8:
        p[0] = p[1] = p[2] = 0;
        p[3] = (guint8)item->type;
        break;
      case VEVO_ITEM_LONG:
        p[0] = p[1] = p[2] = 0;
        p[3] = VEVO_ITEM_LONG;
        // Moves to the value word; the shared step after the switch then moves past it.
        p += kWord;
        words++;
        write32(p, item->value);
        break;
      default:
        // Skips the shared step too, so the next item takes this place and no gap is left.
        continue; // no wire form
      }
      p += kWord;
      words++;
    }
    // Written last, because the word count is known only after the items.
    write_header(buffer, first->type, words, first->seq_nr);
    return kWord + kWord * (gsize)words;
  }
  if (first->type != VEVO_MSG_FEEDBACK)
    return 0;
  gsize offset = 0;
  for (guint i = 0; i < count; i++) {
    const VevoMessage *r = &records[i];
    guint8 *p = buffer + offset;
    write32(p + 4, r->u.feedback.ssrc);
    guint32 kind = r->u.feedback.kind;
    if (kind == VEVO_FEEDBACK_ACK || kind == VEVO_FEEDBACK_OUT_OF_SYNC ||
        kind == VEVO_FEEDBACK_NACK) {
      p[8] = (guint8)(r->u.feedback.frame_number >> 8);
      p[9] = (guint8)r->u.feedback.frame_number;
      p[10] = 0;
      p[11] = (guint8)kind;
      write32(p + 12, r->u.feedback.timestamp);
      write_header(p, VEVO_MSG_FEEDBACK, 3, r->seq_nr);
      offset += kFeedbackLong;
    } else {
      // Kinds outside the three above take the short form, so their frame number and timestamp are
      // not sent.
      p[8] = p[9] = p[10] = 0;
      p[11] = (guint8)kind;
      write_header(p, VEVO_MSG_FEEDBACK, 2, r->seq_nr);
      offset += kFeedbackShort;
    }
  }
  return offset;
}

namespace
{

void init_probe(VevoMessage *record, guint8 type, guint16 seq_nr)
{
  // Clearing everything sets item_count to 0 and item values to 0, which the add functions rely
  // on. The length field stays 0, as the encoder computes its own.
  memset(record, 0, sizeof *record);
  record->version = 1;
  record->type = type;
  record->seq_nr = seq_nr;
}

// Returns the next free slot with its type set but its value untouched. A full record yields NULL
// and a GLib critical, so callers that write a value test the result.
VevoItem *append_item(VevoMessage *record, guint32 type)
{
  // The users add at most four items; a full record keeps its items.
  g_return_val_if_fail(record->u.probe.item_count < VEVO_MAX_ITEMS, NULL);
  VevoItem *item = &record->u.probe.items[record->u.probe.item_count++];
  item->type = type;
  return item;
}

// Sets each field of the feedback variant, so the record needs no clearing beforehand. words is
// the length after the header: 3 with a timestamp, 2 without.
void init_feedback(VevoMessage *record, guint32 kind, guint16 seq_nr, guint16 frame_number,
                   guint32 ssrc, guint32 timestamp, guint16 words)
{
  record->version = 1;
  record->type = VEVO_MSG_FEEDBACK;
  record->length = words;
  record->seq_nr = seq_nr;
  record->u.feedback.kind = kind;
  record->u.feedback.ssrc = ssrc;
  record->u.feedback.frame_number = frame_number;
  record->u.feedback.timestamp = timestamp;
}

} // namespace

void vevo_init_probe(VevoMessage *record, guint16 seq_nr)
{
  init_probe(record, VEVO_MSG_PROBE, seq_nr);
}

void vevo_init_probe_ack(VevoMessage *record, guint16 seq_nr)
{
  init_probe(record, VEVO_MSG_PROBE_ACK, seq_nr);
}

void vevo_add_rtcp_feedback_item(VevoMessage *record)
{
  if (VevoItem *item = append_item(record, VEVO_ITEM_RTCP_FEEDBACK))
    item->value = 0;
}

void vevo_add_superp_item(VevoMessage *record, const guint8 *max_ref_frames)
{
  // Replaces only the low byte. On a record cleared by init, a byte of 5 gives the value 5.
  if (VevoItem *item = append_item(record, VEVO_ITEM_SUPERP))
    item->value = (item->value & ~0xFFu) | *max_ref_frames;
}

void vevo_add_fec_item(VevoMessage *record, guint8 payload_type)
{
  if (VevoItem *item = append_item(record, VEVO_ITEM_FEC))
    item->value = (item->value & ~0xFFu) | payload_type;
}

void vevo_add_sei_feedback_item(VevoMessage *record)
{
  // No value is set, so it stays the 0 that init left.
  append_item(record, VEVO_ITEM_SEI_FEEDBACK);
}

void vevo_init_ack(VevoMessage *record, guint16 seq_nr, guint16 frame_number, guint32 ssrc,
                   guint32 timestamp)
{
  init_feedback(record, VEVO_FEEDBACK_ACK, seq_nr, frame_number, ssrc, timestamp, 3);
}

void vevo_init_nack(VevoMessage *record, guint16 seq_nr, guint16 frame_number, guint32 ssrc,
                    guint32 timestamp)
{
  init_feedback(record, VEVO_FEEDBACK_NACK, seq_nr, frame_number, ssrc, timestamp, 3);
}

void vevo_init_out_of_sync(VevoMessage *record, guint16 seq_nr, guint16 frame_number, guint32 ssrc,
                           guint32 timestamp)
{
  init_feedback(record, VEVO_FEEDBACK_OUT_OF_SYNC, seq_nr, frame_number, ssrc, timestamp, 3);
}

void vevo_init_fast_picture_update(VevoMessage *record, guint16 seq_nr, guint32 ssrc)
{
  init_feedback(record, VEVO_FEEDBACK_FAST_PIC_UPDATE, seq_nr, 0, ssrc, 0, 2);
}

gboolean vevo_has_item(const VevoMessage *record, guint32 item_type)
{
  g_return_val_if_fail(record, FALSE);
  // Items and feedback share a union: without this test a feedback record's kind would be taken
  // for its item count.
  if (record->type != VEVO_MSG_PROBE && record->type != VEVO_MSG_PROBE_ACK)
    return FALSE;
  guint32 n = MIN(record->u.probe.item_count, (guint32)VEVO_MAX_ITEMS);
  for (guint32 i = 0; i < n; i++)
    if (record->u.probe.items[i].type == item_type)
      return TRUE;
  return FALSE;
}

// Looks at the first byte alone and ignores the version bits, so 0x02 and 0x22 both pass. A match
// does not mean that the message will decode.
gboolean vevo_data_is_message(const guint8 *data, gsize length)
{
  if (!data || length < 1)
    return FALSE;
  guint8 type = data[0] & 0x1F;
  return type == VEVO_MSG_PROBE || type == VEVO_MSG_PROBE_ACK || type == VEVO_MSG_FEEDBACK;
}

gboolean vevo_message_is_ack_or_feedback(const VevoMessage *record)
{
  return record && (record->type == VEVO_MSG_PROBE_ACK || record->type == VEVO_MSG_FEEDBACK);
}
