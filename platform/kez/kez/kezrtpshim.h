/* The RTCP pieces the RTP session adds to the stock rtpbin, and its statistics conversions.
 * Internal to the framework; the tests reach them directly. */
#pragma once

#include <deque>
#include <set>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include "kezrtplocalreceivestats.h"
#include "kezrtplocalsendstats.h"
#include "kezrtpremotereceivestats.h"

namespace kezrtp
{

// Largest data part of an APP packet we send, in bytes.
constexpr gsize kMaxAppData = 1024;

// TRUE when @app is an APP structure we can put on the wire: "name" of four printable
// ASCII characters, "subtype" 0 to 31, optional "data" buffer of a multiple of 4 bytes up to
// kMaxAppData, optional unsigned "ssrc".
gboolean app_structure_is_sendable(const GstStructure *app);

// Appends the queued APP packets that fit to the compound in @buffer, in order, and pops
// them; the others wait. A compound holding a BYE gets none. @own_ssrc is used for
// structures without "ssrc". Returns the number appended.
guint append_app_packets(GstBuffer *buffer, std::deque<GstStructure *> &queue, guint32 own_ssrc);

// Appends a picture loss indication from @own_ssrc for every SSRC of @media_ssrcs that fits
// to the compound in @buffer and takes it out of the set; the others wait, as they do when the
// compound holds a BYE. Returns the number appended.
guint append_pli_packets(GstBuffer *buffer, std::set<guint32> &media_ssrcs, guint32 own_ssrc);

// The "application/x-rtp-source-app" structure of one received APP packet.
GstStructure *app_structure_new(guint subtype, guint ssrc, const gchar *name, GstBuffer *data);

// TRUE when the valid compound in @buffer holds a BYE naming @ssrc.
gboolean compound_has_bye_for(GstBuffer *buffer, guint32 ssrc);

// FALSE when a compound that passes RTCP validation still holds an SDES item that does not
// fit its packet, or a PRIV item whose prefix runs past the item: GStreamer's rtpbin reads
// past the end of such items, so they never reach it.
gboolean compound_sdes_items_fit(const guint8 *data, gsize size);

// The SSRC of an RTP packet; FALSE when @buffer is not one.
gboolean rtp_packet_ssrc(GstBuffer *buffer, guint32 *ssrc);

// Receiver-report figures of a remote source about one of ours: @remote_stats are the remote
// source's "application/x-rtp-source-stats", @internal_stats those of our source.
KezRtpRemoteReceiveStats *create_receive_stats(const GstStructure *remote_stats,
                                               const GstStructure *internal_stats);
// Jitter in timestamp units to milliseconds; 0 without a clock rate.
gint convert_jitter_to_ms(guint jitter, gint clock_rate);
// A remote source's jitter in milliseconds across a change of its clock rate. The rtpbin keeps
// the jitter it summed in the old rate's units and reads it in the new rate's (three times too
// high from AAC-LD's 48 kHz to G.722.1's 16 kHz) until the new rate's packets have replaced
// it; meanwhile the last figure of the old rate stands.
class JitterScale
{
public:
  // Packets of the new rate after which less than 2 % of the old sum is left.
  static constexpr guint64 kSettlePackets = 64;
  gint read(guint jitter, gint clock_rate, guint64 packets_received);

private:
  gint clock_rate_ = 0;
  guint64 changed_at_ = 0;
  bool settling_ = false;
  gint last_ms_ = 0;
};
// What we count of a remote source, from its stats and the FEC decoder's count.
KezRtpLocalReceiveStats *create_local_receive_stats(const GstStructure *stats,
                                                    guint64 fec_packets_recovered);
// What we count of one of our sources.
KezRtpLocalSendStats *create_local_send_stats(const GstStructure *stats);

} // namespace kezrtp
