// The Vevo codec: published byte layouts, decoding limits and refusal of records that do not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vevo.h"

namespace
{

using Bytes = std::vector<guint8>;

// Each byte becomes two upper-case digits and a space, so 0x0A gives "0A " and the result ends in
// a space. It only feeds failure messages.
std::string hex(const guint8 *data, size_t n)
{
  std::string out;
  // Two digits, a space and the terminating NUL fill the four bytes exactly.
  char buf[4];
  for (size_t i = 0; i < n; i++) {
    g_snprintf(buf, sizeof buf, "%02X ", data[i]);
    out += buf;
  }
  return out;
}

// The encoder is handed no buffer size, so the 2000 bytes here must exceed whatever the tests
// encode. Its return value is the number of bytes written, and the resize cuts the result to that.
Bytes encode(const VevoMessage *records, guint count)
{
  Bytes out(2000, 0);
  out.resize(vevo_encode_message(out.data(), records, count));
  return out;
}

TEST(VevoCodec, EncodesTheDesignedBytes)
{
  VevoMessage probe;
  vevo_init_probe(&probe, 7);
  vevo_add_rtcp_feedback_item(&probe);

  // The arguments are sequence number, frame number, SSRC and timestamp. On the wire the SSRC
  // comes before the frame number: 5 goes to bytes 2-3, SSRC 1 to bytes 4-7, 300 (0x012C) to bytes
  // 8-9 and 90000 (0x00015F90) to bytes 12-15. The ACK and the NACK differ only in the kind at
  // bytes 10-11, 1 against 5.
  VevoMessage ack, nack, fpu;
  vevo_init_ack(&ack, 5, 300, 1, 90000);
  vevo_init_nack(&nack, 5, 300, 1, 90000);
  vevo_init_fast_picture_update(&fpu, 9, 0xCAFEBABE);

  struct Case {
    const char *name;
    const VevoMessage *record;
    Bytes expected;
  } cases[] = {
      {"probe with RTCP feedback", &probe, {0x21, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04}},
      {"ACK",
       &ack,
       {0x23, 0x03, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x01, 0x2C, 0x00, 0x01, 0x00, 0x01, 0x5F,
        0x90}},
      {"NACK",
       &nack,
       {0x23, 0x03, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x01, 0x2C, 0x00, 0x05, 0x00, 0x01, 0x5F,
        0x90}},
      {"fast picture update",
       &fpu,
       {0x23, 0x02, 0x00, 0x09, 0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x03}},
  };
  for (const Case &c : cases) {
    Bytes got = encode(c.record, 1);
    EXPECT_EQ(got, c.expected) << c.name << "\n got " << hex(got.data(), got.size()) << "\nwant "
                               << hex(c.expected.data(), c.expected.size());
  }
}

TEST(VevoCodec, ProbeItemsRoundTrip)
{
  VevoMessage probe;
  vevo_init_probe(&probe, 65535);
  // The SUPERP value is passed by address, unlike the FEC value below.
  const guint8 refs = 5;
  vevo_add_rtcp_feedback_item(&probe);
  vevo_add_superp_item(&probe, &refs);
  vevo_add_sei_feedback_item(&probe);
  vevo_add_fec_item(&probe, 97);
  Bytes wire = encode(&probe, 1);
  // A 4-byte header and four items of one 4-byte word each make 20 bytes. The length field counts
  // only the words after the header, hence 4 below.
  ASSERT_EQ(wire.size(), 20u);

  VevoMessage out;
  guint count = 0;
  ASSERT_TRUE(vevo_decode_message(&out, 1, wire.data(), wire.size(), &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(out.version, 1);
  EXPECT_EQ(out.type, VEVO_MSG_PROBE);
  EXPECT_EQ(out.length, 4);
  EXPECT_EQ(out.seq_nr, 65535);
  ASSERT_EQ(out.u.probe.item_count, 4u);
  // Items keep the order in which they were added, so SUPERP is at index 1 and FEC at index 3.
  EXPECT_EQ(out.u.probe.items[1].type, (guint32)VEVO_ITEM_SUPERP);
  EXPECT_EQ(out.u.probe.items[1].value, 5u);
  EXPECT_EQ(out.u.probe.items[3].type, (guint32)VEVO_ITEM_FEC);
  EXPECT_EQ(out.u.probe.items[3].value, 97u);
  EXPECT_TRUE(vevo_has_item(&out, VEVO_ITEM_SEI_FEEDBACK));
  EXPECT_FALSE(vevo_has_item(&out, 7));
  EXPECT_TRUE(vevo_data_is_message(wire.data(), wire.size()));
  EXPECT_FALSE(vevo_message_is_ack_or_feedback(&out));
}

// A probe header of type 1 with @words item words of @item_type each.
Bytes probe_of(guint8 length_field, size_t item_words, guint8 item_type)
{
  // The length field is set apart from the number of item words so that a case can make the two
  // disagree.
  Bytes data = {0x21, length_field, 0x00, 0x01};
  for (size_t i = 0; i < item_words; i++)
    data.insert(data.end(), {0x00, 0x00, 0x07, item_type});
  return data;
}

TEST(VevoCodec, DecodingLimits)
{
  struct Case {
    const char *name;
    Bytes data;
    gboolean ok;
    guint count;
    guint32 items; // for probes
  } cases[] = {
      {"length field matches", probe_of(2, 2, 4), TRUE, 1, 2},
      {"one word more than the length says", probe_of(1, 2, 4), FALSE, 0, 0},
      {"three stray bytes are tolerated",
       [] {
         Bytes d = probe_of(1, 1, 4);
         d.insert(d.end(), {0, 0, 0});
         return d;
       }(),
       TRUE, 1, 1},
      {"25 item words give 20 items", probe_of(25, 25, 2), TRUE, 1, 20},
      {"unknown item type 9 is skipped but counts as a word",
       [] {
         // The unknown word and the type 4 word together satisfy length 2, but only the second is
         // stored, so one record with one item is expected.
         Bytes d = probe_of(2, 1, 9);
         d.insert(d.end(), {0, 0, 0, 4});
         return d;
       }(),
       TRUE, 1, 1},
      {"type 0 decodes to nothing", {0x00, 0x00, 0x00, 0x00}, TRUE, 0, 0},
      {"shorter than a header", {0x21, 0x00}, FALSE, 0, 0},
      {"long item without its value word", probe_of(1, 1, 100), FALSE, 0, 0},
  };
  for (const Case &c : cases) {
    VevoMessage out;
    // Starting from 99 shows that the decoder writes the count itself, including 0 when it refuses
    // the input.
    guint count = 99;
    EXPECT_EQ(vevo_decode_message(&out, 1, c.data.data(), c.data.size(), &count), c.ok) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    // The record is read only when one was decoded; otherwise it may still be uninitialised.
    if (c.ok && c.count == 1) {
      EXPECT_EQ(out.u.probe.item_count, c.items) << c.name;
    }
  }
}

TEST(VevoCodec, FeedbackRecordsAndRefusals)
{
  VevoMessage in[3];
  vevo_init_out_of_sync(&in[0], 1, 17, 0x11223344, 3000);
  vevo_init_fast_picture_update(&in[1], 2, 0x11223344);
  vevo_init_ack(&in[2], 3, 18, 0x11223344, 6000);
  Bytes wire = encode(in, 3);
  // The out-of-sync and ACK records take 16 bytes each and the fast picture update, which has no
  // timestamp, takes 12.
  ASSERT_EQ(wire.size(), 44u);

  VevoMessage out[4];
  guint count = 0;
  ASSERT_TRUE(vevo_decode_message(out, 4, wire.data(), wire.size(), &count));
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(out[0].u.feedback.kind, (guint32)VEVO_FEEDBACK_OUT_OF_SYNC);
  EXPECT_EQ(out[0].u.feedback.frame_number, 17);
  EXPECT_EQ(out[0].u.feedback.timestamp, 3000u);
  EXPECT_EQ(out[1].u.feedback.kind, (guint32)VEVO_FEEDBACK_FAST_PIC_UPDATE);
  EXPECT_EQ(out[1].u.feedback.ssrc, 0x11223344u);
  EXPECT_EQ(out[2].seq_nr, 3);
  EXPECT_EQ(out[2].u.feedback.timestamp, 6000u);
  EXPECT_TRUE(vevo_message_is_ack_or_feedback(&out[2]));

  // Capacity bounds the records filled.
  ASSERT_TRUE(vevo_decode_message(out, 2, wire.data(), wire.size(), &count));
  EXPECT_EQ(count, 2u);

  // A kind-4 record is skipped by its length and yields no record; the next one still reads.
  Bytes skipped = {0x23, 0x02, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 4};
  // Offset 28 is where the ACK starts, after the 16-byte and 12-byte records before it.
  skipped.insert(skipped.end(), wire.begin() + 28, wire.end());
  ASSERT_TRUE(vevo_decode_message(out, 4, skipped.data(), skipped.size(), &count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(out[0].u.feedback.kind, (guint32)VEVO_FEEDBACK_ACK);

  // A record takes 4 + 4 × length bytes. Length 3 therefore needs 16 bytes where the second case
  // has 12, and length 1 ends at byte 8, before the kind at bytes 10-11.
  struct Refused {
    const char *name;
    Bytes data;
  } refused[] = {
      {"ACK with the length of a fast picture update",
       {0x23, 0x02, 0x00, 0x01, 0, 0, 0, 1, 0, 5, 0, 1}},
      {"length runs past the end", {0x23, 0x03, 0x00, 0x01, 0, 0, 0, 1, 0, 5, 0, 1}},
      {"too short to hold a kind", {0x23, 0x01, 0x00, 0x01, 0, 0, 0, 1}},
      {"a stray byte after a whole record", {0x23, 0x02, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 3, 0x23}},
  };
  for (const Refused &r : refused) {
    EXPECT_FALSE(vevo_decode_message(out, 4, r.data.data(), r.data.size(), &count)) << r.name;
  }
}

} // namespace
