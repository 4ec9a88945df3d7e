// One template, nine layouts: each type's class data is its row of the table below.

#include "zunaui-conference-layouts.h"

#include "zunaui-video-element.h"

namespace {

// Fractions along an axis of the view, so an inset sits 5% in from an edge whatever the size. The
// y axis grows downwards, which is why both corner helpers pass kFar as y.
constexpr gfloat kNear = 0.05f, kFar = 0.95f;

struct Inset {
  guint origin;
  gfloat anchor_x, anchor_y;
};

// One layout's fixed description. insets has room for two, and n_insets tells how many are filled.
// The unused slots are zeroed, and 0 is a real origin, so a search must stop at n_insets or it
// would match an empty slot.
struct Member {
  const char *type_name;
  guint main;
  Inset insets[2];
  guint n_insets;
};

// The lower-left corner, and the lower-right.
constexpr Inset kLeft(guint origin) { return {origin, kNear, kFar}; }
constexpr Inset kRight(guint origin) { return {origin, kFar, kFar}; }

// These values index kMembers, so the order here must be the order of the rows there. N_MEMBERS
// must stay last because it sizes both the table and the array of registered types.
enum {
  SELFVIEW,
  REMOTE_REMOTE_MAIN,
  REMOTE_LOCAL_MAIN,
  DUO_REMOTE_DUO,
  DUO_REMOTE_MAIN,
  DUO_LOCAL_MAIN,
  DUO_OUT_REMOTE_MAIN,
  DUO_OUT_LOCAL_DUO,
  DUO_OUT_LOCAL_MAIN,
  N_MEMBERS
};

// Each row holds the type name, the main origin, the insets and their count, which must be kept in
// step by hand. For example, REMOTE_REMOTE_MAIN shows origin 2 large with origin 0 lower left, and
// refuses origins 1 and 3.
const Member kMembers[N_MEMBERS] = {
    {"ZunauiSelfviewModeLayout", 0, {}, 0},
    {"ZunauiRemoteModeRemoteMainLayout", 2, {kLeft(0)}, 1},
    {"ZunauiRemoteModeLocalMainLayout", 0, {kLeft(2)}, 1},
    {"ZunauiDuoModeRemoteDuoLayout", 3, {kRight(0), kLeft(2)}, 2},
    {"ZunauiDuoModeRemoteMainLayout", 2, {kRight(0), kLeft(3)}, 2},
    {"ZunauiDuoModeLocalMainLayout", 0, {kRight(2), kLeft(3)}, 2},
    {"ZunauiDuoOutModeRemoteMainLayout", 2, {kRight(0), kLeft(1)}, 2},
    {"ZunauiDuoOutModeLocalDuoLayout", 1, {kRight(0), kLeft(2)}, 2},
    {"ZunauiDuoOutModeLocalMainLayout", 0, {kLeft(1), kRight(2)}, 2},
};

// Type data is looked up on the instance's exact type and is not inherited. A type derived from
// one of these would get null here, and the callers use the result without a check.
const Member *member_of(gpointer instance) {
  return static_cast<const Member *>(
      g_type_get_qdata(G_TYPE_FROM_INSTANCE(instance), g_quark_from_static_string("zunaui-member")));
}

// Returns null both for the main origin and for a refused one, so callers test for the main origin
// first.
const Inset *inset_of(const Member *m, guint origin) {
  for (guint i = 0; i < m->n_insets; i++)
    if (m->insets[i].origin == origin)
      return &m->insets[i];
  return nullptr;
}

// Accepts or refuses an actor for this layout. FALSE means that it is no video element or that its
// origin is neither the main one nor an inset.
gboolean setup_child_element(ZunauiLayoutManager *layout, ClutterActor *actor) {
  if (!ZUNAUI_IS_VIDEO_ELEMENT(actor))
    return FALSE;
  auto *element = ZUNAUI_VIDEO_ELEMENT(actor);
  const Member *m = member_of(layout);
  const guint origin = zunaui_video_element_get_origin(element);
  if (origin == m->main) {
    // A former inset must not keep its corner anchor as the main picture.
    zunaui_video_element_reset_anchor(element);
    return TRUE;
  }
  if (const Inset *inset = inset_of(m, origin)) {
    zunaui_video_element_set_anchor_fraction(element, inset->anchor_x, inset->anchor_y);
    return TRUE;
  }
  return FALSE;
}

// A child with a refused origin matches neither branch and gets no allocation from this layout.
void allocate_child(ZunauiLayoutManager *layout, const ClutterActorBox *box,
                    ClutterAllocationFlags flags, const ZunauiChildInfo *child) {
  const Member *m = member_of(layout);
  if (child->origin == m->main)
    zunaui_layout_manager_allocate_fitted(child, box, flags);
  else if (inset_of(m, child->origin))
    zunaui_layout_manager_allocate_inset(child, box, flags);
}

// Only raises flags and clears none, so the caller must pass info with its starting values set.
// The self view has no insets, and there a non-main origin leaves info untouched.
void query_video_origin(ZunauiLayoutManager *layout, ZunauiVideoOrigin origin,
                        ZunauiChildAppearance *info) {
  const Member *m = member_of(layout);
  if (origin == m->main) {
    info->focus = TRUE;
  } else if (m->n_insets > 0) {
    // Every other origin, refused ones too: the answer is about how they would look.
    info->drop_shadow = TRUE;
    info->draggable = TRUE;
  }
}

// Puts the main origin first and ranks the others as equal. With main 2, the pair (2, 0) gives -1,
// (0, 2) gives 1 and (0, 3) gives 0.
gint compare_origins(ZunauiLayoutManager *layout, ZunauiVideoOrigin a, ZunauiVideoOrigin b) {
  const Member *m = member_of(layout);
  if (a == b)
    return 0;
  if (a == m->main)
    return -1;
  if (b == m->main)
    return 1;
  return 0;
}

// The same four functions serve all nine types. What sets the types apart is the row that
// member_of finds at each call.
void member_class_init(gpointer klass, gpointer) {
  auto *lc = static_cast<ZunauiLayoutManagerClass *>(klass);
  lc->allocate_child = allocate_child;
  lc->setup_child_element = setup_child_element;
  lc->query_video_origin = query_video_origin;
  lc->compare_origins = compare_origins;
}

// Registers the type on first request and returns the stored id afterwards. The once guard keeps
// two threads from registering the same name twice.
GType member_type(guint index) {
  static gsize types[N_MEMBERS];
  if (g_once_init_enter(&types[index])) {
    // The new types add no fields of their own, so they take the parent's class and instance sizes
    // as they are.
    GTypeQuery query;
    g_type_query(ZUNAUI_TYPE_LAYOUT_MANAGER, &query);
    GTypeInfo info = {};
    info.class_size = static_cast<guint16>(query.class_size);
    info.class_init = member_class_init;
    info.instance_size = static_cast<guint16>(query.instance_size);
    GType type = g_type_register_static(ZUNAUI_TYPE_LAYOUT_MANAGER, kMembers[index].type_name,
                                        &info, static_cast<GTypeFlags>(0));
    // The row has to be attached before g_once_init_leave publishes the type, or another thread
    // could create an instance whose member_of finds nothing. The const is cast away just to fit
    // the call, since member_of reads the row back as const.
    g_type_set_qdata(type, g_quark_from_static_string("zunaui-member"),
                     const_cast<Member *>(&kMembers[index]));
    g_once_init_leave(&types[index], type);
  }
  return types[index];
}

ZunauiLayoutManager *member_new(guint index) {
  return ZUNAUI_LAYOUT_MANAGER(g_object_new(member_type(index), nullptr));
}

}  // namespace

// Defines the pair of public functions that the header declares for one layout, with the given
// table index built in.
#define ZUNAUI_CONFERENCE_LAYOUT(func, index)                                       \
  GType zunaui_##func##_get_type(void) { return member_type(index); }               \
  ZunauiLayoutManager *zunaui_##func##_new(void) { return member_new(index); }

// The function name and the index are matched by hand. A wrong pairing would still compile and
// give the caller another layout.
ZUNAUI_CONFERENCE_LAYOUT(selfview_mode_layout, SELFVIEW)
ZUNAUI_CONFERENCE_LAYOUT(remote_mode_remote_main_layout, REMOTE_REMOTE_MAIN)
ZUNAUI_CONFERENCE_LAYOUT(remote_mode_local_main_layout, REMOTE_LOCAL_MAIN)
ZUNAUI_CONFERENCE_LAYOUT(duo_mode_remote_duo_layout, DUO_REMOTE_DUO)
ZUNAUI_CONFERENCE_LAYOUT(duo_mode_remote_main_layout, DUO_REMOTE_MAIN)
ZUNAUI_CONFERENCE_LAYOUT(duo_mode_local_main_layout, DUO_LOCAL_MAIN)
ZUNAUI_CONFERENCE_LAYOUT(duo_out_mode_remote_main_layout, DUO_OUT_REMOTE_MAIN)
ZUNAUI_CONFERENCE_LAYOUT(duo_out_mode_local_duo_layout, DUO_OUT_LOCAL_DUO)
ZUNAUI_CONFERENCE_LAYOUT(duo_out_mode_local_main_layout, DUO_OUT_LOCAL_MAIN)
