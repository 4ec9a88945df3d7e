/*
 * Turns the raw bytes of a party's packets into Traffic counts, kept by second. TrafficLog looks
 * up the current second's Traffic through at() and, still holding the mutex, lets count_plain_rtp
 * or count_rtcp add to it. Both pass Vevo records to count_records, so a record counts alike in
 * SEI and in RTCP APP. Packets count only between start() and stop(). The parsers stop at the
 * first malformed length and keep what they had counted by then.
 */
#include "kezfeedbackcount.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace kezimpair
{
namespace
{

// The user-data SEI identifier of Vevo messages.
constexpr guint8 kVevoUuid[16] = {0x8a, 0xb2, 0xc3, 0x44, 0x85, 0x84, 0x2f, 0xfd,
                                  0xa1, 0x12, 0x7a, 0xbc, 0x75, 0x10, 0x22, 0x87};

guint16 read16(const guint8 *p)
{
  return guint16(p[0] << 8 | p[1]);
}

// The Vevo records at @d: feedback records by kind; probes and their answers count nothing.
// FALSE when a record runs past the end.
bool count_records(const guint8 *d, gsize n, Traffic &t)
{
  // The second byte gives the length in 32-bit words after the first four bytes: 2 means a 12-byte
  // record.
  for (gsize at = 0; at + 4 <= n;) {
    const gsize len = 4 + 4 * gsize(d[at + 1]);
    if (at + len > n)
      return false;
    // The kind is the twelfth byte, so shorter records are stepped over unread.
    if ((d[at] & 0x1f) == 3 && len >= 12) {
      switch (d[at + 11]) {
      case 1:
        t.acks++;
        break;
      case 2:
        t.out_of_sync++;
        break;
      case 3:
        t.fast_updates++;
        break;
      case 5:
        t.nacks++;
        break;
      default:
        break;
      }
    }
    at += len;
  }
  return true;
}

} // namespace

Traffic &Traffic::operator+=(const Traffic &o)
{
  rtp += o.rtp, rtcp += o.rtcp, app += o.app, pli += o.pli, fir += o.fir;
  out_of_sync += o.out_of_sync, fast_updates += o.fast_updates;
  acks += o.acks, nacks += o.nacks, sei_feedback += o.sei_feedback, markings += o.markings;
  return *this;
}

std::string Traffic::text() const
{
  char out[512];
  snprintf(out, sizeof out,
           "%ld datagrams (RTP %ld, RTCP %ld, %ld with Vevo APP); picture requests %ld (PLI %ld, "
           "FIR %ld, out of sync %ld, fast picture updates %ld); acknowledgements %ld, negative "
           "%ld, %ld video packets of feedback, %ld of markings",
           datagrams(), rtp, rtcp, app, picture_requests(), pli, fir, out_of_sync, fast_updates,
           acks, nacks, sei_feedback, markings);
  return out;
}

// The order of the numbers is the format from_line reads; a new counter has to go into both, and
// into operator+=.
std::string Traffic::to_line() const
{
  std::ostringstream out;
  out << rtp << " " << rtcp << " " << app << " " << pli << " " << fir << " " << out_of_sync << " "
      << fast_updates << " " << acks << " " << nacks << " " << sei_feedback << " " << markings;
  return out.str();
}

// On a short or non-numeric line the fields read before the failure are already overwritten, so
// use the result only when TRUE.
bool Traffic::from_line(const std::string &line)
{
  std::istringstream in(line);
  return bool(in >> rtp >> rtcp >> app >> pli >> fir >> out_of_sync >> fast_updates >> acks >>
              nacks >> sei_feedback >> markings);
}

void count_rtcp(const guint8 *d, gsize n, Traffic &t)
{
  bool app = false;
  for (gsize at = 0; at + 4 <= n;) {
    const guint8 *p = d + at;
    if (p[0] >> 6 != 2)
      break;
    // The length field is in words less one (2 means 12 bytes), so len is at least 4 and the loop
    // moves on.
    const gsize len = 4 * (gsize(read16(p + 2)) + 1);
    if (at + len > n)
      break;
    const int fmt = p[0] & 0x1f;
    if (p[1] == 206 && fmt == 1)
      t.pli++;
    else if (p[1] == 206 && fmt == 4)
      t.fir++;
    else if (p[1] == 204 && len >= 12 && memcmp(p + 8, "Vevo", 4) == 0) {
      app = true;
      count_records(p + 12, len - 12, t);
    }
    at += len;
  }
  // Adds one at most, however many APP packets the compound holds.
  t.app += app;
}

void count_plain_rtp(const guint8 *d, gsize n, Traffic &t)
{
  if (n < 12 || d[0] >> 6 != 2)
    return;
  gsize at = 12 + 4 * gsize(d[0] & 0x0f);
  if ((d[0] & 0x10) && at + 4 <= n)
    at += 4 + 4 * gsize(read16(d + at + 2));
  // The last byte holds the padding's length; the cap keeps n from falling below the payload's
  // start.
  if ((d[0] & 0x20) && n > at)
    n -= std::min<gsize>(d[n - 1], n - at); // padding
  // Our encoder's SEI units: nal_ref_idc 0, one message each.
  if (at + 3 > n || d[at] != 0x06)
    return;
  std::vector<guint8> rbsp;
  // Drops the emulation prevention bytes: 00 00 03 01 becomes 00 00 01. Type and size below count
  // bytes without them.
  for (gsize i = at + 1, zeros = 0; i < n; i++) {
    if (zeros >= 2 && d[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = d[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(d[i]);
  }
  gsize i = 0;
  gsize type = 0, size = 0;
  // Type and size are each a run of 0xff bytes plus a last smaller one: ff 10 is 255 + 16 = 271.
  while (i < rbsp.size() && rbsp[i] == 0xff)
    type += rbsp[i++];
  if (i >= rbsp.size())
    return;
  type += rbsp[i++];
  while (i < rbsp.size() && rbsp[i] == 0xff)
    size += rbsp[i++];
  if (i >= rbsp.size())
    return;
  size += rbsp[i++];
  if (size > rbsp.size() - i)
    return;
  if (type == 7) {
    t.markings++;
  } else if (type == 5 && size >= 16 && memcmp(&rbsp[i], kVevoUuid, 16) == 0) {
    t.sei_feedback++;
    count_records(&rbsp[i + 16], size - 16, t);
  }
}

void TrafficLog::start(gint64 start_us, double lead_in)
{
  std::lock_guard lock(mutex_);
  // A lead-in of 5.7 s gives -5: whole seconds only.
  first_ = -long(std::floor(lead_in));
  seconds_.clear();
  start_us_ = start_us;
}

// Call with mutex_ held, and use the result only while holding it.
Traffic *TrafficLog::at(gint64 now)
{
  // Read once, as stop() may zero it at any moment without the mutex.
  const gint64 start = start_us_;
  if (!start)
    return nullptr;
  // Rounds down, not towards zero: 0.3 s before the start belongs to second -1, not 0.
  const long second = long(std::floor((now - start) / 1e6));
  return second < first_ ? nullptr : &seconds_[second];
}

void TrafficLog::plain(const guint8 *d, gsize n)
{
  // Taken before the lock, so that waiting for it cannot move the packet into a later second.
  const gint64 now = g_get_monotonic_time();
  std::lock_guard lock(mutex_);
  if (Traffic *t = at(now))
    count_plain_rtp(d, n, *t);
}

void TrafficLog::wire(const guint8 *d, gsize n)
{
  const gint64 now = g_get_monotonic_time();
  std::lock_guard lock(mutex_);
  Traffic *t = at(now);
  if (!t || n < 2)
    return;
  // RTCP packet types 200 to 206 sit where RTP has the marker bit and payload types 72 to 78,
  // which no session of ours uses.
  if (d[1] >= 200 && d[1] <= 206) {
    t->rtcp++;
    count_rtcp(d, n, *t);
  } else {
    t->rtp++;
  }
}

std::map<long, Traffic> TrafficLog::seconds()
{
  std::lock_guard lock(mutex_);
  return seconds_;
}

} // namespace kezimpair
