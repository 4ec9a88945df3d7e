#include "player.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <mutex>
#include <set>

extern "C" void portsounds_register_resource(void);

namespace Port::Sound
{
namespace
{
constexpr const char *kResourcePath = "/org/brasolin/zuna/sound/";

struct State
{
  std::mutex mutex;
  GMainContext *context = nullptr;  // the player's own thread runs it: bus messages land here
  GstElement *pipeline = nullptr;
  GSource *watch = nullptr;
  bool loop = false;
  bool looping = false;  // the first segment seek is done
  std::set<std::string> reported;
};

State &state()
{
  static State *s = [] {
    auto *st = new State;
    gst_init(nullptr, nullptr);
    portsounds_register_resource();
    st->context = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(st->context, FALSE);
    g_thread_unref(g_thread_new("sound-player", [](gpointer l) -> gpointer {
      g_main_loop_run(static_cast<GMainLoop *>(l));
      return nullptr;
    }, loop));
    return st;
  }();
  return *s;
}

// Each distinct trouble once per process, so a missing device does not fill the log.
void report_once(State &s, const std::string &text)
{
  if (s.reported.insert(text).second)
    g_warning("%s", text.c_str());
}

// Opening and closing the output run on the player's thread, never the caller's: an output
// that has to be looked for (autoaudiosink trying every sound system in turn when no server
// answers) held the window thread 1 to 2 s for each sound, and an exit during a call as long.
void stop_on_player_thread(State &s, GstElement *pipeline)
{
  g_main_context_invoke_full(
      s.context, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        gst_element_set_state(GST_ELEMENT(p), GST_STATE_NULL);
        return G_SOURCE_REMOVE;
      },
      pipeline, gst_object_unref);
}

// With the state's mutex held; the pipeline is stopped and freed on the player's thread.
void teardown(State &s)
{
  if (s.watch) {
    g_source_destroy(s.watch);
    g_source_unref(s.watch);
    s.watch = nullptr;
  }
  if (s.pipeline) {
    stop_on_player_thread(s, s.pipeline);
    s.pipeline = nullptr;
  }
}

gboolean on_message(GstBus *, GstMessage *message, gpointer pipeline)
{
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.pipeline != pipeline)
    return G_SOURCE_REMOVE;  // a replaced sound's late message
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_ASYNC_DONE:
    // A loop plays segment after segment: no flush between cycles (which would also empty a
    // file output), so the sound goes on without a gap.
    if (s.loop && !s.looping) {
      s.looping = true;
      if (!gst_element_seek(s.pipeline, 1.0, GST_FORMAT_TIME,
                            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT),
                            GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, -1) ||
          gst_element_set_state(s.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        report_once(s, "sound cannot be looped");
        teardown(s);
      }
    }
    break;
  case GST_MESSAGE_SEGMENT_DONE:
    if (!gst_element_seek(s.pipeline, 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_SEGMENT,
                          GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, -1))
      teardown(s);
    break;
  case GST_MESSAGE_EOS:
    teardown(s);
    break;
  case GST_MESSAGE_ERROR: {
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    report_once(s, std::string("sound cannot be played: ") + (error ? error->message : "?"));
    g_clear_error(&error);
    teardown(s);
    break;
  }
  default:
    break;
  }
  return s.pipeline == pipeline ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

GstElement *make_pipeline(State &s, int resource_id)
{
  const std::string path = kResourcePath + std::to_string(resource_id) + ".wav";
  if (!g_resources_get_info(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr,
                            nullptr)) {
    report_once(s, "sound resource " + std::to_string(resource_id) + " is missing");
    return nullptr;
  }
  const char *env = g_getenv("ZUNA_AUDIO_SINK");
  const std::string sink_text = env && *env ? env : "autoaudiosink";
  GError *error = nullptr;
  GstElement *sink = gst_parse_bin_from_description(sink_text.c_str(), TRUE, &error);
  if (!sink) {
    report_once(s, "sound output \"" + sink_text + "\" cannot be made: " +
                     (error ? error->message : "?"));
    g_clear_error(&error);
    return nullptr;
  }
  g_clear_error(&error);  // a bin with a warning still plays
  GstElement *pipeline = gst_pipeline_new("zuna-sound");
  GstElement *src = gst_element_factory_make("giosrc", nullptr);
  GstElement *parse = gst_element_factory_make("wavparse", nullptr);
  GstElement *convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement *resample = gst_element_factory_make("audioresample", nullptr);
  if (!src || !parse || !convert || !resample) {
    report_once(s, "sound elements giosrc, wavparse, audioconvert or audioresample are missing");
    for (GstElement *e : {src, parse, convert, resample, sink})
      if (e)
        gst_object_unref(gst_object_ref_sink(e));
    gst_object_unref(pipeline);
    return nullptr;
  }
  g_object_set(src, "location", resource_uri(resource_id).c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, parse, convert, resample, sink, nullptr);
  if (!gst_element_link_many(src, parse, convert, resample, sink, nullptr)) {
    report_once(s, "sound output \"" + sink_text + "\" takes no audio");
    gst_object_unref(pipeline);
    return nullptr;
  }
  return pipeline;
}

// On the player's thread: starts @pipeline unless a later play or a stop replaced it meanwhile.
gboolean start(gpointer data)
{
  auto *pipeline = GST_ELEMENT(data);
  State &s = state();
  bool loop;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.pipeline != pipeline)
      return G_SOURCE_REMOVE;
    loop = s.loop;
  }
  // A loop starts paused: its first segment seek needs the stream prerolled. Unlocked: the
  // output may take its time to open, and play, stop and playing go on meanwhile.
  if (gst_element_set_state(pipeline, loop ? GST_STATE_PAUSED : GST_STATE_PLAYING) !=
      GST_STATE_CHANGE_FAILURE)
    return G_SOURCE_REMOVE;
  std::lock_guard<std::mutex> lock(s.mutex);
  // The error message on the bus names the cause; it is logged from there.
  GstBus *b = gst_element_get_bus(pipeline);
  if (GstMessage *m = gst_bus_pop_filtered(b, GST_MESSAGE_ERROR)) {
    GError *error = nullptr;
    gst_message_parse_error(m, &error, nullptr);
    report_once(s, std::string("sound cannot be played: ") + (error ? error->message : "?"));
    g_clear_error(&error);
    gst_message_unref(m);
  } else {
    report_once(s, "sound cannot be played: the output refused to start");
  }
  gst_object_unref(b);
  if (s.pipeline == pipeline)
    teardown(s);
  return G_SOURCE_REMOVE;
}
}  // namespace

std::string resource_uri(int resource_id)
{
  return std::string("resource://") + kResourcePath + std::to_string(resource_id) + ".wav";
}

void play(int resource_id, Repeat repeat)
{
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  teardown(s);
  GstElement *pipeline = make_pipeline(s, resource_id);
  if (!pipeline)
    return;
  s.pipeline = pipeline;
  s.loop = repeat == Repeat::Loop;
  s.looping = false;
  GstBus *bus = gst_element_get_bus(pipeline);
  s.watch = gst_bus_create_watch(bus);
  gst_object_unref(bus);
  g_source_set_callback(s.watch, G_SOURCE_FUNC(on_message), pipeline, nullptr);
  g_source_attach(s.watch, s.context);
  g_main_context_invoke_full(s.context, G_PRIORITY_DEFAULT, start, gst_object_ref(pipeline),
                             gst_object_unref);
}

void stop()
{
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  teardown(s);
}

bool playing()
{
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.pipeline != nullptr;
}
}  // namespace Port::Sound
