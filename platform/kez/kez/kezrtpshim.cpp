/* The RTCP pieces the RTP session adds to the stock rtpbin, and its statistics conversions. */
#include "kezrtpshim.h"

#include <string.h>

namespace kezrtp
{

namespace
{

// Largest SSRC count a BYE can name (5-bit count field).
constexpr guint kMaxByeSources = 31;

// An APP packet carries its name as exactly four bytes with no terminator, so a null, shorter or
// longer name is refused. A space counts as printable and passes; control and non-ASCII bytes
// don't.
gboolean name_is_sendable(const gchar *name)
{
  if (!name || strlen(name) != 4)
    return FALSE;
  for (int i = 0; i < 4; i++) {
    if (!g_ascii_isprint(name[i]))
      return FALSE;
  }
  return TRUE;
}

// Uses the reduced-size check, so a buffer that doesn't open with a sender or receiver report can
// still pass.
gboolean compound_is_valid(GstBuffer *buffer)
{
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return FALSE;
  gboolean valid = gst_rtcp_buffer_validate_data_reduced(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  return valid;
}

// Works on the caller's mapping and leaves it in place; the caller unmaps.
gboolean compound_has_bye(GstRTCPBuffer *rtcp)
{
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    if (gst_rtcp_packet_get_type(&packet) == GST_RTCP_TYPE_BYE)
      return TRUE;
  }
  return FALSE;
}

} // namespace

// append_app_packets reads the name and data without checking them again, so a structure has to
// pass here before it is queued.
gboolean app_structure_is_sendable(const GstStructure *app)
{
  if (!app || !gst_structure_has_name(app, "application/x-rtp-source-app"))
    return FALSE;
  if (!name_is_sendable(gst_structure_get_string(app, "name")))
    return FALSE;
  guint subtype = 0;
  // The subtype is mandatory: a missing field or one of another type is refused just like a value
  // above 31, the most its five bits hold.
  if (!gst_structure_get_uint(app, "subtype", &subtype) || subtype > 31)
    return FALSE;
  // With another type the later gst_structure_get_uint would fail quietly and the packet would go
  // out under the session's own SSRC, so the structure is refused here instead.
  if (gst_structure_has_field(app, "ssrc") &&
      !gst_structure_has_field_typed(app, "ssrc", G_TYPE_UINT))
    return FALSE;
  if (gst_structure_has_field(app, "data")) {
    const GValue *value = gst_structure_get_value(app, "data");
    if (!GST_VALUE_HOLDS_BUFFER(value))
      return FALSE;
    GstBuffer *data = gst_value_get_buffer(value);
    gsize size = data ? gst_buffer_get_size(data) : 0;
    // The packet length is counted in 32-bit words: 8 bytes become 2 words, while 6 bytes can't be
    // expressed. A field holding a null buffer counts as size 0 and passes.
    if (size % 4 != 0 || size > kMaxAppData)
      return FALSE;
  }
  return TRUE;
}

namespace
{

// Adds packets to a compound it may write to, through @add, unless the compound carries a BYE:
// RFC 3550 puts the BYE last, so what would follow it waits for the next compound.
template <typename Add> guint append_before_bye(GstBuffer *buffer, Add add)
{
  // Every early return of 0 happens before @add runs, so the caller's queue is untouched and its
  // entries wait for another compound.
  if (!gst_buffer_is_writable(buffer))
    return 0;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp))
    return 0;
  const guint appended = compound_has_bye(&rtcp) ? 0 : add(rtcp);
  // Unmapping a writable RTCP buffer also sets its size to cover the added packets, so it has to
  // come before the buffer is used further.
  gst_rtcp_buffer_unmap(&rtcp);
  return appended;
}

} // namespace

// Owns the queued structures: each one written is popped and freed, and those that don't fit stay
// in order for a later call. Returns the number written.
guint append_app_packets(GstBuffer *buffer, std::deque<GstStructure *> &queue, guint32 own_ssrc)
{
  if (queue.empty())
    return 0;
  return append_before_bye(buffer, [&](GstRTCPBuffer &rtcp) {
    guint appended = 0;
    while (!queue.empty()) {
      GstStructure *app = queue.front();
      GstBuffer *data = NULL;
      if (gst_structure_has_field(app, "data"))
        data = gst_value_get_buffer(gst_structure_get_value(app, "data"));
      const gsize data_size = data ? gst_buffer_get_size(data) : 0;
      GstRTCPPacket packet;
      // The packet is added with its 12-byte header; its data must fit as well.
      if (!gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_APP, &packet))
        break;
      if (!gst_rtcp_packet_app_set_data_length(&packet, data_size / 4)) {
        // Takes the bare header out again so that the compound never holds an APP packet without
        // its data. The structure is still at the front of the queue.
        gst_rtcp_packet_remove(&packet);
        break;
      }
      // gst_structure_get_uint leaves its target alone when the field is absent, so a structure
      // without "ssrc" is sent under own_ssrc.
      guint ssrc = own_ssrc, subtype = 0;
      gst_structure_get_uint(app, "ssrc", &ssrc);
      gst_structure_get_uint(app, "subtype", &subtype);
      gst_rtcp_packet_app_set_ssrc(&packet, ssrc);
      gst_rtcp_packet_app_set_subtype(&packet, subtype);
      gst_rtcp_packet_app_set_name(&packet, gst_structure_get_string(app, "name"));
      // The data length set above has already reserved exactly data_size bytes, so the copy stays
      // within the packet.
      if (data_size > 0)
        gst_buffer_extract(data, 0, gst_rtcp_packet_app_get_data(&packet), data_size);
      // Name and data are borrowed from the structure, so it is freed only once both have been
      // copied into the packet.
      queue.pop_front();
      gst_structure_free(app);
      appended++;
    }
    return appended;
  });
}

// Being a set, media_ssrcs yields one PLI per source however often it was requested. An SSRC is
// erased only after its packet is written; the rest remain for the next compound.
guint append_pli_packets(GstBuffer *buffer, std::set<guint32> &media_ssrcs, guint32 own_ssrc)
{
  if (media_ssrcs.empty())
    return 0;
  return append_before_bye(buffer, [&](GstRTCPBuffer &rtcp) {
    guint appended = 0;
    while (!media_ssrcs.empty()) {
      GstRTCPPacket packet;
      if (!gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet))
        break;
      gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_PLI);
      gst_rtcp_packet_fb_set_sender_ssrc(&packet, own_ssrc);
      gst_rtcp_packet_fb_set_media_ssrc(&packet, *media_ssrcs.begin());
      media_ssrcs.erase(media_ssrcs.begin());
      appended++;
    }
    return appended;
  });
}

// The caller owns the result. The structure takes its own reference to @data, so the caller keeps
// its own, and without data the field is left out altogether.
GstStructure *app_structure_new(guint subtype, guint ssrc, const gchar *name, GstBuffer *data)
{
  GstStructure *app =
      gst_structure_new("application/x-rtp-source-app", "ssrc", G_TYPE_UINT, ssrc, "name",
                        G_TYPE_STRING, name ? name : "", "subtype", G_TYPE_UINT, subtype, NULL);
  if (data)
    gst_structure_set(app, "data", GST_TYPE_BUFFER, data, NULL);
  return app;
}

// The compound is validated before it is walked, because the walk relies on the packet lengths.
// One that is invalid or can't be mapped counts as having no BYE.
gboolean compound_has_bye_for(GstBuffer *buffer, guint32 ssrc)
{
  if (!compound_is_valid(buffer))
    return FALSE;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
    return FALSE;
  gboolean found = FALSE;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more && !found;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_BYE)
      continue;
    const guint count = MIN(gst_rtcp_packet_bye_get_ssrc_count(&packet), kMaxByeSources);
    // One BYE may name several sources, so the whole list is compared, and both loops stop at the
    // first match.
    for (guint i = 0; i < count && !found; i++)
      found = gst_rtcp_packet_bye_get_nth_ssrc(&packet, i) == ssrc;
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return found;
}

// FALSE means that an SDES chunk or item runs past its packet; TRUE also covers input this
// function doesn't judge.
gboolean compound_sdes_items_fit(const guint8 *data, gsize size)
{
  // A compound the rtpbin refuses anyway is its business.
  if (!data || size < 4 ||
      !gst_rtcp_buffer_validate_data_reduced(const_cast<guint8 *>(data), (guint)size))
    return TRUE;
  gsize offset = 0;
  while (offset + 4 <= size) {
    const guint type = data[offset + 1];
    // The length field holds the packet's 32-bit words minus one: a value of 6 gives 4 + 4 * 6 =
    // 28 bytes. The result is capped at the buffer's size.
    const gsize end = MIN(size, offset + 4 + 4 * (gsize)(data[offset + 2] << 8 | data[offset + 3]));
    if (type == GST_RTCP_TYPE_SDES) {
      // GStreamer's item walk goes on to the end of the packet whatever the count says, so
      // every chunk up to there must fit.
      gsize pos = offset + 4;
      while (pos < end) {
        if (pos + 4 > end)
          return FALSE;
        pos += 4; // SSRC
        while (true) {
          // A chunk has to be closed by an end item, so reaching the end of the packet without one
          // is a failure.
          if (pos >= end)
            return FALSE;
          const guint item = data[pos];
          if (item == GST_RTCP_SDES_END) {
            // Packets start on word boundaries, so rounding the absolute position works: an end
            // item at 21 moves on to 24, and one at 20 also to 24.
            pos = (pos + 4) & ~(gsize)3; // the end item pads the chunk to a word
            break;
          }
          // Type and length bytes must both be inside the packet before the length is read.
          if (pos + 2 > end)
            return FALSE;
          const gsize length = data[pos + 1];
          if (pos + 2 + length > end)
            return FALSE;
          // A PRIV item starts with the length of its prefix, which must fit in the item along
          // with that byte: with length 5, a prefix of 4 passes and one of 5 doesn't.
          if (item == GST_RTCP_SDES_PRIV && (length < 1 || (gsize)data[pos + 2] + 1 > length))
            return FALSE;
          pos += 2 + length;
        }
      }
    }
    // end is at least offset + 4 here, so the walk moves forward even for a packet with length
    // field 0.
    offset = end;
  }
  return TRUE;
}

// *ssrc is written only when TRUE is returned.
gboolean rtp_packet_ssrc(GstBuffer *buffer, guint32 *ssrc)
{
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
    return FALSE;
  *ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return TRUE;
}

// Jitter is in RTP clock ticks. Adding 0.5 rounds to the nearest millisecond: 100 ticks at 8000 Hz
// are 12.5 ms and give 13. An unknown rate, zero or negative, gives 0.
gint convert_jitter_to_ms(guint jitter, gint clock_rate)
{
  if (clock_rate <= 0)
    return 0;
  return (gint)(1000.0 / clock_rate * jitter + 0.5);
}

// After a clock rate change the previous millisecond value is repeated until kSettlePackets more
// packets have arrived, since the running jitter figure still reflects ticks of the old rate.
gint JitterScale::read(guint jitter, gint clock_rate, guint64 packets_received)
{
  // The first known rate isn't a change, and an unknown one is ignored. Another change while
  // settling restarts the wait from the current packet count.
  if (clock_rate > 0 && clock_rate_ > 0 && clock_rate != clock_rate_) {
    settling_ = true;
    changed_at_ = packets_received;
  }
  if (clock_rate > 0)
    clock_rate_ = clock_rate;
  // The first comparison protects the unsigned subtraction: if the packet count drops below
  // changed_at_, settling ends rather than wrapping to a huge difference.
  if (settling_ && packets_received >= changed_at_ &&
      packets_received - changed_at_ < kSettlePackets)
    return last_ms_;
  settling_ = false;
  last_ms_ = convert_jitter_to_ms(jitter, clock_rate);
  return last_ms_;
}

// Combines the peer's report block with the local sequence base and clock rate. Without
// @internal_stats both stay -1, and packets received and jitter come out as 0.
KezRtpRemoteReceiveStats *create_receive_stats(const GstStructure *remote_stats,
                                               const GstStructure *internal_stats)
{
  guint ssrc = 0, fraction_lost = 0, highest = 0, jitter = 0;
  gint packets_lost = 0, seqnum_base = -1, clock_rate = -1;
  gst_structure_get_uint(remote_stats, "ssrc", &ssrc);
  gst_structure_get_int(remote_stats, "rb-packetslost", &packets_lost);
  gst_structure_get_uint(remote_stats, "rb-fractionlost", &fraction_lost);
  gst_structure_get_uint(remote_stats, "rb-exthighestseq", &highest);
  gst_structure_get_uint(remote_stats, "rb-jitter", &jitter);
  if (internal_stats) {
    gst_structure_get_int(internal_stats, "seqnum-base", &seqnum_base);
    gst_structure_get_int(internal_stats, "clock-rate", &clock_rate);
  }

  // The count is only as good as the report: an unknown base, a sequence number below it
  // or more losses than the span give 0 instead of a wrapped number.
  // The loss is signed (duplicates make it negative), so it is compared as a signed count.
  guint packets_received = 0;
  if (seqnum_base != -1) {
    const guint base = (guint)seqnum_base;
    // Both ends are included: base 100 and highest 199 span 100 packets, so 5 lost leave 95
    // received, and a loss of -3 gives 103.
    const gint64 span = highest >= base ? (gint64)highest - base + 1 : 0;
    if (span > 0 && packets_lost < span)
      packets_received = (guint)MIN(span - packets_lost, (gint64)G_MAXINT);
  }
  // The reported fraction is in 256ths: 64 becomes 250 per mille.
  const gint fraction_per_mille = (gint)(fraction_lost / 256.0 * 1000);
  const gint jitter_ms = clock_rate == -1 ? 0 : convert_jitter_to_ms(jitter, clock_rate);

  KezRtpRemoteReceiveStats *stats = kez_rtp_remote_receive_stats_new();
  g_object_set(stats, "ssrc", (gint)ssrc, "packets-received", (gint)packets_received,
               "packets-lost", packets_lost, "fraction-lost", fraction_per_mille, "jitter",
               jitter_ms, NULL);
  return stats;
}

// A field missing from @stats keeps its initial value; with no clock rate that is -1, which turns
// the jitter into 0.
KezRtpLocalReceiveStats *create_local_receive_stats(const GstStructure *stats,
                                                    guint64 fec_packets_recovered)
{
  guint ssrc = 0, jitter = 0;
  guint64 packets_received = 0, octets_received = 0;
  gint packets_lost = 0, clock_rate = -1;
  gst_structure_get_uint(stats, "ssrc", &ssrc);
  gst_structure_get_uint64(stats, "packets-received", &packets_received);
  gst_structure_get_uint64(stats, "octets-received", &octets_received);
  gst_structure_get_int(stats, "packets-lost", &packets_lost);
  gst_structure_get_uint(stats, "jitter", &jitter);
  gst_structure_get_int(stats, "clock-rate", &clock_rate);

  KezRtpLocalReceiveStats *result = kez_rtp_local_receive_stats_new();
  // g_object_set reads its arguments by property type, so each cast must match the property's
  // width. Packet counts keep their low 32 bits, while the byte count stays 64-bit.
  g_object_set(result, "ssrc", (gint)ssrc, "packets-received", (gint)(guint32)packets_received,
               "bytes-received", octets_received, "packets-lost", packets_lost, "jitter",
               convert_jitter_to_ms(jitter, clock_rate), "fec-packets-recovered",
               (gint)(guint32)fec_packets_recovered, NULL);
  return result;
}

KezRtpLocalSendStats *create_local_send_stats(const GstStructure *stats)
{
  guint ssrc = 0;
  guint64 packets_sent = 0, octets_sent = 0, bitrate = 0;
  gst_structure_get_uint(stats, "ssrc", &ssrc);
  gst_structure_get_uint64(stats, "packets-sent", &packets_sent);
  gst_structure_get_uint64(stats, "octets-sent", &octets_sent);
  gst_structure_get_uint64(stats, "bitrate", &bitrate);

  KezRtpLocalSendStats *result = kez_rtp_local_send_stats_new();
  // The SSRC keeps its bits in the signed property, so one above G_MAXINT reads back negative and
  // needs a cast to guint.
  g_object_set(result, "ssrc", (gint)ssrc, "packets-sent", (gint)(guint32)packets_sent,
               "bytes-sent", octets_sent, "bitrate", (gint)(guint32)bitrate, NULL);
  return result;
}

} // namespace kezrtp
