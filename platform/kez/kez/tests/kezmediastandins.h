/* For the RTP layer's tests: the main pipeline as that layer reaches it, recording and adding
 * to a plain GstBin (the real one lives in the module above), and media endpoints. */
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

/* A media endpoint with @descriptors audio lines and the given port range. */
GObject *test_media_endpoint_new(gint range_start, gint range_end, gint descriptors);

/* Every element the stand-in main pipeline added or removed, by name, in order. */
std::vector<std::string> &test_main_pipeline_added();
std::vector<std::string> &test_main_pipeline_removed();
