/* Recording stand-ins for the neighbours the media transport calls before they are built: the
 * main pipeline (a plain GstBin here) and the conference id counter; real media endpoints. */
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

typedef struct _KezMediaEndpoint KezMediaEndpoint;

/* A media endpoint with that port range and @descriptors audio sessions. */
GObject *test_media_endpoint_new(gint range_start, gint range_end, gint descriptors);
/* Appends the endpoint's sessions to test_endpoint_descriptors(). */
void test_record_endpoint_descriptors(KezMediaEndpoint *endpoint);

/* Every element the stand-in main pipeline added or removed, by name, in order. */
std::vector<std::string> &test_main_pipeline_added();
std::vector<std::string> &test_main_pipeline_removed();

/* Recorded session descriptors: "<media type>/<label>/<rtp port>". */
std::vector<std::string> &test_endpoint_descriptors();
