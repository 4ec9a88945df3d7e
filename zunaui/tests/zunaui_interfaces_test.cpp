// The view and presenter contracts: every interface is registered once with GObject as its
// prerequisite, its slots sit in the designed order, and the public functions reach the
// implementation's slot with the arguments unchanged.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "zunaui-conference-view.h"
#include "zunaui-view-factory.h"

namespace
{

struct Contract {
  GType (*get_type)(void);
  const char *name;
  size_t struct_size;
  size_t slots;
};

const Contract kContracts[] = {
    {zuna_conference_view_get_type, "ZunaConferenceView", sizeof(ZunaConferenceViewInterface), 13},
    {zuna_interface_conference_presenter_get_type, "ZunaInterfaceConferencePresenter",
     sizeof(ZunaInterfaceConferencePresenterInterface), 4},
    {zuna_view_factory_get_type, "ZunaViewFactory", sizeof(ZunaViewFactoryInterface), 7},
    {zuna_view_get_type, "ZunaView", sizeof(ZunaViewInterface), 2},
    {zuna_toolbar_view_get_type, "ZunaToolbarView", sizeof(ZunaToolbarViewInterface), 8},
    {zuna_interface_toolbar_presenter_get_type, "ZunaInterfaceToolbarPresenter",
     sizeof(ZunaInterfaceToolbarPresenterInterface), 4},
    {zuna_info_view_get_type, "ZunaInfoView", sizeof(ZunaInfoViewInterface), 7},
    {zuna_interface_info_presenter_get_type, "ZunaInterfaceInfoPresenter",
     sizeof(ZunaInterfaceInfoPresenterInterface), 1},
    {zuna_keypad_view_get_type, "ZunaKeypadView", sizeof(ZunaKeypadViewInterface), 3},
    {zuna_interface_keypad_presenter_get_type, "ZunaInterfaceKeypadPresenter",
     sizeof(ZunaInterfaceKeypadPresenterInterface), 2},
    {zuna_infobar_view_get_type, "ZunaInfobarView", sizeof(ZunaInfobarViewInterface), 5},
    {zuna_interface_infobar_presenter_get_type, "ZunaInterfaceInfobarPresenter",
     sizeof(ZunaInterfaceInfobarPresenterInterface), 3},
    {zuna_fecc_view_get_type, "ZunaFeccView", sizeof(ZunaFeccViewInterface), 3},
    {zuna_interface_fecc_presenter_get_type, "ZunaInterfaceFeccPresenter",
     sizeof(ZunaInterfaceFeccPresenterInterface), 2},
    {zuna_hold_view_get_type, "ZunaHoldView", sizeof(ZunaHoldViewInterface), 5},
    {zuna_interface_hold_presenter_get_type, "ZunaInterfaceHoldPresenter",
     sizeof(ZunaInterfaceHoldPresenterInterface), 3},
};

TEST(ZunaInterfaces, RegisteredOnceWithTheirSlots)
{
  for (const Contract &c : kContracts) {
    GType type = c.get_type();
    EXPECT_TRUE(G_TYPE_IS_INTERFACE(type)) << c.name;
    EXPECT_STREQ(g_type_name(type), c.name);
    EXPECT_EQ(type, c.get_type()) << c.name;
    guint n = 0;
    GType *prerequisites = g_type_interface_prerequisites(type, &n);
    ASSERT_EQ(n, 1u) << c.name;
    EXPECT_EQ(prerequisites[0], G_TYPE_OBJECT) << c.name;
    g_free(prerequisites);
    EXPECT_EQ(c.struct_size, sizeof(GTypeInterface) + c.slots * sizeof(gpointer)) << c.name;
  }
  // Spot checks of the order where a reordering would still compile.
  EXPECT_EQ(offsetof(ZunaConferenceViewInterface, poster_hide),
            sizeof(GTypeInterface) + 12 * sizeof(gpointer));
  EXPECT_EQ(offsetof(ZunaConferenceViewInterface, conference_transfer),
            sizeof(GTypeInterface) + 3 * sizeof(gpointer));
  EXPECT_EQ(offsetof(ZunaToolbarViewInterface, speaker_volume),
            sizeof(GTypeInterface) + 7 * sizeof(gpointer));
  EXPECT_EQ(offsetof(ZunaViewFactoryInterface, create_indicator),
            sizeof(GTypeInterface) + 6 * sizeof(gpointer));
  EXPECT_EQ(offsetof(ZunaInfobarViewInterface, reset_toggles),
            sizeof(GTypeInterface) + 4 * sizeof(gpointer));
}

// A conference view and a toolbar presenter that record what reached them.
struct TestRecorder {
  GObject parent;
};
struct TestRecorderClass {
  GObjectClass parent_class;
};

std::vector<std::string> calls;

void recorder_conference_ended(ZunaConferenceView *, ZunaConferenceViewLeaveState state,
                               const gchar *name, const gchar *uri, const gchar *reason)
{
  calls.push_back("ended " + std::to_string(state) + " " + name + " " + uri + " " + reason);
}
void recorder_poster_hide(ZunaConferenceView *, ZunaPosterCategory categories)
{
  calls.push_back("poster_hide " + std::to_string(static_cast<guint>(categories)));
}
void recorder_poster_show(ZunaConferenceView *, ZunaPoster poster, const gchar *a, const gchar *b)
{
  calls.push_back("poster_show " + std::to_string(poster) + " " + a + " " + b);
}
void recorder_iface_init(ZunaConferenceViewInterface *iface)
{
  iface->conference_ended = recorder_conference_ended;
  iface->poster_hide = recorder_poster_hide;
  iface->poster_show = recorder_poster_show;
}
gboolean recorder_keypad_toggle(ZunaInterfaceInfobarPresenter *)
{
  calls.push_back("keypad_toggle");
  return TRUE;
}
void recorder_infobar_iface_init(ZunaInterfaceInfobarPresenterInterface *iface)
{
  iface->keypad_toggle = recorder_keypad_toggle;
}

G_DEFINE_TYPE_WITH_CODE(TestRecorder, test_recorder, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_CONFERENCE_VIEW, recorder_iface_init)
                            G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_INFOBAR_PRESENTER,
                                                  recorder_infobar_iface_init))
void test_recorder_class_init(TestRecorderClass *) {}
void test_recorder_init(TestRecorder *) {}

TEST(ZunaInterfaces, PublicFunctionsReachTheSlotUnchanged)
{
  calls.clear();
  GObject *recorder = G_OBJECT(g_object_new(test_recorder_get_type(), nullptr));
  zuna_conference_view_conference_ended(ZUNA_CONFERENCE_VIEW(recorder),
                                        ZUNA_CONFERENCE_VIEW_LEAVE_STATE_REMOTE_BUSY, "Ann",
                                        "sip:ann@example.org", "busy here");
  zuna_conference_view_poster_hide(ZUNA_CONFERENCE_VIEW(recorder), ZUNA_POSTER_CATEGORY_ALL);
  zuna_conference_view_poster_show(ZUNA_CONFERENCE_VIEW(recorder), ZUNA_POSTER_CAMERA_BUSY, "one",
                                   "two");
  EXPECT_TRUE(
      zuna_interface_infobar_presenter_keypad_toggle(ZUNA_INTERFACE_INFOBAR_PRESENTER(recorder)));
  const std::vector<std::string> expected = {"ended 11 Ann sip:ann@example.org busy here",
                                             "poster_hide 4294967295", "poster_show 14 one two",
                                             "keypad_toggle"};
  EXPECT_EQ(calls, expected);
  g_object_unref(recorder);
}

} // namespace
