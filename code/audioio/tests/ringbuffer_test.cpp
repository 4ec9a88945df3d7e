// The ring between the engine's worker and a device.
#include <gtest/gtest.h>

#include <gst/check/gsttestclock.h>
#include <gst/gst.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <thread>
#include <vector>

#include <glib/gstdio.h>

#include "audio_log_capture.h"
#include "ringbuffer.h"

using audioio::Ringbuffer;

namespace audioio
{
struct RingbufferTestPeer {
  static void SetPositions(Ringbuffer &ring, uint64_t read, uint64_t write)
  {
    ring.mReadPos = read;
    ring.mWritePos = write;
  }
  static uint64_t ReadPosition(Ringbuffer &ring) { return ring.mReadPos; }
};
} // namespace audioio

namespace
{

std::vector<float> ramp(size_t n, float from)
{
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

int bytes(const std::vector<float> &v)
{
  return (int)(v.size() * sizeof(float));
}

// A float ring of @length_ms at @rate that both sides may use at once.
struct Ring {
  Ring(int rate, int length_ms, int headroom_ms, int blocking = 0, GstClock *clock = nullptr,
       int clock_side = 0)
      : ring(clock, nullptr)
  {
    ring.StartRead();
    ring.StartWrite();
    EXPECT_EQ(ring.Configure(rate, length_ms, headroom_ms, 4, clock_side, blocking), 1);
  }
  std::vector<float> Read(size_t n)
  {
    std::vector<float> out(n, -1.0f);
    EXPECT_EQ(ring.Read(out.data(), bytes(out), 4), 1);
    return out;
  }
  void Write(const std::vector<float> &v) { EXPECT_EQ(ring.Write(v.data(), bytes(v), 4), 1); }
  Ringbuffer ring;
};

} // namespace

TEST(Ringbuffer, SizeAndHeadroomFollowIntegerSamplesPerMs)
{
  AudioLogCapture capture(AUDIO_LOG_WARNING);
  struct Case {
    int rate, length_ms, headroom_ms, bps;
    int ring_bytes, headroom_bytes;
  } cases[] = {
      {48000, 2000, 40, 4, 384000, 7680},
      {44100, 100, 40, 2, 8800, 3520}, // 44 samples per ms
      {16000, 50, 0, 4, 3200, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    Ringbuffer ring(nullptr, nullptr);
    ring.StartRead();
    ring.StartWrite();
    ASSERT_EQ(ring.Configure(c.rate, c.length_ms, c.headroom_ms, c.bps, 0, 0), 1);
    EXPECT_FLOAT_EQ(ring.MeasureHeadroomMs(), (float)c.headroom_ms);
    // The ring takes exactly its size beyond the headroom; one sample more overruns.
    std::vector<uint8_t> fill(c.ring_bytes - c.headroom_bytes);
    ASSERT_EQ(ring.Write(fill.data(), (int)fill.size(), c.bps), 1);
    EXPECT_EQ(capture.Count("overrun"), 0u);
    ASSERT_EQ(ring.Write(fill.data(), c.bps, c.bps), 1);
    EXPECT_EQ(capture.Count("overrun"), 1u);
    capture.Take();
    // The reader was moved to the oldest intact sample: the ring is exactly full.
    EXPECT_FLOAT_EQ(ring.MeasureHeadroomMs(), (float)c.length_ms);
  }
}

TEST(Ringbuffer, OverrunKeepsTheNewestSamplesInOrder)
{
  AudioLogCapture capture(AUDIO_LOG_WARNING);
  Ring r(1000, 8, 0); // 8 samples
  r.Write(ramp(5, 0));
  r.Write(ramp(6, 5)); // 11 written, 3 oldest lost
  EXPECT_EQ(r.Read(8), ramp(8, 3));
  // A write longer than the ring keeps its last ring-full.
  r.Write(ramp(20, 100));
  EXPECT_EQ(r.Read(8), ramp(8, 112));
  EXPECT_EQ(capture.Count("overrun"), 2u);
}

TEST(Ringbuffer, WrappedReadComesInOrderAndLeavesZeros)
{
  Ring r(1000, 8, 0);
  r.Write(ramp(6, 1));
  EXPECT_EQ(r.Read(6), ramp(6, 1));
  r.Write(ramp(5, 10)); // 2 at the end, 3 at the start
  EXPECT_EQ(r.Read(5), ramp(5, 10));
  // Everything read was cleared: a full ring's worth of headroom reads back as silence.
  r.ring.ResetHeadroom(8);
  EXPECT_EQ(r.Read(8), std::vector<float>(8, 0.0f));
}

TEST(Ringbuffer, NonBlockingReadPastTheWriterGivesZerosAndNegativeFill)
{
  Ring r(48000, 2000, 0);
  r.Write(ramp(120, 1));  // 480 bytes
  auto got = r.Read(240); // 960 bytes
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 120), ramp(120, 1));
  EXPECT_EQ(std::vector<float>(got.begin() + 120, got.end()), std::vector<float>(120, 0.0f));
  EXPECT_FLOAT_EQ(r.ring.MeasureHeadroomMs(), -480.0f / (48 * 4));
}

TEST(Ringbuffer, WiderCallerFramesStoreTheFirstChannelAndReadIntoAll)
{
  Ring r(1000, 8, 0);
  std::vector<float> stereo = {1, -1, 2, -2, 3, -3};
  ASSERT_EQ(r.ring.Write(stereo.data(), bytes(stereo), 8), 1);
  EXPECT_FLOAT_EQ(r.ring.MeasureHeadroomMs(), 3.0f);
  std::vector<float> out(6);
  ASSERT_EQ(r.ring.Read(out.data(), bytes(out), 8), 1);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 2, 2, 3, 3}));
  // A count that is not whole frames is refused, positions unchanged.
  AudioLogCapture capture(AUDIO_LOG_ERROR);
  EXPECT_EQ(r.ring.Write(stereo.data(), 12, 8), 0);
  EXPECT_EQ(r.ring.Read(out.data(), 6, 4), 0);
  EXPECT_FLOAT_EQ(r.ring.MeasureHeadroomMs(), 0.0f);
  EXPECT_EQ(capture.Take().size(), 2u);
}

TEST(Ringbuffer, ReconfiguringAlikeResetsToTheHeadroomAndOtherwiseReplaces)
{
  AudioLogCapture capture(AUDIO_LOG_DEBUG);
  Ring r(48000, 100, 10);
  r.Write(ramp(480, 1));
  ASSERT_EQ(r.ring.Configure(48000, 100, 10, 4, 0, 0), 1);
  EXPECT_EQ(capture.Count("Attempted to reconfigure ringbuffer with the same settings. "
                          "Resetting the buffer.."),
            1u);
  EXPECT_EQ(capture.Count("changing headroom from"), 2u);
  EXPECT_FLOAT_EQ(r.ring.MeasureHeadroomMs(), 10.0f);
  EXPECT_EQ(r.Read(480), std::vector<float>(480, 0.0f));
  ASSERT_EQ(r.ring.Configure(16000, 100, 20, 4, 0, 0), 1);
  EXPECT_FLOAT_EQ(r.ring.MeasureHeadroomMs(), 20.0f);
}

TEST(Ringbuffer, HeadroomIsWholeSamplesAndAtMostTheRing)
{
  AudioLogCapture capture(AUDIO_LOG_WARNING);
  Ring r(48000, 100, 0);
  r.ring.ResetHeadroom(10.01f); // 480.48 samples: 480, never a part of one
  EXPECT_FLOAT_EQ(r.ring.MeasureHeadroomMs(), 10.0f);
  r.Write({7.0f});
  auto got = r.Read(481);
  EXPECT_EQ(got[480], 7.0f);
  r.ring.ResetHeadroom(500);
  EXPECT_FLOAT_EQ(r.ring.MeasureHeadroomMs(), 100.0f);
  EXPECT_EQ(capture.Count("does not fit"), 1u);
}

TEST(Ringbuffer, StoppedSidesAndRefusedConfigurationsMoveNothing)
{
  AudioLogCapture capture(AUDIO_LOG_WARNING);
  Ringbuffer ring(nullptr, nullptr);
  float sample = 1.0f;
  ring.StartRead();
  ring.StartWrite();
  EXPECT_EQ(ring.Read(&sample, 4, 4), 0); // no buffer yet
  for (auto bad : {std::vector<int>{0, 100, 0, 4},
                   {48000, 0, 0, 4},
                   {48000, 100, 0, 0},
                   {48000, 100, -1, 4},
                   {192000, 1 << 30, 0, 8}}) {
    EXPECT_EQ(ring.Configure(bad[0], bad[1], bad[2], bad[3], 0, 0), 0);
  }
  EXPECT_EQ(capture.Count("Ringbuffer allocation failed!"), 5u);
  EXPECT_EQ(ring.Write(&sample, 4, 4), 0);
  ASSERT_EQ(ring.Configure(48000, 100, 0, 4, 0, 0), 1);
  ring.StopWrite();
  EXPECT_EQ(ring.Write(&sample, 4, 4), 0);
  ring.StopRead();
  EXPECT_EQ(ring.Read(&sample, 4, 4), 0);
  EXPECT_FLOAT_EQ(ring.MeasureHeadroomMs(), 0.0f);
  // A failed reconfiguration leaves a ring that refuses, never one without a buffer in use.
  ring.StartRead();
  ring.StartWrite();
  EXPECT_EQ(ring.Configure(48000, -5, 0, 4, 0, 0), 0);
  EXPECT_EQ(ring.Write(&sample, 4, 4), 0);
  EXPECT_EQ(ring.Read(&sample, 4, 4), 0);
}

TEST(Ringbuffer, BlockingReadGetsWholeBlocksOrSilenceAndNeverWaitsLong)
{
  AudioLogCapture capture(AUDIO_LOG_WARNING);
  Ring r(48000, 200, 0, /*blocking=*/1);
  // Nothing comes: silence after the bounded wait, the ring stays where it is, one log line.
  for (int i = 0; i < 3; i++) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.Read(480), std::vector<float>(480, 0.0f));
    EXPECT_GE(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(Ringbuffer::kMaxBlockingWaitMs));
  }
  EXPECT_EQ(capture.Count("giving silence"), 1u);
  EXPECT_FLOAT_EQ(r.ring.MeasureHeadroomMs(), 0.0f);
  // A writer that delivers while the reader waits: the reader gets the whole block.
  std::atomic<bool> got{false};
  std::vector<float> block = ramp(480, 1);
  std::thread reader([&] {
    for (;;) {
      auto out = r.Read(480);
      if (out[0] == 0.0f)
        continue; // timed out before the writer came; the data is still there
      EXPECT_EQ(out, block);
      got = true;
      return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.Write(std::vector<float>(block.begin(), block.begin() + 240));
  r.Write(std::vector<float>(block.begin() + 240, block.end()));
  reader.join();
  EXPECT_TRUE(got);
  // A stopped writer: no wait at all; a stopped reader: refused.
  r.ring.StopWrite();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.Read(480), std::vector<float>(480, 0.0f));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  r.ring.StopRead();
  float sample;
  EXPECT_EQ(r.ring.Read(&sample, 4, 4), 0);
}

TEST(Ringbuffer, StopReadReleasesABlockedReader)
{
  Ring r(48000, 200, 0, 1);
  std::atomic<int> results{0};
  std::thread reader([&] {
    std::vector<float> out(480);
    while (r.ring.Read(out.data(), bytes(out), 4) == 1)
      ;
    results++;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  r.ring.StopRead();
  reader.join();
  EXPECT_EQ(results, 1);
}

TEST(Ringbuffer, PositionsGoPastFourGigabytes)
{
  Ring r(1000, 8, 0);
  // Start both counters just below 2^32 bytes at a ring offset of 4 samples.
  audioio::RingbufferTestPeer::SetPositions(r.ring, (1ull << 32) - 16, (1ull << 32) - 16);
  r.Write(ramp(7, 1));
  EXPECT_FLOAT_EQ(r.ring.MeasureHeadroomMs(), 7.0f);
  EXPECT_EQ(r.Read(3), ramp(3, 1));
  EXPECT_EQ(r.Read(4), ramp(4, 4));
  EXPECT_FLOAT_EQ(r.ring.MeasureHeadroomMs(), 0.0f);
  r.Write(ramp(8, 20));
  r.Write(ramp(2, 28)); // overruns across 2^32
  EXPECT_EQ(r.Read(8), ramp(8, 22));
  EXPECT_EQ(audioio::RingbufferTestPeer::ReadPosition(r.ring), (1ull << 32) - 16 + 4 * 17);
}

TEST(Ringbuffer, DeviceSideFeedsTheClockRate)
{
  gst_init(nullptr, nullptr);
  GstClock *clock = gst_test_clock_new();
  // Capture ring: the writer is the device.
  Ring r(48000, 2000, 40, 0, clock, /*clock_side=*/1);
  double rate = 0, offset = 0;
  EXPECT_FALSE(r.ring.GetRateCoeffs(&rate, &offset));
  std::vector<float> block(480);
  for (int i = 0; i < 100; i++) {
    r.Write(block);
    r.Read(480);
    gst_test_clock_advance_time(GST_TEST_CLOCK(clock), 10 * GST_MSECOND);
  }
  ASSERT_TRUE(r.ring.GetRateCoeffs(&rate, &offset));
  EXPECT_NEAR(1.0 / rate, 48000.0, 1e-6);
  gst_object_unref(clock);
}

TEST(Ringbuffer, DumpFilesRecordPositionsPerCall)
{
  gchar *dir = g_dir_make_tmp("ringdump-XXXXXX", NULL);
  ASSERT_NE(dir, nullptr);
  std::string name = std::string(dir) + "/ringbuffer_capture";
  {
    Ringbuffer ring(nullptr, name.c_str());
    ring.StartRead();
    ring.StartWrite();
    ASSERT_EQ(ring.Configure(48000, 100, 10, 4, 1, 0), 1);
    std::vector<float> block(480);
    ring.Write(block.data(), bytes(block), 4);
    ring.Read(block.data(), bytes(block), 4);
  }
  std::ifstream w(name + "_write.txt"), rd(name + "_read.txt");
  std::string wl, rl;
  ASSERT_TRUE(std::getline(w, wl));
  ASSERT_TRUE(std::getline(rd, rl));
  EXPECT_EQ(wl, "480,\t0,\t0,");
  EXPECT_EQ(rl, "0,\t960,\t0,");
  g_unlink((name + "_write.txt").c_str());
  g_unlink((name + "_read.txt").c_str());
  g_rmdir(dir);
  g_free(dir);
}

TEST(Ringbuffer, ManyThreadsAtOnceStayConsistent)
{
  Ring r(48000, 200, 40, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> ops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      std::vector<float> block(480, (float)t);
      while (!stop) {
        switch (t % 4) {
        case 0:
          EXPECT_EQ(r.ring.Write(block.data(), bytes(block), 4), 1);
          break;
        case 1:
          EXPECT_EQ(r.ring.Read(block.data(), bytes(block), 4), 1);
          break;
        case 2: {
          // Readers may overtake (non-blocking), writers never get more than a ring ahead.
          EXPECT_LE(r.ring.MeasureHeadroomMs(), 200.0f);
          break;
        }
        default:
          r.ring.ResetHeadroom(40);
          break;
        }
        ops++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  stop = true;
  for (auto &t : threads)
    t.join();
  EXPECT_GT(ops.load(), 1000);
}
