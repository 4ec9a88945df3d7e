// Three-layer 720p simulcast: ruxenc_h264bs beside videoscale and three openh264enc, each fed
// the same frames in one thread.
#include <gst/gst.h>

#include <string>

#include "gstruxh264fractal.h"
#include "kez_speed_ratio.h"

namespace
{

const char *kSource = "videotestsrc num-buffers=30 pattern=ball ! "
                      "video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! ";

void runPipeline(const std::string &description)
{
  GstElement *p = gst_parse_launch(description.c_str(), nullptr);
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(p);
  GstMessage *m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (m)
    gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

void BM_Simulcast720p(benchmark::State &state)
{
  gst_init(nullptr, nullptr);
  rux_h264f_codec_plugin_init(nullptr);
  const std::string ours = std::string(kSource) +
                           "ruxenc_h264bs name=e bitrate=1500 e.src_0 ! fakesink async=false "
                           "e.src_1 ! fakesink async=false e.src_2 ! fakesink async=false";
  // A tee without queues: the three layers one after another, like ours.
  const std::string ref =
      std::string(kSource) +
      "tee name=t t. ! openh264enc bitrate=963000 ! fakesink async=false "
      "t. ! videoscale ! video/x-raw,width=640,height=360 ! openh264enc bitrate=352000 ! "
      "fakesink async=false t. ! videoscale ! video/x-raw,width=320,height=180 ! "
      "openh264enc bitrate=183000 ! fakesink async=false";
  const KezSpeedRatio r = kezSpeedRatio(
      state, 1, [&] { runPipeline(ours); }, [&] { runPipeline(ref); }, [] {});
  state.counters["ours_fps"] = r.oursSec > 0 ? 30.0 * r.calls / r.oursSec : 0;
}
BENCHMARK(BM_Simulcast720p)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
