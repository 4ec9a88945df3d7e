/* What one party of an impaired call sends, counted by path: every datagram it hands to its
 * UDP sinks (RTP with its FEC, RTCP) and, read from the packets themselves, the picture requests
 * (RTCP PLI and FIR; Vevo out-of-sync reports and fast picture updates, in RTCP APP or in the SEI
 * of the outgoing video) and the Vevo feedback (acknowledgements, negative ones, the long-term
 * markings repeated). A request counts whichever way it travels. */
#pragma once

#include <glib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kezimpair
{

// One second of what one party sent.
struct Traffic {
  long rtp = 0, rtcp = 0; // datagrams at the UDP sinks (RTP with FEC, RTCP compounds)
  long app = 0;           // RTCP datagrams with a Vevo APP packet in them
  long pli = 0, fir = 0;  // RTCP picture requests
  long out_of_sync = 0, fast_updates = 0; // Vevo picture requests, in APP or SEI
  long acks = 0, nacks = 0;               // Vevo acknowledgements, in APP or SEI
  long sei_feedback = 0;                  // video packets carrying Vevo feedback
  long markings = 0;                      // video packets repeating a long-term marking

  long datagrams() const { return rtp + rtcp; }
  long picture_requests() const { return pli + fir + out_of_sync + fast_updates; }
  long feedback_records() const { return acks + nacks + out_of_sync + fast_updates; }
  Traffic &operator+=(const Traffic &o);
  std::string text() const; // for a summary
  // One line of numbers and back, for the callee's report.
  std::string to_line() const;
  bool from_line(const std::string &line);
};

// What the RTCP compound packet at @d tells @t (not the datagram itself).
void count_rtcp(const guint8 *d, gsize n, Traffic &t);
// What the plain RTP packet at @d tells @t: Vevo feedback in a user-data SEI, a marking
// repetition SEI (not the datagram itself).
void count_plain_rtp(const guint8 *d, gsize n, Traffic &t);

// One party's counts, each second since the impairment began (the lead-in's below zero).
class TrafficLog
{
public:
  // @start_us on the monotonic clock; seconds before @lead_in seconds ahead of it are not kept.
  void start(gint64 start_us, double lead_in);
  void stop() { start_us_ = 0; }
  // An RTP packet before encryption.
  void plain(const guint8 *d, gsize n);
  // A datagram at a UDP sink: RTCP in clear, or an encrypted RTP packet.
  void wire(const guint8 *d, gsize n);
  std::map<long, Traffic> seconds();

private:
  Traffic *at(gint64 now);
  std::atomic<gint64> start_us_{0};
  long first_ = 0;
  std::mutex mutex_;
  std::map<long, Traffic> seconds_; // LOCK: mutex_
};

} // namespace kezimpair
