// The device manager: each device event of the conference manager reaches the stage's device
// UI once, on the main thread, whichever thread reported it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zuna-device-manager.h"
#include "zunaui-threads.h"
#include "zunaui_cd_mock_views.h"
#include "zunaui_cd_test_support.h"

namespace
{

using Report = void (*)(KezConferenceManagerStatusListener *);

// The same event is held in two forms because the two tests differ only in how the report is made.
struct Case {
  Report report;     // as the framework queues it
  Report report_now; // as a listener called directly on the reporting thread
  // The complete log entry, written as view name, dot, operation and arguments. The name "ui"
  // comes from SetUp.
  const char *expected;
};

// The restored calls carry device 0. The busy and error calls carry device details, whose three
// numbers the mock joins with spaces, hence "-1 0 0". Table order matters, since the thread test
// compares the whole log against it.
const Case kCases[] = {
    {kez_conference_manager_status_listener_event_on_microphone_play,
     kez_conference_manager_status_listener_on_microphone_play, "ui.audio_grabber_restored(0)"},
    {kez_conference_manager_status_listener_event_on_microphone_not_found,
     kez_conference_manager_status_listener_on_microphone_not_found,
     "ui.audio_grabber_not_found()"},
    {kez_conference_manager_status_listener_event_on_microphone_read_error,
     kez_conference_manager_status_listener_on_microphone_read_error,
     "ui.audio_grabber_error(-1 0 0)"},
    {kez_conference_manager_status_listener_event_on_camera_play,
     kez_conference_manager_status_listener_on_camera_play, "ui.video_grabber_restored(0)"},
    {kez_conference_manager_status_listener_event_on_camera_not_found,
     kez_conference_manager_status_listener_on_camera_not_found, "ui.video_grabber_not_found()"},
    {kez_conference_manager_status_listener_event_on_camera_busy,
     kez_conference_manager_status_listener_on_camera_busy, "ui.video_grabber_busy(-1 0 0)"},
    {kez_conference_manager_status_listener_event_on_camera_read_error,
     kez_conference_manager_status_listener_on_camera_read_error, "ui.video_grabber_error(-1 0 0)"},
};

class DeviceManagerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The mock asks the same threads module about the current thread on each recorded call, so
    // this has to come before the first event.
    zunaui_threads_record_main_thread();
    // The log is shared by the whole process and would still hold the entries of the previous
    // test.
    cdmock::log().clear();
    ui_ = cdmock::view_new("ui");
    dispatcher_ = cdtest::main_context_dispatcher_new();
    manager_ = zuna_device_manager_new(cdmock::as_device_ui(ui_), dispatcher_);
  }
  void TearDown() override
  {
    // The manager goes first. Draining then runs whatever is still queued while the dispatcher and
    // the view exist.
    g_object_unref(manager_);
    drain();
    g_object_unref(dispatcher_);
    g_object_unref(ui_);
  }
  static void drain()
  {
    // FALSE makes each pass non-blocking, so the loop ends as soon as the default context has
    // nothing ready.
    while (g_main_context_iteration(NULL, FALSE)) {
    }
  }
  KezConferenceManagerStatusListener *listener()
  {
    return KEZ_CONFERENCE_MANAGER_STATUS_LISTENER(manager_);
  }

  GObject *ui_ = nullptr;
  KezDispatcher *dispatcher_ = nullptr;
  ZunaDeviceManager *manager_ = nullptr;
};

TEST_F(DeviceManagerTest, EachEventCallsTheDeviceUiOnce)
{
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.expected);
    cdmock::log().clear();
    c.report(listener());
    EXPECT_TRUE(cdmock::log().empty()); // queued until the main context drains
    drain();
    // Comparing the whole log, not searching it, makes a repeated or additional call fail as well.
    EXPECT_EQ(std::vector<std::string>{c.expected}, cdmock::log());
  }
}

TEST_F(DeviceManagerTest, EventsCalledOnAFrameworkThreadMoveToTheMainThread)
{
  GThread *thread = g_thread_new(
      "framework",
      [](gpointer data) -> gpointer {
        auto *listener = static_cast<KezConferenceManagerStatusListener *>(data);
        for (const Case &c : kCases)
          c.report_now(listener);
        return nullptr;
      },
      listener());
  // The join comes before the log is read, because the log has no lock.
  g_thread_join(thread);
  EXPECT_TRUE(cdmock::log().empty());
  drain();
  std::vector<std::string> expected;
  for (const Case &c : kCases)
    expected.push_back(c.expected);
  // The events must also arrive in the order they were reported.
  EXPECT_EQ(expected, cdmock::log());
  EXPECT_TRUE(cdmock::calls_on_main_thread(ui_));
}

TEST_F(DeviceManagerTest, KeepsItsDeviceUi)
{
  GObject *ui = NULL;
  // g_object_get hands out a new reference, which is released below.
  g_object_get(manager_, "device-ui", &ui, NULL);
  EXPECT_EQ(ui_, ui);
  g_object_unref(ui);
}

} // namespace
