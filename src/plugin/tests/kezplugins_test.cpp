// Our elements through GStreamer's own tools and through the static registration.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <string>

#include "kez_gst_test.h"
#include "kezplugins.h"

namespace
{

using kez_test::ToolRun;

// Runs a GStreamer tool against the loadable module of this build.
ToolRun run_tool(const std::string &command)
{
  // Each caller puts its own `timeout` in the command, so a tool that hangs is ended instead of
  // blocking the whole test run.
  return kez_test::run_shell(command, kez_test::gst_module_env("gst-registry.bin"));
}

TEST(KezPluginsTools, InspectShowsTheElementWithPropertiesAndCaps)
{
  const ToolRun r = run_tool("timeout 120 gst-inspect-1.0 ruxcolorspaceconvert");
  ASSERT_EQ(r.status, 0) << r.out;
  // Each fragment is searched for on its own, so the order and layout of the tool's output do not
  // matter. The fragments cover the long name, two properties, formats from the caps and both pad
  // templates.
  for (const char *text :
       {"BRASOLIN Colorspace Converter", "adaptive-chroma-interpolator", "demo-mode", "HDYC",
        "I420", "xBGR", "SINK template: 'sink'", "SRC template: 'src'"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

TEST(KezPluginsTools, InspectListsTheRtpElementsWithTheirRanks)
{
  struct Factory {
    const char *name, *long_name, *rank;
  };
  // The number in brackets is GStreamer's numeric rank. Autoplugging skips rank none, so the
  // depayloaders with marginal (64) can be picked by it, while the others have to be made by name.
  const Factory factories[] = {
      {"rtpg7221pay", "RTP packet payloader", "none (0)"},
      {"rtpg7221depay", "RTP packet depayloader", "marginal (64)"},
      {"rtpaacldpay", "RTP packet payloader", "none (0)"},
      {"rtpaaclddepay", "RTP packet depayloader", "marginal (64)"},
      {"ruxsrtpencoder", "SRTP Packet Encoder", "none (0)"},
      {"ruxsrtpdecoder", "SRTP Packet Decoder", "none (0)"},
      {"ruxrtpfecencoder", "RTP FEC Packet Encoder", "none (0)"},
      {"ruxrtpfecdecoder", "RTP FEC Packet Decoder", "none (0)"},
      {"ruxrtph224pay", "H224 RTP packet payloader", "none (0)"},
      {"ruxrtph224depay", "RTP packet depayloader", "marginal (64)"},
      {"ruxudpsrc", "UDP src", "none (0)"},
      {"ruxudpsink", "UDP sink", "none (0)"},
      {"ruxrtcpdemux", "Demux rtcp packets based on ssrc", "none (0)"},
  };
  for (const auto &f : factories) {
    const ToolRun r = run_tool(std::string("timeout 60 gst-inspect-1.0 ") + f.name);
    ASSERT_EQ(r.status, 0) << r.out;
    // The run of spaces belongs to the match: gst-inspect-1.0 pads its labels to a fixed column,
    // and the search is for the exact text.
    for (const std::string &line : {std::string("Long-name                ") + f.long_name,
                                    std::string("Rank                     ") + f.rank})
      EXPECT_NE(r.out.find(line), std::string::npos) << f.name << ": " << line << "\n" << r.out;
  }
  const ToolRun plugin = run_tool("timeout 60 gst-inspect-1.0 kez");
  // This is the total for the whole module, so adding or removing an element anywhere in the
  // plug-in list means changing this number too.
  EXPECT_NE(plugin.out.find("47 elements"), std::string::npos) << plugin.out;
}

TEST(KezPluginsTools, LaunchConvertsI420ToBgra)
{
  // The caps on both sides force a real conversion, as the element cannot pass I420 through as
  // BGRA. The 300 buffers make the pipeline end by itself. fakesink discards the frames, so the
  // exit status shows that negotiation and data flow work, not that the pixels are right.
  const ToolRun r =
      run_tool("timeout 300 gst-launch-1.0 -q videotestsrc num-buffers=300 ! "
               "video/x-raw,format=I420,width=1280,height=720 ! ruxcolorspaceconvert ! "
               "video/x-raw,format=BGRA ! fakesink");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(KezPluginsStatic, RegistersOnceAndMakesTheElements)
{
  // This has to come before gst_init, which scans the plug-in path. Without the variable the
  // loadable module is not found through it, so the factories below come from the static
  // registration.
  g_unsetenv("GST_PLUGIN_PATH");
  gst_init(nullptr, nullptr);
  EXPECT_TRUE(kez_register_elements());
  // The second call does not register again but returns the stored result of the first, so both
  // have to be TRUE.
  EXPECT_TRUE(kez_register_elements());
  GstElement *e = gst_element_factory_make("ruxcolorspaceconvert", "decodercolorspace");
  ASSERT_NE(e, nullptr);
  // gst_plugin_feature_get_plugin returns a new reference that the test must drop, while the
  // factory from gst_element_get_factory is borrowed and must not be unreferenced.
  GstPlugin *plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(gst_element_get_factory(e)));
  ASSERT_NE(plugin, nullptr);
  // The name tells the two ways of loading apart: a static plug-in carries its own name from the
  // list, whereas elements from the loadable module belong to the plug-in "kez".
  EXPECT_STREQ(gst_plugin_get_name(plugin), "ruxcolorspaceconvert");
  EXPECT_STREQ(gst_plugin_get_version(plugin), "0.10.1");
  EXPECT_STREQ(gst_plugin_get_license(plugin), "Proprietary");
  EXPECT_STREQ(gst_plugin_get_origin(plugin), "BRASOLIN");
  gst_object_unref(plugin);
  gst_object_unref(e);

  GstElement *src = gst_element_factory_make("ruxudpsrc", nullptr);
  ASSERT_NE(src, nullptr);
  plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(gst_element_get_factory(src)));
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(gst_plugin_get_name(plugin), "ruxrtp");
  // The inner quotes are part of the registered description, and the comparison is exact.
  EXPECT_STREQ(gst_plugin_get_description(plugin), "\"BRASOLIN RTP protocol elements\"");
  gst_object_unref(plugin);
  gst_object_unref(src);
}

} // namespace

namespace
{

TEST(KezPluginsTools, PacketLossConcealerRunsInAPipeline)
{
  // At 48000 Hz, 480 samples are 10 ms, so the 20 buffers make 200 ms of sound. The source loses
  // nothing, so this covers negotiation and the normal path, not concealment.
  const ToolRun r =
      run_tool("timeout 120 gst-launch-1.0 -q audiotestsrc num-buffers=20 samplesperbuffer=480 ! "
               "audio/x-raw,format=F32LE,rate=48000,channels=1 ! ruxpacketloss ! fakesink");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(KezPluginsStatic, MakesThePacketLossConcealer)
{
  // Repeated gst_init calls do nothing, so every static test makes its own and can also run alone
  // under a test filter.
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(kez_register_elements());
  GstElement *e = gst_element_factory_make("ruxpacketloss", nullptr);
  ASSERT_NE(e, nullptr);
  GstPlugin *plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(gst_element_get_factory(e)));
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(gst_plugin_get_name(plugin), "ruxpacketloss");
  EXPECT_STREQ(gst_plugin_get_description(plugin), "\"BRASOLIN Audio Packetloss Concealer\"");
  gst_object_unref(plugin);
  gst_object_unref(e);
}

} // namespace

namespace
{

TEST(KezPluginsTools, InspectShowsTheAudioElements)
{
  const std::pair<const char *, const char *> elements[] = {
      {"duplexaudiosrc", "Duplex Audio Source"},
      {"duplexaudiosink", "Duplex Audio Sink"},
      {"ruxaudioconvert", "BRASOLIN Audio Converter and Resampler"},
      {"ruxdtmfadd", "BRASOLIN DTMFAdder"},
      {"ruxdetect", "BRASOLIN Detector"},
      {"ruxaudiomark", "BRASOLIN AudioMarker"},
      {"ruxaudiodetect", "BRASOLIN AudioDetector"},
      {"ruxvideomark", "BRASOLIN VideoMarker"},
      {"ruxvideodetect", "BRASOLIN VideoDetector"},
      {"qovideomark", "BRASOLIN VideoMarkor"},
      {"ruxenc_g7221", "BRASOLIN G.722.1 Encoder"},
      {"ruxdec_g7221", "BRASOLIN G.722.1 Decoder"}};
  for (const auto &[name, long_name] : elements) {
    const ToolRun r = run_tool(std::string("timeout 60 gst-inspect-1.0 ") + name);
    // A tool that fails ends the test at this element, while a wrong long name below is only
    // recorded and the loop goes on.
    ASSERT_EQ(r.status, 0) << name << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string("Long-name                ") + long_name), std::string::npos)
        << name << "\n"
        << r.out;
  }
}

// The device provider hides GStreamer's own sound providers: only the program's registration
// has it, so a GStreamer program that loads the module keeps its device lists.
TEST(KezPluginsTools, TheModuleHasTheAudioElementsButNoDeviceProvider)
{
  const ToolRun plugin = run_tool("timeout 60 gst-inspect-1.0 kez");
  ASSERT_EQ(plugin.status, 0) << plugin.out;
  // Finding a known element first shows that the listing was really printed; on empty output the
  // two absence checks below would pass for no reason.
  EXPECT_NE(plugin.out.find("duplexaudiosrc"), std::string::npos) << plugin.out;
  EXPECT_EQ(plugin.out.find("duplexaudiodeviceprovider"), std::string::npos) << plugin.out;
  EXPECT_EQ(plugin.out.find("device provider"), std::string::npos) << plugin.out;
  // gst-inspect-1.0 exits with a non-zero status for a name it cannot find, so failure is the
  // expected result here.
  const ToolRun provider = run_tool("timeout 60 gst-inspect-1.0 duplexaudiodeviceprovider");
  EXPECT_NE(provider.status, 0) << provider.out;
}

TEST(KezPluginsStatic, TheProgramsRegistrationAddsTheDeviceProviderToRuxaudio)
{
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(kez_register_elements());
  // The lookup returns a reference of its own, as does the plug-in lookup below, so both are
  // released at the end.
  GstDeviceProviderFactory *factory = gst_device_provider_factory_find("duplexaudiodeviceprovider");
  ASSERT_NE(factory, nullptr);
  GstPlugin *plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(gst_plugin_get_name(plugin), "ruxaudio");
  gst_object_unref(plugin);
  gst_object_unref(factory);
}

} // namespace

namespace
{

TEST(KezPluginsTools, AacldElementsRunInAPipeline)
{
  // audioconvert lets the encoder choose its sample format. The decoder is fed straight from the
  // encoder, so the run also shows that their caps fit together; the decoded sound is not compared
  // with the source.
  const ToolRun r = run_tool("timeout 120 gst-launch-1.0 -q audiotestsrc num-buffers=50 ! "
                             "audioconvert ! aacldenc ! aaclddec ! fakesink");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(KezPluginsStatic, MakesTheAacldElements)
{
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(kez_register_elements());
  for (const char *name : {"aacldenc", "aaclddec"}) {
    GstElement *e = gst_element_factory_make(name, nullptr);
    ASSERT_NE(e, nullptr) << name;
    GstPlugin *plugin =
        gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(gst_element_get_factory(e)));
    ASSERT_NE(plugin, nullptr);
    // Encoder and decoder come from one plug-in entry, so both factories must report the same
    // plug-in name.
    EXPECT_STREQ(gst_plugin_get_name(plugin), "ruxaacldcodec");
    gst_object_unref(plugin);
    gst_object_unref(e);
  }
}

} // namespace
