// The conference stage on a Clutter stage of its own: what each view operation shows, the
// chrome's fade, keys and clicks turned into requests, the widgets the view factory makes, and
// full screen through a GtkWindow under a window manager.

#include "zunaui_test_fixture.h"

#include "kez_openbox.h"

#include <clutter-gtk/clutter-gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "zunaui-device-ui.h"
#include "zunaui-fecc-pad.h"
#include "zunaui-grid-view.h"
#include "zunaui-presentation-source.h"
#include "zunaui-indicator-controller.h"
#include "zunaui-infobar.h"
#include "zunaui-keypad.h"
#include "zunaui-layout-controller.h"
#include "zunaui-overlay.h"
#include "zunaui-poster-conference-starting.h"
#include "zunaui-poster-controller.h"
#include "zunaui-poster-ringing.h"
#include "zunaui-stage.h"
#include "zunaui-threads.h"
#include "zunaui-toolbar.h"
#include "zunaui-video-element.h"
#include "zunaui-view-factory.h"
#include "zunaui-win32-resource-provider.h"
#include "zunaui-button.h"

// Last: X11's macros clash with the test framework's names.
#include <gdk/gdkx.h>

namespace {

// ---- a conference presenter that records what the stage asks of it ----------------------------

struct Call {
  char kind;  // 'p' press, 'r' release, 'd' DTMF
  guint key;
  bool operator==(const Call &o) const { return kind == o.kind && key == o.key; }
};

struct MockPresenter {
  GObject parent_instance;
  std::vector<Call> *calls;
};
struct MockPresenterClass {
  GObjectClass parent_class;
};

void mock_record(ZunaInterfaceConferencePresenter *self, char kind, guint key) {
  reinterpret_cast<MockPresenter *>(self)->calls->push_back({kind, key});
}

GType mock_presenter_get_type() {
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(MockPresenterClass);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *object) {
        delete reinterpret_cast<MockPresenter *>(object)->calls;
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
      };
    };
    info.instance_size = sizeof(MockPresenter);
    info.instance_init = [](GTypeInstance *instance, gpointer) {
      reinterpret_cast<MockPresenter *>(instance)->calls = new std::vector<Call>;
    };
    type = g_type_register_static(G_TYPE_OBJECT, "ZunauiCdMockConferencePresenter", &info,
                                  static_cast<GTypeFlags>(0));
    GInterfaceInfo iface = {};
    iface.interface_init = [](gpointer g_iface, gpointer) {
      auto *i = static_cast<ZunaInterfaceConferencePresenterInterface *>(g_iface);
      i->key_press = [](ZunaInterfaceConferencePresenter *p, guint k) { mock_record(p, 'p', k); };
      i->key_release = [](ZunaInterfaceConferencePresenter *p, guint k) { mock_record(p, 'r', k); };
      i->key_dtmf = [](ZunaInterfaceConferencePresenter *p, guint k) { mock_record(p, 'd', k); };
    };
    g_type_add_interface_static(type, ZUNA_TYPE_INTERFACE_CONFERENCE_PRESENTER, &iface);
  }
  return type;
}

// ---- a call context that records what the stage asks of it ------------------------------------

struct Control {
  GObject parent_instance;
  std::vector<gint> *started;
  int stopped;
};
struct ControlClass {
  GObjectClass parent_class;
};

GType mock_control_get_type() {
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(ControlClass);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *object) {
        delete reinterpret_cast<Control *>(object)->started;
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
      };
    };
    info.instance_size = sizeof(Control);
    info.instance_init = [](GTypeInstance *instance, gpointer) {
      reinterpret_cast<Control *>(instance)->started = new std::vector<gint>;
    };
    type = g_type_register_static(G_TYPE_OBJECT, "ZunauiCdMockPresentationControl", &info,
                                  static_cast<GTypeFlags>(0));
    GInterfaceInfo iface = {};
    iface.interface_init = [](gpointer g_iface, gpointer) {
      auto *i = static_cast<ZunauiPresentationControlInterface *>(g_iface);
      i->start = [](ZunauiPresentationControl *c, gint id) {
        reinterpret_cast<Control *>(c)->started->push_back(id);
      };
      i->stop = [](ZunauiPresentationControl *c) { reinterpret_cast<Control *>(c)->stopped++; };
      i->get_window_id = [](ZunauiPresentationControl *) { return -1; };
    };
    g_type_add_interface_static(type, ZUNAUI_TYPE_PRESENTATION_CONTROL, &iface);
  }
  return type;
}

struct Context {
  GObject parent_instance;
  ZunaConferenceView *view;  // as attached
  ZunauiConferenceMediaUi *media_ui;
  int attached, detached, ended;
  Control *control;  // the last one handed out (weak)
};
struct ContextClass {
  GObjectClass parent_class;
};

GType mock_context_get_type() {
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(ContextClass);
    info.instance_size = sizeof(Context);
    type = g_type_register_static(G_TYPE_OBJECT, "ZunauiCdMockConferenceContext", &info,
                                  static_cast<GTypeFlags>(0));
    GInterfaceInfo iface = {};
    iface.interface_init = [](gpointer g_iface, gpointer) {
      auto *i = static_cast<ZunauiConferenceContextInterface *>(g_iface);
      i->attach_ui = [](ZunauiConferenceContext *c, ZunaConferenceView *view,
                        ZunauiConferenceMediaUi *media_ui) {
        auto *self = reinterpret_cast<Context *>(c);
        self->attached++;
        self->view = view;
        self->media_ui = media_ui;
      };
      i->detach_ui = [](ZunauiConferenceContext *c) {
        auto *self = reinterpret_cast<Context *>(c);
        self->detached++;
        self->view = nullptr;
        self->media_ui = nullptr;
      };
      i->end_request = [](ZunauiConferenceContext *c) { reinterpret_cast<Context *>(c)->ended++; };
      i->presentation_sources_request = [](ZunauiConferenceContext *c,
                                           ZunauiDataViewUi *ui) -> ZunauiPresentationControl * {
        ClutterModel *model = clutter_list_model_new(5, G_TYPE_UINT, "id", G_TYPE_STRING, "name",
                                                     G_TYPE_STRING, "title", G_TYPE_OBJECT, "image",
                                                     G_TYPE_BOOLEAN, "sharing");
        clutter_model_append(model, 0, 4097u, 1, "Editor", 2, "notes.txt", 4, FALSE, -1);
        clutter_model_append(model, 0, 8193u, 1, "Browser", 2, "News", 4, TRUE, -1);
        zunaui_data_view_ui_set_data_model(ui, model);
        g_object_unref(model);
        auto *control = reinterpret_cast<Control *>(g_object_new(mock_control_get_type(), nullptr));
        auto *self = reinterpret_cast<Context *>(c);
        self->control = control;
        g_object_add_weak_pointer(G_OBJECT(control), reinterpret_cast<gpointer *>(&self->control));
        return ZUNAUI_PRESENTATION_CONTROL(control);
      };
    };
    g_type_add_interface_static(type, ZUNAUI_TYPE_CONFERENCE_CONTEXT, &iface);
  }
  return type;
}

Context *context_new() {
  return reinterpret_cast<Context *>(g_object_new(mock_context_get_type(), nullptr));
}

GQuark quark_property(GObject *object, const char *name) {
  guint value = 0;
  g_object_get(object, name, &value, nullptr);
  return value;
}

std::string string_property(GObject *object, const char *name) {
  gchar *value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string result = value ? value : "";
  g_free(value);
  return result;
}

bool run_until(const std::function<bool()> &done, double seconds = 20) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done()) {
    if (g_get_monotonic_time() > end)
      return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

class StageTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    clutter_actor_set_size(stage, 640, 480);
    zstage = zunaui_stage_new();
    ZunauiResourceProvider *provider = zunaui_win32_resource_provider_new();
    g_object_set(zstage, "resource-provider", provider, nullptr);
    g_object_unref(provider);
    clutter_actor_add_child(stage, zstage);
    clutter_actor_show(stage);
    view = ZUNA_CONFERENCE_VIEW(zstage);
    presenter = G_OBJECT(g_object_new(mock_presenter_get_type(), nullptr));
    zuna_conference_view_set_presenter(view, ZUNA_INTERFACE_CONFERENCE_PRESENTER(presenter));
    factory = zunaui_view_factory_new();
  }

  void TearDown() override {
    for (gpointer v : views)
      g_object_unref(v);
    g_object_unref(factory);
    ZunauiFixture::TearDown();
    g_object_unref(presenter);
  }

  ZunauiStage *self() { return ZUNAUI_STAGE(zstage); }
  std::vector<Call> &calls() { return *reinterpret_cast<MockPresenter *>(presenter)->calls; }

  ClutterActor *current_poster() {
    return zunaui_poster_controller_get_current(
        ZUNAUI_POSTER_CONTROLLER(zunaui_stage_get_poster_controller(self())));
  }

  guint count_posters() {
    guint n = 0;
    for (ClutterActor *c = clutter_actor_get_first_child(zstage); c;
         c = clutter_actor_get_next_sibling(c))
      n += ZUNAUI_IS_POSTER(c) ? 1 : 0;
    return n;
  }

  // A view from the factory, kept until the end of the test.
  template <typename T>
  T *keep(T *v) {
    views.push_back(v);
    return v;
  }

  ClutterActor *toolbar() {
    auto *v = keep(zuna_view_factory_create_toolbar_view(factory, zstage));
    zuna_toolbar_view_show(v);
    return CLUTTER_ACTOR(v);
  }

  ClutterActor *infobar() {
    auto *v = keep(zuna_view_factory_create_infobar_view(factory, zstage));
    zuna_infobar_view_show(v);
    return CLUTTER_ACTOR(v);
  }

  // Lays the stage out at its size now.
  void layout() {
    clutter_actor_queue_relayout(stage);
    ClutterActorBox box = {0, 0, 640, 480};
    clutter_actor_allocate(stage, &box, CLUTTER_ALLOCATION_NONE);
  }

  gboolean key(ClutterEventType type, guint keyval, ClutterModifierType state) {
    ClutterEvent *event = clutter_event_new(type);
    clutter_event_set_stage(event, CLUTTER_STAGE(stage));
    clutter_event_set_source(event, zstage);
    clutter_event_set_key_symbol(event, keyval);
    clutter_event_set_state(event, state);
    gboolean handled = clutter_actor_event(zstage, event, FALSE);
    clutter_event_free(event);
    return handled;
  }

  void motion(gfloat x, gfloat y) {
    ClutterEvent *event = clutter_event_new(CLUTTER_MOTION);
    clutter_event_set_stage(event, CLUTTER_STAGE(stage));
    clutter_event_set_source(event, zstage);
    clutter_event_set_coords(event, x, y);
    clutter_actor_event(zstage, event, TRUE);
    clutter_event_free(event);
  }

  gboolean release(ClutterActor *target, guint clicks) {
    ClutterEvent *event = clutter_event_new(CLUTTER_BUTTON_RELEASE);
    clutter_event_set_stage(event, CLUTTER_STAGE(stage));
    clutter_event_set_source(event, target);
    clutter_event_set_button(event, 1);
    event->button.click_count = clicks;
    gboolean handled = clutter_actor_event(target, event, FALSE);
    clutter_event_free(event);
    return handled;
  }

  ClutterActor *zstage = nullptr;
  ZunaConferenceView *view = nullptr;
  GObject *presenter = nullptr;
  ZunaViewFactory *factory = nullptr;
  std::vector<gpointer> views;
};

GQuark q(const char *name) {
  return g_quark_from_static_string(name);
}

// ---- posters -----------------------------------------------------------------------------------

TEST_F(StageTest, ConferenceStartingShowsRingingOrStartingPoster) {
  ClutterActor *bar = infobar();
  zuna_conference_view_conference_starting(view, "Ann", "sip:ann@example.com", FALSE);
  ClutterActor *poster = current_poster();
  ASSERT_TRUE(ZUNAUI_IS_POSTER_RINGING(poster));
  EXPECT_EQ(string_property(G_OBJECT(poster), "text"), "Ann");
  EXPECT_EQ(string_property(G_OBJECT(poster), "details"), "sip:ann@example.com");
  EXPECT_FALSE(clutter_actor_is_visible(bar));

  // Started: the call posters go, the infobar shows the far end.
  zuna_conference_view_conference_started(view, "Ann", "sip:ann@example.com", TRUE);
  EXPECT_EQ(current_poster(), nullptr);
  EXPECT_EQ(count_posters(), 0u);
  EXPECT_TRUE(clutter_actor_is_visible(bar));

  zuna_conference_view_conference_starting(view, "Bob", "sip:bob@example.com", TRUE);
  EXPECT_TRUE(ZUNAUI_IS_POSTER_CONFERENCE_STARTING(current_poster()));
}

TEST_F(StageTest, ShowPosterBuildsEachKind) {
  const struct {
    ZunaPoster kind;
    const char *title;
  } cases[] = {
      {ZUNA_POSTER_HOLD, "put-on-hold"},
      {ZUNA_POSTER_TRANSFER, "being-transferred"},
      {ZUNA_POSTER_JOIN_HOLD_PROBLEM, "join-hold-problem"},
      {ZUNA_POSTER_JOIN_CALLING_MCU_PROBLEM, "join-calling-mcu-problem"},
      {ZUNA_POSTER_JOIN_REFER_PROBLEM, "join-refer-problem"},
      {ZUNA_POSTER_NO_INCOMING_VIDEO, nullptr},
      {ZUNA_POSTER_AUDIO_ONLY, nullptr},
      {ZUNA_POSTER_DOWNSCALE_AUDIO_ONLY, nullptr},
      {ZUNA_POSTER_ADJUSTING, nullptr},
      {ZUNA_POSTER_CAMERA_NOT_FOUND, nullptr},
      {ZUNA_POSTER_CAMERA_BUSY, nullptr},
      {ZUNA_POSTER_CAMERA_READ_ERROR, nullptr},
      {ZUNA_POSTER_PRESENTATION_DENIED, nullptr},
  };
  for (const auto &c : cases) {
    zuna_conference_view_poster_show(view, c.kind, "Ann", "sip:ann@example.com");
    ClutterActor *poster = current_poster();
    ASSERT_TRUE(ZUNAUI_IS_POSTER(poster)) << c.kind;
    EXPECT_EQ(count_posters(), 1u) << c.kind;
    if (c.title) {
      EXPECT_EQ(quark_property(G_OBJECT(poster), "title-resource"), q(c.title)) << c.kind;
      EXPECT_EQ(string_property(G_OBJECT(poster), "text"), "Ann") << c.kind;
    }
    zuna_conference_view_poster_hide(view, ZUNA_POSTER_CATEGORY_ALL);
    EXPECT_EQ(count_posters(), 0u) << c.kind;
  }
  // Ended and failed need a leave state.
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*poster kind 7*");
  zuna_conference_view_poster_show(view, ZUNA_POSTER_ENDED, "Ann", nullptr);
  g_test_assert_expected_messages();
  EXPECT_EQ(count_posters(), 0u);
}

TEST_F(StageTest, LeavePosterPerLeaveState) {
  const char *ended = nullptr;
  const struct {
    ZunaConferenceViewLeaveState state;
    const char *failed;  // the failed poster's text; NULL: the ended poster
    const char *text, *details;
  } cases[] = {
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_LOCAL_HANG_UP, ended, "Ann", "sip:ann@x"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_HANG_UP, ended, "Ann", "sip:ann@x"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_LOCAL_REJECTED, "call-rejected", nullptr, "Ann"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_REJECTED, "call-rejected", nullptr, "Ann"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_UNABLE_TO_CONNECT, "call-denied", nullptr, "Ann"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_FORBIDDEN, "call-denied", nullptr, "Ann"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_SECURITY_MISMATCH, "call-denied-encryption", nullptr,
       "Ann"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_NOT_FOUND, "user-not-found", nullptr, "Ann"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_NOT_RESPONDING, "user-not-responding", nullptr,
       "Ann"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_ANSWERED_ELSEWHERE, "call-answered-elsewhere", nullptr,
       "Ann"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_MEDIA_DECRYPTION_FAILURE, "call-decryption-failure",
       nullptr, "Ann"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_NETWORK_ERROR, ended, "sip:ann@x", "Network down"},
      {ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_BUSY, ended, "sip:ann@x", "Network down"},
      {static_cast<ZunaConferenceViewLeaveState>(15), ended, "sip:ann@x", "Network down"},
  };
  for (const auto &c : cases) {
    zuna_conference_view_conference_ended(view, c.state, "Ann", "sip:ann@x", "Network down");
    ClutterActor *poster = current_poster();
    ASSERT_TRUE(ZUNAUI_IS_POSTER(poster)) << c.state;
    EXPECT_EQ(count_posters(), 1u) << c.state;
    GObject *p = G_OBJECT(poster);
    if (c.failed) {
      EXPECT_EQ(quark_property(p, "title-resource"), q("call-failed")) << c.state;
      EXPECT_EQ(quark_property(p, "text-resource"), q(c.failed)) << c.state;
    } else {
      EXPECT_EQ(quark_property(p, "title-resource"), q("call-ended")) << c.state;
      EXPECT_EQ(string_property(p, "text"), c.text) << c.state;
    }
    EXPECT_EQ(string_property(p, "details"), c.details) << c.state;
    zuna_conference_view_poster_hide(view, ZUNA_POSTER_CATEGORY_ALL);
  }
  // Without a text the details are empty, never missing.
  zuna_conference_view_conference_ended(view, ZUNA_CONFERENCE_VIEW_LEAVE_STATE_LOCAL_BUSY, "Ann",
                                        "sip:ann@x", nullptr);
  EXPECT_EQ(string_property(G_OBJECT(current_poster()), "details"), "");
}

TEST_F(StageTest, HoldPosterComesAndGoesWithTheCallPosters) {
  zuna_conference_view_incoming_hold(view, "Ann", "sip:ann@x");
  EXPECT_EQ(quark_property(G_OBJECT(current_poster()), "title-resource"), q("put-on-hold"));
  zuna_conference_view_incoming_resume(view);
  EXPECT_EQ(count_posters(), 0u);

  // Hiding a category keeps posters outside it.
  zuna_conference_view_poster_show(view, ZUNA_POSTER_CAMERA_BUSY, nullptr, nullptr);
  zuna_conference_view_incoming_hold(view, "Ann", "sip:ann@x");
  EXPECT_EQ(count_posters(), 2u);
  zuna_conference_view_incoming_resume(view);
  EXPECT_EQ(count_posters(), 1u);
  zuna_conference_view_poster_hide(view, static_cast<ZunaPosterCategory>(
                                             ZUNA_POSTER_CATEGORY_VIDEO | ZUNA_POSTER_CATEGORY_DEVICE));
  EXPECT_EQ(count_posters(), 0u);
}

TEST_F(StageTest, RingingCancelReachesNoContextHarmlessly) {
  zuna_conference_view_conference_starting(view, "Ann", "sip:ann@x", FALSE);
  g_signal_emit_by_name(current_poster(), "button-action");
  EXPECT_TRUE(ZUNAUI_IS_POSTER_RINGING(current_poster()));
}

// ---- chrome ------------------------------------------------------------------------------------

TEST_F(StageTest, ConferenceEndedResetsTheChrome) {
  ClutterActor *bar = toolbar();
  ClutterActor *info = infobar();
  auto *keypad = keep(zuna_view_factory_create_keypad_view(factory, zstage));
  zuna_keypad_view_show(keypad);
  auto *fecc = keep(zuna_view_factory_create_fecc_view(factory, zstage));
  zuna_fecc_view_show(fecc);
  EXPECT_EQ(zunaui_stage_get_keypad(self()), CLUTTER_ACTOR(keypad));
  EXPECT_EQ(zunaui_stage_get_fecc(self()), CLUTTER_ACTOR(fecc));
  zuna_toolbar_view_set_call_state(ZUNA_TOOLBAR_VIEW(bar), 1);
  zuna_toolbar_view_set_camera_muted(ZUNA_TOOLBAR_VIEW(bar), TRUE);
  zuna_toolbar_view_set_microphone_muted(ZUNA_TOOLBAR_VIEW(bar), TRUE);
  zuna_conference_view_conference_started(view, "Ann", "sip:ann@x", FALSE);
  EXPECT_TRUE(clutter_actor_is_visible(info));

  zuna_conference_view_conference_ended(view, ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_HANG_UP,
                                        "Ann", "sip:ann@x", nullptr);
  EXPECT_FALSE(clutter_actor_is_visible(info));
  EXPECT_EQ(zunaui_stage_get_keypad(self()), nullptr);
  EXPECT_EQ(zunaui_stage_get_fecc(self()), nullptr);
  EXPECT_EQ(clutter_actor_get_parent(CLUTTER_ACTOR(keypad)), nullptr);
  for (const char *name : {"camera", "microphone"}) {
    ClutterActor *button = named(bar, name);
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(zunaui_image_button_get_active(ZUNAUI_IMAGE_BUTTON(button))) << name;
    // Still in call state 1: enabled.
    EXPECT_TRUE(zunaui_button_is_enabled(ZUNAUI_BUTTON(button))) << name;
  }
  EXPECT_EQ(quark_property(G_OBJECT(current_poster()), "title-resource"), q("call-ended"));
}

TEST_F(StageTest, ChromeIsPlacedAroundTheVideo) {
  ClutterActor *bar = toolbar();
  ClutterActor *info = infobar();
  zuna_conference_view_conference_started(view, "Ann", "sip:ann@x", FALSE);
  ClutterActor *overlay = zunaui_overlay_bin_new(q("select-presentation"), clutter_actor_new(),
                                                 ZUNAUI_ALIGNMENT_CENTER, ZUNAUI_ALIGNMENT_CENTER);
  clutter_actor_add_child(zstage, overlay);
  layout();
  // No video: the toolbar's bottom is 40 above the stage's, centred.
  ClutterActorBox b = box_of(bar);
  EXPECT_FLOAT_EQ(b.y2, 480 - 40);
  EXPECT_NEAR((b.x1 + b.x2) / 2, 320, 1);
  ClutterActorBox i = box_of(info);
  EXPECT_FLOAT_EQ(i.x1, 0);
  EXPECT_FLOAT_EQ(i.y1, 0);
  EXPECT_FLOAT_EQ(i.x2, 640);
  ClutterActorBox o = box_of(overlay);
  EXPECT_FLOAT_EQ(o.x1, 40);
  EXPECT_FLOAT_EQ(o.y1, 40);
  EXPECT_FLOAT_EQ(o.x2, 600);
  EXPECT_FLOAT_EQ(o.y2, 440);
  ClutterActor *background = named(zstage, "background");
  ASSERT_NE(background, nullptr);
  EXPECT_FLOAT_EQ(box_of(background).x2, 640);
  EXPECT_FLOAT_EQ(box_of(background).y2, 480);
}

TEST_F(StageTest, SecondOverlayReplacesTheFirstAndTakingItOffClearsTheBlur) {
  ClutterActor *element = zunaui_video_element_new(ZUNAUI_VIDEO_ORIGIN_REMOTE_CAMERA);
  clutter_actor_add_child(zstage, element);
  auto *layouts = ZUNAUI_LAYOUT_CONTROLLER(zunaui_stage_get_layout_controller(self()));
  EXPECT_EQ(zunaui_layout_controller_get_mode(layouts), ZUNAUI_LAYOUT_MODE_REMOTE);
  ClutterActor *first = zunaui_overlay_bin_new(0, clutter_actor_new(), ZUNAUI_ALIGNMENT_CENTER,
                                               ZUNAUI_ALIGNMENT_CENTER);
  g_object_add_weak_pointer(G_OBJECT(first), reinterpret_cast<gpointer *>(&first));
  clutter_actor_add_child(zstage, first);
  ClutterActor *second = zunaui_overlay_bin_new(0, clutter_actor_new(), ZUNAUI_ALIGNMENT_CENTER,
                                                ZUNAUI_ALIGNMENT_CENTER);
  clutter_actor_add_child(zstage, second);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(zunaui_stage_get_overlay(self()), second);

  zunaui_layout_controller_set_blur(layouts, TRUE);
  EXPECT_EQ(clutter_actor_get_effects(element) != nullptr, TRUE);
  clutter_actor_destroy(second);
  EXPECT_EQ(zunaui_stage_get_overlay(self()), nullptr);
  GList *effects = clutter_actor_get_effects(element);
  EXPECT_EQ(effects, nullptr);
  g_list_free(effects);
}

TEST_F(StageTest, SecondInfobarIsRefused) {
  ClutterActor *first = infobar();
  auto *second = keep(zuna_view_factory_create_infobar_view(factory, zstage));
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*priv->infobar == NULL*");
  zuna_infobar_view_show(second);
  g_test_assert_expected_messages();
  EXPECT_EQ(zunaui_stage_get_infobar(self()), first);
}

TEST_F(StageTest, ChromeFadesWhenThePointerRestsAndReturnsOnMotion) {
  ClutterActor *bar = toolbar();
  motion(100, 100);
  ASSERT_TRUE(run_until([&] { return clutter_actor_get_opacity(bar) == 0; }))
      << "the toolbar never faded";
  // 2 pixels are not a motion; 3 are.
  motion(102, 98);
  spin(50);
  EXPECT_EQ(clutter_actor_get_opacity(bar), 0);
  motion(103, 100);
  EXPECT_EQ(clutter_actor_get_opacity(bar), 255);
}

// A held button keeps the pointer to itself, so no motion reaches the stage meanwhile: the chrome
// stays until it lets go.
TEST_F(StageTest, ChromeStaysWhileAButtonHoldsThePointer) {
  ClutterActor *bar = toolbar();
  ClutterInputDevice *pointer = clutter_device_manager_get_core_device(
      clutter_device_manager_get_default(), CLUTTER_POINTER_DEVICE);
  ASSERT_NE(pointer, nullptr);
  motion(100, 100);
  clutter_input_device_grab(pointer, bar);
  spin(2200);
  EXPECT_EQ(clutter_actor_get_opacity(bar), 255);
  clutter_input_device_ungrab(pointer);
  EXPECT_TRUE(run_until([&] { return clutter_actor_get_opacity(bar) == 0; }))
      << "the chrome never faded once let go";
}

TEST_F(StageTest, ChromeStaysWhileThePointerRestsOverTheInfobar) {
  ClutterActor *bar = toolbar();
  ClutterActor *info = infobar();
  zuna_conference_view_conference_started(view, "Ann", "sip:ann@x", FALSE);
  clutter_actor_show(stage);
  layout();
  ClutterActorBox i = box_of(info);
  ASSERT_GT(i.y2, i.y1);
  motion(100, (i.y1 + i.y2) / 2);
  // Twice the delay plus the fade: the fade started and was stopped.
  spin(3200);
  EXPECT_EQ(clutter_actor_get_opacity(bar), 255);
  EXPECT_EQ(clutter_actor_get_opacity(info), 255);
}

// ---- keys and clicks ---------------------------------------------------------------------------

TEST_F(StageTest, KeysBecomeRequests) {
  const auto ctrl = CLUTTER_CONTROL_MASK;
  const auto none = static_cast<ClutterModifierType>(0);
  const struct {
    ClutterEventType type;
    guint key;
    ClutterModifierType state;
    std::vector<Call> expected;
  } cases[] = {
      {CLUTTER_KEY_PRESS, CLUTTER_KEY_h, ctrl, {{'p', CLUTTER_KEY_h}}},
      {CLUTTER_KEY_RELEASE, CLUTTER_KEY_h, ctrl, {{'r', CLUTTER_KEY_h}}},
      {CLUTTER_KEY_PRESS, CLUTTER_KEY_Left, ctrl, {{'p', CLUTTER_KEY_Left}}},
      {CLUTTER_KEY_RELEASE, CLUTTER_KEY_Left, ctrl, {{'r', CLUTTER_KEY_Left}}},
      // Control's own release still carries Control: the presenter hears it and ends a move.
      {CLUTTER_KEY_RELEASE, CLUTTER_KEY_Control_L, ctrl, {{'r', CLUTTER_KEY_Control_L}}},
      {CLUTTER_KEY_PRESS, CLUTTER_KEY_Left, none, {}},
      {CLUTTER_KEY_PRESS, CLUTTER_KEY_5, none, {{'d', CLUTTER_KEY_5}}},
      {CLUTTER_KEY_PRESS, CLUTTER_KEY_0, none, {{'d', CLUTTER_KEY_0}}},
      {CLUTTER_KEY_PRESS, CLUTTER_KEY_h, none, {}},
      {CLUTTER_KEY_RELEASE, CLUTTER_KEY_5, none, {}},
      {CLUTTER_KEY_PRESS, CLUTTER_KEY_Escape, none, {}},
  };
  for (const auto &c : cases) {
    calls().clear();
    // Not full screen: nothing is consumed, the keys go on to the stage's own handlers.
    EXPECT_FALSE(key(c.type, c.key, c.state)) << c.key;
    EXPECT_EQ(calls(), c.expected) << c.key;
  }
}

TEST_F(StageTest, ToolbarActions) {
  ClutterActor *bar = toolbar();
  int selfview = 0;
  g_signal_connect_swapped(zstage, "selfview-toggle-request",
                           G_CALLBACK(+[](int *n) { ++*n; }), &selfview);
  g_signal_emit_by_name(bar, "button-action", ZUNAUI_TOOLBAR_BUTTON_SELFVIEW);
  EXPECT_EQ(selfview, 1);
  // Without a call the end and presentation buttons ask nothing of anyone.
  g_signal_emit_by_name(bar, "button-action", ZUNAUI_TOOLBAR_BUTTON_END_CONFERENCE);
  g_signal_emit_by_name(bar, "button-action", ZUNAUI_TOOLBAR_BUTTON_PRESENTATION);
  EXPECT_EQ(zunaui_stage_get_overlay(self()), nullptr);
}

// ---- idle ----------------------------------------------------------------------------------------

TEST_F(StageTest, IdleOnceTheLastPosterGoes) {
  int idle = 0;
  g_signal_connect_swapped(zstage, "idle", G_CALLBACK(+[](int *n) { ++*n; }), &idle);
  zuna_conference_view_incoming_hold(view, "Ann", "sip:ann@x");
  spin(50);
  EXPECT_EQ(idle, 0);
  zuna_conference_view_incoming_resume(view);
  EXPECT_TRUE(run_until([&] { return idle == 1; }, 5));
}

TEST_F(StageTest, LeavePosterGoesAfterSixSecondsThenIdle) {
  int idle = 0;
  g_signal_connect_swapped(zstage, "idle", G_CALLBACK(+[](int *n) { ++*n; }), &idle);
  const gint64 start = g_get_monotonic_time();
  zuna_conference_view_conference_ended(view, ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_HANG_UP,
                                        "Ann", "sip:ann@x", nullptr);
  ASSERT_NE(current_poster(), nullptr);
  ASSERT_TRUE(run_until([&] { return idle == 1; }, 30));
  EXPECT_GE(g_get_monotonic_time() - start, 6320 * 1000 - 50 * 1000);
  EXPECT_EQ(count_posters(), 0u);
}

TEST_F(StageTest, NoIdleWhileVideoIsShown) {
  int idle = 0;
  g_signal_connect_swapped(zstage, "idle", G_CALLBACK(+[](int *n) { ++*n; }), &idle);
  ClutterActor *element = zunaui_video_element_new(ZUNAUI_VIDEO_ORIGIN_LOCAL_CAMERA);
  clutter_actor_add_child(zstage, element);
  zuna_conference_view_incoming_hold(view, "Ann", "sip:ann@x");
  zuna_conference_view_incoming_resume(view);
  spin(200);
  EXPECT_EQ(idle, 0);
  clutter_actor_destroy(element);
  EXPECT_TRUE(run_until([&] { return idle == 1; }, 5));
}

// The self view stays on the stage after a call: the window still goes with the call once its
// leave poster has gone, but a self view shown without a call is left alone.
TEST_F(StageTest, SelfViewDoesNotKeepTheWindowAfterTheCall) {
  int idle = 0;
  g_signal_connect_swapped(zstage, "idle", G_CALLBACK(+[](int *n) { ++*n; }), &idle);
  ClutterActor *self_view = zunaui_video_element_new(ZUNAUI_VIDEO_ORIGIN_LOCAL_CAMERA);
  clutter_actor_add_child(zstage, self_view);
  auto *layouts = ZUNAUI_LAYOUT_CONTROLLER(zunaui_stage_get_layout_controller(self()));
  ASSERT_NE(zunaui_layout_controller_get_mode(layouts), ZUNAUI_LAYOUT_MODE_NONE);

  // Alone, a poster that comes and goes does not take the self view's window away.
  zunaui_device_ui_video_grabber_busy(ZUNAUI_DEVICE_UI(zstage), nullptr);
  zunaui_device_ui_video_grabber_restored(ZUNAUI_DEVICE_UI(zstage), 0);
  spin(100);
  EXPECT_EQ(idle, 0);

  Context *context = context_new();
  zunaui_stage_set_context(self(), ZUNAUI_CONFERENCE_CONTEXT(context));
  zuna_conference_view_conference_ended(view, ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_HANG_UP,
                                        "Ann", "sip:ann@x", nullptr);
  zunaui_stage_set_context(self(), nullptr);
  spin(100);
  EXPECT_EQ(idle, 0) << "gone before the leave poster";
  // The poster's end (its fade is timed by LeavePosterGoesAfterSixSecondsThenIdle).
  zuna_conference_view_poster_hide(view, ZUNA_POSTER_CATEGORY_ALL);
  EXPECT_TRUE(run_until([&] { return idle == 1; }, 5)) << "the self view kept the window";

  // Once gone, the self view shown again is a window of its own.
  zunaui_device_ui_video_grabber_busy(ZUNAUI_DEVICE_UI(zstage), nullptr);
  zunaui_device_ui_video_grabber_restored(ZUNAUI_DEVICE_UI(zstage), 0);
  spin(100);
  EXPECT_EQ(idle, 1);
  clutter_actor_destroy(self_view);
  g_object_unref(context);
}

// ---- the call ----------------------------------------------------------------------------------

TEST_F(StageTest, ContextAttachAndDetach) {
  int idle = 0;
  g_signal_connect_swapped(zstage, "idle", G_CALLBACK(+[](int *n) { ++*n; }), &idle);
  Context *first = context_new();
  zunaui_stage_set_context(self(), ZUNAUI_CONFERENCE_CONTEXT(first));
  EXPECT_EQ(first->attached, 1);
  EXPECT_EQ(first->view, view);
  EXPECT_EQ(first->media_ui, ZUNAUI_CONFERENCE_MEDIA_UI(zstage));
  zunaui_conference_media_ui_notify_quality(first->media_ui, TRUE);
  auto *indicators = ZUNAUI_INDICATOR_CONTROLLER(zunaui_stage_get_indicator_controller(self()));
  guint count = 0;
  zunaui_indicator_controller_get_indicators(indicators, &count);
  EXPECT_EQ(count, 1u);

  // The next call: the old context is detached, the indicators go.
  Context *second = context_new();
  zunaui_stage_set_context(self(), ZUNAUI_CONFERENCE_CONTEXT(second));
  EXPECT_EQ(first->detached, 1);
  EXPECT_EQ(second->attached, 1);
  zunaui_indicator_controller_get_indicators(indicators, &count);
  EXPECT_EQ(count, 0u);
  spin(50);
  EXPECT_EQ(idle, 0);

  // The same context again stays attached and alive.
  zunaui_stage_set_context(self(), ZUNAUI_CONFERENCE_CONTEXT(second));
  EXPECT_EQ(second->attached, 2);
  EXPECT_EQ(second->detached, 1);

  zunaui_stage_set_context(self(), nullptr);
  EXPECT_EQ(second->detached, 2);
  EXPECT_TRUE(run_until([&] { return idle == 1; }, 5));
  g_object_unref(first);
  g_object_unref(second);
}

TEST_F(StageTest, StageGoneDetachesItsContext) {
  Context *context = context_new();
  zunaui_stage_set_context(self(), ZUNAUI_CONFERENCE_CONTEXT(context));
  clutter_actor_destroy(zstage);
  EXPECT_EQ(context->detached, 1);
  EXPECT_EQ(context->view, nullptr);
  g_object_unref(context);
}

TEST_F(StageTest, EndRequestsFromToolbarAndRinging) {
  Context *context = context_new();
  zunaui_stage_set_context(self(), ZUNAUI_CONFERENCE_CONTEXT(context));
  ClutterActor *bar = toolbar();
  g_signal_emit_by_name(bar, "button-action", ZUNAUI_TOOLBAR_BUTTON_END_CONFERENCE);
  EXPECT_EQ(context->ended, 1);
  zuna_conference_view_conference_starting(view, "Ann", "sip:ann@x", FALSE);
  g_signal_emit_by_name(current_poster(), "button-action");
  EXPECT_EQ(context->ended, 2);
  zunaui_stage_set_context(self(), nullptr);
  g_object_unref(context);
}

TEST_F(StageTest, PresentationSelectorListsTheSourcesAndStartsOne) {
  Context *context = context_new();
  zunaui_stage_set_context(self(), ZUNAUI_CONFERENCE_CONTEXT(context));
  ClutterActor *bar = toolbar();
  g_signal_emit_by_name(bar, "button-action", ZUNAUI_TOOLBAR_BUTTON_PRESENTATION);
  ClutterActor *overlay = zunaui_stage_get_overlay(self());
  ASSERT_TRUE(ZUNAUI_IS_OVERLAY_BIN(overlay));
  EXPECT_EQ(quark_property(G_OBJECT(overlay), "title-resource"), q("select-presentation"));
  ClutterActor *grid = zunaui_overlay_bin_get_child(ZUNAUI_OVERLAY_BIN(overlay));
  ASSERT_TRUE(ZUNAUI_IS_GRID_VIEW(grid));
  ASSERT_NE(context->control, nullptr);
  Control *control = context->control;
  g_object_ref(control);
  const struct {
    guint id;
    const char *name, *title;
    gboolean sharing;
  } sources[] = {{4097, "Editor", "notes.txt", FALSE}, {8193, "Browser", "News", TRUE}};
  for (guint row = 0; row < 2; row++) {
    ClutterActor *item = zunaui_grid_view_get_item(ZUNAUI_GRID_VIEW(grid), row);
    ASSERT_TRUE(ZUNAUI_IS_PRESENTATION_SOURCE(item)) << row;
    guint id = 0;
    gboolean stop = FALSE;
    g_object_get(item, "id", &id, "stop-button", &stop, nullptr);
    EXPECT_EQ(id, sources[row].id);
    EXPECT_EQ(string_property(G_OBJECT(item), "name"), sources[row].name);
    EXPECT_EQ(string_property(G_OBJECT(item), "title"), sources[row].title);
    EXPECT_EQ(stop, sources[row].sharing);
  }
  // Starting one starts it by its window and closes the selector; the control goes with it.
  g_signal_emit_by_name(zunaui_grid_view_get_item(ZUNAUI_GRID_VIEW(grid), 1),
                        "start-presentation", 8193u);
  EXPECT_EQ(*control->started, (std::vector<gint>{8193}));
  EXPECT_EQ(zunaui_stage_get_overlay(self()), nullptr);
  g_object_unref(control);
  EXPECT_TRUE(run_until([&] { return context->control == nullptr; }, 5))
      << "the presentation control outlived its selector";

  // Stopping from a new selector.
  g_signal_emit_by_name(bar, "button-action", ZUNAUI_TOOLBAR_BUTTON_PRESENTATION);
  grid = zunaui_overlay_bin_get_child(ZUNAUI_OVERLAY_BIN(zunaui_stage_get_overlay(self())));
  control = context->control;
  g_object_ref(control);
  g_signal_emit_by_name(zunaui_grid_view_get_item(ZUNAUI_GRID_VIEW(grid), 1),
                        "stop-presentation", 8193u);
  EXPECT_EQ(control->stopped, 1);
  EXPECT_EQ(zunaui_stage_get_overlay(self()), nullptr);
  g_object_unref(control);
  zunaui_stage_set_context(self(), nullptr);
  g_object_unref(context);
}

TEST_F(StageTest, MediaUiPosters) {
  // The media notices are those of the call attached.
  Context *context = context_new();
  zunaui_stage_set_context(self(), ZUNAUI_CONFERENCE_CONTEXT(context));
  auto *ui = ZUNAUI_CONFERENCE_MEDIA_UI(zstage);
  auto title = [&] {
    ClutterActor *p = current_poster();
    return p ? quark_property(G_OBJECT(p), "title-resource") : 0;
  };
  zunaui_conference_media_ui_notify_farend_camera_mute(ui, TRUE);
  EXPECT_EQ(title(), q("no-incoming-video"));
  zunaui_conference_media_ui_notify_farend_camera_mute(ui, TRUE);
  EXPECT_EQ(count_posters(), 1u);
  zunaui_conference_media_ui_notify_farend_camera_mute(ui, FALSE);
  EXPECT_EQ(count_posters(), 0u);

  zunaui_conference_media_ui_notify_farend_audio_only(ui, TRUE, FALSE);
  EXPECT_EQ(quark_property(G_OBJECT(current_poster()), "text-resource"), 0u);
  EXPECT_EQ(title(), q("audio-call"));
  zunaui_conference_media_ui_notify_farend_audio_only(ui, TRUE, TRUE);
  EXPECT_EQ(count_posters(), 1u);
  EXPECT_EQ(quark_property(G_OBJECT(current_poster()), "text-resource"), q("call-downscaled"));
  zunaui_conference_media_ui_notify_farend_audio_only(ui, FALSE, TRUE);
  EXPECT_EQ(count_posters(), 0u);

  zunaui_conference_media_ui_notify_presentation_denied(ui);
  zunaui_conference_media_ui_notify_presentation_denied(ui);
  EXPECT_EQ(count_posters(), 1u);
  EXPECT_EQ(title(), q("presentation-failed"));
  zunaui_stage_set_context(self(), nullptr);
  g_object_unref(context);
}

// The presenter queues the media notices to the stage: the far end's camera going quiet just
// before its hang-up comes out of one turn of events as a notice queued, then the call's end.
// Run after the end, the notice shows nothing, so once the leave poster goes the stage is idle
// (and the window hides).
TEST_F(StageTest, AMediaNoticeQueuedJustBeforeTheEndLeavesNoPosterAfterIt) {
  const struct {
    const char *what;
    std::function<void(ZunauiConferenceMediaUi *)> queue;
  } notices[] = {
      {"far camera muted",
       [](ZunauiConferenceMediaUi *ui) {
         zunaui_threads_invoke_async(
             G_CALLBACK(zunaui_conference_media_ui_notify_farend_camera_mute),
             ZUNAUI_TYPE_CONFERENCE_MEDIA_UI, ui, G_TYPE_BOOLEAN, TRUE, G_TYPE_INVALID);
       }},
      {"audio only",
       [](ZunauiConferenceMediaUi *ui) {
         zunaui_threads_invoke_async(
             G_CALLBACK(zunaui_conference_media_ui_notify_farend_audio_only),
             ZUNAUI_TYPE_CONFERENCE_MEDIA_UI, ui, G_TYPE_BOOLEAN, TRUE, G_TYPE_BOOLEAN, FALSE,
             G_TYPE_INVALID);
       }},
      {"presentation denied",
       [](ZunauiConferenceMediaUi *ui) {
         zunaui_threads_invoke_async(
             G_CALLBACK(zunaui_conference_media_ui_notify_presentation_denied),
             ZUNAUI_TYPE_CONFERENCE_MEDIA_UI, ui, G_TYPE_INVALID);
       }},
  };
  int idle = 0;
  g_signal_connect_swapped(zstage, "idle", G_CALLBACK(+[](int *n) { ++*n; }), &idle);
  for (const auto &notice : notices) {
    SCOPED_TRACE(notice.what);
    idle = 0;
    Context *context = context_new();
    zunaui_stage_set_context(self(), ZUNAUI_CONFERENCE_CONTEXT(context));
    notice.queue(context->media_ui);
    // The end in the same turn: the view's end, then the window's teardown.
    zuna_conference_view_conference_ended(view, ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_HANG_UP,
                                          "Ann", "sip:ann@x", nullptr);
    zunaui_stage_set_context(self(), nullptr);
    bool ran = false;
    zunaui_threads_invoke_async(G_CALLBACK(+[](bool *flag) { *flag = true; }), G_TYPE_POINTER,
                                &ran, G_TYPE_INVALID);
    ASSERT_TRUE(run_until([&] { return ran; }, 5));
    EXPECT_EQ(count_posters(), 1u);
    ClutterActor *poster = current_poster();
    ASSERT_NE(poster, nullptr);
    EXPECT_STREQ(clutter_actor_get_name(poster), "poster-ended");
    // The leave poster's fade ends (without waiting its 6 s).
    clutter_actor_destroy(poster);
    EXPECT_TRUE(run_until([&] { return idle == 1; }, 5));
    EXPECT_EQ(count_posters(), 0u);
    g_object_unref(context);
  }
}

TEST_F(StageTest, QualityIndicators) {
  auto *ui = ZUNAUI_CONFERENCE_MEDIA_UI(zstage);
  auto *indicators = ZUNAUI_INDICATOR_CONTROLLER(zunaui_stage_get_indicator_controller(self()));
  for (gboolean low : {gboolean(TRUE), gboolean(FALSE)}) {
    zunaui_conference_media_ui_notify_quality(ui, low);
    guint count = 0;
    GList *list = zunaui_indicator_controller_get_indicators(indicators, &count);
    // Low and ok share a place: the new one replaces the old.
    ASSERT_EQ(count, 1u) << low;
    EXPECT_EQ(quark_property(G_OBJECT(list->data), "string-resource"),
              q(low ? "quality-low" : "quality-ok"));
    EXPECT_EQ(clutter_actor_get_parent(CLUTTER_ACTOR(list->data)), zstage);
  }
}

TEST_F(StageTest, DeviceUiPosters) {
  auto *ui = ZUNAUI_DEVICE_UI(zstage);
  const ZunauiDeviceDetails details = {-1, 0, 0};
  const struct {
    std::function<void()> call;
    const char *title;  // NULL: no poster
  } cases[] = {
      {[&] { zunaui_device_ui_video_grabber_not_found(ui); }, "camera-not-found-title"},
      {[&] { zunaui_device_ui_video_grabber_busy(ui, &details); }, "camera-busy-title"},
      {[&] { zunaui_device_ui_video_grabber_error(ui, &details); }, "camera-read-error-title"},
      {[&] { zunaui_device_ui_video_grabber_restored(ui, 0); }, nullptr},
      {[&] { zunaui_device_ui_audio_grabber_not_found(ui); }, nullptr},
      {[&] { zunaui_device_ui_audio_grabber_error(ui, &details); }, nullptr},
      {[&] { zunaui_device_ui_audio_grabber_restored(ui, 0); }, nullptr},
  };
  for (const auto &c : cases) {
    c.call();
    ClutterActor *poster = current_poster();
    if (c.title) {
      // Each camera report replaces the one before.
      ASSERT_NE(poster, nullptr) << c.title;
      EXPECT_EQ(count_posters(), 1u) << c.title;
      EXPECT_EQ(quark_property(G_OBJECT(poster), "title-resource"), q(c.title));
    } else {
      EXPECT_EQ(poster, nullptr);
    }
  }
}

TEST_F(StageTest, VideoStreamsGoOntoTheStage) {
  int idle = 0;
  g_signal_connect_swapped(zstage, "idle", G_CALLBACK(+[](int *n) { ++*n; }), &idle);
  ZunauiVideoStreamFactory *streams = zunaui_stage_get_video_stream_factory(self());
  EXPECT_EQ(G_OBJECT(streams), G_OBJECT(zstage));
  auto *layouts = ZUNAUI_LAYOUT_CONTROLLER(zunaui_stage_get_layout_controller(self()));
  ZunauiVideoStream *remote = zunaui_video_stream_factory_create_video_stream(
      streams, ZUNAUI_VIDEO_ORIGIN_REMOTE_CAMERA);
  ZunauiVideoStream *local = zunaui_video_stream_factory_create_video_stream(
      streams, ZUNAUI_VIDEO_ORIGIN_LOCAL_CAMERA);
  ASSERT_NE(remote, nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(clutter_actor_get_parent(zunaui_video_stream_get_element(remote)), zstage);
  EXPECT_EQ(zunaui_layout_controller_get_mode(layouts), ZUNAUI_LAYOUT_MODE_REMOTE);
  g_object_unref(remote);
  EXPECT_EQ(zunaui_layout_controller_get_mode(layouts), ZUNAUI_LAYOUT_MODE_SELFVIEW);
  g_object_unref(local);
  EXPECT_EQ(zunaui_layout_controller_get_mode(layouts), ZUNAUI_LAYOUT_MODE_NONE);
  EXPECT_TRUE(run_until([&] { return idle == 1; }, 5));
  g_object_unref(streams);
}

// ---- view factory --------------------------------------------------------------------------------

TEST_F(StageTest, ViewFactoryMakesEachViewInsideTheStage) {
  const struct {
    const char *name;
    std::function<ClutterActor *()> make_and_show;
    std::function<ClutterActor *()> held;
  } cases[] = {
      {"toolbar", [&] { return toolbar(); }, [&] { return zunaui_stage_get_toolbar(self()); }},
      {"infobar", [&] { return infobar(); }, [&] { return zunaui_stage_get_infobar(self()); }},
      {"keypad",
       [&] {
         auto *v = keep(zuna_view_factory_create_keypad_view(factory, zstage));
         zuna_keypad_view_show(v);
         return CLUTTER_ACTOR(v);
       },
       [&] { return zunaui_stage_get_keypad(self()); }},
      {"fecc",
       [&] {
         auto *v = keep(zuna_view_factory_create_fecc_view(factory, zstage));
         zuna_fecc_view_show(v);
         return CLUTTER_ACTOR(v);
       },
       [&] { return zunaui_stage_get_fecc(self()); }},
      {"info",
       [&] {
         auto *v = keep(zuna_view_factory_create_info_view(factory, zstage));
         zuna_info_view_show(v);
         return CLUTTER_ACTOR(v);
       },
       [&] { return zunaui_stage_get_overlay(self()); }},
      {"hold",
       [&] {
         auto *v = keep(zuna_view_factory_create_hold_view(factory, zstage));
         zuna_hold_view_show(v);
         return CLUTTER_ACTOR(v);
       },
       [&]() -> ClutterActor * {
         GList *l = zunaui_indicator_controller_get_indicators(
             ZUNAUI_INDICATOR_CONTROLLER(zunaui_stage_get_indicator_controller(self())),
             nullptr);
         return l ? CLUTTER_ACTOR(g_list_last(l)->data) : nullptr;
       }},
  };
  for (const auto &c : cases) {
    ClutterActor *actor = c.make_and_show();
    ASSERT_NE(actor, nullptr) << c.name;
    EXPECT_EQ(clutter_actor_get_parent(actor), zstage) << c.name;
    EXPECT_EQ(c.held(), actor) << c.name;
  }
  // The info panel is titled "conference-info".
  EXPECT_EQ(quark_property(G_OBJECT(zunaui_stage_get_overlay(self())), "title-resource"),
            q("conference-info"));
}

TEST_F(StageTest, ViewFactoryIndicators) {
  auto *indicators = ZUNAUI_INDICATOR_CONTROLLER(zunaui_stage_get_indicator_controller(self()));
  for (guint kind = 0; kind < 10; kind++) {
    ZunaView *indicator = zuna_view_factory_create_indicator(factory, zstage, kind);
    ASSERT_TRUE(ZUNAUI_IS_INDICATOR(indicator)) << kind;
    zuna_view_show(indicator);
    EXPECT_EQ(clutter_actor_get_parent(CLUTTER_ACTOR(indicator)), zstage) << kind;
    GList *list = zunaui_indicator_controller_get_indicators(indicators, nullptr);
    EXPECT_NE(g_list_find(list, indicator), nullptr) << kind;
    // The stage holds it now.
    g_object_unref(indicator);
  }
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*Unable to create indicator*");
  EXPECT_EQ(zuna_view_factory_create_indicator(factory, zstage, 10), nullptr);
  g_test_assert_expected_messages();
}

TEST_F(StageTest, ViewEntriesRefuseOtherThreads) {
  // Announced before the thread starts: it may complain at once.
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*zunaui_threads_is_main_thread*");
  GThread *thread = g_thread_new("other", [](gpointer data) -> gpointer {
    auto *v = static_cast<ZunaConferenceView *>(data);
    zuna_conference_view_poster_show(v, ZUNA_POSTER_HOLD, "Ann", nullptr);
    return nullptr;
  }, view);
  g_thread_join(thread);
  g_test_assert_expected_messages();
  EXPECT_EQ(count_posters(), 0u);
}

// ---- full screen through the window, under openbox -------------------------------------------------

class StageWindowTest : public StageTest {};

TEST_F(StageWindowTest, DoubleClickTogglesFullScreenAndEscapeOrADigitLeaves) {
  kez_test::Openbox wm;
  const bool wm_up = wm.start(20000);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget *embed = gtk_clutter_embed_new();
  gtk_container_add(GTK_CONTAINER(window), embed);
  ClutterActor *host = gtk_clutter_embed_get_stage(GTK_CLUTTER_EMBED(embed));
  ClutterActor *call = zunaui_stage_new();
  clutter_actor_add_child(host, call);
  zuna_conference_view_set_presenter(ZUNA_CONFERENCE_VIEW(call),
                                     ZUNA_INTERFACE_CONFERENCE_PRESENTER(presenter));
  int on = 0, off = 0;
  g_signal_connect_swapped(call, "fullscreen", G_CALLBACK(+[](int *n) { ++*n; }), &on);
  g_signal_connect_swapped(call, "unfullscreen", G_CALLBACK(+[](int *n) { ++*n; }), &off);
  gtk_widget_show_all(window);
  ASSERT_TRUE(run_until([&] { return clutter_actor_is_mapped(call); }));
  // The stage fills the embed's stage and has the keys.
  EXPECT_EQ(clutter_stage_get_key_focus(CLUTTER_STAGE(host)), call);

  auto send = [&](ClutterEvent *event) {
    clutter_event_set_stage(event, CLUTTER_STAGE(host));
    clutter_event_set_source(event, call);
    gboolean handled = clutter_actor_event(call, event, FALSE);
    clutter_event_free(event);
    return handled;
  };
  auto double_click = [&] {
    ClutterEvent *event = clutter_event_new(CLUTTER_BUTTON_RELEASE);
    clutter_event_set_button(event, 1);
    event->button.click_count = 2;
    return send(event);
  };
  auto press = [&](guint keyval) {
    ClutterEvent *event = clutter_event_new(CLUTTER_KEY_PRESS);
    clutter_event_set_key_symbol(event, keyval);
    return send(event);
  };

  if (wm_up) {
    EXPECT_TRUE(double_click());
    EXPECT_TRUE(run_until([&] { return on == 1; }, 10)) << "no full screen";
    EXPECT_TRUE(zunaui_stage_get_fullscreen(ZUNAUI_STAGE(call)));
    EXPECT_TRUE(press(CLUTTER_KEY_Escape));
    EXPECT_TRUE(run_until([&] { return off == 1; }, 10)) << "Escape did not leave";

    EXPECT_TRUE(double_click());
    EXPECT_TRUE(run_until([&] { return on == 2; }, 10));
    calls().clear();
    EXPECT_TRUE(press(CLUTTER_KEY_7));
    EXPECT_TRUE(run_until([&] { return off == 2; }, 10)) << "a digit did not leave";
    EXPECT_EQ(calls(), (std::vector<Call>{{'d', CLUTTER_KEY_7}}));
  }
  gtk_widget_destroy(window);
  wm.stop();
  ASSERT_TRUE(wm_up) << "openbox did not come up";
}

}  // namespace
