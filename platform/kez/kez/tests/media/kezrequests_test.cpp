// The request records of the grabber and renderer contracts.
#include <gtest/gtest.h>

#include "kezgrabberdescriptor.h"
#include "kezmediadevice.h"
#include "kezrendererinfo.h"

// The camera format selectors, standing in: each constructor makes a marked selector.
struct TestSelector {
  GObject parent;
};
struct TestSelectorClass {
  GObjectClass parent_class;
};
static KezCapsWrapper *test_choose(KezFormatSelector *, KezCapsWrapper *)
{
  return NULL;
}
static gint test_priority(KezFormatSelector *)
{
  return 0;
}
static void test_selector_iface_init(KezFormatSelectorInterface *iface)
{
  iface->choose = test_choose;
  iface->get_priority = test_priority;
}
static void test_selector_class_init(TestSelectorClass *) {}
static void test_selector_init(TestSelector *) {}
G_DEFINE_TYPE_WITH_CODE(TestSelector, test_selector, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_format_selector_get_type(),
                                              test_selector_iface_init))

static GObject *marked_selector(const char *kind)
{
  GObject *selector = G_OBJECT(g_object_new(test_selector_get_type(), NULL));
  g_object_set_data(selector, "kind", (gpointer)kind);
  return selector;
}
extern "C" GObject *kez_conference_camera_format_selector_new(GObject *, gint)
{
  return marked_selector("camera");
}
extern "C" GObject *kez_presentation_format_selector_new(GObject *, gint)
{
  return marked_selector("presentation");
}

namespace
{

TEST(KezRendererInfo, NameLeavesOutOriginAndSessionType)
{
  KezRendererInfo *info = kez_renderer_info_new("audio", "main", 1, 0, 2, 5);
  gchar *name = kez_renderer_info_make_name(info, "renderer");
  EXPECT_STREQ(name, "renderer_audio_main_2_5");
  g_free(name);
  EXPECT_TRUE(kez_renderer_info_is_media_type(info, "audio"));
  EXPECT_FALSE(kez_renderer_info_is_media_type(info, "Audio"));
  g_object_unref(info);
}

TEST(KezMediaDevice, NamesCompareWithNullApartFromEmpty)
{
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {{NULL, NULL, true}, {NULL, "", false}, {"mic", "mic", true}, {"mic", "cam", false}};
  for (const Case &c : cases) {
    KezMediaDevice *a = kez_media_device_new();
    KezMediaDevice *b = kez_media_device_new();
    g_object_set(a, "name", c.a, NULL);
    g_object_set(b, "name", c.b, NULL);
    EXPECT_EQ((bool)kez_media_device_is_equal(a, b), c.equal) << (c.a ? c.a : "NULL");
    g_object_unref(a);
    g_object_unref(b);
  }
}

TEST(KezGrabberDescriptor, MakesItsFormatSelectorByTypeWhenGivenARemoteDescription)
{
  struct Case {
    int type;
    bool with_remote;
    const char *selector; // NULL: none
  } cases[] = {{2, true, "camera"}, {2, false, NULL}, {3, true, "presentation"},
               {1, true, NULL},     {1, false, NULL}, {4, true, NULL}};
  for (const Case &c : cases) {
    KezMediaSessionDescriptor *remote =
        c.with_remote ? kez_media_session_descriptor_new("video", "main") : NULL;
    KezGrabberDescriptor *d = kez_grabber_descriptor_new(c.type, remote, 100);
    GObject *selector = NULL;
    g_object_get(d, "format-selector", &selector, NULL);
    if (c.selector) {
      ASSERT_NE(selector, nullptr) << c.type;
      EXPECT_STREQ((const char *)g_object_get_data(selector, "kind"), c.selector);
    } else {
      EXPECT_EQ(selector, nullptr) << c.type;
    }
    if (selector)
      g_object_unref(selector);
    g_object_unref(d);
    if (remote)
      g_object_unref(remote);
  }
}

} // namespace
