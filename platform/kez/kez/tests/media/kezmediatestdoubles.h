/* Recording stand-ins of the data handler, element-added listener and media-flow listener. */
#pragma once

#include <glib-object.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kezdatahandler.h"
#include "kezelementaddedlistener.h"
#include "kezmediaflowlistener.h"

G_BEGIN_DECLS

#define KEZ_TEST_TYPE_RECORDER (kez_test_recorder_get_type())
G_DECLARE_FINAL_TYPE(KezTestRecorder, kez_test_recorder, KEZ_TEST, RECORDER, GObject)

G_END_DECLS

// What a recorder saw and how it answers; read and written under its mutex.
struct KezTestRecord {
  std::mutex mutex;
  int buffers = 0;
  int events = 0;
  bool pass_buffers = true;
  bool pass_events = true;
  std::function<void()> on_buffer; // run for every buffer, outside the record's mutex
  std::vector<std::string> added;  // element names, in report order
  std::vector<std::string> flow;   // "silence audio/main", "broken audio/main", "dtmf 5"
};

struct _KezTestRecorder {
  GObject parent_instance;
  KezTestRecord *record;
};

KezTestRecorder *kez_test_recorder_new(void);
