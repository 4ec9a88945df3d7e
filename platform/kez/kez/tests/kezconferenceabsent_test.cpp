// Without the call linked in, the jitter-buffer manager and the decoder monitor log that the
// call cannot be reached and go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kezdecodermonitor.h"
#include "kezjitterbuffermanager.h"
#include "kezmediasessiontype.h"
#include "kezresilience_elements.h"

namespace
{

// Drives the jitter-buffer manager and the decoder monitor with a plain GObject in place of a
// call, and judges them by their log. The handler collects messages in this list, and the test
// searches it after each step. Nothing empties the list, so each check looks for a different
// function name.
std::vector<std::string> lines;

void capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
  lines.push_back(message);
}

// Matches a substring, so the rest of a message may change freely.
bool logged(const char *text)
{
  for (const std::string &l : lines)
    if (l.find(text) != std::string::npos)
      return true;
  return false;
}

TEST(ConferenceAbsent, ManagerAndMonitorLogAndGoOn)
{
  // Installed before the manager exists, because the first expected message comes from its
  // construction.
  guint id = g_log_set_handler("KEZ", G_LOG_LEVEL_MASK, capture, NULL);
  GObject *call = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  KezJitterbufferManager *manager = kez_jitterbuffer_manager_new((KezConference *)call);
  EXPECT_TRUE(logged("kez_conference_add_conference_info_listener is not linked in"));
  KezAccumulatedStatsList *list = kez_accumulated_stats_list_new();
  KezAccumulatedStats *audio = kez_accumulated_stats_new();
  KezMediaSessionType *type = kez_media_session_type_audio();
  g_object_set(audio, "type", type, "jitter", 100, NULL);
  kez_accumulated_stats_list_append(list, audio);
  kez_conference_info_listener_on_local_stats(KEZ_CONFERENCE_INFO_LISTENER(manager), list);
  EXPECT_TRUE(logged("kez_conference_get_jitterbuffer_latency is not linked in"));
  kez_jitterbuffer_manager_close(manager);

  KezFullUpdatePolicy *policy = kez_full_update_policy_new(TRUE, FALSE);
  KezDecoderMonitor *monitor = kez_decoder_monitor_new((KezConference *)call, NULL, policy);
  // GStreamer must be initialised before the decoder element is created.
  gst_init(NULL, NULL);
  GstElement *decoder =
      GST_ELEMENT(gst_object_ref_sink(g_object_new(kez_test_plain_decoder_get_type(), NULL)));
  // Watching has to precede the property change below, after which the key-frame request is
  // expected in the log.
  kez_decoder_monitor_watch(monitor, decoder);
  g_object_set(decoder, "happy", FALSE, NULL);
  EXPECT_TRUE(logged("kez_conference_send_fur is not linked in"));
  g_object_unref(monitor);
  g_object_unref(policy);
  gst_object_unref(decoder);
  g_object_unref(type);
  g_object_unref(audio);
  g_object_unref(list);
  g_object_unref(manager);
  g_object_unref(call);
  // Removed last, so messages logged during the releases above are still captured.
  g_log_remove_handler("KEZ", id);
}

} // namespace
