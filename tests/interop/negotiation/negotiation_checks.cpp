// What the negotiation must make of a real phone's SDP offer.
#include "negotiation_checks.h"

#include <gtest/gtest.h>

#include <gst/sdp/sdp.h>

#include "keznegotiator.h"
#include "kezsdpwrapper.h"

#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace
{

// One media line as GStreamer reads it. A repeated payload type keeps a single entry, because
// formats is keyed by the number.
struct OfferedMedia {
  std::string media;
  std::map<int, std::string> formats; // payload type: encoding name in upper case
  long long limit_bps = -1;           // its own b=AS or b=TIAS, -1 without
};

// The session limit is in kbit/s while each line's own limit is in bit/s, so the checks compare
// each with a property of the same unit.
struct Offer {
  long long limit_kbps = -1; // the session's b=AS, b=CT or b=TIAS
  std::vector<OfferedMedia> media;
};

std::string upper(std::string s)
{
  for (char &c : s)
    c = g_ascii_toupper(c);
  return s;
}

// The encoding names of the static payload types a phone may offer without an rtpmap.
std::string static_name(int pt)
{
  static const std::map<int, std::string> names = {
      {0, "PCMU"}, {3, "GSM"},  {4, "G723"},  {8, "PCMA"},  {9, "G722"},
      {10, "L16"}, {11, "L16"}, {18, "G729"}, {34, "H263"}, {31, "H261"}};
  auto it = names.find(pt);
  return it == names.end() ? "" : it->second;
}

// The value in bit/s: TIAS counts bits already, AS and CT count kilobits, so AS:512 gives 512000.
// The cast comes before the multiplication, since a 32-bit product would wrap above 4294967. Other
// types give -1, which keeps a stated 0 apart from no limit.
long long bandwidth_bps(const GstSDPBandwidth *bw)
{
  std::string type = bw->bwtype ? bw->bwtype : "";
  if (type == "TIAS")
    return bw->bandwidth;
  if (type == "AS" || type == "CT")
    return (long long)bw->bandwidth * 1000;
  return -1;
}

// A reading that owes nothing to the wrapper under test, so that the two can be compared. It
// returns a value, which rules out ASSERT here: a parse failure is recorded and whatever was read
// is still returned.
Offer read_offer(const std::string &text)
{
  Offer offer;
  GstSDPMessage *msg = NULL;
  gst_sdp_message_new(&msg);
  EXPECT_EQ(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.data()),
                                         (guint)text.size(), msg),
            GST_SDP_OK);
  for (guint i = 0; i < gst_sdp_message_bandwidths_len(msg); i++) {
    long long bps = bandwidth_bps(gst_sdp_message_get_bandwidth(msg, i));
    // The last recognised line wins. The division rounds down, so TIAS:64500 becomes 64.
    if (bps >= 0)
      offer.limit_kbps = bps / 1000;
  }
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); i++) {
    const GstSDPMedia *m = gst_sdp_message_get_media(msg, i);
    OfferedMedia om;
    om.media = gst_sdp_media_get_media(m);
    for (guint f = 0; f < gst_sdp_media_formats_len(m); f++) {
      int pt = atoi(gst_sdp_media_get_format(m, f));
      // The static name goes in first and an rtpmap overwrites it below. A dynamic number without
      // an rtpmap keeps an empty name.
      om.formats[pt] = static_name(pt);
    }
    for (guint k = 0;; k++) {
      const gchar *rtpmap = gst_sdp_media_get_attribute_val_n(m, "rtpmap", k);
      if (!rtpmap)
        break;
      // atoi stops at the space: "96 opus/48000/2" gives 96, and the name is what lies between the
      // space and the first slash, here OPUS. Without a slash the whole rest is the name.
      int pt = atoi(rtpmap);
      std::string rest = strchr(rtpmap, ' ') ? strchr(rtpmap, ' ') + 1 : "";
      om.formats[pt] = upper(rest.substr(0, rest.find('/')));
    }
    for (guint b = 0; b < gst_sdp_media_bandwidths_len(m); b++) {
      long long bps = bandwidth_bps(gst_sdp_media_get_bandwidth(m, b));
      if (bps >= 0)
        om.limit_bps = bps;
    }
    offer.media.push_back(om);
  }
  gst_sdp_message_free(msg);
  return offer;
}

// The offered media line a session of ours stands for: the first of its media type.
const OfferedMedia *offered_for(const Offer &offer, KezMediaSessionDescriptor *d)
{
  gchar *type = NULL;
  g_object_get(d, "media-type", &type, NULL);
  // Points into offer.media, so it is valid only as long as the offer lives unchanged. NULL when
  // no line has this type.
  const OfferedMedia *found = NULL;
  for (const OfferedMedia &m : offer.media)
    if (!found && m.media == (type ? type : ""))
      found = &m;
  g_free(type);
  return found;
}

// The name an rtpmap is expected to carry for one of our codecs. H264s is the one whose name
// differs by more than case.
std::string offered_name(const std::string &encoding_name)
{
  if (encoding_name == "H264s")
    return "VND.RUX.H264S";
  return upper(encoding_name);
}

// The property must be stored as a gint or something of its size: g_object_get writes through the
// pointer without checking the variable's type.
gint int_of(gpointer object, const char *property)
{
  gint v = 0;
  g_object_get(object, property, &v, NULL);
  return v;
}

std::string string_of(gpointer object, const char *property)
{
  gchar *v = NULL;
  g_object_get(object, property, &v, NULL);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

// The descriptors of @e, each with a reference taken here, so they outlast the iteration; the
// caller gives them back with unref_all. The lambda captures nothing, as it must convert to a C
// callback, and reaches the vector through data.
std::vector<KezMediaSessionDescriptor *> sessions_of(KezMediaEndpoint *e)
{
  std::vector<KezMediaSessionDescriptor *> out;
  kez_media_endpoint_for_each_session_descriptor(
      e,
      [](KezMediaSessionDescriptor *d, gpointer data) {
        static_cast<std::vector<KezMediaSessionDescriptor *> *>(data)->push_back(
            KEZ_MEDIA_SESSION_DESCRIPTOR(g_object_ref(d)));
      },
      &out);
  return out;
}

// Drops the references but leaves the pointers in the vector, which must not be used afterwards.
void unref_all(std::vector<KezMediaSessionDescriptor *> &v)
{
  for (auto *d : v)
    g_object_unref(d);
}

std::vector<KezCodec *> codecs_of(KezMediaSessionDescriptor *d)
{
  std::vector<KezCodec *> out;
  for (gint i = 0; i < kez_media_session_descriptor_get_codec_count(d); i++)
    out.push_back(kez_media_session_descriptor_get_codec(d, i));
  return out;
}

void unref_all(std::vector<KezCodec *> &v)
{
  for (auto *c : v)
    g_object_unref(c);
}

// Every codec of @e is one the phone offered, under the phone's number.
void expect_only_offered_codecs(const Offer &offer, KezMediaEndpoint *e, const char *which)
{
  auto sessions = sessions_of(e);
  for (KezMediaSessionDescriptor *d : sessions) {
    const OfferedMedia *m = offered_for(offer, d);
    ASSERT_NE(m, nullptr) << which << ": a session the offer does not have";
    auto codecs = codecs_of(d);
    for (KezCodec *c : codecs) {
      gint pt = int_of(c, "payload-number");
      // Looked up by number first, then compared by name: a known codec under a number of our own
      // fails just as an unknown codec does.
      auto it = m->formats.find(pt);
      ASSERT_NE(it, m->formats.end()) << which << ": payload " << pt << " was not offered";
      EXPECT_EQ(it->second, offered_name(string_of(c, "encoding-name")))
          << which << ": payload " << pt;
    }
    unref_all(codecs);
  }
  unref_all(sessions);
}

// After alignment: each of our codecs that matches a phone's codec (the first of ours to match
// it) has the phone's number, and no session holds one number twice.
void expect_aligned(KezMediaEndpoint *local, KezMediaEndpoint *remote, const std::string &name)
{
  auto ours = sessions_of(local);
  int aligned = 0;
  for (KezMediaSessionDescriptor *d : ours) {
    KezMediaSessionDescriptor *partner = kez_media_endpoint_get_session_descriptor_for_media_type(
        remote, string_of(d, "media-type").c_str(), string_of(d, "label").c_str());
    auto codecs = codecs_of(d);
    std::set<gint> numbers;
    // Their codecs already paired, known by address. When two of ours match the same one of
    // theirs, only the first must carry its number; the second could not without using that number
    // twice.
    std::set<KezCodec *> claimed;
    for (KezCodec *c : codecs) {
      gint pt = int_of(c, "payload-number");
      // Checked before the partner is looked at, so duplicates are caught in sessions the remote
      // side lacks too.
      EXPECT_TRUE(numbers.insert(pt).second)
          << name << ": payload " << pt << " twice in " << string_of(d, "label");
      if (!partner)
        continue;
      auto theirs = codecs_of(partner);
      KezCodec *match = NULL;
      for (KezCodec *t : theirs)
        if (!match && kez_codec_matching_except_pn(c, t))
          match = t;
      if (match && claimed.insert(match).second) {
        EXPECT_EQ(pt, int_of(match, "payload-number"))
            << name << ": " << string_of(c, "encoding-name") << " not aligned";
        aligned++;
      }
      unref_all(theirs);
    }
    unref_all(codecs);
    if (partner)
      g_object_unref(partner);
  }
  // Without this, endpoints sharing no codec would pass with nothing compared.
  EXPECT_GT(aligned, 0) << name << ": no codec in common";
  unref_all(ours);
}

// The wrapper is released before the endpoint is used; the caller owns the endpoint and checks it
// for NULL.
KezMediaEndpoint *parse(const std::string &text)
{
  KezSdpWrapper *w = kez_sdp_wrapper_new();
  kez_sdp_wrapper_assign_from_string(w, text.c_str());
  KezMediaEndpoint *e = kez_sdp_wrapper_make_endpoint(w);
  g_object_unref(w);
  return e;
}

} // namespace

// Drops every direction line, the session's too, and ends each media section with the new one.
// With "inactive", the lines m=audio, a=sendonly, m=video become m=audio, a=inactive, m=video,
// a=inactive. Text without a media line gains no direction.
std::string negotiation::with_direction(const std::string &sdp, const std::string &direction)
{
  static const std::set<std::string> kDirections = {"a=sendrecv", "a=sendonly", "a=recvonly",
                                                    "a=inactive"};
  std::istringstream in(sdp);
  std::string line, out;
  bool in_media = false;
  while (std::getline(in, line)) {
    // getline splits at the line feed and leaves the carriage return, which would defeat the
    // comparison with kDirections.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty() || kDirections.count(line))
      continue;
    // A new media line closes the section before it; the last section is closed after the loop.
    if (line.rfind("m=", 0) == 0) {
      if (in_media)
        out += "a=" + direction + "\r\n";
      in_media = true;
    }
    out += line + "\r\n";
  }
  if (in_media)
    out += "a=" + direction + "\r\n";
  return out;
}

void negotiation::check_offer(const std::string &name, const std::string &sdp)
{
  SCOPED_TRACE(name + " offer:\n" + sdp);
  const Offer offer = read_offer(sdp);
  KezMediaEndpoint *remote = parse(sdp);
  ASSERT_NE(remote, nullptr);
  expect_only_offered_codecs(offer, remote, "remote endpoint");

  const gint max_kbps = 768;
  KezMediaEndpoint *local = kez_media_endpoint_new();
  KezNegotiator *negotiator = kez_negotiator_new(local, NULL);
  // The negotiator goes on using the endpoint, so it has to hold a reference of its own.
  g_object_unref(local);
  kez_negotiator_incoming_invite_endpoint(negotiator, remote);
  // Needs the remote endpoint handed over by the call above, and has to run before the signaled
  // endpoint is compared with it below.
  kez_negotiator_align_local_endpoint_to_remote(negotiator);
  KezMediaEndpoint *current = kez_negotiator_build_current_remote_endpoint(
      negotiator, FALSE, FALSE, FALSE, max_kbps, NULL, FALSE, NULL);
  ASSERT_NE(current, nullptr);

  // Within the offer's bandwidths, ours and each line's.
  gint total_kbps = int_of(current, "max-kbitrate");
  EXPECT_LE(total_kbps, max_kbps);
  if (offer.limit_kbps >= 0) {
    EXPECT_LE(total_kbps, offer.limit_kbps);
  }
  long long sum = 0;
  auto sessions = sessions_of(current);
  for (KezMediaSessionDescriptor *d : sessions) {
    gint rate = int_of(d, "total-bitrate");
    EXPECT_GE(rate, 0);
    sum += rate;
    const OfferedMedia *m = offered_for(offer, d);
    if (m && m->limit_bps >= 0) {
      EXPECT_LE(rate, m->limit_bps) << string_of(d, "media-type");
    }
  }
  unref_all(sessions);
  // total_kbps is in kbit/s and the session rates are in bit/s: a total of 512 allows a sum of
  // 512000.
  EXPECT_LE(sum, (long long)total_kbps * 1000);
  EXPECT_GT(kez_media_endpoint_get_total_media_bitrate(current, "audio"), 0) << "audio is sent";
  expect_only_offered_codecs(offer, current, "remote current endpoint");

  KezMediaEndpoint *signaled = kez_negotiator_get_local_signaled_ep(negotiator);
  expect_aligned(signaled, remote, name);
  g_object_unref(signaled);
  g_object_unref(current);
  g_object_unref(negotiator);
  g_object_unref(remote);

  // The phone's direction, as the far end states it, and this side's mirror of it.
  struct Hold {
    // Modes are two bits, 1 for sending and 2 for receiving, from the far end's view. Our side
    // swaps them: sendonly is 1 there and 2 here, while inactive (0) and sendrecv (3) stay the
    // same.
    const char *direction;
    gint far_end, ours;
  } holds[] = {{"sendonly", 1, 2}, {"recvonly", 2, 1}, {"inactive", 0, 0}, {"sendrecv", 3, 3}};
  for (const Hold &h : holds) {
    SCOPED_TRACE(h.direction);
    KezMediaEndpoint *held = parse(with_direction(sdp, h.direction));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(kez_media_endpoint_peek_hold_mode(held), h.far_end);
    KezMediaEndpoint *fresh = kez_media_endpoint_new();
    // A new negotiator for each direction, so no hold state carries over from the previous round.
    KezNegotiator *n = kez_negotiator_new(fresh, NULL);
    g_object_unref(fresh);
    kez_negotiator_set_remote_signaled_endpoint(n, held);
    EXPECT_EQ(kez_negotiator_get_hold_mode(n), h.ours);
    KezMediaEndpoint *ours = kez_negotiator_get_local_signaled_ep(n);
    EXPECT_EQ(kez_media_endpoint_peek_hold_mode(ours), h.ours);
    auto our_sessions = sessions_of(ours);
    for (KezMediaSessionDescriptor *d : our_sessions)
      EXPECT_EQ(int_of(d, "hold-mode"), h.ours);
    unref_all(our_sessions);
    g_object_unref(ours);
    KezMediaEndpoint *sent = kez_negotiator_build_current_remote_endpoint(
        n, FALSE, FALSE, FALSE, max_kbps, NULL, FALSE, NULL);
    ASSERT_NE(sent, nullptr);
    // We send a session only when the far end receives it.
    gint audio_mode = -1;
    auto sent_sessions = sessions_of(sent);
    for (KezMediaSessionDescriptor *d : sent_sessions) {
      if (string_of(d, "media-type") == "audio") {
        audio_mode = int_of(d, "hold-mode");
        // Modes 2 and 3 contain the receiving bit, so audio needs a rate above zero for recvonly
        // and sendrecv, and none for inactive and sendonly.
        EXPECT_EQ(int_of(d, "total-bitrate") > 0, h.far_end >= 2);
      }
    }
    unref_all(sent_sessions);
    EXPECT_EQ(audio_mode, h.far_end);
    g_object_unref(sent);
    g_object_unref(n);
    g_object_unref(held);
  }
}
