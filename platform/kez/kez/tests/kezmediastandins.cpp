/* The main pipeline as the RTP layer reaches it (a plain GstBin here), and media endpoints. */
#include "kezmediastandins.h"

#include "kezmediaendpoint.h"
#include "kezmediasessiondescriptor.h"

// Lets the tests run against a main pipeline that is just a GstBin. Adding or removing first
// appends the element's name to a list that lasts for the whole process, then does the real bin
// operation and returns its result.
typedef struct _KezMainPipeline KezMainPipeline;

GObject *test_media_endpoint_new(gint range_start, gint range_end, gint descriptors)
{
  KezMediaEndpoint *endpoint = kez_media_endpoint_new();
  // Starts from an empty list, so the loop alone decides the count and 0 gives none.
  kez_media_endpoint_clear_session_descriptors(endpoint);
  g_object_set(endpoint, "media-port-range-start", range_start, "media-port-range-end", range_end,
               NULL);
  for (gint i = 0; i < descriptors; i++) {
    KezMediaSessionDescriptor *d = kez_media_session_descriptor_new("audio", "main");
    kez_media_endpoint_add_session_descriptor(endpoint, d);
    g_object_unref(d);
  }
  return G_OBJECT(endpoint);
}

std::vector<std::string> &test_main_pipeline_added()
{
  static std::vector<std::string> names;
  return names;
}

std::vector<std::string> &test_main_pipeline_removed()
{
  static std::vector<std::string> names;
  return names;
}

extern "C" {

gboolean kez_main_pipeline_add_element(KezMainPipeline *self, GstElement *element)
{
  test_main_pipeline_added().push_back(GST_ELEMENT_NAME(element));
  return gst_bin_add(GST_BIN(self), element);
}

gboolean kez_main_pipeline_remove_element(KezMainPipeline *self, GstElement *element)
{
  // The name is read before gst_bin_remove, which drops the bin's reference and may free the
  // element.
  test_main_pipeline_removed().push_back(GST_ELEMENT_NAME(element));
  return gst_bin_remove(GST_BIN(self), element);
}

} // extern "C"
