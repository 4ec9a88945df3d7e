/* ALSA back end: one polling thread per open direction moves samples between the PCM and
 * the direction's ring; the engine's worker only reads and writes the rings. */
#include <alsa/asoundlib.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audiodev.h"
#include "audiolog.h"

namespace audioio
{

namespace
{

constexpr int kRates[] = {48000, 44100, 32000, 16000};
// Longest wait in one poll; the thread checks its stop flag at least this often.
constexpr int kPollMs = 50;
// A device that moves nothing for this long has stopped working.
constexpr int64_t kStallUs = 2000000;
// A stop waits this long for the thread; a PCM stuck inside its sound server (the pulse
// plug-in can hang in libpulse) keeps the thread for good.
constexpr auto kStopWait = std::chrono::seconds(2);

// PCMs whose thread a stop left behind: not opened again until the thread returns.
std::mutex gStuckMutex;
std::set<std::string> gStuckPcms;

bool IsStuck(const char *pcm_name)
{
  std::lock_guard<std::mutex> lock(gStuckMutex);
  return gStuckPcms.count(pcm_name) != 0;
}

// One open PCM and what its polling thread touches. The thread shares it, so a thread left
// behind in a stuck PCM finds valid memory when it returns; it then closes the PCM itself.
class AlsaStream
{
public:
  AlsaStream(bool playout, Ringbuffer *ring) : mPlayout(playout), mRing(ring) {}
  ~AlsaStream() { Close(); }

  bool Open(const char *name);
  void Close();
  // The thread's body, then its end.
  void Run();
  void Finish();
  // Stops the thread, waiting at most kStopWait; false when it was left behind.
  bool StopThread(std::thread &thread);

  int Rate() const { return mRate; }
  int DataType() const { return mDataType; }
  bool Failed() const { return mFailed.load(); }
  float DeviceDelayMs() const { return mDelayMs.load(); }
  int Xruns() const { return mXruns.load(); }
  bool IsOpen() const { return mPcm != nullptr; }
  bool Running() const { return mRunning.load(); }
  void Begin()
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mFinished = false;
    mFailed = false;
    mRunning = true;
  }
  void Drop()
  {
    if (mPcm)
      snd_pcm_drop(mPcm);
  }

private:
  int TryOpen(const char *pcm_name);
  bool Configure();
  bool Transfer(snd_pcm_sframes_t avail);
  bool Recover(int err, const char *what);
  void Pace(snd_pcm_uframes_t frames);

  const bool mPlayout;
  std::string mName;
  snd_pcm_t *mPcm = nullptr;
  // Guards mRing, mFinished and mAbandoned. The ring is dropped when the thread is left
  // behind: the device that owns it may be gone by the time the thread returns.
  std::mutex mMutex;
  std::condition_variable mFinishedCond;
  Ringbuffer *mRing;
  bool mFinished = false;
  bool mAbandoned = false;
  std::atomic<bool> mRunning{false};
  std::atomic<bool> mFailed{false};
  std::atomic<float> mDelayMs{0};
  std::atomic<int> mXruns{0};
  int mRate = 48000;
  int mChannels = 1;
  int mDataType = kDataFloat32;
  int mFrameBytes = 4;
  snd_pcm_uframes_t mPeriod = 480;
  snd_pcm_uframes_t mBufferSize = 1920;
  std::vector<uint8_t> mBuffer;
  // Frames moved since start, against the monotonic clock: a PCM without a clock of its own
  // (null, file) is held to real time.
  int64_t mStartUs = 0;
  uint64_t mFramesMoved = 0;
};

class AlsaEndpoint
{
public:
  AlsaEndpoint(bool playout, Ringbuffer *ring)
      : mPlayout(playout), mRing(ring), mStream(std::make_shared<AlsaStream>(playout, ring))
  {
  }
  ~AlsaEndpoint() { Stop(); }

  bool Open(const char *name) { return mStream->Open(name); }
  void Close() { mStream->Close(); }
  void Start();
  void Stop();

  int Rate() const { return mStream->Rate(); }
  int DataType() const { return mStream->DataType(); }
  bool Failed() const { return mStream->Failed(); }
  float DeviceDelayMs() const { return mStream->DeviceDelayMs(); }
  int Xruns() const { return mStream->Xruns(); }

private:
  const bool mPlayout;
  Ringbuffer *mRing;
  std::shared_ptr<AlsaStream> mStream;
  std::thread mThread;
};

const char *Dir(bool playout)
{
  return playout ? "playout" : "capture";
}

// 0 when open, else snd_pcm_open's error, or -EINVAL for a PCM that offers no format, rate
// or size we can use.
int AlsaStream::TryOpen(const char *pcm_name)
{
  if (IsStuck(pcm_name)) {
    audio_log(AUDIO_LOG_WARNING,
              "alsadevice:: Not opening %s PCM %s: a thread left behind in it has not returned",
              Dir(mPlayout), pcm_name);
    return -EBUSY;
  }
  int err =
      snd_pcm_open(&mPcm, pcm_name, mPlayout ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                   SND_PCM_NONBLOCK);
  if (err < 0) {
    audio_log(AUDIO_LOG_WARNING, "alsadevice:: Cannot open %s PCM %s: %s", Dir(mPlayout), pcm_name,
              snd_strerror(err));
    mPcm = nullptr;
    return err;
  }
  if (!Configure()) {
    snd_pcm_close(mPcm);
    mPcm = nullptr;
    return -EINVAL;
  }
  audio_log(AUDIO_LOG_INFO,
            "alsadevice:: Opened %s PCM %s: %d Hz, %d channels, %s, period %lu, buffer %lu",
            Dir(mPlayout), pcm_name, mRate, mChannels,
            mDataType == kDataFloat32 ? "FLOAT_LE" : "S16_LE", (unsigned long)mPeriod,
            (unsigned long)mBufferSize);
  mName = pcm_name;
  return 0;
}

bool AlsaStream::Open(const char *name)
{
  Close();
  mFailed = false;
  if (name && *name && strcmp(name, "default") != 0) {
    int err = TryOpen(name);
    if (err == 0)
      return true;
    // Only an unknown or vanished name (or a PCM we cannot use) falls back to the default
    // device. A known one that fails for now, such as one whose sound server is restarting,
    // stays closed so the engine retries it; the default opened in its place would be kept
    // under its name for good.
    if (err != -ENOENT && err != -ENODEV && err != -EINVAL)
      return false;
  }
  return TryOpen("default") == 0;
}

bool AlsaStream::Configure()
{
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(mPcm, hw);
  if (err < 0)
    goto fail;
  if ((err = snd_pcm_hw_params_set_access(mPcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    goto fail;
  if (snd_pcm_hw_params_test_format(mPcm, hw, SND_PCM_FORMAT_FLOAT_LE) == 0) {
    mDataType = kDataFloat32;
    err = snd_pcm_hw_params_set_format(mPcm, hw, SND_PCM_FORMAT_FLOAT_LE);
  } else if (snd_pcm_hw_params_test_format(mPcm, hw, SND_PCM_FORMAT_S16_LE) == 0) {
    mDataType = kDataInt16;
    err = snd_pcm_hw_params_set_format(mPcm, hw, SND_PCM_FORMAT_S16_LE);
  } else {
    audio_log(AUDIO_LOG_WARNING, "alsadevice:: %s PCM offers neither FLOAT_LE nor S16_LE",
              Dir(mPlayout));
    return false;
  }
  if (err < 0)
    goto fail;
  {
    unsigned int channels = 1;
    if (snd_pcm_hw_params_test_channels(mPcm, hw, 1) != 0 &&
        snd_pcm_hw_params_get_channels_min(hw, &channels) < 0)
      return false;
    if (channels < 1 || channels > 32)
      return false;
    if ((err = snd_pcm_hw_params_set_channels(mPcm, hw, channels)) < 0)
      goto fail;
    mChannels = (int)channels;
  }
  {
    int rate = 0;
    for (int r : kRates)
      if (snd_pcm_hw_params_test_rate(mPcm, hw, r, 0) == 0) {
        rate = r;
        break;
      }
    if (!rate) {
      audio_log(AUDIO_LOG_WARNING,
                "alsadevice:: %s PCM offers none of 48000, 44100, 32000, 16000 Hz", Dir(mPlayout));
      return false;
    }
    if ((err = snd_pcm_hw_params_set_rate(mPcm, hw, rate, 0)) < 0)
      goto fail;
    mRate = rate;
  }
  {
    snd_pcm_uframes_t period = mRate / 100;
    int dir = 0;
    if ((err = snd_pcm_hw_params_set_period_size_near(mPcm, hw, &period, &dir)) < 0)
      goto fail;
    // 80 ms in the device: a busy machine delays this thread now and then.
    snd_pcm_uframes_t buffer = period * 8;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(mPcm, hw, &buffer)) < 0)
      goto fail;
    if ((err = snd_pcm_hw_params(mPcm, hw)) < 0)
      goto fail;
    snd_pcm_hw_params_get_period_size(hw, &mPeriod, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &mBufferSize);
    if (mPeriod == 0 || mBufferSize < mPeriod)
      return false;
  }
  {
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(mPcm, sw);
    snd_pcm_sw_params_set_avail_min(mPcm, sw, mPeriod);
    snd_pcm_sw_params_set_start_threshold(mPcm, sw, mPlayout ? mPeriod : 1);
    if ((err = snd_pcm_sw_params(mPcm, sw)) < 0)
      goto fail;
  }
  mFrameBytes = mChannels * (mDataType == kDataFloat32 ? 4 : 2);
  mBuffer.assign(mBufferSize * mFrameBytes, 0);
  return true;
fail:
  audio_log(AUDIO_LOG_WARNING, "alsadevice:: Cannot configure the %s PCM: %s", Dir(mPlayout),
            snd_strerror(err));
  return false;
}

void AlsaStream::Close()
{
  if (mPcm) {
    snd_pcm_close(mPcm);
    mPcm = nullptr;
  }
}

void AlsaStream::Finish()
{
  bool abandoned;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mFinished = true;
    abandoned = mAbandoned;
    mFinishedCond.notify_all();
  }
  if (!abandoned)
    return;
  Close();
  {
    std::lock_guard<std::mutex> lock(gStuckMutex);
    gStuckPcms.erase(mName);
  }
  audio_log(AUDIO_LOG_WARNING, "alsadevice:: The %s thread left behind in PCM %s returned",
            Dir(mPlayout), mName.c_str());
}

bool AlsaStream::StopThread(std::thread &thread)
{
  mRunning = false;
  if (!thread.joinable())
    return true;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mFinishedCond.wait_for(lock, kStopWait, [this] { return mFinished; })) {
      mAbandoned = true;
      mRing = nullptr;
      std::lock_guard<std::mutex> stuck(gStuckMutex);
      gStuckPcms.insert(mName);
    }
  }
  if (!mAbandoned) {
    thread.join();
    return true;
  }
  audio_log(AUDIO_LOG_WARNING,
            "alsadevice:: The %s thread of PCM %s did not stop within 2 s; leaving it behind, "
            "the PCM unused until it returns",
            Dir(mPlayout), mName.c_str());
  thread.detach();
  return false;
}

void AlsaEndpoint::Start()
{
  if (!mStream->IsOpen() || mStream->Running())
    return;
  mStream->Begin();
  mThread = std::thread([stream = mStream] {
    stream->Run();
    stream->Finish();
  });
}

void AlsaEndpoint::Stop()
{
  if (!mStream->StopThread(mThread)) {
    // The left-behind thread owns the old stream now; carry on with a closed one.
    mStream = std::make_shared<AlsaStream>(mPlayout, mRing);
    return;
  }
  mStream->Drop();
}

bool AlsaStream::Recover(int err, const char *what)
{
  if (err == -EPIPE) {
    int n = ++mXruns;
    audio_log(AUDIO_LOG_WARNING, "alsadevice:: %s %s, recovering (%d so far)", Dir(mPlayout),
              mPlayout ? "underrun" : "overrun", n);
  } else {
    audio_log(AUDIO_LOG_WARNING, "alsadevice:: %s %s failed: %s", Dir(mPlayout), what,
              snd_strerror(err));
  }
  if (snd_pcm_recover(mPcm, err, 1) < 0)
    return false;
  if (!mPlayout)
    snd_pcm_start(mPcm);
  return true;
}

void AlsaStream::Pace(snd_pcm_uframes_t frames)
{
  mFramesMoved += frames;
  int64_t due_us = (int64_t)((mFramesMoved > mBufferSize ? mFramesMoved - mBufferSize : 0) *
                             1000000 / (uint64_t)mRate);
  int64_t ahead = due_us - (g_get_monotonic_time() - mStartUs);
  if (ahead > 0)
    g_usleep((gulong)std::min<int64_t>(ahead, kPollMs * 1000));
}

bool AlsaStream::Transfer(snd_pcm_sframes_t avail)
{
  snd_pcm_uframes_t frames = std::min<snd_pcm_uframes_t>((snd_pcm_uframes_t)avail, mBufferSize);
  if (mPlayout) {
    // One period at a time: the ring measures the device's rate from these reads.
    frames = mPeriod;
    int bytes = (int)(frames * mFrameBytes);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mRing || !mRing->Read(mBuffer.data(), bytes, mFrameBytes))
        memset(mBuffer.data(), 0, bytes);
    }
    snd_pcm_sframes_t done = snd_pcm_writei(mPcm, mBuffer.data(), frames);
    if (done < 0)
      return done == -EAGAIN || Recover((int)done, "write");
    Pace((snd_pcm_uframes_t)done);
  } else {
    snd_pcm_sframes_t done = snd_pcm_readi(mPcm, mBuffer.data(), frames);
    if (done < 0)
      return done == -EAGAIN || Recover((int)done, "read");
    if (done > 0) {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mRing)
        mRing->Write(mBuffer.data(), (int)(done * mFrameBytes), mFrameBytes);
    }
    Pace((snd_pcm_uframes_t)done);
  }
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(mPcm, &delay) == 0 && delay >= 0)
    mDelayMs = (float)delay * 1000.0f / (float)mRate;
  return true;
}

void AlsaStream::Run()
{
  // Real-time priority when the system grants it; the stream works without.
  sched_param param{};
  param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO));
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

  int nfds = snd_pcm_poll_descriptors_count(mPcm);
  std::vector<pollfd> fds(std::max(nfds, 1));
  nfds = std::max(0, snd_pcm_poll_descriptors(mPcm, fds.data(), (unsigned)fds.size()));
  int err = snd_pcm_prepare(mPcm);
  if (err < 0 && !Recover(err, "prepare")) {
    mFailed = true;
    return;
  }
  if (!mPlayout)
    snd_pcm_start(mPcm);
  mStartUs = g_get_monotonic_time();
  mFramesMoved = 0;
  int64_t last_progress = mStartUs;
  while (mRunning) {
    snd_pcm_sframes_t avail = snd_pcm_avail_update(mPcm);
    if (avail < 0) {
      if (!Recover((int)avail, "avail")) {
        mFailed = true;
        break;
      }
      continue;
    }
    int64_t now = g_get_monotonic_time();
    if ((snd_pcm_uframes_t)avail >= mPeriod) {
      if (!Transfer(avail)) {
        mFailed = true;
        break;
      }
      last_progress = now;
      continue;
    }
    if (now - last_progress > kStallUs) {
      audio_log(AUDIO_LOG_WARNING, "alsadevice:: %s PCM moved nothing for 2 s; closing it",
                Dir(mPlayout));
      mFailed = true;
      break;
    }
    if (nfds > 0) {
      int r = poll(fds.data(), nfds, kPollMs);
      unsigned short revents = 0;
      if (r > 0 && snd_pcm_poll_descriptors_revents(mPcm, fds.data(), nfds, &revents) == 0 &&
          (revents & (POLLERR | POLLNVAL))) {
        snd_pcm_state_t state = snd_pcm_state(mPcm);
        if (state == SND_PCM_STATE_DISCONNECTED) {
          audio_log(AUDIO_LOG_WARNING, "alsadevice:: %s device disconnected", Dir(mPlayout));
          mFailed = true;
          break;
        }
        if (state == SND_PCM_STATE_XRUN && !Recover(-EPIPE, "poll")) {
          mFailed = true;
          break;
        }
      }
    } else {
      g_usleep(1000 * (1000 * mPeriod / mRate));
    }
  }
}

class AlsaDevice : public DeviceInterface
{
public:
  AlsaDevice(int sample_rate, int period_ms, GstClock *clock)
      : DeviceInterface(sample_rate, period_ms, clock), mCapture(false, mCaptureRing.get()),
        mPlayoutEp(true, mPlayoutRing.get())
  {
  }
  ~AlsaDevice() override
  {
    mCapture.Stop();
    mPlayoutEp.Stop();
  }

  bool OpenPlayout(const char *name) override { return mPlayoutEp.Open(name); }
  bool OpenCapture(const char *name) override { return mCapture.Open(name); }
  void ClosePlayout() override { mPlayoutEp.Close(); }
  void CloseCapture() override { mCapture.Close(); }
  int EnumeratePlayoutDevices(DeviceNameCallback callback, void *user) override
  {
    return Enumerate(true, callback, user);
  }
  int EnumerateCaptureDevices(DeviceNameCallback callback, void *user) override
  {
    return Enumerate(false, callback, user);
  }
  void StartPlayoutDevice() override
  {
    if (ConfigurePlayout(mPlayoutEp.Rate(), 40, mPlayoutEp.DataType(), 0))
      mPlayoutEp.Start();
  }
  void StartCaptureDevice() override
  {
    // Not blocking: the worker never waits for this thread past its tick.
    if (ConfigureCapture(mCapture.Rate(), 40, mCapture.DataType(), 0))
      mCapture.Start();
  }
  void StopPlayoutDevice() override { mPlayoutEp.Stop(); }
  void StopCaptureDevice() override { mCapture.Stop(); }
  float MeasureCaptureHeadroomMs() override
  {
    return std::max(0.0f, mCaptureRing->MeasureHeadroomMs());
  }
  float MeasurePlayoutHeadroomMs() override
  {
    return std::max(0.0f, mPlayoutRing->MeasureHeadroomMs());
  }
  // The ring's fill plus what the device holds.
  float MeasureCaptureDelayMs() override
  {
    return MeasureCaptureHeadroomMs() + mCapture.DeviceDelayMs();
  }
  float MeasurePlayoutDelayMs() override
  {
    return MeasurePlayoutHeadroomMs() + mPlayoutEp.DeviceDelayMs();
  }
  void ResetCaptureHeadroom(float ms) override { mCaptureRing->ResetHeadroom(std::max(0.0f, ms)); }
  void ResetPlayoutHeadroom(float ms) override { mPlayoutRing->ResetHeadroom(std::max(0.0f, ms)); }
  bool PlayoutFailed() override { return mPlayoutEp.Failed(); }
  bool CaptureFailed() override { return mCapture.Failed(); }
  int Xruns() const { return mCapture.Xruns() + mPlayoutEp.Xruns(); }

private:
  static int Enumerate(bool playout, DeviceNameCallback callback, void *user);

  AlsaEndpoint mCapture;
  AlsaEndpoint mPlayoutEp;
};

int AlsaDevice::Enumerate(bool playout, DeviceNameCallback callback, void *user)
{
  void **hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0)
    return 0;
  if (callback)
    callback("default", 1, user);
  for (void **h = hints; *h; h++) {
    char *name = snd_device_name_get_hint(*h, "NAME");
    char *ioid = snd_device_name_get_hint(*h, "IOID");
    bool fits = !ioid || strcmp(ioid, playout ? "Output" : "Input") == 0;
    if (name && fits && strcmp(name, "default") != 0 && callback)
      callback(name, 0, user);
    free(name);
    free(ioid);
  }
  snd_device_name_free_hint(hints);
  return 1;
}

} // namespace

std::unique_ptr<DeviceInterface> CreateAlsaDevice(int sample_rate, int period_ms, GstClock *clock)
{
  return std::make_unique<AlsaDevice>(sample_rate, period_ms, clock);
}

} // namespace audioio
