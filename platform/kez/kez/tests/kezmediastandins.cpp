/* Recording stand-ins for the neighbours the media transport calls before they are built. */
#include "kezmediastandins.h"

#include <atomic>

#include "kezmediasessiondescriptor.h"

typedef struct _KezMainPipeline KezMainPipeline;
typedef struct _KezMediaEndpoint KezMediaEndpoint;

namespace
{

struct TestEndpoint {
  GObject parent;
  gint range_start;
  gint range_end;
  GPtrArray *descriptors;
};
struct TestEndpointClass {
  GObjectClass parent;
};

GType test_endpoint_get_type();
G_DEFINE_TYPE(TestEndpoint, test_endpoint, G_TYPE_OBJECT)

enum { PROP_0, PROP_START, PROP_END };

void test_endpoint_get_property(GObject *object, guint id, GValue *value, GParamSpec *)
{
  auto *self = reinterpret_cast<TestEndpoint *>(object);
  g_value_set_int(value, id == PROP_START ? self->range_start : self->range_end);
}

void test_endpoint_finalize(GObject *object)
{
  g_ptr_array_unref(reinterpret_cast<TestEndpoint *>(object)->descriptors);
  G_OBJECT_CLASS(test_endpoint_parent_class)->finalize(object);
}

void test_endpoint_class_init(TestEndpointClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = test_endpoint_get_property;
  object_class->finalize = test_endpoint_finalize;
  g_object_class_install_property(
      object_class, PROP_START,
      g_param_spec_int("media-port-range-start", "", "", 0, 65535, 0, G_PARAM_READABLE));
  g_object_class_install_property(
      object_class, PROP_END,
      g_param_spec_int("media-port-range-end", "", "", 0, 65535, 0, G_PARAM_READABLE));
}

void test_endpoint_init(TestEndpoint *self)
{
  self->descriptors = g_ptr_array_new_with_free_func(g_object_unref);
}

std::atomic<gint> conference_ids{1};

} // namespace

GObject *test_media_endpoint_new(gint range_start, gint range_end, gint descriptors)
{
  auto *self = reinterpret_cast<TestEndpoint *>(g_object_new(test_endpoint_get_type(), NULL));
  self->range_start = range_start;
  self->range_end = range_end;
  for (gint i = 0; i < descriptors; i++)
    g_ptr_array_add(self->descriptors, kez_media_session_descriptor_new("audio", "main"));
  return G_OBJECT(self);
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

std::vector<std::string> &test_endpoint_descriptors()
{
  static std::vector<std::string> list;
  return list;
}

extern "C" {

gboolean kez_main_pipeline_add_element(KezMainPipeline *self, GstElement *element)
{
  test_main_pipeline_added().push_back(GST_ELEMENT_NAME(element));
  return gst_bin_add(GST_BIN(self), element);
}

gboolean kez_main_pipeline_remove_element(KezMainPipeline *self, GstElement *element)
{
  test_main_pipeline_removed().push_back(GST_ELEMENT_NAME(element));
  return gst_bin_remove(GST_BIN(self), element);
}

KezMediaEndpoint *kez_media_endpoint_new(void)
{
  return reinterpret_cast<KezMediaEndpoint *>(test_media_endpoint_new(0, 0, 0));
}

void kez_media_endpoint_clear_session_descriptors(KezMediaEndpoint *self)
{
  g_ptr_array_set_size(reinterpret_cast<TestEndpoint *>(self)->descriptors, 0);
}

void kez_media_endpoint_add_session_descriptor(KezMediaEndpoint *self,
                                               KezMediaSessionDescriptor *descriptor)
{
  g_ptr_array_add(reinterpret_cast<TestEndpoint *>(self)->descriptors, g_object_ref(descriptor));
  gchar *type = NULL, *label = NULL;
  gint port = 0;
  g_object_get(descriptor, "media-type", &type, "label", &label, "rtp-port", &port, NULL);
  test_endpoint_descriptors().push_back(std::string(type) + "/" + label + "/" +
                                        std::to_string(port));
  g_free(type);
  g_free(label);
}

gint kez_media_endpoint_get_session_descriptor_count(KezMediaEndpoint *self)
{
  return (gint) reinterpret_cast<TestEndpoint *>(self)->descriptors->len;
}

gint kez_conference_allocate_a_conference_id(void)
{
  return conference_ids.fetch_add(1);
}

} // extern "C"
