#include "ringbuffer.h"

#include <inttypes.h>
#include <string.h>

#include <chrono>
#include <new>
#include <string>

#include "audiolog.h"

namespace audioio
{

namespace
{
// Far more than any device needs (2 s of 8-channel float at 192 kHz is 12 MB).
constexpr uint64_t kMaxBufferBytes = 256u << 20;

FILE *open_dump(const char *dump_name, const char *suffix)
{
  if (!dump_name)
    return nullptr;
  std::string path = std::string(dump_name) + suffix;
  return fopen(path.c_str(), "w");
}
} // namespace

Ringbuffer::Ringbuffer(GstClock *clock, const char *dump_name)
{
  if (clock)
    mClock = GST_CLOCK(gst_object_ref(clock));
  mReadDump = open_dump(dump_name, "_read.txt");
  mWriteDump = open_dump(dump_name, "_write.txt");
}

Ringbuffer::~Ringbuffer()
{
  StopRead();
  StopWrite();
  if (mClock)
    gst_object_unref(mClock);
  if (mReadDump)
    fclose(mReadDump);
  if (mWriteDump)
    fclose(mWriteDump);
}

int Ringbuffer::Configure(int sample_rate, int length_ms, int headroom_ms, int bytes_per_sample,
                          int clock_side, int blocking)
{
  std::lock_guard<std::mutex> lock(mLock);
  if (mConfigured && sample_rate == mSampleRate && length_ms == mLengthMs &&
      headroom_ms == mHeadroomMs && bytes_per_sample == mBytesPerSample) {
    audio_log(AUDIO_LOG_DEBUG,
              "Attempted to reconfigure ringbuffer with the same settings. Resetting the buffer..");
    ResetLocked();
    return 1;
  }
  mBuffer.clear();
  mBuffer.shrink_to_fit();
  mConfigured = false;
  uint64_t size = 0;
  if (sample_rate >= 1000 && length_ms > 0 && headroom_ms >= 0 && bytes_per_sample > 0)
    size = (uint64_t)length_ms * (uint64_t)(sample_rate / 1000) * (uint64_t)bytes_per_sample;
  if (size == 0 || size > kMaxBufferBytes) {
    audio_log(AUDIO_LOG_WARNING, "Ringbuffer allocation failed!");
    return 0;
  }
  try {
    mBuffer.resize(size);
  } catch (const std::bad_alloc &) {
    audio_log(AUDIO_LOG_WARNING, "Ringbuffer allocation failed!");
    return 0;
  }
  mSampleRate = sample_rate;
  mLengthMs = length_ms;
  mHeadroomMs = headroom_ms;
  mBytesPerSample = bytes_per_sample;
  mClockSide = clock_side;
  mBlocking = blocking;
  mClockrate.Configure(sample_rate);
  ResetLocked();
  return 1;
}

void Ringbuffer::ResetLocked()
{
  memset(mBuffer.data(), 0, mBuffer.size());
  mReadPos = 0;
  mWritePos = 0;
  mConfigured = true;
  ResetHeadroomLocked((float)mHeadroomMs);
}

void Ringbuffer::ResetHeadroom(float ms)
{
  std::lock_guard<std::mutex> lock(mLock);
  if (!mConfigured)
    return;
  ResetHeadroomLocked(ms);
}

void Ringbuffer::ResetHeadroomLocked(float ms)
{
  int per_ms = mSampleRate / 1000;
  float current = (float)(int64_t)(mWritePos - mReadPos) / (float)(per_ms * mBytesPerSample);
  audio_log(AUDIO_LOG_DEBUG, "changing headroom from %f ms to %f ms", current, ms);
  // Whole samples only, so the writer stays on a sample boundary.
  int64_t samples = ms > 0 ? (int64_t)((float)per_ms * ms) : 0;
  uint64_t bytes = (uint64_t)samples * (uint64_t)mBytesPerSample;
  if (bytes > mBuffer.size()) {
    audio_log(AUDIO_LOG_WARNING,
              "Ringbuffer: headroom of %f ms does not fit, using the whole buffer", ms);
    bytes = mBuffer.size();
  }
  mWritePos = mReadPos + bytes;
}

void Ringbuffer::StartRead()
{
  std::lock_guard<std::mutex> lock(mLock);
  mReadEnabled = true;
  if (mClock)
    mReadStart = gst_clock_get_time(mClock);
}

void Ringbuffer::StartWrite()
{
  std::lock_guard<std::mutex> lock(mLock);
  mWriteEnabled = true;
  if (mClock)
    mWriteStart = gst_clock_get_time(mClock);
}

void Ringbuffer::StopRead()
{
  std::lock_guard<std::mutex> lock(mLock);
  mReadEnabled = false;
  mDataCond.notify_all();
}

void Ringbuffer::StopWrite()
{
  std::lock_guard<std::mutex> lock(mLock);
  mWriteEnabled = false;
  mDataCond.notify_all();
}

uint64_t Ringbuffer::ElapsedSince(uint64_t start) const
{
  return gst_clock_get_time(mClock) - start;
}

int Ringbuffer::ChannelsOf(int byte_count, int frame_bytes, const char *who) const
{
  if (byte_count < 0 || frame_bytes < mBytesPerSample || frame_bytes % mBytesPerSample != 0 ||
      byte_count % frame_bytes != 0) {
    audio_log(AUDIO_LOG_ERROR, "Ringbuffer::%s: %d bytes in frames of %d do not fit samples of %d",
              who, byte_count, frame_bytes, mBytesPerSample);
    return 0;
  }
  return frame_bytes / mBytesPerSample;
}

int Ringbuffer::Read(void *destination, int byte_count, int frame_bytes)
{
  std::unique_lock<std::mutex> lock(mLock);
  if (!mReadEnabled || !mConfigured)
    return 0;
  int c = ChannelsOf(byte_count, frame_bytes, "Read");
  if (c == 0)
    return 0;
  const uint64_t size = mBuffer.size();
  const uint64_t n = (uint64_t)(byte_count / c);
  if (n > size) {
    audio_log(AUDIO_LOG_ERROR, "Ringbuffer::Read: %d bytes do not fit a ring of %" PRIu64,
              byte_count, size);
    return 0;
  }
  if (mClock && mClockSide == 0)
    mClockrate.AddMeasurement((int64_t)(mReadPos / mBytesPerSample), ElapsedSince(mReadStart));
  if (mReadDump) {
    fprintf(mReadDump, "%" PRIu64 ",\t%" PRIu64 ",\t%" PRIu64 ",\n", mReadPos / mBytesPerSample,
            mWritePos / mBytesPerSample, mClock ? ElapsedSince(mReadStart) : 0);
    fflush(mReadDump);
  }
  if (mBlocking) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxBlockingWaitMs);
    while ((int64_t)(mWritePos - mReadPos) < (int64_t)n && mReadEnabled && mWriteEnabled) {
      mReaderWaiting = true;
      bool timed_out = mDataCond.wait_until(lock, deadline) == std::cv_status::timeout;
      {
        std::lock_guard<std::mutex> hs(mHandshakeMutex);
        mHandshake = true;
      }
      mHandshakeCond.notify_all();
      if (timed_out)
        break;
    }
    mReaderWaiting = false;
    if (!mReadEnabled)
      return 0;
    if ((int64_t)(mWritePos - mReadPos) < (int64_t)n) {
      // The writer stopped delivering: silence, and the ring waits where it is.
      if (!mStalled)
        audio_log(AUDIO_LOG_WARNING, "Ringbuffer::Read: no data from the writer, giving silence");
      mStalled = true;
      memset(destination, 0, (size_t)byte_count);
      return 1;
    }
    mStalled = false;
  }
  uint8_t *out = (uint8_t *)destination;
  uint8_t *ring = mBuffer.data();
  uint64_t offset = mReadPos % size;
  if (c == 1) {
    uint64_t first = std::min<uint64_t>(n, size - offset);
    memcpy(out, ring + offset, first);
    memset(ring + offset, 0, first);
    if (first < n) {
      memcpy(out + first, ring, n - first);
      memset(ring, 0, n - first);
    }
  } else {
    const int bps = mBytesPerSample;
    for (uint64_t i = 0; i < n; i += bps) {
      uint8_t *sample = ring + (offset + i) % size;
      for (int ch = 0; ch < c; ch++, out += bps)
        memcpy(out, sample, bps);
      memset(sample, 0, bps);
    }
  }
  mReadPos += n;
  return 1;
}

int Ringbuffer::Write(const void *source, int byte_count, int frame_bytes)
{
  std::unique_lock<std::mutex> lock(mLock);
  if (!mWriteEnabled || !mConfigured)
    return 0;
  int c = ChannelsOf(byte_count, frame_bytes, "Write");
  if (c == 0)
    return 0;
  const uint64_t size = mBuffer.size();
  const uint64_t n = (uint64_t)(byte_count / c);
  if (mClock && mClockSide == 1)
    mClockrate.AddMeasurement((int64_t)(mWritePos / mBytesPerSample), ElapsedSince(mWriteStart));
  if (mWriteDump) {
    fprintf(mWriteDump, "%" PRIu64 ",\t%" PRIu64 ",\t%" PRIu64 ",\n", mWritePos / mBytesPerSample,
            mReadPos / mBytesPerSample, mClock ? ElapsedSince(mWriteStart) : 0);
    fflush(mWriteDump);
  }
  const int bps = mBytesPerSample;
  // Only the newest ring-full can survive a longer write.
  uint64_t skip = n > size ? n - size : 0;
  const uint8_t *in = (const uint8_t *)source;
  uint8_t *ring = mBuffer.data();
  uint64_t offset = (mWritePos + skip) % size;
  if (c == 1) {
    uint64_t left = n - skip;
    uint64_t first = std::min<uint64_t>(left, size - offset);
    memcpy(ring + offset, in + skip, first);
    memcpy(ring, in + skip + first, left - first);
  } else {
    in += skip * c;
    for (uint64_t i = skip; i < n; i += bps, in += (uint64_t)bps * c)
      memcpy(ring + (mWritePos + i) % size, in, bps);
  }
  mWritePos += n;
  if ((int64_t)(mWritePos - mReadPos) > (int64_t)size) {
    uint64_t lost = mWritePos - size - mReadPos;
    mReadPos = mWritePos - size;
    audio_log(AUDIO_LOG_WARNING,
              "Ringbuffer::Write: overrun, read position moved past %" PRIu64 " unread bytes",
              lost);
  }
  if (mReaderWaiting) {
    {
      std::lock_guard<std::mutex> hs(mHandshakeMutex);
      mHandshake = false;
    }
    mDataCond.notify_all();
    lock.unlock();
    // Let the woken reader run its copy before this writer goes on.
    std::unique_lock<std::mutex> hs(mHandshakeMutex);
    mHandshakeCond.wait_for(hs, std::chrono::milliseconds(kMaxBlockingWaitMs),
                            [this] { return mHandshake; });
  }
  return 1;
}

float Ringbuffer::MeasureHeadroomMs()
{
  std::lock_guard<std::mutex> lock(mLock);
  if (!mConfigured)
    return 0;
  return (float)(int64_t)(mWritePos - mReadPos) / (float)((mSampleRate / 1000) * mBytesPerSample);
}

bool Ringbuffer::GetRateCoeffs(double *rate, double *offset)
{
  {
    std::lock_guard<std::mutex> lock(mLock);
    if (!mConfigured)
      return false;
  }
  return mClockrate.CalculateRateCoeffs(rate, offset);
}

} // namespace audioio
