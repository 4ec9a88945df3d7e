// The poster's pieces are children of the dialog, laid out top to bottom in a column 23 pixels
// in from each side; texts wrap at the column's width.

#include "zunaui-poster.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "zunaui-button.h"

namespace {

// Builds a dialog from an optional picture, title, two texts and a button. Properties set at
// construction store resource ids and create the literal texts at once; apply_resources later
// turns the ids into child actors. The height request and allocate both count wrapped lines with
// the same two helpers, so their spacing figures must be changed together. A release on the button
// leaves the poster as the "button-action" signal. The constructors at the end are presets that
// differ in resources, importance, category and whether the poster can be closed.
enum {
  PROP_0,
  PROP_IMPORTANCE,
  PROP_CATEGORY,
  PROP_GRAPHICS_RESOURCE,
  PROP_TITLE_RESOURCE,
  PROP_TEXT_RESOURCE,
  PROP_TEXT,
  PROP_DETAILS,
  PROP_BUTTON_TEXT_RESOURCE,
  PROP_BUTTON_BACKGROUND_RESOURCE,
  N_PROPS
};
GParamSpec *props[N_PROPS];

enum { SIGNAL_BUTTON_ACTION, N_SIGNALS };
guint signals[N_SIGNALS];

constexpr gfloat kMargin = 23;
constexpr gfloat kPictureTop = 14, kPictureBottom = 74;
// Line heights are fixed instead of read from the font: the layout gives a text its line count
// times one of these, so a change of font size needs a matching change here.
constexpr gfloat kTitleLine = 24, kTextLine = 14;
constexpr gfloat kNaturalWidth = 280;
// The wrapping width of a poster at its natural width.
constexpr gfloat kNaturalWrap = kNaturalWidth - 2 * kMargin;
constexpr ClutterColor kTextColor = {51, 51, 51, 255};
constexpr ClutterColor kDetailsColor = {126, 127, 129, 255};

// The wrap mode must stay the one text_lines uses, or the counted lines would differ from the
// drawn ones.
ClutterActor *wrapped_text(const char *font, const ClutterColor &color, const char *name) {
  ClutterActor *text = clutter_text_new();
  clutter_text_set_font_name(CLUTTER_TEXT(text), font);
  clutter_text_set_color(CLUTTER_TEXT(text), &color);
  clutter_text_set_line_wrap(CLUTTER_TEXT(text), TRUE);
  clutter_text_set_line_wrap_mode(CLUTTER_TEXT(text), PANGO_WRAP_WORD_CHAR);
  clutter_actor_set_name(text, name);
  return text;
}

// Lines a text takes at `width`; none without a text.
guint text_lines(ClutterActor *text, gfloat width) {
  if (!text)
    return 0;
  const char *string = clutter_text_get_text(CLUTTER_TEXT(text));
  if (!string || !*string)
    return 0;
  // Counts on a separate layout, so the answer depends on the given width alone and not on the
  // actor's current allocation. The actor's font has to be copied onto it, as the new layout
  // doesn't take it from the actor.
  PangoLayout *layout = clutter_actor_create_pango_layout(text, string);
  PangoFontDescription *font =
      pango_font_description_from_string(clutter_text_get_font_name(CLUTTER_TEXT(text)));
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  // Pango measures in units of 1/1024 pixel, so 234 pixels become 239616. The floor of one pixel
  // keeps a negative width out, which Pango would take as "don't wrap".
  pango_layout_set_width(layout, static_cast<int>(MAX(width, 1) * PANGO_SCALE));
  guint lines = pango_layout_get_line_count(layout);
  g_object_unref(layout);
  return lines;
}

// The title's lines are counted by its height, 24 pixels a line.
guint title_lines(ClutterActor *title, gfloat width) {
  if (!title)
    return 0;
  gfloat height = 0;
  // Clutter reads a negative width as "no limit", which would give the height of an unwrapped
  // title, hence the floor of 0. The natural height is then rounded up: 23 pixels make one line,
  // 25 make two.
  clutter_actor_get_preferred_height(title, MAX(width, 0), nullptr, &height);
  return static_cast<guint>(std::ceil(height / kTitleLine));
}

}  // namespace

// A resource id of 0 means the piece is absent. The actors are children of the poster, and a NULL
// pointer is how the layout knows to skip one. The text actor can come from the "text" property or
// from text_resource; the resource wins once it is applied.
typedef struct {
  ZunauiPosterImportance importance;
  ZunaPosterCategory category;
  ZunauiResource graphics_resource;
  ZunauiResource title_resource;
  ZunauiResource text_resource;
  ZunauiResource button_text_resource;
  ZunauiResource button_background_resource;
  ClutterActor *graphics;
  ClutterActor *title;
  ClutterActor *text;
  ClutterActor *details;
  ClutterActor *button;
} ZunauiPosterPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiPoster, zunaui_poster, ZUNAUI_TYPE_DIALOG)

static ZunauiPosterPrivate *poster_priv(ZunauiPoster *poster) {
  return static_cast<ZunauiPosterPrivate *>(zunaui_poster_get_instance_private(poster));
}

// A subclass that leaves the class function unset counts as having no animation.
static gboolean has_animation(ZunauiPoster *poster) {
  ZunauiPosterClass *klass = ZUNAUI_POSTER_GET_CLASS(poster);
  return klass->has_animation ? klass->has_animation(poster) : FALSE;
}

// Puts `*slot` (a text made here) in place of the old one, showing `string`.
static void set_string(ZunauiPoster *poster, ClutterActor **slot, const char *string,
                       const ClutterColor &color, const char *name) {
  // The actor is made on first use and reused afterwards. A NULL string then becomes an empty
  // text, which counts as 0 lines and takes no height.
  if (!*slot) {
    *slot = wrapped_text("Tahoma 8", color, name);
    clutter_actor_add_child(CLUTTER_ACTOR(poster), *slot);
  }
  clutter_text_set_text(CLUTTER_TEXT(*slot), string ? string : "");
  clutter_actor_queue_relayout(CLUTTER_ACTOR(poster));
}

static void zunaui_poster_set_property(GObject *object, guint id, const GValue *value,
                                       GParamSpec *pspec) {
  auto *poster = ZUNAUI_POSTER(object);
  ZunauiPosterPrivate *priv = poster_priv(poster);
  switch (id) {
    case PROP_IMPORTANCE:
      priv->importance = static_cast<ZunauiPosterImportance>(g_value_get_enum(value));
      break;
    case PROP_CATEGORY:
      priv->category = static_cast<ZunaPosterCategory>(g_value_get_flags(value));
      break;
    case PROP_GRAPHICS_RESOURCE:
      priv->graphics_resource = g_value_get_uint(value);
      break;
    case PROP_TITLE_RESOURCE:
      priv->title_resource = g_value_get_uint(value);
      break;
    // Only the id is stored here; the text actor is made from it in apply_resources.
    case PROP_TEXT_RESOURCE:
      priv->text_resource = g_value_get_uint(value);
      break;
    case PROP_TEXT:
      // "text" is a construct property, so this also runs with NULL when the maker gave no text.
      // In that case no actor is made; NULL matters only when there is an earlier text to blank.
      // Details follow the same rule.
      if (g_value_get_string(value) || priv->text)
        set_string(poster, &priv->text, g_value_get_string(value), kTextColor, "poster-text");
      break;
    case PROP_DETAILS:
      if (g_value_get_string(value) || priv->details)
        set_string(poster, &priv->details, g_value_get_string(value), kDetailsColor,
                   "poster-details");
      break;
    case PROP_BUTTON_TEXT_RESOURCE:
      priv->button_text_resource = g_value_get_uint(value);
      break;
    case PROP_BUTTON_BACKGROUND_RESOURCE:
      priv->button_background_resource = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_poster_get_property(GObject *object, guint id, GValue *value,
                                       GParamSpec *pspec) {
  ZunauiPosterPrivate *priv = poster_priv(ZUNAUI_POSTER(object));
  switch (id) {
    case PROP_IMPORTANCE:
      g_value_set_enum(value, priv->importance);
      break;
    case PROP_CATEGORY:
      g_value_set_flags(value, priv->category);
      break;
    case PROP_GRAPHICS_RESOURCE:
      g_value_set_uint(value, priv->graphics_resource);
      break;
    case PROP_TITLE_RESOURCE:
      g_value_set_uint(value, priv->title_resource);
      break;
    case PROP_TEXT_RESOURCE:
      g_value_set_uint(value, priv->text_resource);
      break;
    case PROP_TEXT:
      // The string lives only in the actor. Once a text resource is applied this returns the
      // resource's text, and after a text was reset to NULL it returns "" and not NULL.
      g_value_set_string(value, priv->text ? clutter_text_get_text(CLUTTER_TEXT(priv->text))
                                           : nullptr);
      break;
    case PROP_DETAILS:
      g_value_set_string(value, priv->details
                                    ? clutter_text_get_text(CLUTTER_TEXT(priv->details))
                                    : nullptr);
      break;
    case PROP_BUTTON_TEXT_RESOURCE:
      g_value_set_uint(value, priv->button_text_resource);
      break;
    case PROP_BUTTON_BACKGROUND_RESOURCE:
      g_value_set_uint(value, priv->button_background_resource);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Details that only repeat the text: a party known by its address alone ("bob" called as
// "bob", or "sip:bob" named "bob").
static bool repeats(const gchar *text, const gchar *details) {
  if (!text || !details || !*text)
    return false;
  // A colon marks a scheme only if it stands before any '@'; after the '@' it belongs to the host
  // part, and details are then compared whole. For "sip:bob" the colon is at index 3 and bare is
  // "bob".
  const gchar *colon = strchr(details, ':');
  const gchar *at = strchr(details, '@');
  const gchar *bare = colon && (!at || colon < at) ? colon + 1 : details;
  return strcmp(text, details) == 0 || strcmp(text, bare) == 0;
}

static void zunaui_poster_constructed(GObject *object) {
  G_OBJECT_CLASS(zunaui_poster_parent_class)->constructed(object);
  ZunauiPosterPrivate *priv = poster_priv(ZUNAUI_POSTER(object));
  // Both properties default to NONE, so a maker that forgets one aborts here. Construct properties
  // have been set by now, which is also why the two texts can be compared below.
  g_assert(priv->importance > ZUNAUI_POSTER_IMPORTANCE_NONE);
  g_assert(priv->category != ZUNA_POSTER_CATEGORY_NONE);
  // Where no name is known the address is shown once.
  if (priv->text && priv->details &&
      repeats(clutter_text_get_text(CLUTTER_TEXT(priv->text)),
              clutter_text_get_text(CLUTTER_TEXT(priv->details)))) {
    // The comparison is made only at construction. Clearing the pointer lets the layout skip the
    // line, and setting "details" later makes a new actor.
    clutter_actor_destroy(priv->details);
    priv->details = nullptr;
  }
}

static void zunaui_poster_dispose(GObject *object) {
  ZunauiPosterPrivate *priv = poster_priv(ZUNAUI_POSTER(object));
  // The list holds the addresses of the fields so that each can be set to NULL. Dispose can run
  // more than once, and the parent's dispose must not leave these pointing at destroyed children.
  for (ClutterActor **child :
       {&priv->graphics, &priv->title, &priv->text, &priv->details, &priv->button}) {
    if (*child)
      clutter_actor_destroy(*child);
    *child = nullptr;
  }
  G_OBJECT_CLASS(zunaui_poster_parent_class)->dispose(object);
}

static gboolean on_button_release(ClutterActor *button, ClutterEvent *event, gpointer data) {
  // FALSE lets the event travel on to other handlers; TRUE ends it here, once the poster has
  // reported the action.
  if (!zunaui_button_event_counts(button, event))
    return FALSE;
  g_signal_emit(data, signals[SIGNAL_BUTTON_ACTION], 0);
  return TRUE;
}

// Each piece is created only if its id is not 0. The pieces are looked up in the manager here
// because the properties carry nothing but numbers.
static void zunaui_poster_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  ZUNAUI_ACTOR_CLASS(zunaui_poster_parent_class)->apply_resources(actor, manager);
  ClutterActor *self = CLUTTER_ACTOR(actor);
  ZunauiPosterPrivate *priv = poster_priv(ZUNAUI_POSTER(actor));
  if (priv->graphics_resource) {
    ZunauiImageCollection *coll =
        zunaui_resource_manager_get_image_collection(manager, priv->graphics_resource);
    priv->graphics = zunaui_image_collection_get_texture(coll, 0);
    g_object_unref(coll);
    clutter_actor_set_name(priv->graphics, "poster-graphics");
    clutter_actor_add_child(self, priv->graphics);
  }
  if (priv->title_resource) {
    priv->title = zunaui_resource_manager_create_text(manager, priv->title_resource);
    clutter_text_set_font_name(CLUTTER_TEXT(priv->title), "Tahoma 14");
    clutter_text_set_color(CLUTTER_TEXT(priv->title), &kTextColor);
    clutter_text_set_line_wrap(CLUTTER_TEXT(priv->title), TRUE);
    clutter_text_set_line_wrap_mode(CLUTTER_TEXT(priv->title), PANGO_WRAP_WORD_CHAR);
    clutter_actor_set_name(priv->title, "poster-title");
    clutter_actor_add_child(self, priv->title);
  }
  if (priv->text_resource) {
    ClutterActor *text = zunaui_resource_manager_create_text(manager, priv->text_resource);
    clutter_text_set_font_name(CLUTTER_TEXT(text), "Tahoma 8");
    clutter_text_set_color(CLUTTER_TEXT(text), &kTextColor);
    clutter_text_set_line_wrap(CLUTTER_TEXT(text), TRUE);
    clutter_text_set_line_wrap_mode(CLUTTER_TEXT(text), PANGO_WRAP_WORD_CHAR);
    clutter_actor_set_name(text, "poster-text");
    // A literal text set earlier is dropped in favour of the resource's, so the poster never holds
    // two texts under the name "poster-text".
    if (priv->text)
      clutter_actor_destroy(priv->text);
    priv->text = text;
    clutter_actor_add_child(self, text);
  }
  if (priv->button_text_resource) {
    priv->button =
        zunaui_text_button_new(priv->button_text_resource, priv->button_background_resource);
    clutter_actor_set_name(priv->button, "poster-button");
    // The data is the poster, not the button, so the signal is emitted on the object callers hold.
    g_signal_connect(priv->button, "button-release-event", G_CALLBACK(on_button_release), actor);
    clutter_actor_add_child(self, priv->button);
    // The parent's apply_resources ran before this button existed, so the button has to be handed
    // the manager separately.
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->button), manager);
  }
}

// The minimum of 0 lets a container squeeze the poster; allocate copes with widths below the two
// margins.
static void zunaui_poster_get_preferred_width(ClutterActor *, gfloat, gfloat *min,
                                              gfloat *natural) {
  if (min)
    *min = 0;
  if (natural)
    *natural = kNaturalWidth;
}

// Lines are counted at the natural wrapping width of 234, whatever width is asked about. The sums
// mirror allocate: with a picture, one line each of title, text and details, and a button, the
// height is 60 + 24 + 16 + 14 + 14 + 66 = 194. allocate ends that button at 180, leaving 14 pixels
// below it.
static void zunaui_poster_get_preferred_height(ClutterActor *actor, gfloat, gfloat *min,
                                               gfloat *natural) {
  ZunauiPosterPrivate *priv = poster_priv(ZUNAUI_POSTER(actor));
  gfloat height = priv->graphics_resource ? 60 : 0;
  height += priv->title_resource ? title_lines(priv->title, kNaturalWrap) * kTitleLine + 16 : 10;
  height += text_lines(priv->text, kNaturalWrap) * kTextLine;
  height += text_lines(priv->details, kNaturalWrap) * kTextLine;
  // The 66 covers 14 above the content, 14 before the button, 24 for the button and 14 below it;
  // without a button its 24 are taken off again.
  height += 66;
  if (!priv->button_text_resource)
    height -= 24;
  if (min)
    *min = 0;
  if (natural)
    *natural = height;
}

// Child boxes are relative to the poster, so only the width of the box matters. At 280 pixels
// right is 257 and wrap is 234; at 40 pixels right stays at 23 and wrap is 0.
static void zunaui_poster_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                   ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_poster_parent_class)->allocate(actor, box, flags);
  auto *poster = ZUNAUI_POSTER(actor);
  ZunauiPosterPrivate *priv = poster_priv(poster);
  // A poster narrower than its margins gives its texts no width rather than a negative one.
  const gfloat right = MAX(kMargin, (box->x2 - box->x1) - kMargin), wrap = right - kMargin;
  if (priv->graphics)
    zunaui_poster_allocate_picture(priv->graphics, flags);
  // Texts start at 84 below a picture or animation, otherwise at 24.
  gfloat y = (priv->graphics || has_animation(poster) ? kPictureBottom : kPictureTop) + 10;
  if (priv->title) {
    ClutterActorBox title = {kMargin, y, right, y + title_lines(priv->title, wrap) * kTitleLine};
    clutter_actor_allocate(priv->title, &title, flags);
    y = title.y2 + 6;
  }
  // The order of this list puts the text above the details. The order of the children can't be
  // relied on, because a text made from a resource is added after the details.
  for (ClutterActor *text : {priv->text, priv->details}) {
    if (!text)
      continue;
    ClutterActorBox area = {kMargin, y, right, y + text_lines(text, wrap) * kTextLine};
    clutter_actor_allocate(text, &area, flags);
    y = area.y2;
  }
  if (priv->button) {
    gfloat w, h;
    clutter_actor_get_preferred_size(priv->button, nullptr, nullptr, &w, &h);
    // The button keeps its natural width and is aligned to the right margin. Its height is capped
    // at 24, the amount the preferred height reserves.
    ClutterActorBox button = {right - w, y + 14, right, y + 14 + MIN(h, 24)};
    clutter_actor_allocate(priv->button, &button, flags);
  }
}

static void zunaui_poster_class_init(ZunauiPosterClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_poster_set_property;
  object_class->get_property = zunaui_poster_get_property;
  object_class->constructed = zunaui_poster_constructed;
  object_class->dispose = zunaui_poster_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_poster_allocate;
  actor_class->get_preferred_width = zunaui_poster_get_preferred_width;
  actor_class->get_preferred_height = zunaui_poster_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_poster_apply_resources;

  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // "once" properties can be given only to g_object_new, while "construct" ones can also be
  // changed later. Both kinds are set during construction even when the maker names no value,
  // using the default given here.
  auto once = static_cast<GParamFlags>(rw | G_PARAM_CONSTRUCT_ONLY);
  auto construct = static_cast<GParamFlags>(rw | G_PARAM_CONSTRUCT);
  props[PROP_IMPORTANCE] =
      g_param_spec_enum("importance", "Importance", "Importance", ZUNAUI_TYPE_POSTER_IMPORTANCE,
                        ZUNAUI_POSTER_IMPORTANCE_NONE, once);
  props[PROP_CATEGORY] = g_param_spec_flags("category", "Category", "Category",
                                            ZUNA_TYPE_POSTER_CATEGORY,
                                            ZUNA_POSTER_CATEGORY_NONE, once);
  props[PROP_GRAPHICS_RESOURCE] = g_param_spec_uint(
      "graphics-resource", "Graphics resource", "Graphics resource", 0, G_MAXUINT, 0, once);
  props[PROP_TITLE_RESOURCE] = g_param_spec_uint("title-resource", "Title resource",
                                                 "Title resource", 0, G_MAXUINT, 0, once);
  props[PROP_TEXT_RESOURCE] = g_param_spec_uint("text-resource", "Text resource",
                                                "Text resource", 0, G_MAXUINT, 0, construct);
  props[PROP_TEXT] = g_param_spec_string("text", "Text", "Text", nullptr, construct);
  props[PROP_DETAILS] = g_param_spec_string("details", "Details", "Details", nullptr, construct);
  props[PROP_BUTTON_TEXT_RESOURCE] =
      g_param_spec_uint("button-text-resource", "Button text resource", "Button text resource",
                        0, G_MAXUINT, 0, once);
  props[PROP_BUTTON_BACKGROUND_RESOURCE] = g_param_spec_uint(
      "button-background-resource", "Button background resource", "Button background resource",
      0, G_MAXUINT, 0, once);
  g_object_class_install_properties(object_class, N_PROPS, props);

  // The signal has no arguments and no class handler, so a subclass that wants the action has to
  // connect like any other user.
  signals[SIGNAL_BUTTON_ACTION] =
      g_signal_new("button-action", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, nullptr, G_TYPE_NONE, 0);
}

// Instance init runs before g_object_new applies the properties it was given, so an explicit
// "closeable" replaces this value.
static void zunaui_poster_init(ZunauiPoster *poster) {
  // Closeable unless the maker says otherwise.
  g_object_set(poster, "closeable", TRUE, nullptr);
}

// Not static, so a subclass can put its own picture in the same band between 14 and 74.
void zunaui_poster_allocate_picture(ClutterActor *picture, ClutterAllocationFlags flags) {
  gfloat w, h;
  clutter_actor_get_preferred_size(picture, nullptr, nullptr, &w, &h);
  ClutterActorBox box;
  box.x1 = kMargin;
  // Centres the picture's height in the 60-pixel band, rounded down to a whole pixel: a height of
  // 40 gives 24, and 45 gives 21.5, so 21. A picture taller than 60 sticks out above and below.
  box.y1 = std::floor(kPictureTop + (kPictureBottom - kPictureTop - h) * 0.5f);
  box.x2 = box.x1 + w;
  box.y2 = box.y1 + h;
  clutter_actor_allocate(picture, &box, flags);
}

// The value is fixed at construction and checked there, so NONE comes back only for an argument
// that is not a poster.
ZunauiPosterImportance zunaui_poster_get_importance(ZunauiPoster *poster) {
  g_return_val_if_fail(ZUNAUI_IS_POSTER(poster), ZUNAUI_POSTER_IMPORTANCE_NONE);
  return poster_priv(poster)->importance;
}

ZunaPosterCategory zunaui_poster_get_category(ZunauiPoster *poster) {
  g_return_val_if_fail(ZUNAUI_IS_POSTER(poster), ZUNA_POSTER_CATEGORY_NONE);
  return poster_priv(poster)->category;
}

namespace {

constexpr guint kInfoConference = ZUNA_POSTER_CATEGORY_INFO | ZUNA_POSTER_CATEGORY_CONFERENCE;

// 0 is the "no such piece" id that apply_resources tests for, and no string ever gets it as its
// quark. The name is not copied, so it must outlive the call.
ZunauiResource q(const char *name) {
  return name ? g_quark_from_static_string(name) : 0;
}

// The string fields are literals, and NULL leaves out that piece. There is no field for a button,
// so a poster made from this has none and its height lacks the button's 24 pixels.
struct PosterKind {
  const char *name;  // NULL: unnamed
  const char *graphics;
  const char *title;
  const char *text_resource;
  ZunauiPosterImportance importance;
  guint category;
  gboolean closeable;
};

// Passes on both a literal text and a text resource; the presets below use one or the other. The
// kind itself is read only during the call.
ClutterActor *poster_new(const PosterKind &kind, const gchar *text, const gchar *details) {
  ClutterActor *poster = CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_POSTER, "graphics-resource", q(kind.graphics), "title-resource", q(kind.title),
      "text-resource", q(kind.text_resource), "text", text, "details", details, "importance",
      kind.importance, "category", kind.category, "closeable", kind.closeable, nullptr));
  if (kind.name)
    clutter_actor_set_name(poster, kind.name);
  return poster;
}

}  // namespace

// Expands to a whole function for posters whose two strings come from the caller, always with
// normal importance. Each function has its own static table entry, which holds only constants.
#define TEXT_POSTER(fn, name, graphics, title, category, closeable)                         \
  ClutterActor *zunaui_poster_new_##fn(const gchar *text, const gchar *details) {          \
    static const PosterKind kind = {name, graphics, title, nullptr,                         \
                                    ZUNAUI_POSTER_IMPORTANCE_NORMAL, category, closeable}; \
    return poster_new(kind, text, details);                                                 \
  }

// Hold and transfer can't be closed by the user; the other four can. Transfer and the three join
// problems share one actor name, so that name can't tell them apart.
TEXT_POSTER(hold, "poster-hold", "hold", "put-on-hold", kInfoConference, FALSE)
TEXT_POSTER(transfer, "poster-transfer", "ringing", "being-transferred", kInfoConference, FALSE)
TEXT_POSTER(join_hold_problem, "poster-transfer", "hold", "join-hold-problem", kInfoConference,
            TRUE)
TEXT_POSTER(join_calling_mcu_problem, "poster-transfer", "ended", "join-calling-mcu-problem",
            kInfoConference, TRUE)
TEXT_POSTER(join_refer_problem, "poster-transfer", "ringing", "join-refer-problem",
            kInfoConference, TRUE)
TEXT_POSTER(ended, "poster-ended", "ended", "call-ended", kInfoConference, TRUE)

ClutterActor *zunaui_poster_new_failed(ZunauiResource text, const gchar *details) {
  // Built without PosterKind because the reason arrives as a ready resource id, not as a name to
  // turn into a quark. An id of 0 leaves the title and any details.
  ClutterActor *poster = CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_POSTER, "graphics-resource", q("ended"), "title-resource", q("call-failed"),
      "text-resource", text, "details", details, "importance", ZUNAUI_POSTER_IMPORTANCE_NORMAL,
      "category", ZUNA_POSTER_CATEGORY_ERROR | ZUNA_POSTER_CATEGORY_CONFERENCE, "closeable", TRUE,
      nullptr));
  clutter_actor_set_name(poster, "poster-failed");
  return poster;
}

// For posters whose wording comes from resources alone. It takes the importance as a parameter,
// which TEXT_POSTER fixes.
#define FIXED_POSTER(fn, name, graphics, title, text_resource, importance, category, closeable) \
  ClutterActor *zunaui_poster_new_##fn(void) {                                                \
    static const PosterKind kind = {name,       graphics, title,    text_resource,             \
                                    importance, category, closeable};                          \
    return poster_new(kind, nullptr, nullptr);                                                  \
  }

// Of these five only the missing-video poster can't be closed. The audio-only and downscaled
// posters share a picture and title, and differ in the extra text that explains the second.
FIXED_POSTER(video_no_incoming, "poster-video-no-incoming", "no-video", "no-incoming-video",
             nullptr, ZUNAUI_POSTER_IMPORTANCE_HIGH,
             ZUNA_POSTER_CATEGORY_WARNING | ZUNA_POSTER_CATEGORY_CONFERENCE |
                 ZUNA_POSTER_CATEGORY_VIDEO,
             FALSE)
FIXED_POSTER(audio_only, "poster-audio-only", "no-video", "audio-call", nullptr,
             ZUNAUI_POSTER_IMPORTANCE_HIGH, kInfoConference | ZUNA_POSTER_CATEGORY_VIDEO, TRUE)
FIXED_POSTER(downscaled_call, "poster-downscaled-call", "no-video", "audio-call",
             "call-downscaled", ZUNAUI_POSTER_IMPORTANCE_HIGH,
             kInfoConference | ZUNA_POSTER_CATEGORY_VIDEO, TRUE)
FIXED_POSTER(adjusting_call, "poster-adjusting-call", "attention", "quality-low",
             "adjusting-call", ZUNAUI_POSTER_IMPORTANCE_NORMAL,
             ZUNA_POSTER_CATEGORY_WARNING | ZUNA_POSTER_CATEGORY_CONFERENCE, TRUE)
FIXED_POSTER(presentation_denied, nullptr, "presentation-off", "presentation-failed",
             "presentation-denied", ZUNAUI_POSTER_IMPORTANCE_NORMAL,
             ZUNA_POSTER_CATEGORY_ERROR | ZUNA_POSTER_CATEGORY_CONFERENCE |
                 ZUNA_POSTER_CATEGORY_PRESENTATION | ZUNA_POSTER_CATEGORY_VIDEO,
             TRUE)

ClutterActor *zunaui_poster_new_camera_problem(ZunaPoster kind) {
  const char *title, *text;
  switch (kind) {
    case ZUNA_POSTER_CAMERA_NOT_FOUND:
      title = "camera-not-found-title", text = "camera-not-found-text";
      break;
    case ZUNA_POSTER_CAMERA_BUSY:
      title = "camera-busy-title", text = "camera-busy-text";
      break;
    case ZUNA_POSTER_CAMERA_READ_ERROR:
      title = "camera-read-error-title", text = "camera-read-error-text";
      break;
    // Any other kind logs a critical message and gives NULL, so callers must pass one of the three
    // camera values. It also means title and text are set whenever the switch is left normally.
    default:
      g_return_val_if_reached(nullptr);
  }
  // Not static like the tables in the macros, since title and text change from call to call. That
  // is fine for poster_new, and the names in it are still literals, as q() needs.
  const PosterKind poster = {nullptr,
                             "no-video",
                             title,
                             text,
                             ZUNAUI_POSTER_IMPORTANCE_NORMAL,
                             ZUNA_POSTER_CATEGORY_WARNING | ZUNA_POSTER_CATEGORY_DEVICE |
                                 ZUNA_POSTER_CATEGORY_VIDEO,
                             TRUE};
  return poster_new(poster, nullptr, nullptr);
}
