// Conformance of a KezVideoParams implementation: every public caller reaches the type's own
// slot with its arguments and hands back the slot's result, and a missing slot stops with the
// designed assertion. Later implementations call kez_test_video_params_conformance(their type).
#pragma once

#include <gtest/gtest.h>

#include "kezvideoparams.h"

namespace kez_test
{

// Holds the latest slot call. A recorder assigns the whole struct, so arguments that a slot does
// not take fall back to null or 0 and nothing is left over from the call before.
struct VideoParamsCall {
  const char *slot = nullptr;
  KezVideoParams *self = nullptr;
  gpointer object_arg = nullptr;
  gint int_arg1 = 0;
  gint int_arg2 = 0;
};

// The recorders are stored as plain function pointers and so cannot capture anything; they report
// through this global instead. Being inline, it is one object even when several test files include
// the header.
inline VideoParamsCall g_video_params_call;

// Runs every caller of KezVideoParams against an instance of @type whose interface slots are
// temporarily replaced by recorders; then checks that a NULL slot is the "ifa->SLOT" assertion.
inline void kez_test_video_params_conformance(GType type)
{
  ASSERT_TRUE(g_type_is_a(type, KEZ_TYPE_VIDEO_PARAMS)) << g_type_name(type);
  GObject *object = G_OBJECT(g_object_new(type, NULL));
  KezVideoParams *params = KEZ_VIDEO_PARAMS(object);
  // The interface table belongs to the type, not to this instance. Replacing a slot changes it for
  // other instances of the type too, so the table must be put back before the function ends.
  KezVideoParamsInterface *iface = KEZ_VIDEO_PARAMS_GET_IFACE(params);
  KezVideoParamsInterface saved = *iface;
  // Every slot of the implementation itself is filled.
  EXPECT_TRUE(saved.copy && saved.is_similar && saved.get_debug_representation &&
              saved.restrict_bitrate && saved.adjust_to_cpu_score && saved.can_do_format &&
              saved.restrict_formats && saved.can_do_frame_size)
      << g_type_name(type);

  // Static, so that the captureless recorders can reach them.
  static GObject *copy_result;
  static KezCapsWrapper *caps_result;
  copy_result = G_OBJECT(g_object_new(type, NULL));
  caps_result = kez_caps_wrapper_new();
  // A reference, so it shows whichever call was recorded last.
  auto &c = g_video_params_call;
  iface->copy = [](KezVideoParams *self) -> KezVideoParams * {
    g_video_params_call = {"copy", self};
    // Hands out a new reference. The caller below drops that one and the static pointer keeps its
    // own.
    return KEZ_VIDEO_PARAMS(g_object_ref(copy_result));
  };
  iface->is_similar = [](KezVideoParams *self, KezVideoParams *other) -> gboolean {
    g_video_params_call = {"is_similar", self, other};
    return TRUE;
  };
  iface->get_debug_representation = [](KezVideoParams *self, gint indent) -> gchar * {
    g_video_params_call = {"get_debug_representation", self, nullptr, indent};
    // Allocated because the caller releases the text with g_free.
    return g_strdup("represented");
  };
  iface->restrict_bitrate = [](KezVideoParams *self, gint kbps) -> gint {
    g_video_params_call = {"restrict_bitrate", self, nullptr, kbps};
    // Differs from the 777 passed in below, so a caller that merely returned its argument would be
    // caught.
    return 4242;
  };
  iface->adjust_to_cpu_score = [](KezVideoParams *self, gint score) {
    g_video_params_call = {"adjust_to_cpu_score", self, nullptr, score};
  };
  iface->can_do_format = [](KezVideoParams *self, KezFormatSpec *format) -> gboolean {
    g_video_params_call = {"can_do_format", self, format};
    return TRUE;
  };
  iface->restrict_formats = [](KezVideoParams *self, KezCapsWrapper *caps) -> KezCapsWrapper * {
    g_video_params_call = {"restrict_formats", self, caps};
    // As with copy, the added reference is the one the caller releases.
    return KEZ_CAPS_WRAPPER(g_object_ref(caps_result));
  };
  iface->can_do_frame_size = [](KezVideoParams *self, gint width, gint height) -> gboolean {
    g_video_params_call = {"can_do_frame_size", self, nullptr, width, height};
    return TRUE;
  };

  KezVideoParams *copy = kez_video_params_copy(params);
  EXPECT_STREQ(c.slot, "copy");
  EXPECT_EQ(c.self, params);
  // Comparing addresses proves that the slot's own object came back and not another copy of it.
  EXPECT_EQ(G_OBJECT(copy), copy_result);
  g_object_unref(copy);

  // The object prepared as the copy result also serves as the second operand, which tells it apart
  // from self.
  KezVideoParams *other = KEZ_VIDEO_PARAMS(copy_result);
  EXPECT_TRUE(kez_video_params_is_similar(params, other));
  EXPECT_STREQ(c.slot, "is_similar");
  EXPECT_EQ(c.object_arg, other);

  gchar *text = kez_video_params_get_debug_representation(params, 3);
  EXPECT_STREQ(c.slot, "get_debug_representation");
  EXPECT_EQ(c.int_arg1, 3);
  EXPECT_STREQ(text, "represented");
  g_free(text);

  EXPECT_EQ(kez_video_params_restrict_bitrate(params, 777), 4242);
  EXPECT_STREQ(c.slot, "restrict_bitrate");
  EXPECT_EQ(c.int_arg1, 777);

  kez_video_params_adjust_to_cpu_score(params, 55);
  EXPECT_STREQ(c.slot, "adjust_to_cpu_score");
  EXPECT_EQ(c.int_arg1, 55);

  KezFormatSpec *spec = kez_format_spec_new(352, 288, 30, 1, "cif");
  EXPECT_TRUE(kez_video_params_can_do_format(params, spec));
  EXPECT_STREQ(c.slot, "can_do_format");
  EXPECT_EQ(c.object_arg, spec);
  g_object_unref(spec);

  KezCapsWrapper *given = kez_caps_wrapper_new();
  KezCapsWrapper *restricted = kez_video_params_restrict_formats(params, given);
  EXPECT_STREQ(c.slot, "restrict_formats");
  EXPECT_EQ(c.object_arg, given);
  EXPECT_EQ(restricted, caps_result);
  g_object_unref(restricted);
  g_object_unref(given);

  EXPECT_TRUE(kez_video_params_can_do_frame_size(params, 640, 480));
  EXPECT_STREQ(c.slot, "can_do_frame_size");
  // Width and height differ, so swapped arguments would show.
  EXPECT_EQ(c.int_arg1, 640);
  EXPECT_EQ(c.int_arg2, 480);
  EXPECT_EQ(c.self, params);

  *iface = saved;
  // Released only now that the saved slots are back, because the copy and restrict_formats
  // recorders take references on these objects.
  g_clear_object(&copy_result);
  g_clear_object(&caps_result);

  // A missing slot is a programming error naming the slot.
  struct Death {
    // Pairs the step that empties one slot with the public call that needs it. Some calls pass a
    // null argument; the slot's assertion must still be the one that stops them, since the pattern
    // names the slot.
    const char *slot;
    void (*clear)(KezVideoParamsInterface *);
    void (*call)(KezVideoParams *);
  } deaths[] = {
      {"copy", [](KezVideoParamsInterface *i) { i->copy = nullptr; },
       [](KezVideoParams *p) { kez_video_params_copy(p); }},
      {"is_similar", [](KezVideoParamsInterface *i) { i->is_similar = nullptr; },
       [](KezVideoParams *p) { kez_video_params_is_similar(p, p); }},
      {"get_debug_representation",
       [](KezVideoParamsInterface *i) { i->get_debug_representation = nullptr; },
       [](KezVideoParams *p) { kez_video_params_get_debug_representation(p, 0); }},
      {"restrict_bitrate", [](KezVideoParamsInterface *i) { i->restrict_bitrate = nullptr; },
       [](KezVideoParams *p) { kez_video_params_restrict_bitrate(p, 1); }},
      {"adjust_to_cpu_score", [](KezVideoParamsInterface *i) { i->adjust_to_cpu_score = nullptr; },
       [](KezVideoParams *p) { kez_video_params_adjust_to_cpu_score(p, 1); }},
      {"can_do_format", [](KezVideoParamsInterface *i) { i->can_do_format = nullptr; },
       [](KezVideoParams *p) { kez_video_params_can_do_format(p, nullptr); }},
      {"restrict_formats", [](KezVideoParamsInterface *i) { i->restrict_formats = nullptr; },
       [](KezVideoParams *p) { kez_video_params_restrict_formats(p, nullptr); }},
      {"can_do_frame_size", [](KezVideoParamsInterface *i) { i->can_do_frame_size = nullptr; },
       [](KezVideoParams *p) { kez_video_params_can_do_frame_size(p, 1, 1); }},
  };
  for (const Death &d : deaths) {
    // The text is a regular expression, so the parentheses are escaped. For copy it matches
    // "assertion failed: (ifa->copy)".
    std::string pattern = std::string("assertion failed: \\(ifa->") + d.slot + "\\)";
    // The statement runs in a child process. The slot is therefore cleared only there, and the
    // next case starts again with a full table.
    EXPECT_DEATH(
        {
          d.clear(iface);
          d.call(params);
        },
        pattern)
        << d.slot;
  }
  // Kept until here because the death cases call through params, which is this same object.
  g_object_unref(object);
}

} // namespace kez_test
