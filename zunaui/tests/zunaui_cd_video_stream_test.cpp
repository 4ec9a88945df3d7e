// The stage-side contracts the presenters and the renderer use: the six interfaces and their
// checked wrappers, the video stream (origin, element, quality half steps, weight, one sink
// drawing into the element) and image data (argument checks, copy or take-over, texture load).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <clutter-gst/clutter-gst.h>

#include "zunaui-conference-context.h"
#include "zunaui-device-ui.h"
#include "zunaui-image-data.h"
#include "zunaui-video-element.h"
#include "zunaui-video-stream-factory.h"
#include "zunaui_test_fixture.h"

namespace
{

// One row of the interface table: the type getter, the name it must register under, the size of
// its interface struct and the number of function pointers that struct must hold.
struct Contract {
  GType (*get_type)(void);
  const char *name;
  size_t struct_size;
  size_t slots;
};

TEST(ZunauiUiInterfaces, RegisteredWithTheirSlots)
{
  const Contract contracts[] = {
      {zunaui_conference_context_get_type, "ZunauiConferenceContext",
       sizeof(ZunauiConferenceContextInterface), 4},
      {zunaui_presentation_control_get_type, "ZunauiPresentationControl",
       sizeof(ZunauiPresentationControlInterface), 3},
      {zunaui_conference_media_ui_get_type, "ZunauiConferenceMediaUi",
       sizeof(ZunauiConferenceMediaUiInterface), 4},
      {zunaui_device_ui_get_type, "ZunauiDeviceUi", sizeof(ZunauiDeviceUiInterface), 7},
      {zunaui_data_view_ui_get_type, "ZunauiDataViewUi", sizeof(ZunauiDataViewUiInterface), 1},
      {zunaui_video_stream_factory_get_type, "ZunauiVideoStreamFactory",
       sizeof(ZunauiVideoStreamFactoryInterface), 1},
  };
  for (const Contract &c : contracts) {
    GType type = c.get_type();
    EXPECT_TRUE(G_TYPE_IS_INTERFACE(type)) << c.name;
    EXPECT_STREQ(g_type_name(type), c.name);
    guint n = 0;
    GType *prerequisites = g_type_interface_prerequisites(type, &n);
    // Fatal, because the next check reads element 0, which exists only when there is a
    // prerequisite.
    ASSERT_EQ(n, 1u) << c.name;
    EXPECT_EQ(prerequisites[0], G_TYPE_OBJECT) << c.name;
    g_free(prerequisites);
    // An interface struct is the GTypeInterface header plus one pointer per slot. With 8-byte
    // pointers the device interface comes to 16 + 7 * 8 = 72 bytes, so adding or removing a slot
    // without updating the table fails here.
    EXPECT_EQ(c.struct_size, sizeof(GTypeInterface) + c.slots * sizeof(gpointer)) << c.name;
  }
  // The size check cannot notice two slots changing places, so these offsets pin positions as
  // well: three slots come before this one and four before audio_grabber_error.
  EXPECT_EQ(offsetof(ZunauiConferenceContextInterface, presentation_sources_request),
            sizeof(GTypeInterface) + 3 * sizeof(gpointer));
  EXPECT_EQ(offsetof(ZunauiDeviceUiInterface, audio_grabber_error),
            sizeof(GTypeInterface) + 4 * sizeof(gpointer));
  // Three packed 32-bit integers, 12 bytes, with no padding or extra field.
  EXPECT_EQ(sizeof(ZunauiDeviceDetails), 3 * sizeof(gint32));
}

// A stage stand-in that records the calls reaching it; some slots left empty.
struct Recorder {
  // Implements every interface in the table above except the stream factory, so one class can play
  // the context, the control and the data view. It has no fields of its own; what it records goes
  // into the namespace-level variables below.
  GObject parent;
};
struct RecorderClass {
  GObjectClass parent_class;
};

// Shared by all recorders and never emptied by them, so a test that reads it clears it first.
std::vector<std::string> calls;
// NULL means the context keeps nothing. A test switches keeping on by storing some object here
// before the request.
GObject *held_view = nullptr; // what a misbehaving context keeps

void ctx_end_request(ZunauiConferenceContext *)
{
  calls.push_back("end_request");
}
ZunauiPresentationControl *ctx_sources(ZunauiConferenceContext *self, ZunauiDataViewUi *ui)
{
  calls.push_back("sources");
  // g_set_object references the new view and releases the object held before, so the placeholder a
  // test put here is freed at this point.
  if (held_view)
    g_set_object(&held_view, G_OBJECT(ui));
  // The recorder is its own presentation control. The caller receives a new reference and has to
  // drop it.
  return ZUNAUI_PRESENTATION_CONTROL(g_object_ref(self));
}
void ctx_init(ZunauiConferenceContextInterface *iface)
{
  // Just these two slots are filled; detach_ui stays NULL, which the death test below depends on.
  iface->end_request = ctx_end_request;
  iface->presentation_sources_request = ctx_sources;
}
gint control_window(ZunauiPresentationControl *)
{
  return -1;
}
void control_init(ZunauiPresentationControlInterface *iface)
{
  iface->get_window_id = control_window;
}
void media_audio_only(ZunauiConferenceMediaUi *, gboolean audio_only, gboolean downscaled)
{
  calls.push_back("audio_only " + std::to_string(audio_only) + " " + std::to_string(downscaled));
}
void media_init(ZunauiConferenceMediaUiInterface *iface)
{
  iface->notify_farend_audio_only = media_audio_only;
}
void device_busy(ZunauiDeviceUi *, const ZunauiDeviceDetails *d)
{
  // Code and details are signed, so {-1, 0, 0} is logged as "busy -1 0 0".
  calls.push_back("busy " + std::to_string(d->code) + " " + std::to_string(d->detail1) + " " +
                  std::to_string(d->detail2));
}
void device_init(ZunauiDeviceUiInterface *iface)
{
  // The other device slots stay NULL, audio_grabber_restored among them, for the death test.
  iface->video_grabber_busy = device_busy;
}
// Nothing to fill: the tests only pass the view around and compare its pointer, so its slot may
// stay NULL.
void data_view_init(ZunauiDataViewUiInterface *) {}

G_DEFINE_TYPE_WITH_CODE(Recorder, recorder, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_CONFERENCE_CONTEXT, ctx_init)
                            G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_PRESENTATION_CONTROL, control_init)
                                G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_CONFERENCE_MEDIA_UI, media_init)
                                    G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_DEVICE_UI, device_init)
                                        G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_DATA_VIEW_UI,
                                                              data_view_init))
void recorder_class_init(RecorderClass *) {}
void recorder_init(Recorder *) {}

TEST(ZunauiUiInterfaces, WrappersReachTheSlot)
{
  calls.clear();
  GObject *r = G_OBJECT(g_object_new(recorder_get_type(), nullptr));
  // Each wrapper gets the same object cast to another interface, so the order of the log also
  // shows that each call landed in its own slot.
  zunaui_conference_context_end_request(ZUNAUI_CONFERENCE_CONTEXT(r));
  zunaui_conference_media_ui_notify_farend_audio_only(ZUNAUI_CONFERENCE_MEDIA_UI(r), TRUE, FALSE);
  const ZunauiDeviceDetails details = {-1, 0, 0};
  zunaui_device_ui_video_grabber_busy(ZUNAUI_DEVICE_UI(r), &details);
  EXPECT_EQ(zunaui_presentation_control_get_window_id(ZUNAUI_PRESENTATION_CONTROL(r)), -1);
  // gboolean is an int, so TRUE and FALSE are logged as 1 and 0.
  const std::vector<std::string> expected = {"end_request", "audio_only 1 0", "busy -1 0 0"};
  EXPECT_EQ(calls, expected);
  g_object_unref(r);
}

// The request works whoever else holds the data view, and a context that keeps the view does
// not break it either: the wrapper holds its own reference and counts none.
TEST(ZunauiUiInterfaces, PresentationSourcesRequestWithSharedView)
{
  calls.clear();
  GObject *context = G_OBJECT(g_object_new(recorder_get_type(), nullptr));
  GObject *view = G_OBJECT(g_object_new(recorder_get_type(), nullptr));
  g_object_ref(view);                                               // a second owner
  held_view = G_OBJECT(g_object_new(recorder_get_type(), nullptr)); // keep what it is given
  ZunauiPresentationControl *control = zunaui_conference_context_presentation_sources_request(
      ZUNAUI_CONFERENCE_CONTEXT(context), ZUNAUI_DATA_VIEW_UI(view));
  EXPECT_EQ(G_OBJECT(control), context);
  EXPECT_EQ(held_view, view);
  EXPECT_EQ(view->ref_count, 3u); // ours two and the context's one: the wrapper gave its back
  // Drops the context's reference and sets the variable back to NULL, so later requests in this
  // process keep nothing.
  g_clear_object(&held_view);
  // This is the extra reference ctx_sources took on the context; the one from g_object_new goes
  // last.
  g_object_unref(control);
  g_object_unref(view);
  g_object_unref(view);
  g_object_unref(context);
  EXPECT_EQ(calls, std::vector<std::string>{"sources"});
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before those can start
// threads.
TEST(ZunauiUiInterfacesDeathTest, UnsetSlotIsNamed)
{
  // This style starts the test binary afresh for the child instead of continuing from a bare fork,
  // which matters where libraries may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process, so the recorder it creates needs no release here. The
  // text is a regular expression searched for in the child's stderr, and it names the empty slot.
  EXPECT_DEATH(
      {
        GObject *r = G_OBJECT(g_object_new(recorder_get_type(), nullptr));
        zunaui_conference_context_detach_ui(ZUNAUI_CONFERENCE_CONTEXT(r));
      },
      "iface->detach_ui != NULL");
  EXPECT_DEATH(
      {
        GObject *r = G_OBJECT(g_object_new(recorder_get_type(), nullptr));
        zunaui_device_ui_audio_grabber_restored(ZUNAUI_DEVICE_UI(r), 0);
      },
      "iface->audio_grabber_restored != NULL");
}

class ZunauiVideoStreamTest : public ZunauiFixture
{
};

TEST_F(ZunauiVideoStreamTest, OriginAndElement)
{
  for (guint origin = 0; origin < ZUNAUI_VIDEO_ORIGIN_COUNT; ++origin) {
    ZunauiVideoStream *stream = zunaui_video_stream_new(origin);
    // Outside the valid origins, so a property read that writes nothing cannot pass by chance.
    guint read = 99;
    ClutterActor *element = nullptr;
    // g_object_get hands out a new reference to the element, hence the unref below; results of
    // zunaui_video_stream_get_element are used without one.
    g_object_get(stream, "origin", &read, "element", &element, nullptr);
    EXPECT_EQ(read, origin);
    ASSERT_TRUE(ZUNAUI_IS_VIDEO_ELEMENT(element));
    EXPECT_EQ(zunaui_video_element_get_origin(ZUNAUI_VIDEO_ELEMENT(element)), origin);
    g_object_unref(element);
    g_object_unref(stream);
  }
}

TEST_F(ZunauiVideoStreamTest, DisposalDestroysTheElementOnTheStage)
{
  ZunauiVideoStream *stream = zunaui_video_stream_new(2);
  ClutterActor *element = zunaui_video_stream_get_element(stream);
  add(element);
  ClutterActor *watched = element;
  // GObject sets the variable to NULL when the element is disposed. The stage still has the actor
  // as its child, so the stream merely dropping a reference would not be enough: it has to destroy
  // it.
  g_object_add_weak_pointer(G_OBJECT(watched), reinterpret_cast<gpointer *>(&watched));
  g_object_unref(stream);
  EXPECT_EQ(watched, nullptr);
  // The test added one child, so zero means the destroyed element also left its parent.
  EXPECT_EQ(clutter_actor_get_n_children(stage), 0);
}

// What a handler answers and what it was asked. It is passed by address to g_signal_connect, so it
// has to outlive the stream it is connected to.
struct Applied {
  bool accept;
  std::vector<float> values;
};

// Serves both set-quality and set-weight, which each carry one float. The return value tells the
// stream whether the value was applied.
gboolean on_set(ZunauiVideoStream *, gfloat value, gpointer data)
{
  auto *a = static_cast<Applied *>(data);
  a->values.push_back(value);
  return a->accept;
}

// Half steps up and down, kept only when a handler applied them.
TEST_F(ZunauiVideoStreamTest, QualityHalfSteps)
{
  // The quality is the one left after all requests; asked lists the values offered to the handler,
  // in order.
  struct Case {
    const char *name;
    bool handler;
    bool accept;
    std::vector<const char *> requests;
    float quality;
    std::vector<float> asked;
  };
  // A refused step leaves the quality where it was, so the second request up offers 0.5 again
  // rather than 1.0. When applied, up, down, down goes 0 to 0.5, to 0, to -0.5, which shows that
  // zero is no lower bound.
  const Case cases[] = {
      {"two up, applied",
       true,
       true,
       {"request-higher-quality-stream", "request-higher-quality-stream"},
       1.0f,
       {0.5f, 1.0f}},
      {"two up, refused",
       true,
       false,
       {"request-higher-quality-stream", "request-higher-quality-stream"},
       0.0f,
       {0.5f, 0.5f}},
      {"no handler", false, false, {"request-higher-quality-stream"}, 0.0f, {}},
      {"up then down",
       true,
       true,
       {"request-higher-quality-stream", "request-lower-quality-stream",
        "request-lower-quality-stream"},
       -0.5f,
       {0.5f, 0.0f, -0.5f}},
  };
  // A new stream for each case, so each one starts from quality 0.
  for (const Case &c : cases) {
    ZunauiVideoStream *stream = zunaui_video_stream_new(3);
    Applied applied{c.accept, {}};
    if (c.handler)
      g_signal_connect(stream, "set-quality", G_CALLBACK(on_set), &applied);
    // The requests are emitted on the element, not the stream, so this also checks that the stream
    // listens to its own element.
    for (const char *request : c.requests)
      g_signal_emit_by_name(zunaui_video_stream_get_element(stream), request);
    EXPECT_FLOAT_EQ(zunaui_video_stream_get_quality(stream), c.quality) << c.name;
    // Exact comparison works because multiples of one half have exact float values.
    EXPECT_EQ(applied.values, c.asked) << c.name;
    g_object_unref(stream);
  }
}

TEST_F(ZunauiVideoStreamTest, WeightChangeBecomesSetWeight)
{
  ZunauiVideoStream *stream = zunaui_video_stream_new(2);
  Applied applied{true, {}};
  g_signal_connect(stream, "set-weight", G_CALLBACK(on_set), &applied);
  // The float travels through the variable arguments as a double and comes back unchanged, so
  // comparing with 0.2f exactly is sound.
  g_signal_emit_by_name(zunaui_video_stream_get_element(stream), "weight-changed", 0.2f);
  EXPECT_EQ(applied.values, std::vector<float>{0.2f});
  g_object_unref(stream);
}

TEST_F(ZunauiVideoStreamTest, SinkDrawsIntoThePicture)
{
  ZunauiVideoStream *stream = zunaui_video_stream_new(2);
  // The caller gets a reference of its own to the sink, released at the end of the test.
  GstElement *sink = zunaui_video_stream_create_sink(stream);
  ASSERT_TRUE(CLUTTER_GST_IS_VIDEO_SINK(sink));
  ClutterActor *texture = nullptr;
  g_object_get(zunaui_video_stream_get_element(stream), "texture", &texture, nullptr);
  ClutterContent *content = clutter_actor_get_content(texture);
  ASSERT_TRUE(CLUTTER_GST_IS_CONTENT(content));
  // Follows the chain from the element to its texture, to the texture's content, to the content's
  // sink, and expects the very object that was returned above.
  EXPECT_EQ(GST_ELEMENT(clutter_gst_content_get_sink(CLUTTER_GST_CONTENT(content))), sink);
  // Goes before the stream does, so the test's own reference on the texture cannot keep the
  // picture alive and distort the count below.
  g_object_unref(texture);
  g_object_unref(stream);
  // The caller's reference outlives the stream, and the sink no longer draws anywhere.
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(sink), 1);
  gst_object_unref(sink);
}

// Derived from the stream tests for the same stage set-up; the separate name puts these tests into
// the group GoogleTest runs first.
class ZunauiVideoStreamDeathTest : public ZunauiVideoStreamTest
{
};

TEST_F(ZunauiVideoStreamDeathTest, BadOriginAndSecondSink)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Origins run from 0 to 3, so 4 is the first value refused.
  EXPECT_DEATH(zunaui_video_stream_new(4), "init_origin < ZUNAUI_VIDEO_ORIGIN_COUNT");
  // Unreferencing the first sink gives up only the caller's share. The stream still remembers that
  // sink, so the second request aborts.
  EXPECT_DEATH(
      {
        ZunauiVideoStream *stream = zunaui_video_stream_new(0);
        gst_object_unref(zunaui_video_stream_create_sink(stream));
        zunaui_video_stream_create_sink(stream);
      },
      "sink == NULL");
}

class ZunauiImageDataTest : public ZunauiFixture
{
};

TEST_F(ZunauiImageDataTest, BadArgumentsRefused)
{
  guchar pixels[64] = {};
  // Each row breaks one rule. Three pixels of 4 bytes need 12 bytes, more than the stride of 10.
  // In the last row 0x80000000 * 4 would be 0 in 32-bit arithmetic and pass against 16, so the
  // product must be formed in a wider type.
  struct Case {
    guchar *data;
    guint width, rowstride;
    guchar bpp;
    const char *check;
  } cases[] = {
      {nullptr, 2, 8, 4, "data != NULL"},
      {pixels, 2, 8, 2, "bpp == 3 || bpp == 4"},
      {pixels, 3, 10, 4, "rowstride >= (w * bpp)"},
      {pixels, 0x80000000u, 16, 4, "rowstride >= (w * bpp)"}, // no wrap-around
  };
  for (const Case &c : cases) {
    // The pattern is a glob: the leading asterisk covers whatever the log puts before the
    // assertion text, and the one inside "w * bpp" matches itself as well.
    std::string pattern = std::string("*assertion `") + c.check + "' failed";
    // Has to be queued before the call, since it applies to messages logged afterwards.
    g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, pattern.c_str());
    // The copy flag is TRUE, so the stack array is never offered for take-over.
    EXPECT_EQ(zunaui_image_data_new(c.data, TRUE, c.width, 2, c.rowstride, c.bpp, FALSE), nullptr)
        << c.check;
    // Aborts if the critical did not arrive. Checking inside the loop keeps one row's message from
    // satisfying another's.
    g_test_assert_expected_messages();
  }
}

TEST_F(ZunauiImageDataTest, CopiedOrTakenOverAndLoaded)
{
  // 2 x 2 pixels, 3 bytes each, rows padded to 8: red, green / blue, white.
  const guchar rgb[16] = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0};
  guchar *copy_source = static_cast<guchar *>(g_memdup2(rgb, sizeof rgb));
  ZunauiImageData *copied = zunaui_image_data_new(copy_source, TRUE, 2, 2, 8, 3, FALSE);
  memset(copy_source, 0, sizeof rgb); // the copy does not see later changes
  g_free(copy_source);
  // With the copy flag FALSE the image takes over the heap block, so the test must not free it.
  // The last argument marks the same bytes as BGR.
  ZunauiImageData *owned = zunaui_image_data_new(static_cast<guchar *>(g_memdup2(rgb, sizeof rgb)),
                                                 FALSE, 2, 2, 8, 3, TRUE);
  ASSERT_NE(copied, nullptr);
  ASSERT_NE(owned, nullptr);
  guint bpp = 0;
  gboolean bgr = FALSE;
  g_object_get(owned, "bpp", &bpp, "bgr", &bgr, nullptr);
  EXPECT_EQ(bpp, 3u);
  EXPECT_TRUE(bgr);

  // Both images hold the same bytes, so a difference in the result can only come from the copy
  // mode or the BGR flag.
  for (ZunauiImageData *image : {copied, owned}) {
    ClutterActor *texture = clutter_texture_new();
    GError *error = nullptr;
    EXPECT_TRUE(zunaui_image_data_update_texture(image, CLUTTER_TEXTURE(texture), &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    gint w = 0, h = 0;
    clutter_texture_get_base_size(CLUTTER_TEXTURE(texture), &w, &h);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    // Three bytes a pixel load opaque; the BGR flag swaps red and blue.
    CoglHandle cogl = clutter_texture_get_cogl_texture(CLUTTER_TEXTURE(texture));
    guint8 rgba[16] = {};
    // The read-back has no padding: two pixels of 4 bytes make a stride of 8, and two rows make 16
    // bytes. Fatal, because the checks below read this buffer.
    ASSERT_EQ(cogl_texture_get_data(cogl, COGL_PIXEL_FORMAT_RGBA_8888, 8, rgba), 16);
    const bool swapped = image == owned;
    // The first source pixel is 255, 0, 0. Read as RGB it is red; read as BGR it is blue, 0, 0,
    // 255.
    const guint8 first[4] = {guint8(swapped ? 0 : 255), 0, guint8(swapped ? 255 : 0), 255};
    EXPECT_EQ(std::vector<guint8>(rgba, rgba + 4), std::vector<guint8>(first, first + 4));
    // White looks the same in either byte order, so this pixel tests the stride instead: it sits
    // at source byte 8 + 3 = 11. A loader that ignored the padding would start at 9 and read 0,
    // 255, 255.
    EXPECT_EQ(std::vector<guint8>(rgba + 12, rgba + 16), (std::vector<guint8>{255, 255, 255, 255}));
    // Alpha of the second pixel, which the source does not contain.
    EXPECT_EQ(rgba[7], 255);
    clutter_actor_destroy(texture);
  }
  g_object_unref(copied);
  g_object_unref(owned);
}

} // namespace
