// ruxdec_h264 in a harness: pictures out, error state in and out, caps and packet loss.
#include "ruxh264codec.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// While set, the allocator refuses blocks of 1 MiB and more: a decoder core cannot get
// its reference area, so its creation fails the way it would when memory runs out.
static std::atomic<bool> g_refuse_large_blocks{false};

// Stands in for the C library's (and the sanitizer's) aligned_alloc in this program.
extern "C" void *aligned_alloc(size_t alignment, size_t size) noexcept
{
  // Requests below the limit still go through while the flag is set.
  if (g_refuse_large_blocks && size >= (size_t(1) << 20)) {
    errno = ENOMEM;
    return nullptr;
  }
  // posix_memalign demands a multiple of the pointer size, so smaller alignments are raised: with
  // 8-byte pointers, 4 becomes 8. The block can be released with free, as one from aligned_alloc
  // can.
  void *p = nullptr;
  return posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size) == 0
             ? p
             : nullptr;
}

namespace
{

struct Env : ::testing::Environment {
  void SetUp() override
  {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(
        gst_element_register(nullptr, "ruxdec_h264", GST_RANK_NONE, rux_h264dec_get_type()));
  }
};
// The initialiser adds the environment before main runs, and GoogleTest takes ownership of the
// object.
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

// Removes the directory and its contents when it goes out of scope.
struct TempDir {
  fs::path path;
  TempDir()
  {
    // mkdtemp writes the final name over the six X, so the template has to be a writable array.
    char tmpl[] = "/tmp/ruxh264dec-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<uint8_t> read_file(const fs::path &p)
{
  // A file that cannot be opened gives an empty vector, not an error.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An x264 Baseline stream and FFmpeg's pictures of it.
struct Stream {
  // pictures holds the decoded I420 frames back to back; tests compare it byte for byte with what
  // Dec::pull_all returns.
  std::vector<uint8_t> bytes, pictures;
};

// Runs the ffmpeg program twice, to encode a test pattern and to decode the result, so the tests
// need an ffmpeg with libx264 on the path. params goes to x264 as it stands. Ten pictures of
// 176x144 give 10 * 38016 = 380160 reference bytes.
Stream make_stream(const std::string &size, int frames, const std::string &params = "keyint=5")
{
  TempDir tmp;
  const fs::path s = tmp.path / "s.264", r = tmp.path / "r.yuv";
  const std::string enc = "ffmpeg -hide_banner -nostdin -y -f lavfi -i testsrc2=size=" + size +
                          ":rate=25 -frames:v " + std::to_string(frames) +
                          " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -threads 1 "
                          "-x264-params " +
                          params + " " + s.string() + " >/dev/null 2>&1";
  // The ASSERT macros do not compile in a function that returns a value, so a failed run is
  // recorded and the function carries on.
  EXPECT_EQ(std::system(enc.c_str()), 0);
  const std::string dec = "ffmpeg -hide_banner -nostdin -y -threads 1 -i " + s.string() +
                          " -f rawvideo -pix_fmt yuv420p " + r.string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(dec.c_str()), 0);
  // Both files are read into memory before tmp is destroyed and takes them with it.
  return {read_file(s), read_file(r)};
}

// Start-code-prefixed NAL units.
std::vector<std::vector<uint8_t>> nal_buffers(const std::vector<uint8_t> &s)
{
  // Finds 00 00 01 and counts a zero before it as part of the unit, so start codes of three and
  // four bytes both stay whole: in 00 00 00 01 67 the match is at index 1 and the unit starts at
  // 0. Bytes before the first start code are left out.
  std::vector<size_t> starts;
  // The bound makes sure a header byte follows the start code.
  for (size_t i = 0; i + 3 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  std::vector<std::vector<uint8_t>> out;
  // A unit runs up to the next start, and the last one to the end of the stream.
  for (size_t k = 0; k < starts.size(); k++)
    out.emplace_back(s.begin() + static_cast<long>(starts[k]),
                     s.begin() +
                         static_cast<long>(k + 1 < starts.size() ? starts[k + 1] : s.size()));
  return out;
}

GstBuffer *buffer_of(const std::vector<uint8_t> &v)
{
  // Copies the bytes, so v may go away. The caller owns the buffer until a harness push takes it
  // over.
  return gst_buffer_new_memdup(v.data(), v.size());
}

struct Notes {
  int error_state = 0, happy = 0;
};

void on_notify(GObject *, GParamSpec *pspec, gpointer user)
{
  // Dec connects this handler to two properties, so whatever is not error-state counts as happy.
  auto *n = static_cast<Notes *>(user);
  if (g_str_equal(pspec->name, "error-state"))
    n->error_state++;
  else
    n->happy++;
}

// The signal handlers hold the address of notes, so a Dec must stay where it was constructed. Its
// destructor tears the harness down while notes still exists.
struct Dec {
  GstHarness *h;
  Notes notes;
  explicit Dec(const char *caps = "video/x-h264,stream-format=byte-stream,alignment=nal,"
                                  "framerate=25/1")
  {
    h = gst_harness_new("ruxdec_h264");
    gst_harness_set_src_caps_str(h, caps);
    // Connected after the caps are set, so notifications sent during that setup are not counted.
    g_signal_connect(h->element, "notify::error-state", G_CALLBACK(on_notify), &notes);
    g_signal_connect(h->element, "notify::happy", G_CALLBACK(on_notify), &notes);
  }
  ~Dec() { gst_harness_teardown(h); }
  bool error_state()
  {
    gboolean e = FALSE, happy = FALSE;
    g_object_get(h->element, "error-state", &e, "happy", &happy, nullptr);
    // Checks at each call that the two properties are opposites.
    EXPECT_NE(e, happy);
    return e;
  }
  std::vector<uint8_t> pull_all(int *count)
  {
    std::vector<uint8_t> all;
    *count = 0;
    // Takes what is queued now without waiting. The count starts again from 0, so a second call
    // reports just what came since the first.
    while (GstBuffer *b = gst_harness_try_pull(h)) {
      GstMapInfo m;
      gst_buffer_map(b, &m, GST_MAP_READ);
      all.insert(all.end(), m.data, m.data + m.size);
      gst_buffer_unmap(b, &m);
      gst_buffer_unref(b);
      (*count)++;
    }
    return all;
  }
};

TEST(RuxH264Dec, NalBuffersGiveFfmpegsPictures)
{
  const Stream s = make_stream("176x144", 10);
  Dec d;
  for (const auto &n : nal_buffers(s.bytes))
    ASSERT_EQ(gst_harness_push(d.h, buffer_of(n)), GST_FLOW_OK);
  int count = 0;
  const std::vector<uint8_t> out = d.pull_all(&count);
  // All ten arrive without an EOS, so the decoder must not hold back the last complete picture.
  EXPECT_EQ(count, 10);
  EXPECT_TRUE(out == s.pictures);
  EXPECT_FALSE(d.error_state());
  // Once per buffer at least.
  EXPECT_GE(d.notes.happy, static_cast<int>(nal_buffers(s.bytes).size()));
  // The harness's sink pad holds the caps the decoder sent. The 25/1 expected below is the rate in
  // the input caps that Dec sets by default.
  GstCaps *caps = gst_pad_get_current_caps(d.h->sinkpad);
  ASSERT_NE(caps, nullptr);
  const GstStructure *st = gst_caps_get_structure(caps, 0);
  gint w = 0, h = 0, fn = 0, fd = 0;
  gst_structure_get_int(st, "width", &w);
  gst_structure_get_int(st, "height", &h);
  gst_structure_get_fraction(st, "framerate", &fn, &fd);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  EXPECT_EQ(fn, 25);
  EXPECT_EQ(fd, 1);
  gst_caps_unref(caps);
}

TEST(RuxH264Dec, EosShowsALastPictureWhoseFinalSlicesNeverCame)
{
  // With four slices per picture, taking away the last unit leaves a picture that has begun but
  // cannot be completed.
  const Stream s = make_stream("176x144", 5, "keyint=5:slices=4");
  std::vector<std::vector<uint8_t>> nals = nal_buffers(s.bytes);
  // Also keeps pop_back from running on an empty list when no stream could be made.
  ASSERT_GT(nals.size(), 4u);
  nals.pop_back(); // the last picture's last slice is lost
  Dec d;
  GstClockTime pts = 0;
  for (const auto &n : nals) {
    GstBuffer *b = buffer_of(n);
    // Units are 1 ms apart, so the time on the last picture tells which input it was taken from.
    GST_BUFFER_PTS(b) = pts;
    pts += GST_MSECOND;
    ASSERT_EQ(gst_harness_push(d.h, b), GST_FLOW_OK);
  }
  int count = 0;
  d.pull_all(&count);
  // Four pictures are complete; the fifth is still waiting for its last slice.
  EXPECT_EQ(count, 4);
  ASSERT_TRUE(gst_harness_push_event(d.h, gst_event_new_eos()));
  GstBuffer *last = gst_harness_try_pull(d.h);
  ASSERT_NE(last, nullptr) << "the incomplete last picture is lost at EOS";
  // pts has moved one step past the last unit pushed, hence the subtraction.
  EXPECT_EQ(GST_BUFFER_PTS(last), pts - GST_MSECOND) << "the last input's time";
  gst_buffer_unref(last);
  EXPECT_EQ(gst_harness_try_pull(d.h), nullptr);
  // EOS still reaches downstream, after the picture.
  GstEvent *ev = nullptr;
  bool eos = false;
  // Other events, such as the caps, are queued as well, so the whole queue is searched and each
  // event is released.
  while ((ev = gst_harness_try_pull_event(d.h))) {
    eos = eos || GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
    gst_event_unref(ev);
  }
  EXPECT_TRUE(eos);
}

TEST(RuxH264Dec, AccessUnitBuffersAreSplit)
{
  const Stream s = make_stream("176x144", 6);
  // These caps leave out the frame rate, so that the fallback of 30 can be checked at the end.
  Dec d("video/x-h264,stream-format=byte-stream,alignment=au");
  // The whole stream as one buffer: every picture in it comes out.
  ASSERT_EQ(gst_harness_push(d.h, buffer_of(s.bytes)), GST_FLOW_OK);
  int count = 0;
  EXPECT_TRUE(d.pull_all(&count) == s.pictures);
  EXPECT_EQ(count, 6);
  GstCaps *caps = gst_pad_get_current_caps(d.h->sinkpad);
  gint fn = 0, fd = 0;
  gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &fn, &fd);
  EXPECT_EQ(fn, 30) << "without a frame rate in the sink caps";
  gst_caps_unref(caps);
}

TEST(RuxH264Dec, UnsupportedUnitSetsErrorStateAndAnIntraPictureClearsIt)
{
  const Stream s = make_stream("176x144", 10, "keyint=5");
  Dec d;
  // The low five bits of 0x02 give NAL type 2, slice data partition A, which the Baseline profile
  // does not have. The push still returns GST_FLOW_OK: the trouble shows in error-state, not in
  // the flow.
  ASSERT_EQ(gst_harness_push(d.h, buffer_of({0, 0, 0, 1, 0x02, 0x80})), GST_FLOW_OK);
  EXPECT_TRUE(d.error_state());
  const auto units = nal_buffers(s.bytes);
  // Nothing is shown before an intra picture decoded cleanly; then everything is.
  for (const auto &n : units)
    ASSERT_EQ(gst_harness_push(d.h, buffer_of(n)), GST_FLOW_OK);
  EXPECT_FALSE(d.error_state());
  int count = 0;
  // The stream opens with an IDR picture, so the earlier error may not cost a single picture.
  EXPECT_TRUE(d.pull_all(&count) == s.pictures);
}

TEST(RuxH264Dec, GapEventsCountAsLostPackets)
{
  // keyint=5 puts key frames at most five pictures apart, so the second half of the units holds
  // one to recover on.
  const Stream s = make_stream("176x144", 10, "keyint=5");
  const auto units = nal_buffers(s.bytes);
  Dec d;
  // Before any buffer a gap changes nothing.
  gst_harness_push_event(d.h, gst_event_new_gap(0, GST_SECOND / 25));
  EXPECT_FALSE(d.error_state());
  EXPECT_EQ(d.notes.error_state, 0);
  size_t i = 0;
  for (; i < units.size() / 2; i++)
    gst_harness_push(d.h, buffer_of(units[i]));
  // This gap follows real buffers, so it has to raise the error state although no unit was
  // actually left out.
  gst_harness_push_event(d.h, gst_event_new_gap(0, GST_SECOND / 25));
  EXPECT_TRUE(d.error_state());
  for (; i < units.size(); i++)
    gst_harness_push(d.h, buffer_of(units[i]));
  EXPECT_FALSE(d.error_state()) << "the IDR of the second half clears it";
}

// A new sequence (another size) whose IDR picture is damaged or missing: whatever the core
// makes of the pictures that follow, a decoder that shows none of them must say it is unhappy,
// or nobody asks the sender for the IDR picture it waits for.
TEST(RuxH264Dec, ADecoderShowingNothingOfANewSequenceIsUnhappy)
{
  const Stream first = make_stream("176x144", 3);
  // keyint=100 is far above the 8 pictures, so no later IDR picture is due that could repair the
  // damage.
  const Stream second = make_stream("352x288", 8, "keyint=100:slices=4");
  struct Case {
    const char *name;
    int lost_idr_slices; // counted from the second slice on; 4 loses the whole picture
  } cases[] = {{"the IDR picture's second slice lost", 1},
               {"the IDR picture's last three slices lost", 3},
               {"the whole IDR picture lost", 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Dec d;
    for (const auto &n : nal_buffers(first.bytes))
      ASSERT_EQ(gst_harness_push(d.h, buffer_of(n)), GST_FLOW_OK);
    int shown = 0;
    d.pull_all(&shown);
    ASSERT_EQ(shown, 3);
    ASSERT_FALSE(d.error_state());
    int idr_slices = 0;
    for (const auto &n : nal_buffers(second.bytes)) {
      // The NAL header follows a start code of three or four bytes.
      const size_t at = n[2] == 1 ? 3 : 4;
      if ((n[at] & 0x1f) == 5) {
        idr_slices++;
        // Counting slices from 1, a value of 1 loses slice 2 (2 <= n < 3), 3 loses slices 2 to 4
        // (2 <= n < 5), and 4 loses them all. Units of other types still pass, so the parameter
        // sets with the new size arrive.
        const bool lost =
            c.lost_idr_slices == 4 ? true : idr_slices >= 2 && idr_slices < 2 + c.lost_idr_slices;
        if (lost)
          continue;
      }
      gst_harness_push(d.h, buffer_of(n));
    }
    // With another number of slices the cases would not lose what their names say.
    ASSERT_EQ(idr_slices, 4) << "the IDR picture needs four slices";
    d.pull_all(&shown);
    EXPECT_TRUE(shown > 0 || d.error_state()) << "no picture shown, yet happy";
  }
}

TEST(RuxH264Dec, AnotherSizeThanTheCapsRenegotiates)
{
  const Stream s = make_stream("176x144", 3);
  // The caps claim 352x288 while the stream is 176x144; the pushes must succeed and the three
  // pictures come out all the same.
  Dec d("video/x-h264,stream-format=byte-stream,alignment=nal,width=352,height=288");
  for (const auto &n : nal_buffers(s.bytes))
    ASSERT_EQ(gst_harness_push(d.h, buffer_of(n)), GST_FLOW_OK);
  int count = 0;
  d.pull_all(&count);
  EXPECT_EQ(count, 3);
}

TEST(RuxH264Dec, WithoutADecoderEveryBufferIsAnElementError)
{
  const Stream s = make_stream("176x144", 2);
  // The flag is up just while the harness builds the element and sets its caps, so the decoder's
  // creation fails there and later allocations behave normally.
  g_refuse_large_blocks = true;
  Dec d;
  g_refuse_large_blocks = false;
  // The test reads the element's messages from a bus of its own. The element takes its own
  // reference, so this one is released at the end.
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(d.h->element, bus);
  for (const auto &n : nal_buffers(s.bytes)) {
    ASSERT_EQ(gst_harness_push(d.h, buffer_of(n)), GST_FLOW_ERROR);
    // Popped inside the loop, so each buffer has to post its own error.
    GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(m, nullptr) << "no element error for a buffer";
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(m, &err, &debug);
    EXPECT_TRUE(g_error_matches(err, GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_INIT)) << err->message;
    // debug can be null, and a std::string must not be built from a null pointer.
    EXPECT_NE(std::string(debug ? debug : "").find("could not be created"), std::string::npos);
    g_error_free(err);
    g_free(debug);
    gst_message_unref(m);
  }
  int count = 0;
  d.pull_all(&count);
  EXPECT_EQ(count, 0);
  gst_element_set_bus(d.h->element, nullptr);
  gst_object_unref(bus);
}

} // namespace

namespace
{

// The encoder's counterpart of Dec. Null caps leave the input without a format, for the test of a
// buffer that comes too early.
struct Enc {
  GstHarness *h;
  explicit Enc(const char *caps = "video/x-raw,format=I420,width=176,height=144,framerate=25/1")
  {
    h = gst_harness_new("ruxenc_h264");
    if (caps)
      gst_harness_set_src_caps_str(h, caps);
  }
  ~Enc() { gst_harness_teardown(h); }
  GstFlowReturn push_picture(GstClockTime pts, int w = 176, int height = 144)
  {
    const gsize size = static_cast<gsize>(w) * height * 3 / 2;
    GstBuffer *b = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo m;
    gst_buffer_map(b, &m, GST_MAP_WRITE);
    // The pattern shifts with the timestamp, so pictures 40 ms apart differ: byte 10 is 70 at 0 ms
    // and 70 + 40 = 110 at 40 ms.
    for (gsize i = 0; i < size; i++)
      m.data[i] = static_cast<guint8>((i * 7 + pts / GST_MSECOND) & 0xff);
    gst_buffer_unmap(b, &m);
    GST_BUFFER_PTS(b) = pts;
    return gst_harness_push(h, b);
  }
  // NAL unit types of everything pushed so far, and how many carried the marker.
  std::vector<int> pull_types(int *markers)
  {
    std::vector<int> types;
    *markers = 0;
    while (GstBuffer *b = gst_harness_try_pull(h)) {
      GstMapInfo m;
      gst_buffer_map(b, &m, GST_MAP_READ);
      // Skips the zeros of the start code to reach its 1; the low five bits of the byte after that
      // are the NAL type. In 00 00 00 01 67, k stops at 3 and 0x67 & 31 gives 7.
      gsize k = 0;
      while (k < m.size && m.data[k] == 0)
        k++;
      if (k + 1 < m.size)
        types.push_back(m.data[k + 1] & 31);
      gst_buffer_unmap(b, &m);
      if (GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_MARKER))
        (*markers)++;
      gst_buffer_unref(b);
    }
    return types;
  }
};

struct EncEnv : ::testing::Environment {
  void SetUp() override
  {
    ASSERT_TRUE(
        gst_element_register(nullptr, "ruxenc_h264", GST_RANK_NONE, rux_h264enc_get_type()));
  }
};
// Statics in one source file are initialised in order and GoogleTest sets environments up in the
// order they were added, so gst_init in Env has run before this one registers its element.
const auto *enc_env = ::testing::AddGlobalTestEnvironment(new EncEnv);

TEST(RuxH264Enc, EveryPictureEndsWithAMarkedUnitAndPliForcesAnIdr)
{
  Enc e;
  // With skipping off each picture has to yield units, so markers can be counted against pictures.
  g_object_set(e.h->element, "skip-frames", FALSE, "bitrate", 2000u, nullptr);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(e.push_picture(i * GST_SECOND / 25), GST_FLOW_OK);
  int markers = 0;
  std::vector<int> types = e.pull_types(&markers);
  EXPECT_EQ(markers, 5);
  ASSERT_GE(types.size(), 3u);
  // Type 7 is a sequence parameter set, which the decoder needs before the slices that use it.
  EXPECT_EQ(types[0], 7);
  int idr = 0;
  for (int t : types)
    idr += t == 5;
  EXPECT_GE(idr, 1);
  // Two requests before one picture give one intra picture (a second after the first one, so
  // the 500 ms between answers do not hold it back).
  gst_harness_push_upstream_event(
      e.h, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("rtcp-pli")));
  gst_harness_push_upstream_event(
      e.h, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("rtcp-pli")));
  ASSERT_EQ(e.push_picture(GST_SECOND), GST_FLOW_OK);
  types = e.pull_types(&markers);
  bool intra = false;
  for (int t : types)
    intra |= t == 5;
  EXPECT_TRUE(intra);
  ASSERT_EQ(e.push_picture(GST_SECOND + GST_SECOND / 25), GST_FLOW_OK);
  types = e.pull_types(&markers);
  for (int t : types)
    EXPECT_NE(t, 5) << "one request, one intra picture";
}

// A request before every picture, as a receiver with damaged pictures sends them: one intra
// picture per 500 ms of stream time answers them all.
TEST(RuxH264Enc, KeyFrameRequestsAreAnsweredAtMostEveryHalfSecond)
{
  Enc e;
  g_object_set(e.h->element, "skip-frames", FALSE, "bitrate", 2000u, nullptr);
  std::vector<int> intra;
  // At 40 ms a picture, 500 ms is 12.5 pictures: picture 12 comes at 480 ms and has to wait, 13 at
  // 520 ms is answered, and 26 comes another 520 ms later.
  for (int i = 0; i < 27; i++) {
    // Picture 0 needs no request, as the element makes its first picture intra by itself.
    if (i > 0)
      gst_harness_push_upstream_event(
          e.h,
          gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("rtcp-pli")));
    ASSERT_EQ(e.push_picture(i * GST_SECOND / 25), GST_FLOW_OK);
    int markers = 0;
    for (int t : e.pull_types(&markers))
      if (t == 5) {
        intra.push_back(i);
        // A picture may have several IDR slices but is listed once.
        break;
      }
  }
  EXPECT_EQ(intra, (std::vector<int>{0, 13, 26}));
}

TEST(RuxH264Enc, BuffersBeforeCapsOrTooShortAreRefusedOrDropped)
{
  Enc none(nullptr);
  gst_harness_play(none.h);
  EXPECT_EQ(none.push_picture(0), GST_FLOW_NOT_NEGOTIATED);
  Enc e;
  // 100 bytes fall short of the 38016 that a 176x144 picture needs. This buffer and the empty one
  // are dropped without an error, and nothing comes out.
  EXPECT_EQ(gst_harness_push(e.h, gst_buffer_new_allocate(nullptr, 100, nullptr)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_push(e.h, gst_buffer_new()), GST_FLOW_OK);
  int markers = 0;
  EXPECT_TRUE(e.pull_types(&markers).empty());
}

TEST(RuxH264Enc, PropertiesAndFrameRateEstimate)
{
  Enc e;
  // mbps starts at 1, so reading 0 shows that the getter wrote it.
  guint level = 0, rate = 0, mbps = 1, bitrate = 0;
  g_object_set(e.h->element, "level", 40u, nullptr);
  g_object_get(e.h->element, "level", &level, "max-mbps", &mbps, "bitrate", &bitrate, nullptr);
  EXPECT_EQ(level, 31u);
  EXPECT_EQ(mbps, 0u);
  EXPECT_EQ(bitrate, 384u);
  // 33 ms apart at 25 fps stays; 100 ms apart becomes 10.
  e.push_picture(0);
  // A step of 40 ms is 1000 / 40 = 25, the rate in the caps, so nothing changes.
  e.push_picture(40 * GST_MSECOND);
  g_object_get(e.h->element, "framerate", &rate, nullptr);
  EXPECT_EQ(rate, 25u);
  // A step of 100 ms gives 10, below 0.7 * 25 = 17.5, so the estimate replaces the rate.
  e.push_picture(140 * GST_MSECOND);
  g_object_get(e.h->element, "framerate", &rate, nullptr);
  EXPECT_EQ(rate, 10u);
  // Equal timestamps leave it alone.
  e.push_picture(140 * GST_MSECOND);
  g_object_get(e.h->element, "framerate", &rate, nullptr);
  EXPECT_EQ(rate, 10u);
}

// The parameters follow the signal: the element, the skipped buffer, the sink pad, then the user
// pointer.
void count_skips(GstElement *, GstBuffer *, GstPad *, gpointer user)
{
  (*static_cast<int *>(user))++;
}

TEST(RuxH264Enc, LowBitrateSkipsPictures)
{
  Enc e("video/x-raw,format=I420,width=352,height=288,framerate=30/1");
  int skipped = 0;
  g_signal_connect(e.h->element, "frame-skipped", G_CALLBACK(count_skips), &skipped);
  // 24 kbit/s over 30 pictures a second leaves 800 bits, or 100 bytes, for a picture of 152064 raw
  // bytes, so rate control is expected to drop some.
  g_object_set(e.h->element, "bitrate", 24u, nullptr);
  for (int i = 0; i < 30; i++)
    e.push_picture(i * GST_SECOND / 30, 352, 288);
  EXPECT_GT(skipped, 0);
}

TEST(RuxH264Enc, EncoderOutputDecodesInTheDecoderElement)
{
  Enc e;
  g_object_set(e.h->element, "skip-frames", FALSE, "bitrate", 2000u, nullptr);
  Dec d("video/x-h264,stream-format=byte-stream,alignment=nal");
  for (int i = 0; i < 8; i++)
    ASSERT_EQ(e.push_picture(i * GST_SECOND / 25), GST_FLOW_OK);
  // Units go over as they were pulled, timestamps included, and the push takes over the reference.
  while (GstBuffer *b = gst_harness_try_pull(e.h))
    ASSERT_EQ(gst_harness_push(d.h, b), GST_FLOW_OK);
  int count = 0;
  d.pull_all(&count);
  EXPECT_EQ(count, 8);
  EXPECT_FALSE(d.error_state());
}

} // namespace
