// The request records of the grabber and renderer contracts.
#include <gtest/gtest.h>

#include "kezconferencecameraformatselector.h"
#include "kezgrabberdescriptor.h"
#include "kezmediadevice.h"
#include "kezpresentationformatselector.h"
#include "kezrendererinfo.h"

namespace
{

TEST(KezRendererInfo, NameLeavesOutOriginAndSessionType)
{
  // The four numbers differ, so the expected string shows which of them are used: 2 and 5 end the
  // name, while 1 and 0 appear nowhere in it.
  KezRendererInfo *info = kez_renderer_info_new("audio", "main", 1, 0, 2, 5);
  gchar *name = kez_renderer_info_make_name(info, "renderer");
  EXPECT_STREQ(name, "renderer_audio_main_2_5");
  g_free(name);
  EXPECT_TRUE(kez_renderer_info_is_media_type(info, "audio"));
  // The media type is compared with case, so callers must pass it in lower case to match this
  // info.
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

// Types 2 and 3 get a selector of their own kind, but only with a remote description; types 1 and
// 4 get none, even when one is given.
TEST(KezGrabberDescriptor, MakesItsFormatSelectorByTypeWhenGivenARemoteDescription)
{
  struct Case {
    int type;
    bool with_remote;
    GType selector; // 0: none
  } cases[] = {{2, true, KEZ_TYPE_CONFERENCE_CAMERA_FORMAT_SELECTOR},
               {2, false, 0},
               {3, true, KEZ_TYPE_PRESENTATION_FORMAT_SELECTOR},
               {1, true, 0},
               {1, false, 0},
               {4, true, 0}};
  for (const Case &c : cases) {
    KezMediaSessionDescriptor *remote =
        c.with_remote ? kez_media_session_descriptor_new("video", "main") : NULL;
    KezGrabberDescriptor *d = kez_grabber_descriptor_new(c.type, remote, 100);
    GObject *selector = NULL;
    g_object_get(d, "format-selector", &selector, NULL);
    if (c.selector) {
      // A fatal check, because G_OBJECT_TYPE on the next line reads through the pointer.
      ASSERT_NE(selector, nullptr) << c.type;
      EXPECT_EQ(G_OBJECT_TYPE(selector), c.selector);
    } else {
      EXPECT_EQ(selector, nullptr) << c.type;
    }
    // g_object_get hands out a new reference, which has to be dropped here on top of the one the
    // descriptor holds.
    if (selector)
      g_object_unref(selector);
    g_object_unref(d);
    if (remote)
      g_object_unref(remote);
  }
}

} // namespace
