// Echo through real back ends: audio-loopback-run plays far-end speech (espeak-ng) to a null
// sink of a private PulseAudio server and captures it back from the sink's monitor, a pure
// delay, then at a lower gain. The engine's echo chain must take the echo at least 25 dB
// down once the echo path has held still for 3 s. Near-end speech mixed in through the file
// device keeps its level.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pulse_server.h"

namespace
{

std::vector<float> read_f32(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> x(b.size() / 4);
  memcpy(x.data(), b.data(), x.size() * 4);
  return x;
}

void write_f32(const std::string &path, const std::vector<float> &x)
{
  std::ofstream(path, std::ios::binary).write((const char *)x.data(), x.size() * 4);
}

int run(const std::vector<std::string> &argv, const std::string &log,
        const std::vector<std::string> &env = {})
{
  kez_test::ChildProcess p;
  if (!p.start(argv, log, env))
    return -1;
  return p.wait(120000);
}

// Speech at 48 kHz, repeated to @seconds and scaled to an RMS of 0.1 over its active part.
std::vector<float> speech(const kez_test::TempDir &dir, const char *name, const char *text,
                          double seconds)
{
  std::string wav = dir / (std::string(name) + ".wav"), raw = dir / (std::string(name) + ".f32");
  EXPECT_EQ(run({"espeak-ng", "-w", wav, text}, dir / "espeak.log"), 0);
  EXPECT_EQ(run({"sox", wav, "-r", "48000", "-c", "1", "-t", "raw", "-e", "floating-point", "-b",
                 "32", raw},
                dir / "sox.log"),
            0);
  std::vector<float> one = read_f32(raw), out;
  if (one.empty())
    return out;
  while (out.size() < (size_t)(seconds * 48000))
    out.insert(out.end(), one.begin(), one.end());
  out.resize((size_t)(seconds * 48000));
  double rms = kez_test::Rms(out.data(), out.size());
  for (float &v : out)
    v = (float)(v * 0.1 / rms);
  return out;
}

double rms_db(const std::vector<float> &x, double from_s, double to_s);

double rms_db(const std::vector<float> &x, double from_s, double to_s)
{
  size_t a = std::min(x.size(), (size_t)(from_s * 48000)),
         b = std::min(x.size(), (size_t)(to_s * 48000));
  return 20 * log10(kez_test::Rms(x.data() + a, b - a) + 1e-12);
}

// The echo taken down in the half-second windows in [from_s, to_s): the captured echo's level
// less the network side's in the same window. Windows where the far end pauses hold too little
// echo to measure and are left out.
std::vector<double> erle_db(const std::vector<float> &mic, const std::vector<float> &net,
                            double from_s, double to_s)
{
  std::vector<double> w;
  for (double t = from_s; t + 0.5 <= to_s; t += 0.5) {
    double m = rms_db(mic, t, t + 0.5);
    if (m > -50)
      w.push_back(m - rms_db(net, t, t + 0.5));
  }
  return w;
}

double median(std::vector<double> w)
{
  if (w.empty())
    return 0;
  std::sort(w.begin(), w.end());
  return w[(w.size() - 1) / 2];
}

std::string text(const std::vector<double> &w)
{
  std::string s;
  char b[16];
  for (double v : w) {
    snprintf(b, sizeof b, " %.1f", v);
    s += b;
  }
  return s;
}

// Times (s, from the engine's first block) at which the engine moved its playout or capture
// headroom, read from its statistics dump: each such step moves the echo path by 10 ms. A
// record follows every second block; @samples is the length of the block dumps.
std::vector<double> headroom_steps(const std::string &path, size_t samples)
{
  auto v = read_f32(path);
  std::vector<double> steps;
  if (v.size() < 1 + 2 * 11)
    return steps;
  size_t records = (v.size() - 1) / 11;
  for (size_t r = 1; r < records; r++) {
    const float *a = &v[1 + (r - 1) * 11], *b = &v[1 + r * 11];
    if (a[5] != b[5] || a[8] != b[8])
      steps.push_back((double)(r + 1) * samples / records / 48000.0);
  }
  return steps;
}

// The engine's dumps of the microphone and the network side, in step block for block: the echo
// as captured and what the chain left of it. Their time 0 is the engine's first block, a little
// after the tool started.
struct Dumps {
  std::vector<float> mic, net;
  double onset = 0;           // the first echo at the microphone
  std::vector<double> steps;  // headroom steps

  void read(const std::string &dir)
  {
    mic = read_f32(dir + "/in_from_mic.raw");
    net = read_f32(dir + "/out_to_network.raw");
    size_t i = 0;
    while (i < mic.size() && fabsf(mic[i]) < 1e-3f)
      i++;
    onset = i / 48000.0;
    steps = headroom_steps(dir + "/audiostatistics.dat", mic.size());
  }
  double seconds() const { return mic.size() / 48000.0; }
  // The echo path changes when the echo starts, when the engine steps a headroom (by design
  // 10 ms more a few seconds into the call, 10 ms less some 10 s later) and when the test
  // changes the gain at @from. The chain is measured from 3 s after the last change before
  // @to. A step too late to leave 2 s of settled echo after it (a loaded machine can make
  // the engine step again near the end) ends the measured span instead; @to becomes it.
  double settled(double from, double &to) const
  {
    double t = std::max(from, onset);
    for (double s : steps) {
      if (s <= t || s >= to)
        continue;
      if (s + 5 > to) {
        to = s;
        break;
      }
      t = s;
    }
    return t + 3;
  }
};

std::string tool()
{
  const char *bin = getenv("KEZ_BIN_DIR");
  return std::string(bin ? bin : ".") + "/audio-loopback-run";
}

class AudioLoopbackEcho : public ::testing::TestWithParam<const char *>
{
};

TEST_P(AudioLoopbackEcho, EchoIsTakenDownThroughTheBackEnd)
{
  const std::string backend = GetParam();
  kez_test::TempDir dir;
  kez_test::PulseServer server(dir.path());
  ASSERT_TRUE(server.Start()) << server.LogPath();
  std::ofstream(dir / "home/.asoundrc")
      << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
  auto far = speech(dir, "far",
                    "The quick brown fox jumps over the lazy dog. Pack my box with five "
                    "dozen liquor jugs. How vexingly quick daft zebras jump.",
                    24);
  ASSERT_FALSE(far.empty());
  write_f32(dir / "far.f32", far);
  auto env = server.Env();
  env.push_back("PULSE_CLIENTCONFIG=" + dir / "client.conf");
  std::ofstream(dir / "client.conf") << "enable-shm = no\nenable-memfd = no\n";
  kez_test::ChildProcess loop;
  ASSERT_TRUE(loop.start({tool(), dir / "far.f32", dir / "out.f32", "--backend", backend,
                          "--seconds", "24", "--dump", dir / "dump"},
                         dir / "loop.log", env));
  // 18 dB less on the echo path after 12 s (PulseAudio volumes are cubic: 50% is 0.125).
  const double change = 12;
  std::this_thread::sleep_for(std::chrono::seconds((int)change));
  ASSERT_TRUE(server.Pactl({"set-sink-volume", "null48", "50%"}));
  EXPECT_EQ(loop.wait(60000), 0) << dir / "loop.log";
  ASSERT_GT(read_f32(dir / "out.f32").size(), (size_t)22 * 48000);
  // The gain change falls a little before `change` on the dumps' clock.
  Dumps d;
  d.read(dir / "dump");
  ASSERT_GT(d.mic.size(), (size_t)22 * 48000) << dir / "dump";
  ASSERT_EQ(d.mic.size(), d.net.size());
  ASSERT_LT(d.onset, 4.0) << "the echo reached the microphone only after " << d.onset << " s";
  double ends[2] = {change - 1, d.seconds()};
  const double settled[2] = {d.settled(0, ends[0]), d.settled(change, ends[1])};
  const auto &mic = d.mic;
  const auto &net = d.net;
  const auto &steps = d.steps;
  std::vector<double> erle[2];
  for (int p = 0; p < 2; p++) {
    erle[p] = erle_db(mic, net, settled[p], ends[p]);
    printf("%s: echo %.1f dB, taken down by %.1f dB from %.1f s to %.1f s (windows%s)\n",
           backend.c_str(), rms_db(mic, settled[p], ends[p]), median(erle[p]), settled[p],
           ends[p], text(erle[p]).c_str());
  }
  printf("%s: headroom steps at%s s\n", backend.c_str(), text(steps).c_str());
  // Before the chain has settled: the echo's first 3 s as a whole, for the record (the noise
  // estimate learns the echo not yet cancelled during its start-up hold, and the comfort noise
  // keeps that level until the far end pauses).
  printf("%s: first 3 s of echo taken down by %.1f dB\n", backend.c_str(),
         rms_db(mic, d.onset, d.onset + 3) - rms_db(net, d.onset, d.onset + 3));
  for (int p = 0; p < 2; p++) {
    ASSERT_GE(erle[p].size(), 4u) << "too little settled echo to measure";
    EXPECT_GE(median(erle[p]), 25);
  }
  // The gain change reached the microphone.
  EXPECT_NEAR(rms_db(mic, settled[1], ends[1]) - rms_db(mic, settled[0], ends[0]), -18, 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, AudioLoopbackEcho, ::testing::Values("pulse", "alsa"));

// The file device: capture = near-end speech (from 11 s) plus the playout after 40 ms at half
// gain; the far end talks until 10 s.
TEST(AudioLoopbackNearEnd, NearEndSpeechKeepsItsLevel)
{
  kez_test::TempDir dir;
  auto far = speech(dir, "far", "The quick brown fox jumps over the lazy dog.", 16);
  auto near =
      speech(dir, "near", "Pack my box with five dozen liquor jugs, said the near end.", 16);
  ASSERT_FALSE(far.empty());
  ASSERT_FALSE(near.empty());
  for (size_t i = 0; i < far.size(); i++) {
    if (i >= (size_t)10 * 48000)
      far[i] = 0;
    if (i < (size_t)11 * 48000)
      near[i] = 0;
  }
  write_f32(dir / "far.f32", far);
  write_f32(dir / "capture.f32", near);
  std::ofstream(dir / "loopback") << "40 0.5\n";
  ASSERT_EQ(run({tool(), dir / "far.f32", dir / "out.f32", "--backend", "file", "--seconds", "16",
                 "--dump", dir / "dump"},
                dir / "loop.log", {"KEZ_AUDIO_BACKEND=file:" + dir.path()}),
            0)
      << dir / "loop.log";
  auto out = read_f32(dir / "out.f32");
  ASSERT_GT(out.size(), (size_t)15 * 48000);
  Dumps d;
  d.read(dir / "dump");
  ASSERT_EQ(d.mic.size(), d.net.size());
  double to = 10;
  const double from = d.settled(0, to);
  auto erle = erle_db(d.mic, d.net, from, to);
  printf("file: echo %.1f dB, taken down by %.1f dB from %.1f s to %.1f s (windows%s)\n",
         rms_db(d.mic, from, to), median(erle), from, to, text(erle).c_str());
  ASSERT_GE(erle.size(), 4u) << "too little settled echo to measure";
  EXPECT_GE(median(erle), 25);
  // The engine's path adds a fixed delay; compare levels over whole seconds of speech.
  double near_in = rms_db(near, 12, 15.5);
  double near_out = rms_db(out, 12, 15.5);
  printf("file: near end %.1f dB in, %.1f dB out\n", near_in, near_out);
  EXPECT_NEAR(near_out, near_in, 2.0);
}

} // namespace
