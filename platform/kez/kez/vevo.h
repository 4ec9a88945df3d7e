/* Vevo: the media-resilience probe, acknowledgement and feedback records and their codec. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/*
 * Every record starts with one big-endian header word:
 *
 *    31   29 28    24 23        16 15                         0
 *   +-------+--------+------------+----------------------------+
 *   |version|  type  |   length   |      sequence number       |
 *   +-------+--------+------------+----------------------------+
 *
 * length counts the 32-bit words after the header. A probe or probe acknowledgement carries one
 * word per item (the item type in its lowest byte; type 100 takes a second word). A feedback
 * record carries the SSRC, then frame number (16 bits), 0 and the feedback kind, then for kinds
 * ACK, OUT_OF_SYNC and NACK the frame's RTP timestamp.
 */

enum {
  VEVO_MSG_PROBE = 1,
  VEVO_MSG_PROBE_ACK = 2,
  VEVO_MSG_FEEDBACK = 3,
};

enum {
  VEVO_ITEM_SUPERP = 2,
  VEVO_ITEM_FEC = 3,
  VEVO_ITEM_RTCP_FEEDBACK = 4,
  VEVO_ITEM_SEI_FEEDBACK = 6,
  VEVO_ITEM_LONG = 100, /* its 32-bit value follows in a word of its own */
};

enum {
  VEVO_FEEDBACK_ACK = 1,
  VEVO_FEEDBACK_OUT_OF_SYNC = 2,
  VEVO_FEEDBACK_FAST_PIC_UPDATE = 3,
  VEVO_FEEDBACK_NACK = 5,
};

#define VEVO_MAX_ITEMS 20
/* The largest record the encoder writes: a header and twenty two-word items. */
#define VEVO_MAX_RECORD_BYTES (4 + VEVO_MAX_ITEMS * 8)

typedef struct {
  guint32 type;
  guint32 value; /* 8-bit values in the low byte */
} VevoItem;

/* One decoded record. */
typedef struct {
  guint8 version;
  guint8 type;
  guint16 length;
  guint16 seq_nr;
  union {
    struct {
      guint32 item_count;
      VevoItem items[VEVO_MAX_ITEMS];
    } probe; /* types 1 and 2 */
    struct {
      guint32 kind;
      guint32 ssrc;
      guint16 frame_number;
      guint32 timestamp;
    } feedback; /* type 3 */
  } u;
} VevoMessage;

/*
 * Decodes data[0..length) into @records (room for @capacity) and sets *@count to the records
 * filled. A probe or acknowledgement fills one record; feedback one per feedback record; a first
 * header of another type fills none and still succeeds. Never reads past @length: a record
 * shorter than its type or kind needs, or whose length field runs past the end, is refused
 * (FALSE; *@count holds the records decoded before it).
 */
gboolean vevo_decode_message(VevoMessage *records, guint capacity, const guint8 *data, gsize length,
                             guint *count);

/*
 * Encodes the first record (probe, acknowledgement) or @count feedback records into @buffer,
 * which must hold VEVO_MAX_RECORD_BYTES for a probe and 16 bytes per feedback record.
 * Returns: the bytes written; 0 for a record of another type.
 */
gsize vevo_encode_message(guint8 *buffer, const VevoMessage *records, guint count);

void vevo_init_probe(VevoMessage *record, guint16 seq_nr);
void vevo_init_probe_ack(VevoMessage *record, guint16 seq_nr);
void vevo_add_rtcp_feedback_item(VevoMessage *record);
void vevo_add_superp_item(VevoMessage *record, const guint8 *max_ref_frames);
void vevo_add_fec_item(VevoMessage *record, guint8 payload_type);
void vevo_add_sei_feedback_item(VevoMessage *record);
void vevo_init_ack(VevoMessage *record, guint16 seq_nr, guint16 frame_number, guint32 ssrc,
                   guint32 timestamp);
void vevo_init_nack(VevoMessage *record, guint16 seq_nr, guint16 frame_number, guint32 ssrc,
                    guint32 timestamp);
void vevo_init_out_of_sync(VevoMessage *record, guint16 seq_nr, guint16 frame_number, guint32 ssrc,
                           guint32 timestamp);
void vevo_init_fast_picture_update(VevoMessage *record, guint16 seq_nr, guint32 ssrc);

gboolean vevo_has_item(const VevoMessage *record, guint32 item_type);
/* The low five bits of the first byte name a Vevo message type (1, 2 or 3). */
gboolean vevo_data_is_message(const guint8 *data, gsize length);
/* A decoded probe acknowledgement or feedback record. */
gboolean vevo_message_is_ack_or_feedback(const VevoMessage *record);

G_END_DECLS
