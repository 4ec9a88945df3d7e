/* A call between two personas over the SIP stack (signed in at a kamailio on 127.0.0.1), each
 * sending its media through an impaired connection manager, measured second by second in both
 * directions at the elements of the real pipelines: frames into the video encoder and out of
 * the decoder, pictures at the renderer, audio decoded, concealed and played, key-frame
 * requests and key frames, and the encoder's bitrate as adaption sets it. */
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kezfeedbackcount.h"
#include "kezimpairment.h"

namespace kezimpair
{

struct Scenario {
  std::string name;
  double seconds = 60;
  uint32_t seed = 1;
  Direction a_to_b, b_to_a;
  // The cameras' videotestsrc pattern; empty keeps the still test card, whose pictures cost
  // the encoder far less than its rate ("snow" costs it all of it).
  std::string pattern;
  // Both ends raise their signalled receive rate at this second (a session update each, at
  // the same moment: their offers cross); negative for none.
  double update_at = -1;
  // Seconds of the same call measured unimpaired just before the impairment begins: its
  // packet rate is the reference for the impaired seconds' (0 for none).
  double lead_in = 0;
};

// A session update a party sent during the measurement.
struct Update {
  bool sent = false;
  double answered_after = -1; // seconds from sending to the answer; -1 when none came
  bool ok = false;            // answered (accepted or refused), not timed out
};

// One second of one direction (sender's side and receiver's side together).
struct Second {
  long video_sent = 0, video_decoded = 0, video_rendered = 0;
  long key_requests_sent = 0; // by RTCP (the decoder monitor's PLI requests)
  long key_frames_sent = 0, key_frames_received = 0;
  long sequences_started = 0;    // key frames sent at a new picture size
  long key_requests_arrived = 0; // at the sender's encoder
  long fast_updates = 0;         // SIP fast-update requests the receiver sent the sender
  double audio_decoded_ms = 0, audio_concealed_ms = 0, audio_played_ms = 0;
  int bitrate_kbps = 0;    // the encoder's, at the end of the second
  int send_rate_kbps = 0;  // the call's send rate as the adaption set it, at the end of the second
  int jitterbuffer_ms = 0; // the receiver's jitter-buffer latency at the end of the second
  int silences = 0;        // runs without played audio over 200 ms that began in the second
  long longest_freeze_ms = 0;
  // Medians of the marks shown in the second, ms; NaN when none came.
  double audio_delay_ms = NAN, video_delay_ms = NAN, lip_sync_ms = NAN;
  Counts network;
};

// No new picture for more than 200 ms of media time.
struct Freeze {
  double from, to; // seconds since the impairment began, on the wall clock
  double media;    // its length in media time
  double length() const { return media; }
};

// How late the marks of one medium came: each a mark the sender's measuring element put in
// and the detector before the far end's renderer found, matched by its number.
struct Delays {
  struct Mark {
    double shown;   // when the renderer played or showed it, seconds since the impairment began
    double delay;   // from the sender's mark to the renderer's clock, seconds
    double arrived; // from the sender's mark to the detector just before the renderer
  };
  std::vector<Mark> marks; // in the order shown
  long sent = 0;           // marks put in during the measurement
  // When the sender's sound went by a codec whose branch puts in no marks (only the AAC-LD one
  // does; a send rate below 192 kbit/s moves the sound to the cheapest codec): [from, to),
  // seconds since the impairment began. No mark can be sent, nor missed, in these.
  std::vector<std::pair<double, double>> unmarked;
  bool empty() const { return marks.empty(); }
  // When the last mark was shown, seconds since the impairment began; 0 when none was.
  double last_shown() const;
  // Of the delays (seconds): the @q quantile (0.5 the median) of those shown in [from, to);
  // NaN when none.
  double quantile(double q, double from = -1e9, double to = 1e9) const;
  double median() const { return quantile(0.5); }
  double p95() const { return quantile(0.95); }
};

// One thing a party's pipeline saw.
struct Event {
  double t;      // seconds since the impairment began
  double amount; // frames, or milliseconds of audio
  double media;  // its buffer's time stamp: seconds, or ms for marks and the buffers that show
                 // them; -1 when it has none
};

// The marks of one medium the sender put in (@marked) matched by their numbers with those the
// detector before the far end's renderer found (@detected), each taken to when the renderer
// played it (@shown, by the buffer's time stamp): those put in and shown within the first
// @seconds of the impairment.
Delays delays_of(const std::vector<Event> &marked, const std::vector<Event> &detected,
                 const std::vector<Event> &shown, double seconds);

// Which of a detector's findings are arrivals, from when the mark of each was sent (seconds;
// NaN where the sender put in no mark of its number), in the order found: the longest run whose
// marks are ever newer, each at its first finding. A picture concealed from a reference shows
// that reference's older mark again, and a damaged one may read as any other number: a
// finding that breaks the run is not taken, nor does it stop the later ones being taken.
std::vector<size_t> arrivals_of(const std::vector<double> &sent_at);

// Which findings show the picture their mark was put into, from when each was found (seconds,
// ascending) and its buffer's time stamp less that of the mark's buffer at the sender (ms; NaN
// for none): a picture decoded from a reference the sender did not use (drifting after a loss)
// carries the mark of an older one under its own time stamp. The pictures shown whole share
// one offset, which moves only as the jitter buffer moves its timeline: a finding fits when
// its offset is within 100 ms of the one most findings within 10 s of it share.
std::vector<bool> stamps_fit(const std::vector<double> &times, const std::vector<double> &offsets);

// When a sender's mark went out, in its element's running time (ms), from the running time the
// marking element logged and its buffer's time stamp (ms): the time stamp, which is when the
// camera or microphone took the buffer, on the same clock. The element logs when it came to
// the buffer: a sender that stalled (a busy machine) marked buffers up to 200 ms late, and their
// delay came out as much too short, the sound far ahead of the picture for that second. A time
// stamp a second or more away from the running time is of another timeline, and is not used.
double mark_sent_ms(long long running_ms, long long stamp_ms);

// The sound against the pictures: audio delay minus video delay, per audio mark (against the
// pictures' marks shown within half a second of it), seconds.
struct LipSync {
  std::vector<std::pair<double, double>> at; // (shown, audio minus video)
  double median = NAN;
  // The seconds' medians furthest each way: sound ahead of the picture (least) and behind it
  // (most).
  double most_ahead = NAN, most_behind = NAN;
};

struct DirectionResult {
  std::vector<Second> seconds;
  std::vector<double> pictures; // times of the pictures rendered
  std::vector<double> audio;    // times of decoded (not concealed) audio buffers
  std::vector<double> played;   // times of audio buffers played
  std::vector<Freeze> freezes;
  std::vector<Freeze> camera_gaps; // gaps the sender's camera made, not the network
  std::vector<Freeze> stalls;      // the receiving process stalled, sound and all
  double audio_gap = 0;            // the longest run of media time without played audio, seconds
  std::vector<Freeze> silences;    // runs of media time without played audio over 200 ms
  double wall_freeze = 0;          // the longest wall-clock gap between pictures, seconds
  Delays audio_delay, video_delay;
  LipSync lip_sync;
  // Where the delay goes, step by step (with KEZ_IMPAIRED_STAGES set); empty otherwise.
  std::string stages;
  // The same for every mark, a line each: medium, when marked (s), then when it was taken, left
  // the encoder, the payloader and the UDP sink, reached the far UDP source, left its jitter
  // buffer and was shown (ms since the mark; shown: the first picture shown from then on).
  std::string stage_marks;
  long video_sent = 0, video_decoded = 0, video_rendered = 0;
  long key_requests_sent = 0, key_frames_sent = 0, key_frames_received = 0;
  long sequences_started = 0; // key frames sent at a new picture size, after a rate change
  long key_requests_arrived = 0;
  long fast_updates = 0;    // SIP fast-update requests the receiver sent the sender
  long key_units_asked = 0; // force-key-unit events of the receiver's decoder, in its pipeline
  double audio_decoded_ms = 0, audio_concealed_ms = 0, audio_played_ms = 0;
  // Datagrams the sender handed to the network in the impaired seconds (whatever their fate)
  // and in the unimpaired lead-in, each a second.
  double packet_rate = 0, lead_in_packet_rate = 0;
  // The most in any one second (key-frame requests: by RTCP; the SIP ones are apart).
  long busiest_key_requests() const;
  long busiest_key_frames() const;
  // Key frames that did not start a new picture size: asked for, or the coder's own.
  long busiest_other_key_frames() const;
  long busiest_sequences() const;
  long busiest_fast_updates() const;
  // The media time the played audio covers, and what of it was played more than once.
  double audio_covered_ms = 0, audio_replayed_ms = 0;
  double longest_freeze() const;
  // The longest run of media time without played audio, in seconds.
  double longest_audio_gap() const;
  // The call's send rate (kbit/s) as read first after @t: at the end of the second that holds it.
  int send_rate_after(double t) const;
  // The first picture / played audio at or after @t, minus @t; -1 when none came.
  double picture_after(double t) const;
  double audio_after(double t) const;
  // The longest freeze beginning at or after @t.
  double longest_freeze_from(double t) const;
  std::string summary() const;

  // What the sender of this direction sent each impaired second, and what its receiver sent
  // (the requests and feedback about this direction), counted from the packets; the sender's
  // over the unimpaired lead-in, in all.
  std::vector<Traffic> sent, answered;
  Traffic lead_in_sent;
  double lead_in_seconds = 0;
  // Picture requests about this direction by every path: RTCP PLI and FIR, Vevo out-of-sync
  // reports and fast picture updates, SIP fast updates.
  long picture_requests() const;
  long busiest_picture_requests() const;
  Traffic sent_total() const, answered_total() const;
  std::string traffic_summary() const;
  // The delays and lip sync, for the summary and the test's messages.
  std::string delay_summary() const;
};

struct CallResult {
  bool connected = false;
  std::string error;
  DirectionResult a_to_b, b_to_a;
  std::string csv, png; // where the run wrote its figures
  // Both ends call the call encrypted and every SRTP element of their pipelines is on.
  bool encrypted = false;
  std::string srtp; // what each end said of its encryption
  Update update_a, update_b;
  // The SIP exchanges of the call's dialog, as the proxy saw them (in-dialog requests and
  // their responses); kept beside the figures when a picture froze for over 5 s.
  std::string sip_log;
  // Both parties' product logs and the proxy's, kept beside the figures (or, without a
  // folder for them, where the test's output names them).
  std::string caller_log, callee_log, proxy_log;
};

// Signs both in (the callee, bob, in a process of its own: the SIP stack is one per process),
// calls, waits until pictures flow both ways, then impairs and measures for the scenario's
// seconds, hangs up and writes <name>.csv and <name>.png to @out_dir, with both parties' logs
// (<name>-caller.log, <name>-callee.log) and the proxy's (<name>-proxy.log), whether the call
// came up or not.
CallResult run_call(const Scenario &scenario, const std::string &out_dir);
// The callee's process (impaired-call-callee): answers, measures from the start time the
// caller writes to its folder, and writes its figures there.
int run_callee(int argc, char **argv);

// A direction as text ("loss=10,burst=3/5,delay=0,jitter=100,dup=0,rate=512/100@0-30,
// outage=10-11") and back; FALSE for text that is not one.
std::string to_spec(const Direction &direction);
bool from_spec(const std::string &spec, Direction &direction);

} // namespace kezimpair
