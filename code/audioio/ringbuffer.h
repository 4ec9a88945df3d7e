/* One direction's samples between the engine's worker and a sound device, with headroom. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gst/gst.h>

#include "clockratemanager.h"

namespace audioio
{

class Ringbuffer
{
public:
  // Longest a blocking read waits for its writer before it gives silence.
  static constexpr int kMaxBlockingWaitMs = 40;

  // @clock may be NULL; @dump_name (or NULL) names the two position dump files.
  Ringbuffer(GstClock *clock, const char *dump_name);
  virtual ~Ringbuffer();
  Ringbuffer(const Ringbuffer &) = delete;
  Ringbuffer &operator=(const Ringbuffer &) = delete;

  // clock_side 0: the reader is the device; 1: the writer is. 1 on success, 0 when refused.
  int Configure(int sample_rate, int length_ms, int headroom_ms, int bytes_per_sample,
                int clock_side, int blocking);
  void StartRead();
  void StartWrite();
  void StopRead();
  void StopWrite();
  // @frame_bytes: one frame of the caller; more channels than one share each ring sample.
  int Read(void *destination, int byte_count, int frame_bytes);
  int Write(const void *source, int byte_count, int frame_bytes);
  float MeasureHeadroomMs();
  void ResetHeadroom(float ms);
  bool GetRateCoeffs(double *rate, double *offset);

private:
  friend struct RingbufferTestPeer; // tests start the counters near 2^32

  int ChannelsOf(int byte_count, int frame_bytes, const char *who) const;
  void ResetHeadroomLocked(float ms);
  void ResetLocked();
  uint64_t ElapsedSince(uint64_t start) const;

  ClockrateManager mClockrate;
  GstClock *mClock = nullptr;
  FILE *mReadDump = nullptr;
  FILE *mWriteDump = nullptr;

  std::mutex mLock;
  std::condition_variable mDataCond;
  std::mutex mHandshakeMutex;
  std::condition_variable mHandshakeCond;
  bool mHandshake = false;
  bool mReaderWaiting = false;
  bool mStalled = false;

  uint64_t mReadStart = 0;
  uint64_t mWriteStart = 0;
  std::vector<uint8_t> mBuffer;
  int mSampleRate = 0;
  int mLengthMs = 0;
  int mHeadroomMs = 0;
  int mBytesPerSample = 0;
  int mBlocking = 0;
  int mClockSide = 0;
  // Byte counters that only grow; 64 bits never wrap in practice.
  uint64_t mReadPos = 0;
  uint64_t mWritePos = 0;
  bool mReadEnabled = false;
  bool mWriteEnabled = false;
  bool mConfigured = false;
};

} // namespace audioio
