// A persona over the SIP factory signed in at kamailio, with linphonec as the far end playing a
// steady tone from a wav file instead of a microphone. What reaches our speaker has the tone's
// level whichever side set the call up: we call linphonec, or linphonec calls us and we answer.
// Measured where the received stream enters the renderer and, with the program's own speaker
// and microphone elements over a private PulseAudio server, on the speaker's null sink too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kamailio.h"
#include "../audiodev/pulse_server.h"
#include "kez_free_port.h"
#include "kez_offered_listener.h"
#include "kez_child_process.h"
#include "kezconference.h"
#include "kezconferencemanager.h"
#include "kezcontact.h"
#include "kezdefaultrendererfactory.h"
#include "kezdefaultgrabberfactory.h"
#include "kezloginrecorder.h"
#include "kezpadwrapper.h"
#include "kezpersona.h"
#include "kezrenderer.h"
#include "kezrendererfactory.h"
#include "kezrendererinfo.h"
#include "kezsipfactory.h"
#include "kezteststubrenderer.h"

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The far end's tone: 440 Hz, RMS 0.0707 (-23 dBFS), long enough for any call of the test.
constexpr double kToneAmplitude = 0.1;
constexpr int kToneSeconds = 60;

// Writes a mono 16-bit PCM file of 8000 * 60 = 480000 samples, so 960000 data bytes. With an
// amplitude of 0.1 the samples peak at 3277 of 32767. startBob() has to call this before it tells
// linphonec to play the file.
void write_tone(const fs::path &path)
{
  const int rate = 8000, n = rate * kToneSeconds;
  std::vector<int16_t> samples(n);
  for (int i = 0; i < n; i++)
    samples[i] = int16_t(std::lround(kToneAmplitude * 32767 * std::sin(2 * M_PI * 440 * i / rate)));
  // Lowest byte first, as RIFF wants, whatever the host's order: 8000 (0x1F40) becomes 40 1F 00
  // 00. The result is a std::string and not a char pointer, so that its zero bytes are streamed
  // too.
  auto le32 = [](uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const uint32_t bytes = uint32_t(n * 2);
  std::ofstream out(path, std::ios::binary);
  // The RIFF size counts everything after its own field: 36 header bytes plus the data, here
  // 960036. The format chunk then says 16 bytes long, PCM (1), one channel, 8000 samples and 16000
  // bytes a second, 2 bytes a frame, 16 bits a sample.
  out << "RIFF" << le32(36 + bytes) << "WAVEfmt " << le32(16) << le16(1) << le16(1) << le32(rate)
      << le32(rate * 2) << le16(2) << le16(16) << "data" << le32(bytes);
  out.write(reinterpret_cast<const char *>(samples.data()), bytes);
}

// A file that cannot be opened gives an empty string, so polling a log that does not exist yet
// just finds nothing.
std::string read_file(const fs::path &path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// linphonec driven through its console; stopped by the pid started.
class Linphonec
{
public:
  ~Linphonec() { stop(); }
  // log_ is set first because waitFor() and log() read from it. Creating the nested directory also
  // creates @home itself, which the configuration file below needs.
  bool start(const fs::path &home)
  {
    log_ = home / "linphonec.log";
    fs::create_directories(home / ".local/share/linphone");
    // Clearing the lowest bit gives an even port, as is the custom for RTP with RTCP on the odd
    // port after it: 40001 becomes 40000, and video then gets 40002.
    const int rtp = kez_test::free_port(SOCK_DGRAM) & ~1;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before linphonec is started and reads it.
    std::ofstream(home / "linphonerc")
        << "[sip]\nsip_tcp_port=0\nsip_tls_port=0\n"
        // A GRUU contact has no port: the test's kamailio
        // would send the ACK to 5060.
        << "supported=replaces, outbound\n"
        << "[rtp]\naudio_rtp_port=" << rtp << "\nvideo_rtp_port=" << rtp + 2 << "\n"
        << "[video]\nenabled=0\n";
    // Its database lives under HOME; without it the core never reaches its "on" state and
    // refuses incoming calls with 503.
    return proc_.start({"linphonec", "-c", (home / "linphonerc").string(), "-d", "4"},
                       log_.string(), {"HOME=" + home.string(), "DISPLAY=:4095"}, true);
  }
  // The pause gives the console time to take one line before the next. TRUE only means that the
  // line was handed over; whether the command worked has to be read from the output with
  // waitFor().
  bool say(const std::string &line)
  {
    const bool ok = proc_.say(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ok;
  }
  // TRUE once @needle is in its output, within @ms.
  bool waitFor(const std::string &needle, int ms)
  {
    // Each round reads the whole log again, so text printed before this call counts as well: a
    // needle that has already appeared once is found at once. With @ms 0 the log is not looked at.
    for (Clock::time_point t = Clock::now(); Clock::now() - t < std::chrono::milliseconds(ms);) {
      if (read_file(log_).find(needle) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string log() const { return "linphonec's log:\n" + read_file(log_); }
  void stop()
  {
    // "quit" lets linphonec end by itself first; proc_.stop() follows in either case. TearDown()
    // and the destructor both come here, and the check keeps "quit" from being sent when nothing
    // is running.
    if (proc_.running()) {
      say("quit");
      proc_.wait(5000);
    }
    proc_.stop();
  }

private:
  kez_test::ChildProcess proc_;
  fs::path log_;
};

// The sum of squares of the samples that reached the speaker while counting is on.
struct Level {
  // The probe adds to the sums on a streaming thread while the test thread resets and reads them,
  // so both sides take this lock.
  std::mutex lock;
  bool counting = false;
  double squares = 0;
  long samples = 0;
  // The format of the last buffer seen, noted even while counting is off, for the message of a
  // failed check. Only F32LE and S16LE add to the sums.
  std::string format;
  // Takes the lock itself, so the caller must not hold it. Without samples it returns 0 instead of
  // dividing by zero. A sine of amplitude 0.1 has a mean square of 0.005, which gives 0.0707.
  double rms()
  {
    std::lock_guard<std::mutex> guard(lock);
    return samples ? std::sqrt(squares / samples) : 0;
  }
};
// Global because measure() is installed without user data. Every probed pad adds to this one sum.
Level level;

// Runs for each buffer that passes the probed pad and only looks at it: every path returns
// GST_PAD_PROBE_OK, so the stream goes on unchanged even when a buffer cannot be measured.
GstPadProbeReturn measure(GstPad *pad, GstPadProbeInfo *info, gpointer)
{
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // This is a reference of our own, or NULL before a format is negotiated; each path below has to
  // drop it.
  GstCaps *caps = gst_pad_get_current_caps(pad);
  if (!caps || !buffer) {
    if (caps)
      gst_caps_unref(caps);
    return GST_PAD_PROBE_OK;
  }
  const gchar *format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
  // The format string belongs to the caps, so it is copied before they are released.
  const std::string f = format ? format : "";
  gst_caps_unref(caps);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return GST_PAD_PROBE_OK;
  std::lock_guard<std::mutex> guard(level.lock);
  level.format = f;
  // Both formats are brought to the same scale, full scale being 1.0: an S16LE sample of 3277
  // counts as 3277 / 32768 = 0.1, just like a float of 0.1. All channels are summed together, so
  // the same tone in two channels gives the same RMS as in one.
  if (level.counting) {
    if (f == "F32LE") {
      const auto *s = reinterpret_cast<const float *>(map.data);
      for (size_t i = 0; i < map.size / 4; i++)
        level.squares += double(s[i]) * s[i];
      level.samples += long(map.size / 4);
    } else if (f == "S16LE") {
      const auto *s = reinterpret_cast<const int16_t *>(map.data);
      for (size_t i = 0; i < map.size / 2; i++)
        level.squares += (s[i] / 32768.0) * (s[i] / 32768.0);
      level.samples += long(map.size / 2);
    }
  }
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

// The test renderers, with the speaker's sink pad measured.
struct LevelRenderer {
  // Has to stay the first member: GObject pointers are cast straight to LevelRenderer and back.
  GObject parent;
  // The renderer that does the work. This reference is owned and dropped in finalize.
  KezRenderer *inner;
  // Whether the sink pad gets the probe; decided by the factory's create, before the renderer is
  // handed out.
  bool audio;
};
struct LevelRendererClass {
  GObjectClass parent;
};

// Registers the type on the first call. g_once_init_enter lets one thread in and makes others wait
// until g_once_init_leave, since a type name can be registered only once in a process.
GType level_renderer_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(LevelRendererClass);
    info.instance_size = sizeof(LevelRenderer);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        g_clear_object(&reinterpret_cast<LevelRenderer *>(o)->inner);
        // Chaining up lets GObject release the instance itself. The parent is looked up from the
        // object's own class, which relies on nothing being derived from this type.
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezTestLevelRenderer", &info, GTypeFlags(0));
    GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          auto *i = static_cast<KezRendererInterface *>(g_iface);
          // The inner renderer builds its elements and its wrapper goes back to the caller as it
          // is; the only addition is a buffer probe on the pad behind it.
          i->add_play_and_get_sinkpad = [](KezRenderer *self, KezElementWrapper *parent) {
            auto *r = reinterpret_cast<LevelRenderer *>(self);
            KezPadWrapper *wrapper = kez_renderer_add_play_and_get_sinkpad(r->inner, parent);
            if (wrapper && r->audio) {
              auto *pad = static_cast<GstPad *>(kez_pad_wrapper_get_pad(wrapper));
              if (pad) {
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, measure, NULL, NULL);
                // Only our reference is dropped. The probe belongs to the pad and stays as long as
                // the pad lives.
                gst_object_unref(pad);
              }
            }
            return wrapper;
          };
          i->stop = [](KezRenderer *self) {
            kez_renderer_stop(reinterpret_cast<LevelRenderer *>(self)->inner);
          };
        },
        NULL, NULL};
    // The interface is added before g_once_init_leave publishes the type, so no other thread can
    // create an object that lacks it.
    g_type_add_interface_static(t, KEZ_TYPE_RENDERER, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

// Passes everything on to another renderer factory, but puts each renderer it creates into a
// LevelRenderer. The methods use inner without a check, so signIn() sets it before the factory is
// given to anyone.
struct LevelFactory {
  GObject parent;
  KezRendererFactory *inner;
};
struct LevelFactoryClass {
  GObjectClass parent;
};

GType level_factory_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(LevelFactoryClass);
    info.instance_size = sizeof(LevelFactory);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        g_clear_object(&reinterpret_cast<LevelFactory *>(o)->inner);
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezTestLevelFactory", &info, GTypeFlags(0));
    GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          auto *i = static_cast<KezRendererFactoryInterface *>(g_iface);
          i->create = [](KezRendererFactory *self, KezRendererInfo *info) -> KezRenderer * {
            KezRenderer *inner =
                kez_renderer_factory_create(reinterpret_cast<LevelFactory *>(self)->inner, info);
            // A NULL from the inner factory is passed on; a wrapper around it would have nothing
            // to forward to.
            if (!inner)
              return NULL;
            auto *r = static_cast<LevelRenderer *>(g_object_new(level_renderer_get_type(), NULL));
            // The wrapper takes over the reference that create returned, so there is no unref
            // here.
            r->inner = inner;
            gint origin = 0;
            g_object_get(info, "origin", &origin, NULL);
            // Audio with origin 0 and all other media stay without a probe. As the sums are
            // shared, their buffers would otherwise be mixed into the level under test.
            r->audio = kez_renderer_info_is_media_type(info, "audio") && origin != 0;
            return KEZ_RENDERER(r);
          };
          i->list_devices = [](KezRendererFactory *self, const gchar *type, const gchar *label) {
            return kez_renderer_factory_list_devices(reinterpret_cast<LevelFactory *>(self)->inner,
                                                     type, label);
          };
          i->set_media_device = [](KezRendererFactory *self, const gchar *type, const gchar *label,
                                   const gchar *device) {
            kez_renderer_factory_set_media_device(reinterpret_cast<LevelFactory *>(self)->inner,
                                                  type, label, device);
          };
        },
        NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_RENDERER_FACTORY, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

// For amplitudes, hence 20 and not 10: a ratio of 1 is 0 dB, 2 is about 6 dB. A ratio of 0 gives
// minus infinity, which fails any tolerance.
double dB(double ratio)
{
  return 20 * std::log10(ratio);
}

// SetUp() builds the chain in the order of its needs: the audio server if devices is set,
// kamailio, our persona as alice, then linphonec as bob. The tests only place or take a call and
// compare levels.
class PersonaLinphonec : public ::testing::Test
{
protected:
  // The devices fixture inherits this, so it runs once for each of the two suites, possibly in the
  // same process.
  static void SetUpTestSuite() { kez_persona_startup(); }
  void SetUp() override
  {
    if (devices) {
      pulse = std::make_unique<kez_test::PulseServer>(dir.path() + "/pulse");
      // This process talks to the private server only (its HOME stays).
      for (const auto &e : pulse->Env()) {
        // Entries have the form NAME=value and are split at the first "=". For "HOME=/x" eq is 4
        // and the name matches exactly, so it is left out; a longer name that starts with HOME
        // would still be set.
        auto eq = e.find('=');
        if (e.compare(0, eq, "HOME") != 0)
          setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
      setenv("KEZ_AUDIO_BACKEND", "pulse", 1);
      ASSERT_TRUE(pulse->Start()) << "pulseaudio did not start; see " << pulse->LogPath();
      // A quiet room: the microphone hears the other null sink's silence.
      ASSERT_TRUE(pulse->Pactl({"set-default-source", "null44.monitor"}));
    }
    if (!Kamailio::available())
      GTEST_SKIP() << "kamailio not installed";
    // Unlike a missing kamailio, which skips the test, a missing linphonec fails it.
    ASSERT_EQ(0, system("command -v linphonec >/dev/null"))
        << "linphonec is missing: scripts/setup.sh installs it (linphone-cli)";
    KamailioOptions k;
    k.fragments = {"registrar", "proxy"};
    k.users = {{"alice", "wonder"}, {"bob", "builder"}};
    ASSERT_TRUE(kam.start(k)) << kam.error();
    signIn();
    // A failed ASSERT inside signIn() returns from signIn() only. Without this check SetUp() would
    // go on to start linphonec.
    ASSERT_FALSE(HasFatalFailure());
    startBob();
  }
  // Also runs after a skipped or failed SetUp(), so each step has to cope with parts that never
  // started. The persona is closed before the PulseAudio server goes, and the variables are
  // removed so that a later test does not look for a server that is gone.
  void TearDown() override
  {
    bob.stop();
    closePersona();
    if (pulse) {
      pulse.reset();
      for (const char *name : {"XDG_RUNTIME_DIR", "PULSE_SERVER", "KEZ_AUDIO_BACKEND"})
        unsetenv(name);
    }
  }
  void closePersona()
  {
    // Still null when SetUp() ended before signIn(); then none of the objects below exist.
    if (!persona)
      return;
    if (kez_persona_get_state(persona) == KEZ_PERSONA_STARTED) {
      kez_persona_sign_out(persona);
      // The result is not checked: after 20 seconds without a sign-out the clean-up goes on all
      // the same.
      kezfake::login_wait(login, "sign-out", 20);
    }
    // Close and join come before the unrefs, so that the persona's tasks are done with these
    // objects when they are released.
    kez_persona_close(persona);
    kez_persona_ensure_task_manager_join(persona);
    // The listener holds a bare pointer to the fixture's member. It is taken away before the
    // recorded calls are released, since others may still hold the listener.
    g_object_set_data(listener, "offered", NULL);
    for (KezConference *c : offered.calls)
      g_object_unref(c);
    g_object_unref(listener);
    g_object_unref(manager);
    g_object_unref(persona);
    kez_sip_factory_close(factory);
    g_object_unref(factory);
    g_object_unref(login);
  }
  void signIn()
  {
    factory = kez_sip_factory_new();
    g_object_set(factory, "my-contacts-file", (dir / "contacts.xml").c_str(), "recent-calls-file",
                 (dir / "recent.xml").c_str(), "bitrate-history-file",
                 (dir / "bitrates.xml").c_str(), NULL);
    // Our reference is dropped once the SIP factory has been given the wrapper. Inside it sits the
    // program's own renderer factory or the test one, so the probe works the same with and without
    // devices.
    auto *renderers = static_cast<LevelFactory *>(g_object_new(level_factory_get_type(), NULL));
    if (devices)
      renderers->inner = KEZ_RENDERER_FACTORY(kez_default_renderer_factory_new());
    else
      renderers->inner = KEZ_RENDERER_FACTORY(kez_test_renderer_factory_new());
    kez_factory_set_renderer_factory(KEZ_FACTORY(factory), KEZ_RENDERER_FACTORY(renderers));
    g_object_unref(renderers);
    KezDefaultGrabberFactory *grabbers = kez_default_grabber_factory_new();
    g_object_set(grabbers, "use-devices", devices ? TRUE : FALSE, NULL);
    kez_factory_set_grabber_factory(KEZ_FACTORY(factory), KEZ_GRABBER_FACTORY(grabbers));
    g_object_unref(grabbers);
    persona = kez_persona_new(KEZ_FACTORY(factory));
    login = kezfake::login_recorder_new();
    g_object_set(persona, "login-listener", login, NULL);
    manager = kez_persona_get_conference_manager(persona);
    KezDispatcher *dispatcher = NULL;
    // Reading an object property yields a new reference, which is dropped once the listener has
    // been created with it.
    g_object_get(manager, "dispatcher", &dispatcher, NULL);
    listener = G_OBJECT(
        g_object_new(kez_test::offered_listener_get_type(), "dispatcher", dispatcher, NULL));
    if (dispatcher)
      g_object_unref(dispatcher);
    // Set before the listener is installed and the persona started, so that a call offered early
    // already has a place to be recorded.
    g_object_set_data(listener, "offered", &offered);
    kez_persona_set_conference_listener(persona, KEZ_CONFERENCE_LISTENER(listener));
    // The persona uses kamailio's TCP port while linphonec registers at the UDP port, so every
    // call passes from one transport to the other in the proxy.
    const std::string server = "127.0.0.1:" + std::to_string(kam.tcpPort());
    KezBootstrapConfig *boot = kez_bootstrap_config_new();
    g_object_set(boot, "user", "alice", "password", "wonder", "domain", "127.0.0.1",
                 "internal-server", server.c_str(), "external-server", "", "use-provisioning",
                 FALSE, "register-client", TRUE, "encryption-policy", "ForceTcpNoSrtp",
                 "sip-listening-port", kez_test::free_sip_port(), NULL);
    kez_persona_start(persona, boot);
    g_object_unref(boot);
    // Waiting here means alice is registered before linphonec can call her.
    ASSERT_TRUE(kezfake::login_wait(login, "success", 60)) << kam.log();
  }
  void startBob()
  {
    const fs::path home = dir / "bob";
    write_tone(dir / "tone.wav");
    ASSERT_TRUE(bob.start(home));
    ASSERT_TRUE(bob.waitFor("linphonec>", 20000)) << bob.log();
    // The core takes a moment to come up after its prompt.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    bob.say("ipv6 disable");
    bob.say("ports sip " + std::to_string(kez_test::free_sip_port()));
    bob.say("soundcard use files");
    bob.say("play " + (dir / "tone.wav"));
    bob.say("autoanswer enable");
    // Registering comes last: once bob can be reached, his port, the tone and the automatic answer
    // are already set.
    bob.say("register sip:bob@127.0.0.1 sip:127.0.0.1:" + std::to_string(kam.udpPort()) +
            " builder");
    ASSERT_TRUE(bob.waitFor("[LinphoneRegistrationOk]", 20000)) << bob.log() << kam.log();
  }
  // The level of what reached our speaker in two seconds of the established call.
  double measureCall()
  {
    // Past the call's first jitter and start of playback.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kez_test::Recorder speaker;
    if (devices) {
      // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
      EXPECT_TRUE(speaker.Start(*pulse, "null48.monitor", dir.path() + "/speaker.raw",
                                dir.path() + "/parec.log"));
    }
    {
      // The lock is held for the reset only. Kept through the sleep below, it would block the
      // probe and with it the stream being measured.
      std::lock_guard<std::mutex> guard(level.lock);
      level.squares = 0;
      level.samples = 0;
      level.counting = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    {
      std::lock_guard<std::mutex> guard(level.lock);
      level.counting = false;
    }
    if (devices) {
      speaker.Stop();
      std::vector<float> x = speaker.Samples();
      // The recorder's own start-up is left out.
      const size_t skip = std::min<size_t>(x.size(), 4800);
      speakerRms = kez_test::Rms(x.data() + skip, x.size() - skip);
    }
    return level.rms();
  }
  // Written by measureCall() and only when devices is set, so it is read after that call.
  double speakerRms = 0;
  bool devices = false;
  std::unique_ptr<kez_test::PulseServer> pulse;
  // Returns the first call offered to us with a reference the caller has to release, or NULL after
  // @ms. The call also stays in the list, whose own reference is dropped in closePersona().
  KezConference *offeredCall(int ms)
  {
    for (Clock::time_point t = Clock::now(); Clock::now() - t < std::chrono::milliseconds(ms);) {
      {
        // Guarded against the listener adding a call meanwhile; the inner block frees the lock
        // before the sleep so that it can.
        std::lock_guard<std::mutex> guard(offered.lock);
        if (!offered.calls.empty())
          return KEZ_CONFERENCE(g_object_ref(offered.calls.front()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return NULL;
  }
  // Looks for the connected state only: a call that is refused or ends early still takes the full
  // @ms before this returns false.
  bool waitConnected(KezConference *c, int ms)
  {
    for (Clock::time_point t = Clock::now(); Clock::now() - t < std::chrono::milliseconds(ms);) {
      if (kez_conference_get_state(c) == KEZ_CONFERENCE_CONNECTED)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void weCall()
  {
    KezContact *contact = kez_contact_new("sip:bob@127.0.0.1");
    KezConference *c = kez_persona_create_conference(persona, contact);
    g_object_unref(contact);
    ASSERT_TRUE(c);
    kez_conference_start(c);
    // A fatal failure in there returns to this point only, so the call is still stopped and
    // released.
    hearTheTone(c);
    kez_conference_stop(c);
    g_object_unref(c);
  }
  void linphonecCalls()
  {
    bob.say("call sip:alice@127.0.0.1");
    KezConference *c = offeredCall(20000);
    ASSERT_TRUE(c) << bob.log() << kam.log();
    // The same function that places our own calls answers one that was offered.
    kez_conference_start(c);
    hearTheTone(c);
    kez_conference_stop(c);
    g_object_unref(c);
  }
  void hearTheTone(KezConference *c)
  {
    ASSERT_TRUE(waitConnected(c, 20000)) << bob.log() << kam.log();
    // measureCall() has finished before the comparison starts, so speakerRms below belongs to this
    // same call.
    expectToneLevel("received", measureCall());
    if (devices)
      expectToneLevel("speaker", speakerRms);
  }
  // The level of the tone as we hear it, against the file's own.
  void expectToneLevel(const std::string &where, double rms)
  {
    // The RMS of a sine is its amplitude over the square root of 2: 0.1 gives 0.0707. Within 2 dB
    // of that means from about 0.056 to 0.089, so both silence and a doubled level (+6 dB) fail.
    const double file = kToneAmplitude / std::sqrt(2.0);
    // Properties in the test report are kept as whole numbers here, so 0.0707 is recorded as 707.
    RecordProperty(where + "_rms_x10000", int(std::lround(rms * 10000)));
    EXPECT_NEAR(dB(rms / file), 0, 2)
        << where << " RMS " << rms << " (" << level.format << ") against the file's " << file;
  }

  Kamailio kam;
  Linphonec bob;
  kez_test::TempDir dir;
  KezSipFactory *factory = nullptr;
  KezPersona *persona = nullptr;
  KezLoginListener *login = nullptr;
  KezConferenceManager *manager = nullptr;
  GObject *listener = nullptr;
  kez_test::Offered offered;
};

// Our call to linphonec, which answers by itself.
TEST_F(PersonaLinphonec, WeCall)
{
  weCall();
}

// linphonec's call to us, which we answer.
TEST_F(PersonaLinphonec, LinphonecCalls)
{
  linphonecCalls();
}

// The same through the program's own speaker and microphone elements, over a private
// PulseAudio server: the level is also measured on the speaker's null sink.
class PersonaLinphonecDevices : public PersonaLinphonec
{
protected:
  // Set in the constructor because SetUp(), which runs after it, already chooses the audio server
  // and the renderers by this flag.
  PersonaLinphonecDevices() { devices = true; }
};

TEST_F(PersonaLinphonecDevices, WeCall)
{
  weCall();
}

TEST_F(PersonaLinphonecDevices, LinphonecCalls)
{
  linphonecCalls();
}

} // namespace
