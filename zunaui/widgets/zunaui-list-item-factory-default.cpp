// Cells of type int, unsigned, enum, float and string have a text; create_item and update_item
// format them the same way, so an item reads the same whether it was just made or refreshed.

#include "zunaui-list-item-factory-default.h"

namespace {

// GObject property ids start at 1, so PROP_0 only fills the unused slot 0 of the array.
enum { PROP_0, PROP_ITEM_TEXT_COLOR, PROP_HEADER_ITEM_TEXT_COLOR, PROP_RESOURCE_MANAGER, N_PROPS };
GParamSpec *props[N_PROPS];

// The starting colour of items and headers, and the one a colour property falls back to when set
// to null.
constexpr ClutterColor kDefaultColor = {51, 51, 51, 255};
constexpr const char *kItemFont = "Tahoma 10";
constexpr const char *kHeaderFont = "Tahoma 12";

}  // namespace

// The colours are owned copies and are non-null from init to dispose. The manager is a held
// reference, null until the property is set, and is needed only for resource texts.
typedef struct {
  ClutterColor *item_color;
  ClutterColor *header_color;
  ZunauiResourceManager *manager;
} ZunauiListItemFactoryDefaultPrivate;

static void factory_iface_init(ZunauiListItemFactoryInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiListItemFactoryDefault, zunaui_list_item_factory_default,
                        G_TYPE_OBJECT,
                        G_ADD_PRIVATE(ZunauiListItemFactoryDefault)
                            G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_LIST_ITEM_FACTORY,
                                                  factory_iface_init))

static ZunauiListItemFactoryDefaultPrivate *factory_priv(ZunauiListItemFactory *self) {
  return static_cast<ZunauiListItemFactoryDefaultPrivate *>(
      zunaui_list_item_factory_default_get_instance_private(
          ZUNAUI_LIST_ITEM_FACTORY_DEFAULT(self)));
}

// The text of a cell value; nullptr for a type that has none.
static gchar *text_of(const GValue *value) {
  // Switching on the fundamental type lets every registered enum type match G_TYPE_ENUM. The
  // returned string is newly allocated and the caller frees it.
  switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value))) {
    case G_TYPE_INT:
      return g_strdup_printf("%d", g_value_get_int(value));
    case G_TYPE_UINT:
      return g_strdup_printf("%u", g_value_get_uint(value));
    case G_TYPE_ENUM: {
      // Uses the value's own type, since the nicknames belong to the concrete enum. The nickname
      // is copied before the class reference is dropped.
      auto *klass = static_cast<GEnumClass *>(g_type_class_ref(G_VALUE_TYPE(value)));
      GEnumValue *entry = g_enum_get_value(klass, g_value_get_enum(value));
      // A number that the enum does not define gives an empty text, not null, because null is
      // reserved for unsupported types.
      gchar *text = g_strdup(entry ? entry->value_nick : "");
      g_type_class_unref(klass);
      return text;
    }
    case G_TYPE_FLOAT:
      // Prints six decimals, so 1.5 reads 1.500000 in the C locale; a column that wants another
      // form needs its own create and update functions.
      return g_strdup_printf("%f", g_value_get_float(value));
    case G_TYPE_STRING:
      // A null string becomes an empty one for the same reason: the cell has a supported type,
      // just no content.
      return g_strdup(g_value_get_string(value) ? g_value_get_string(value) : "");
    default:
      return nullptr;
  }
}

static ClutterActor *single_line_text(const gchar *text) {
  ClutterActor *item = clutter_text_new();
  clutter_text_set_text(CLUTTER_TEXT(item), text ? text : "");
  g_object_set(item, "ellipsize", PANGO_ELLIPSIZE_END, "line-wrap", FALSE, nullptr);
  return item;
}

// Shows the cell's text; the creator of every supported type.
static ClutterActor *value_text_creator(ZunauiListItemFactory *, const GValue *value) {
  gchar *text = text_of(value);
  ClutterActor *item = single_line_text(text);
  g_free(text);
  return item;
}

// The creator for a cell whose column has none, chosen by the value's type; a type without a
// text is a programming error.
static ZunauiListItemCreateFunc creator_for_value(const GValue *value) {
  // The text is made only to learn whether the type has one, and is then thrown away; the creator
  // formats the value again.
  gchar *text = text_of(value);
  if (!text)
    g_assert(FALSE);
  g_free(text);
  return value_text_creator;
}

// Font and colour are applied after creation and so override what the creator chose. The creator
// must return an actor with these two properties, as ClutterText has, or null, which is passed on.
static ClutterActor *make_text_item(ZunauiListItemFactory *factory, const GValue *value,
                                    ZunauiListItemCreateFunc create, const char *font,
                                    const ClutterColor *color) {
  ClutterActor *item = create(factory, value);
  if (item)
    g_object_set(item, "font-name", font, "color", color, nullptr);
  return item;
}

// A header value of type unsigned is taken as a resource id; other types show their own text.
static ClutterActor *default_create_header_item(ZunauiListItemFactory *factory,
                                                const GValue *value) {
  return make_text_item(factory, value, zunaui_list_item_factory_default_create_resource_text,
                        kHeaderFont, factory_priv(factory)->header_color);
}

static ClutterActor *default_create_item(ZunauiListItemFactory *factory, ClutterModelIter *iter,
                                         guint column, ZunauiListItemCreateFunc create) {
  // Starts out unset, so the check after the read can tell whether the model delivered a value.
  // Without one there is no item.
  GValue value = G_VALUE_INIT;
  clutter_model_iter_get_value(iter, column, &value);
  if (!G_IS_VALUE(&value))
    return nullptr;
  // A column's own creator comes first; the value's type decides only when there is none.
  if (!create)
    create = creator_for_value(&value);
  ClutterActor *item =
      make_text_item(factory, &value, create, kItemFont, factory_priv(factory)->item_color);
  // Frees what the value holds, which must wait until the creator has read it.
  g_value_unset(&value);
  return item;
}

// Changes the content only; the font and colour given at creation stay.
static void default_update_item(ZunauiListItemFactory *factory, ClutterActor *item,
                                ClutterModelIter *iter, guint column,
                                ZunauiListItemUpdateFunc update) {
  // A column's creator may have made some other kind of actor. Such an item is left alone, even
  // when the column has an update function.
  if (!CLUTTER_IS_TEXT(item))
    return;
  GValue value = G_VALUE_INIT;
  clutter_model_iter_get_value(iter, column, &value);
  if (!G_IS_VALUE(&value))
    return;
  // The column's update function takes precedence, mirroring create_item. Without one, a type that
  // has no text leaves the item as it was, where create_item would assert.
  if (update) {
    update(factory, item, &value);
  } else if (gchar *text = text_of(&value)) {
    clutter_text_set_text(CLUTTER_TEXT(item), text);
    g_free(text);
  }
  g_value_unset(&value);
}

static void factory_iface_init(ZunauiListItemFactoryInterface *iface) {
  iface->create_header_item = default_create_header_item;
  iface->create_item = default_create_item;
  iface->update_item = default_update_item;
}

static void zunaui_list_item_factory_default_set_property(GObject *object, guint id,
                                                          const GValue *value, GParamSpec *pspec) {
  ZunauiListItemFactoryDefaultPrivate *priv = factory_priv(ZUNAUI_LIST_ITEM_FACTORY(object));
  switch (id) {
    case PROP_ITEM_TEXT_COLOR:
    case PROP_HEADER_ITEM_TEXT_COLOR: {
      // Both colours are handled alike, so the id only picks the field. Setting null stores a copy
      // of the default, which keeps the field non-null. Items already created keep their old
      // colour.
      ClutterColor **field = id == PROP_ITEM_TEXT_COLOR ? &priv->item_color : &priv->header_color;
      auto *color = static_cast<const ClutterColor *>(g_value_get_boxed(value));
      clutter_color_free(*field);
      *field = clutter_color_copy(color ? color : &kDefaultColor);
      break;
    }
    case PROP_RESOURCE_MANAGER:
      // Takes a reference to the new manager and drops the old one; null is allowed and clears it.
      g_set_object(&priv->manager, ZUNAUI_RESOURCE_MANAGER(g_value_get_object(value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The colour is copied into the value and the manager referenced by it, so the caller never holds
// the private fields themselves.
static void zunaui_list_item_factory_default_get_property(GObject *object, guint id, GValue *value,
                                                          GParamSpec *pspec) {
  ZunauiListItemFactoryDefaultPrivate *priv = factory_priv(ZUNAUI_LIST_ITEM_FACTORY(object));
  switch (id) {
    case PROP_ITEM_TEXT_COLOR:
      g_value_set_boxed(value, priv->item_color);
      break;
    case PROP_HEADER_ITEM_TEXT_COLOR:
      g_value_set_boxed(value, priv->header_color);
      break;
    case PROP_RESOURCE_MANAGER:
      g_value_set_object(value, priv->manager);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Each field is cleared as it is released, so a second dispose does nothing here.
static void zunaui_list_item_factory_default_dispose(GObject *object) {
  ZunauiListItemFactoryDefaultPrivate *priv = factory_priv(ZUNAUI_LIST_ITEM_FACTORY(object));
  g_clear_pointer(&priv->item_color, clutter_color_free);
  g_clear_pointer(&priv->header_color, clutter_color_free);
  g_clear_object(&priv->manager);
  G_OBJECT_CLASS(zunaui_list_item_factory_default_parent_class)->dispose(object);
}

static void zunaui_list_item_factory_default_class_init(ZunauiListItemFactoryDefaultClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_list_item_factory_default_set_property;
  object_class->get_property = zunaui_list_item_factory_default_get_property;
  object_class->dispose = zunaui_list_item_factory_default_dispose;

  // The names and descriptions are string literals, so GObject may keep the pointers without
  // copying. The properties are not construct properties, which is why init sets the default
  // colours itself.
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  props[PROP_ITEM_TEXT_COLOR] =
      clutter_param_spec_color("item-text-color", "Item text color",
                               "Color of the text items created.", &kDefaultColor, flags);
  props[PROP_HEADER_ITEM_TEXT_COLOR] =
      clutter_param_spec_color("header-item-text-color", "Header item text color",
                               "Color of the header text items created.", &kDefaultColor, flags);
  props[PROP_RESOURCE_MANAGER] = g_param_spec_object(
      "resource-manager", "Resource manager", "Resource manager which provides resource strings",
      ZUNAUI_TYPE_RESOURCE_MANAGER, flags);
  g_object_class_install_properties(object_class, N_PROPS, props);
}

// Gives each factory its own copies, because the setter and dispose free these fields.
static void zunaui_list_item_factory_default_init(ZunauiListItemFactoryDefault *self) {
  ZunauiListItemFactoryDefaultPrivate *priv = factory_priv(ZUNAUI_LIST_ITEM_FACTORY(self));
  priv->item_color = clutter_color_copy(&kDefaultColor);
  priv->header_color = clutter_color_copy(&kDefaultColor);
}

// The caller owns the returned reference. Set "resource-manager" before any item with a resource
// id is created.
ZunauiListItemFactory *zunaui_list_item_factory_default_new(void) {
  return ZUNAUI_LIST_ITEM_FACTORY(g_object_new(ZUNAUI_TYPE_LIST_ITEM_FACTORY_DEFAULT, nullptr));
}

// Four outcomes: a value that is not unsigned shows its own text, id 0 gives an empty item, a
// missing manager gives a critical message and an empty item, and otherwise the manager makes the
// text.
ClutterActor *zunaui_list_item_factory_default_create_resource_text(ZunauiListItemFactory *factory,
                                                                    const GValue *value) {
  g_return_val_if_fail(ZUNAUI_IS_LIST_ITEM_FACTORY_DEFAULT(factory), nullptr);
  g_return_val_if_fail(G_IS_VALUE(value), nullptr);
  // A header row's cell may hold its text itself rather than a resource id.
  if (!G_VALUE_HOLDS_UINT(value))
    return value_text_creator(factory, value);
  guint id = g_value_get_uint(value);
  ZunauiListItemFactoryDefaultPrivate *priv = factory_priv(factory);
  // 0 is the quark for no string, so a row without a label is legitimate and needs no manager.
  if (id == 0)
    return single_line_text("");
  if (!priv->manager) {
    g_critical("%s: resource text %u asked for before \"resource-manager\" was set", G_STRFUNC, id);
    return single_line_text("");
  }
  ClutterActor *item = zunaui_resource_manager_create_text(priv->manager, id);
  // The manager's text gets the same one-line, ellipsized form as the texts made by
  // single_line_text.
  g_object_set(item, "ellipsize", PANGO_ELLIPSIZE_END, "line-wrap", FALSE, nullptr);
  return item;
}

// Builds a throwaway text through the create function and copies its string, so that creating and
// refreshing resolve an id by the same path. Only the string is taken over; the item keeps its
// font and colour.
void zunaui_list_item_factory_default_update_resource_text(ZunauiListItemFactory *factory,
                                                           ClutterActor *item, const GValue *value) {
  g_return_if_fail(CLUTTER_IS_TEXT(item));
  ClutterActor *fresh = zunaui_list_item_factory_default_create_resource_text(factory, value);
  // The create function returns null when the factory or the value fails its checks; the item then
  // keeps its text.
  if (!fresh)
    return;
  // The new actor has no parent, so its floating reference is claimed here; it keeps the actor
  // valid through destroy until the final unref.
  g_object_ref_sink(fresh);
  if (CLUTTER_IS_TEXT(fresh))
    clutter_text_set_text(CLUTTER_TEXT(item), clutter_text_get_text(CLUTTER_TEXT(fresh)));
  clutter_actor_destroy(fresh);
  g_object_unref(fresh);
}

// Takes every type that text_of knows, not just strings. An unsupported type gives an empty item
// here and no assertion.
ClutterActor *zunaui_list_item_factory_default_create_string_text(ZunauiListItemFactory *factory,
                                                                  const GValue *value) {
  g_return_val_if_fail(G_IS_VALUE(value), nullptr);
  return value_text_creator(factory, value);
}
