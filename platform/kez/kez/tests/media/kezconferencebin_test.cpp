// Conference bins over stand-in media sessions and endpoints: creation and update passes,
// grabber requests, the operations by media type, DTMF to the call's own elements, PLI policy.
#include "kezconferencebin.h"

#include "kezmainpipeline.h"
#include "kezmediatest.h"
#include "kezpipelinedoubles.h"

namespace
{

using Calls = std::vector<std::string>;

struct ConferenceBin : ::testing::Test {
  KezConferenceBin *bin = kez_conference_bin_new(NULL, NULL, NULL);
  GObject *local = kez_test_endpoint_new();
  ConferenceBin()
  {
    gst_init(NULL, NULL);
    // The log belongs to no object, so entries from an earlier test would otherwise show up in
    // this one.
    kez_test_calls_clear();
    // The arguments are media type, label and bitrate. The order matters: sessions are created,
    // numbered and updated in the order the streams are added.
    kez_test_endpoint_add(local, "audio", "main", 64000);
    kez_test_endpoint_add(local, "video", "main", 512000);
    kez_test_endpoint_add(local, "application", "h224", 6000);
  }
  ~ConferenceBin() override
  {
    // The bin is closed while a reference is still held, and only then released; tests that make
    // further bins do the same. This also runs after a test that has already stopped the bin.
    kez_conference_bin_close(bin);
    g_object_unref(bin);
    g_object_unref(local);
  }
  // The ids the bin gives its three sessions, read back by media type.
  std::vector<int> ids()
  {
    // Index 0 is audio, 1 is video and 2 is application. Before the first pass, or after a stop, a
    // lookup gives -1.
    return {kez_conference_bin_get_session_id(bin, "audio", "main"),
            kez_conference_bin_get_session_id(bin, "video", "main"),
            kez_conference_bin_get_session_id(bin, "application", "h224")};
  }
  // Builds one log entry: ms(4, "local") gives "ms4 local".
  std::string ms(int id, const std::string &what) { return "ms" + std::to_string(id) + " " + what; }
};

TEST_F(ConferenceBin, FirstUpdateCreatesSessionsThenUpdatesTheirLocalSide)
{
  g_object_set(bin, "mtu", 1200, "speaker-level", 40, NULL);
  kez_conference_bin_make_and_update_media_sessions(bin, KEZ_MEDIA_ENDPOINT(local), NULL);
  std::vector<int> id = ids();
  EXPECT_EQ(id[1], id[0] + 1);
  EXPECT_EQ(id[2], id[1] + 1);
  // The pass has two stages: all three sessions are created and configured before the first one
  // gets its local side. The speaker level goes to the audio session alone, and with no remote
  // endpoint there are neither grabber nor remote entries.
  Calls expected = {ms(id[0], "new audio/main"),
                    ms(id[0], "mtu 1200"),
                    ms(id[0], "level 40"),
                    ms(id[1], "new video/main"),
                    ms(id[1], "mtu 1200"),
                    ms(id[2], "new application/h224"),
                    ms(id[2], "mtu 1200"),
                    ms(id[0], "local"),
                    ms(id[0], "srtp"),
                    ms(id[1], "local"),
                    ms(id[1], "srtp"),
                    ms(id[2], "local"),
                    ms(id[2], "srtp")};
  EXPECT_EQ(kez_test_calls(), expected);
}

// Each case makes its own bin, because the behaviour under test belongs to the second pass and the
// property has to be set between the two.
TEST_F(ConferenceBin, SecondUpdateWithARemoteEndpointRenewsGrabberRequests)
{
  struct Case {
    gboolean presentation_in_main;
    int video_grabber;
  } cases[] = {{FALSE, 2}, {TRUE, 3}};
  for (const Case &c : cases) {
    KezConferenceBin *b = kez_conference_bin_new(NULL, NULL, NULL);
    kez_conference_bin_make_and_update_media_sessions(b, KEZ_MEDIA_ENDPOINT(local), NULL);
    int a = kez_conference_bin_get_session_id(b, "audio", "main");
    GObject *remote = kez_test_endpoint_new();
    kez_test_endpoint_add(remote, "audio", "main", 64000);
    kez_test_endpoint_add(remote, "video", "main", 768000);
    g_object_set(b, "presentation-in-main-stream", c.presentation_in_main, NULL);
    // Drops the entries of the creating pass, so the comparison covers the second one only.
    kez_test_calls_clear();
    kez_conference_bin_make_and_update_media_sessions(b, KEZ_MEDIA_ENDPOINT(local),
                                                      KEZ_MEDIA_ENDPOINT(remote));
    // The grabber request falls between the local and the remote update. Its bitrate comes from
    // the remote endpoint: video is offered locally at 512000 but requested at 768000. The
    // application stream has no remote counterpart, so it gets just its local side and srtp. Ids
    // count up from the audio session, giving a, a + 1 and a + 2.
    Calls expected = {ms(a, "local"),
                      ms(a, "grabber 1 bitrate 64000"),
                      ms(a, "remote"),
                      ms(a, "srtp"),
                      ms(a + 1, "local"),
                      ms(a + 1, "grabber " + std::to_string(c.video_grabber) + " bitrate 768000"),
                      ms(a + 1, "remote"),
                      ms(a + 1, "srtp"),
                      ms(a + 2, "local"),
                      ms(a + 2, "srtp")};
    EXPECT_EQ(kez_test_calls(), expected);
    kez_conference_bin_close(b);
    g_object_unref(b);
    g_object_unref(remote);
  }
}

TEST_F(ConferenceBin, OtherVideoLabelsGetNoGrabberButTheirBitrate)
{
  GObject *endpoint = kez_test_endpoint_new();
  kez_test_endpoint_add(endpoint, "video", "extra", 300000);
  // This first pass only creates the session, so that its id can be looked up; the grabber request
  // comes with the second pass, where the same endpoint serves as both sides.
  kez_conference_bin_make_and_update_media_sessions(bin, KEZ_MEDIA_ENDPOINT(endpoint), NULL);
  int id = kez_conference_bin_get_session_id(bin, "video", "extra");
  kez_test_calls_clear();
  kez_conference_bin_make_and_update_media_sessions(bin, KEZ_MEDIA_ENDPOINT(endpoint),
                                                    KEZ_MEDIA_ENDPOINT(endpoint));
  Calls calls = kez_test_calls();
  // Only the presence of the entry is checked, not its place in the log. The label "extra" gives
  // -1 as the grabber, while the bitrate is still passed on.
  EXPECT_NE(std::find(calls.begin(), calls.end(), ms(id, "grabber -1 bitrate 300000")),
            calls.end());
  g_object_unref(endpoint);
}

TEST_F(ConferenceBin, SpeakerStateIsKeptForTheAudioSessionMadeLater)
{
  kez_conference_bin_mute_speaker(bin);
  kez_conference_bin_set_speaker_level(bin, 70);
  gboolean mute = FALSE;
  g_object_get(bin, "speaker-mute", &mute, NULL);
  EXPECT_TRUE(mute);
  kez_conference_bin_make_and_update_media_sessions(bin, KEZ_MEDIA_ENDPOINT(local), NULL);
  int a = ids()[0];
  Calls calls = kez_test_calls();
  // Audio is created first, so its set-up fills the first four entries. The mtu of 1300 is the
  // bin's own value, as nothing here sets one, and "mute" appears because the speaker was muted
  // beforehand; an unmuted bin logs no such entry.
  Calls head(calls.begin(), calls.begin() + 4);
  EXPECT_EQ(head,
            (Calls{ms(a, "new audio/main"), ms(a, "mtu 1300"), ms(a, "mute"), ms(a, "level 70")}));
}

TEST_F(ConferenceBin, LookupsGiveTheirFallbackWithoutSessions)
{
  // With no session to ask, each lookup has a fixed answer: -1 for codes and ids, FALSE, 0 or NULL
  // for the rest.
  EXPECT_EQ(kez_conference_bin_get_last_dtmf_code(bin), -1);
  EXPECT_EQ(kez_conference_bin_get_receiving_pn_for_media_type(bin, "audio"), -1);
  EXPECT_EQ(kez_conference_bin_get_session_id(bin, "audio", "main"), -1);
  EXPECT_FALSE(kez_conference_bin_is_farend_mic_mute(bin));
  EXPECT_EQ(kez_conference_bin_get_receiving_video_frame_rate(bin, "main"), 0.0f);
  EXPECT_EQ(kez_conference_bin_get_current_decoder_name(bin, "video", "main"), nullptr);
  EXPECT_EQ(kez_conference_bin_get_grabber_type(bin, "video", "main"), 0);

  kez_conference_bin_make_and_update_media_sessions(bin, KEZ_MEDIA_ENDPOINT(local), NULL);
  EXPECT_TRUE(kez_conference_bin_has_media_sessions(bin));
  // The answers from here on differ from the fallbacks above, which shows that the lookup reached
  // a session.
  EXPECT_EQ(kez_conference_bin_get_last_dtmf_code(bin), 7);
  EXPECT_EQ(kez_conference_bin_get_receiving_pn_for_media_type(bin, "audio"), 96);
  EXPECT_TRUE(kez_conference_bin_is_farend_cam_mute(bin));
  gchar *name = kez_conference_bin_get_current_encoder_name(bin, "video", "main");
  EXPECT_STREQ(name, "H264");
  g_free(name);

  std::vector<int> id = ids();
  kez_test_calls_clear();
  kez_conference_bin_stop(bin);
  // Stopping closes the sessions in creation order and forgets them, so the lookups return to
  // their fallbacks.
  EXPECT_EQ(kez_test_calls(), (Calls{ms(id[0], "close"), ms(id[1], "close"), ms(id[2], "close")}));
  EXPECT_FALSE(kez_conference_bin_has_media_sessions(bin));
  EXPECT_EQ(kez_conference_bin_get_last_dtmf_code(bin), -1);
  EXPECT_EQ(kez_conference_bin_get_session_id(bin, "video", "main"), -1);
}

TEST_F(ConferenceBin, TwoBinsShareTheSessionCounter)
{
  kez_conference_bin_make_and_update_media_sessions(bin, KEZ_MEDIA_ENDPOINT(local), NULL);
  KezConferenceBin *second = kez_conference_bin_new(NULL, NULL, NULL);
  kez_conference_bin_make_and_update_media_sessions(second, KEZ_MEDIA_ENDPOINT(local), NULL);
  // The second bin continues where the first one ended, so a session id is unique across bins and
  // a log entry cannot be mistaken for another call's.
  EXPECT_EQ(kez_conference_bin_get_session_id(second, "audio", "main"), ids()[2] + 1);
  kez_conference_bin_close(second);
  g_object_unref(second);
}

TEST_F(ConferenceBin, DtmfGoesToThisCallsOwnElementsOnly)
{
  // Without any DTMF element of its own the call sends nothing, not even into another call's.
  EXPECT_FALSE(kez_conference_bin_send_dtmf(bin, 5, TRUE));
  kez_conference_bin_make_and_update_media_sessions(bin, KEZ_MEDIA_ENDPOINT(local), NULL);
  // Sessions alone are not enough: as long as none of them holds a DTMF element, sending still
  // reports FALSE.
  EXPECT_FALSE(kez_conference_bin_send_dtmf(bin, 5, TRUE));

  // Both elements present: the adder gets it.
  struct Seen {
    int adder = 0, source = 0;
  } seen;
  // The element passes the event on upstream, out of its sink pad.
  auto probe_upstream = [](GstElement *e, int *count) {
    GstPad *pad = gst_element_get_static_pad(e, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
          // Not every event carries a structure, so NULL is tested before the name and the number
          // are read. Only a DTMF event with the number 5 counts.
          const GstStructure *s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
          gint number = 0;
          if (s && gst_structure_has_name(s, "dtmf-event") &&
              gst_structure_get_int(s, "number", &number) && number == 5)
            (*static_cast<int *>(data))++;
          return GST_PAD_PROBE_OK;
        },
        count, NULL);
    gst_object_unref(pad);
  };
  GstElement *adder =
      (GstElement *)gst_object_ref_sink(gst_element_factory_make("identity", "dtmf_adder"));
  GstElement *source = (GstElement *)gst_object_ref_sink(
      gst_element_factory_make("identity", "audio_dtmf_event_src"));
  gst_element_set_state(adder, GST_STATE_PLAYING); // active pads take events
  gst_element_set_state(source, GST_STATE_PLAYING);
  probe_upstream(adder, &seen.adder);
  probe_upstream(source, &seen.source);
  // This lookup takes ten times the number that get_session_id returns: session 4 is found under
  // 40.
  GObject *audio = kez_conference_bin_get_media_session_by_id(bin, ids()[0] * 10);
  ASSERT_NE(audio, nullptr);
  // The source goes in alone first, so the first send has to use it. Once the adder joins it, the
  // second send must go there instead.
  kez_test_session_add_element(audio, source);
  EXPECT_TRUE(kez_conference_bin_send_dtmf(bin, 5, TRUE));
  kez_test_session_add_element(audio, adder);
  EXPECT_TRUE(kez_conference_bin_send_dtmf(bin, 5, FALSE));
  // Exactly one each: a 2 for the source would mean the second send reached both elements.
  EXPECT_EQ(seen.source, 1);
  EXPECT_EQ(seen.adder, 1);
  g_object_unref(audio);
  // GStreamer requires an element to be back in the NULL state before its last reference is
  // dropped.
  gst_element_set_state(adder, GST_STATE_NULL);
  gst_element_set_state(source, GST_STATE_NULL);
  gst_object_unref(adder);
  gst_object_unref(source);
}

TEST_F(ConferenceBin, PliPolicyReachesSessionsMadeLater)
{
  // No session exists yet, so the bin has to remember the setting and apply it when it creates
  // them; the flags TRUE and FALSE arrive as policy 2.
  kez_conference_bin_set_pli_enabled(bin, TRUE, FALSE);
  kez_conference_bin_make_and_update_media_sessions(bin, KEZ_MEDIA_ENDPOINT(local), NULL);
  Calls calls = kez_test_calls();
  int v = ids()[1];
  EXPECT_NE(std::find(calls.begin(), calls.end(), ms(v, "policy 2")), calls.end());
  kez_test_calls_clear();
  kez_conference_bin_set_pli_enabled(bin, FALSE, TRUE);
  std::vector<int> id = ids();
  // With sessions in place the change reaches all three at once, without another update pass, and
  // the swapped flags arrive as policy 1.
  EXPECT_EQ(kez_test_calls(),
            (Calls{ms(id[0], "policy 1"), ms(id[1], "policy 1"), ms(id[2], "policy 1")}));
}

TEST_F(ConferenceBin, CallsIntoTheH224SessionAndRendererLinks)
{
  kez_conference_bin_fecc_start(bin, 3); // no session yet: nothing
  kez_conference_bin_make_and_update_media_sessions(bin, KEZ_MEDIA_ENDPOINT(local), NULL);
  std::vector<int> id = ids();
  kez_test_calls_clear();
  kez_conference_bin_fecc_start(bin, 3);
  kez_conference_bin_fecc_stop(bin);
  kez_conference_bin_link_renderer(bin, "video", "main");
  kez_conference_bin_unlink_renderer(bin, "video", "presentation");
  // Four calls leave three entries. The camera control calls go to the application session, and
  // the unlink finds no video session labelled "presentation", so it logs nothing.
  EXPECT_EQ(kez_test_calls(),
            (Calls{ms(id[2], "fecc_start 3"), ms(id[2], "fecc_stop"), ms(id[1], "link_renderer")}));
}

} // namespace
