/* Stand-ins for the neighbours of the main pipeline and the conference bins: grabber and
 * renderer factories, the conference manager's device events, media sessions and endpoints.
 * Every call is recorded as one line of text in kez_test_calls(). */
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

#include "kezgrabberfactory.h"
#include "kezrendererfactory.h"

// The recorded calls, in order; thread-safe.
std::vector<std::string> kez_test_calls();
void kez_test_calls_clear();
void kez_test_record(const std::string &line);
// Buffers that reached the test renderers whose names begin with @renderer_prefix.
int kez_test_rendered(const std::string &renderer_prefix);
void kez_test_count_rendered(const std::string &renderer);
// Raw video buffers that reached a test renderer with another size than their caps' frame.
int kez_test_partial_frames();
// Waits up to @timeout_ms for a call line equal to @line.
bool kez_test_wait_for_call(const std::string &line, int timeout_ms = 3000);

// A grabber factory whose grabbers play an audiotestsrc named "<name>_src" in a bin
// "grabber_bin_<name>"; @name by grabber type: 1 microphone, 2 camera, 3 desktop_window.
GObject *kez_test_grabber_factory_new(void);
// The size of the camera and window grabbers' frames from now on (320x240 at first).
void kez_test_grabber_set_video_size(int width, int height);
// A renderer factory whose renderers are fakesinks in the pipeline.
GObject *kez_test_renderer_factory_new(void);
// 0: renderers as usual; 1: the factory makes none; 2: the renderer gives no pad.
void kez_test_renderer_refuse(int mode);

// A media endpoint stand-in holding session descriptors, and a media session stand-in with
// the properties the conference bin reads and writes.
GObject *kez_test_endpoint_new(void);
void kez_test_endpoint_add(GObject *endpoint, const char *media_type, const char *label,
                           int total_bitrate);
// The element a stand-in session reports for a name (a reference is kept).
void kez_test_session_add_element(GObject *session, GstElement *element);
GObject *kez_test_session_new(const char *media_type, const char *label, int session_id);
