// Nothing is clamped while the object is being constructed: the properties arrive one by one
// and only their final combination is pulled into range.

#include "zunaui-adjustment.h"

#include <algorithm>

#include <cmath>

#include "zunaui-check.h"

namespace {

enum {
  PROP_0,
  PROP_VALUE,
  PROP_LOWER,
  PROP_UPPER,
  PROP_SMALL_STEP,
  PROP_BIG_STEP,
  PROP_PAGE_SIZE,
  N_PROPS
};
GParamSpec *props[N_PROPS];

enum { SIGNAL_CHANGED, N_SIGNALS };
guint signals[N_SIGNALS];

}  // namespace

typedef struct {
  gboolean constructing;
  gdouble value, lower, upper, small_step, big_step, page_size;
} ZunauiAdjustmentPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiAdjustment, zunaui_adjustment, G_TYPE_OBJECT)

static ZunauiAdjustmentPrivate *adjustment_priv(ZunauiAdjustment *self) {
  return static_cast<ZunauiAdjustmentPrivate *>(zunaui_adjustment_get_instance_private(self));
}

// Pulls the value into the window (a, b), in the designed order of tests.
static void clamp_range(ZunauiAdjustment *self, gdouble a, gdouble b) {
  ZunauiAdjustmentPrivate *priv = adjustment_priv(self);
  gdouble a2 = a, b2 = b;
  if (a > priv->upper - priv->page_size)
    a2 = priv->upper - priv->page_size;
  else if (a < priv->lower)
    a2 = priv->lower;
  if (b > priv->upper)
    b2 = priv->upper;
  else if (b < priv->lower + priv->page_size)
    b2 = priv->lower + priv->page_size;
  gboolean moved = FALSE;
  if (priv->value + priv->page_size > b2) {
    priv->value = b2 - priv->page_size;
    moved = TRUE;
  }
  if (a2 > priv->value) {
    priv->value = a2;
    moved = TRUE;
  }
  if (moved)
    g_object_notify_by_pspec(G_OBJECT(self), props[PROP_VALUE]);
}

// Stores one of the five bounds; FALSE when it did not change.
static gboolean set_bound(ZunauiAdjustment *self, guint id, gdouble *field, gdouble value) {
  if (*field == value)
    return FALSE;
  *field = value;
  g_signal_emit(self, signals[SIGNAL_CHANGED], 0);
  g_object_notify_by_pspec(G_OBJECT(self), props[id]);
  ZunauiAdjustmentPrivate *priv = adjustment_priv(self);
  if ((id == PROP_LOWER || id == PROP_UPPER || id == PROP_PAGE_SIZE) && !priv->constructing)
    clamp_range(self, priv->lower, priv->upper);
  return TRUE;
}

static void zunaui_adjustment_set_property(GObject *object, guint id, const GValue *value,
                                           GParamSpec *pspec) {
  auto *self = ZUNAUI_ADJUSTMENT(object);
  ZunauiAdjustmentPrivate *priv = adjustment_priv(self);
  gdouble v = 0;
  if (id > PROP_0 && id < N_PROPS)
    v = g_value_get_double(value);
  switch (id) {
    case PROP_VALUE:
      zunaui_adjustment_set_value(self, v);
      break;
    case PROP_LOWER:
      set_bound(self, id, &priv->lower, v);
      break;
    case PROP_UPPER:
      set_bound(self, id, &priv->upper, v);
      break;
    case PROP_SMALL_STEP:
      set_bound(self, id, &priv->small_step, v);
      break;
    case PROP_BIG_STEP:
      set_bound(self, id, &priv->big_step, v);
      break;
    case PROP_PAGE_SIZE:
      set_bound(self, id, &priv->page_size, v);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_adjustment_get_property(GObject *object, guint id, GValue *value,
                                           GParamSpec *pspec) {
  ZunauiAdjustmentPrivate *priv = adjustment_priv(ZUNAUI_ADJUSTMENT(object));
  const gdouble fields[N_PROPS] = {0,           priv->value,    priv->lower,    priv->upper,
                                   priv->small_step, priv->big_step, priv->page_size};
  if (id > PROP_0 && id < N_PROPS)
    g_value_set_double(value, fields[id]);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void zunaui_adjustment_constructed(GObject *object) {
  auto *self = ZUNAUI_ADJUSTMENT(object);
  ZunauiAdjustmentPrivate *priv = adjustment_priv(self);
  priv->constructing = FALSE;
  if (G_OBJECT_CLASS(zunaui_adjustment_parent_class)->constructed)
    G_OBJECT_CLASS(zunaui_adjustment_parent_class)->constructed(object);
  clamp_range(self, priv->lower, priv->upper);
}

static void zunaui_adjustment_class_init(ZunauiAdjustmentClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_adjustment_set_property;
  object_class->get_property = zunaui_adjustment_get_property;
  object_class->constructed = zunaui_adjustment_constructed;

  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
                                        G_PARAM_STATIC_STRINGS);
  props[PROP_VALUE] = g_param_spec_double("value", "Value", "Current value", -G_MAXDOUBLE,
                                          G_MAXDOUBLE, 0, flags);
  props[PROP_LOWER] = g_param_spec_double("lower", "Lower", "Lower bound", -G_MAXDOUBLE,
                                          G_MAXDOUBLE, 0, flags);
  props[PROP_UPPER] = g_param_spec_double("upper", "Upper", "Upper bound", -G_MAXDOUBLE,
                                          G_MAXDOUBLE, 0, flags);
  props[PROP_SMALL_STEP] =
      g_param_spec_double("small-step", "Small step", "Small step", 0, G_MAXDOUBLE, 0, flags);
  props[PROP_BIG_STEP] =
      g_param_spec_double("big-step", "Big step", "Big step", 0, G_MAXDOUBLE, 0, flags);
  props[PROP_PAGE_SIZE] =
      g_param_spec_double("page-size", "Page size", "Page size", 0, G_MAXDOUBLE, 0, flags);
  g_object_class_install_properties(object_class, N_PROPS, props);

  signals[SIGNAL_CHANGED] = g_signal_new(
      "changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(ZunauiAdjustmentClass, changed), nullptr, nullptr,
      g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
}

static void zunaui_adjustment_init(ZunauiAdjustment *self) {
  adjustment_priv(self)->constructing = TRUE;
}

ZunauiAdjustment *zunaui_adjustment_new(gdouble value, gdouble lower, gdouble upper,
                                        gdouble small_step, gdouble big_step, gdouble page_size) {
  return ZUNAUI_ADJUSTMENT(g_object_new(ZUNAUI_TYPE_ADJUSTMENT, "value", value, "lower", lower,
                                        "upper", upper, "small-step", small_step, "big-step",
                                        big_step, "page-size", page_size, nullptr));
}

gdouble zunaui_adjustment_get_value(ZunauiAdjustment *self) {
  ZUNAUI_CHECK(ZUNAUI_IS_ADJUSTMENT (self), 0.0);
  return adjustment_priv(self)->value;
}

void zunaui_adjustment_set_value(ZunauiAdjustment *self, gdouble value) {
  ZUNAUI_CHECK(ZUNAUI_IS_ADJUSTMENT (self));
  // No position is stored that no bound could limit.
  if (std::isnan(value))
    return;
  ZunauiAdjustmentPrivate *priv = adjustment_priv(self);
  if (!priv->constructing) {
    gdouble m = priv->lower > priv->upper - priv->page_size ? priv->lower
                                                            : priv->upper - priv->page_size;
    if (value > m)
      value = m;
    else if (value < priv->lower)
      value = priv->lower;
  }
  if (value == priv->value)
    return;
  priv->value = value;
  g_object_notify_by_pspec(G_OBJECT(self), props[PROP_VALUE]);
}

void zunaui_adjustment_get_values(ZunauiAdjustment *self, gdouble *value, gdouble *lower,
                                  gdouble *upper, gdouble *small_step, gdouble *big_step,
                                  gdouble *page_size) {
  ZUNAUI_CHECK(ZUNAUI_IS_ADJUSTMENT (self));
  ZunauiAdjustmentPrivate *priv = adjustment_priv(self);
  if (value)
    *value = priv->value;
  if (lower)
    *lower = priv->lower;
  if (upper)
    *upper = priv->upper;
  if (small_step)
    *small_step = priv->small_step;
  if (big_step)
    *big_step = priv->big_step;
  if (page_size)
    *page_size = priv->page_size;
}

void zunaui_adjustment_set_extent(ZunauiAdjustment *adjustment, gfloat content, gfloat visible) {
  if (!adjustment)
    return;
  g_object_set(adjustment, "lower", 0.0, "upper", static_cast<gdouble>(content), "page-size",
               static_cast<gdouble>(visible), "small-step", visible * (1.0 / 6.0), "big-step",
               static_cast<gdouble>(visible), nullptr);
  zunaui_adjustment_set_value(adjustment, zunaui_adjustment_get_value(adjustment));
}

gdouble zunaui_adjustment_value_or_zero(ZunauiAdjustment *adjustment) {
  return adjustment ? zunaui_adjustment_get_value(adjustment) : 0;
}

ZunauiAdjustment *zunaui_adjustment_new_for_actor(ClutterActor *actor, gboolean vertical) {
  gfloat size = vertical ? clutter_actor_get_height(actor) : clutter_actor_get_width(actor);
  ClutterActor *stage = clutter_actor_get_stage(actor);
  // Without a stage of its own the view measures against the default stage, when one exists.
  if (!stage)
    stage =
        CLUTTER_ACTOR(clutter_stage_manager_get_default_stage(clutter_stage_manager_get_default()));
  gfloat page = size;
  if (stage)
    page =
        std::min(size, vertical ? clutter_actor_get_height(stage) : clutter_actor_get_width(stage));
  if (page < 1)
    page = 1;
  return zunaui_adjustment_new(0, 0, size, 1, page, page);
}
