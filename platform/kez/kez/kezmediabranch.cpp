/* What the media sender and receiver share: codec branches, codec fields, the RTP session. */
#include "kezmediabranch.h"

#include "kezgstutil.h"
#include "kezrtpsession.h"

namespace
{

// One line per factory that is missing, not one per call.
void log_missing_once(const gchar *factory, const gchar *codec, bool optional)
{
  // A static GMutex starts out zeroed and needs no g_mutex_init(); it guards the table's creation
  // as well as its contents.
  static GMutex mutex;
  static GHashTable *logged;
  g_mutex_lock(&mutex);
  if (!logged)
    logged = g_hash_table_new(g_str_hash, g_str_equal);
  // The key is the factory alone, so a second codec lacking the same factory logs nothing.
  gboolean first = !g_hash_table_contains(logged, factory);
  // The table stores the key pointer without copying it, so the name is interned to outlive the
  // caller's string.
  if (first)
    g_hash_table_add(logged, (gpointer)g_intern_string(factory));
  g_mutex_unlock(&mutex);
  if (first && optional)
    g_message("no element \"%s\": the %s branch goes without it", factory, codec);
  else if (first)
    g_warning("no element \"%s\": the codec %s is left out", factory, codec);
}

} // namespace

// Sinking the floating reference makes the builder the bin's owner until finish() hands it over.
KezBranchBuilder::KezBranchBuilder(const gchar *codec, const gchar *name)
    : bin_(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(name)))),
      codec_(g_strdup(codec ? codec : "(none)"))
{
}

KezBranchBuilder::~KezBranchBuilder()
{
  if (bin_)
    gst_object_unref(bin_);
  g_free(codec_);
}

// One missing factory makes later calls return NULL at once, so a chain of adds needs no check
// after each. A failed link also sets missing_, yet the element is still returned, owned by the
// bin.
GstElement *KezBranchBuilder::add(const gchar *factory, const gchar *name)
{
  if (missing_)
    return NULL;
  GstElement *element = kez_element_factory_make(factory, name);
  if (!element) {
    log_missing_once(factory, codec_, false);
    missing_ = true;
    return NULL;
  }
  add_element(element);
  return element;
}

void KezBranchBuilder::add_element(GstElement *element)
{
  if (missing_) {
    // Sinking first turns a floating reference into a real one, so the unref disposes of the
    // unused element.
    gst_object_unref(gst_object_ref_sink(element));
    return;
  }
  // The first element goes into the empty bin; each next one hangs on the open src pad.
  GstPad *open = gst_bin_find_unlinked_pad(GST_BIN(bin_), GST_PAD_SRC);
  // The open pad must be looked up before this: afterwards the new element's own unlinked src pad
  // could be found instead.
  gst_bin_add(GST_BIN(bin_), element);
  if (open) {
    GstPad *sink = gst_element_get_static_pad(element, "sink");
    // CHECK_NOTHING skips the caps and hierarchy checks, so incompatible formats surface only when
    // caps are negotiated.
    if (!sink || GST_PAD_LINK_FAILED(gst_pad_link_full(open, sink, GST_PAD_LINK_CHECK_NOTHING))) {
      g_warning("the %s branch could not link %s", codec_, GST_ELEMENT_NAME(element));
      missing_ = true;
    }
    if (sink)
      gst_object_unref(sink);
    gst_object_unref(open);
  }
}

GstElement *KezBranchBuilder::add_optional(const gchar *factory, const gchar *name)
{
  if (missing_)
    return NULL;
  // The lookup only tests for existence, leaving missing_ clear when the factory is absent. If it
  // exists but creation fails, add() still fails the branch.
  GstElementFactory *found = gst_element_factory_find(factory);
  if (!found) {
    log_missing_once(factory, codec_, true);
    return NULL;
  }
  gst_object_unref(found);
  return add(factory, name);
}

// On success the caller receives a full, non-floating reference; on failure the bin stays with the
// builder, whose destructor drops it.
GstElement *KezBranchBuilder::finish()
{
  if (!complete())
    return NULL;
  GstPad *sink = gst_bin_find_unlinked_pad(GST_BIN(bin_), GST_PAD_SINK);
  GstPad *src = gst_bin_find_unlinked_pad(GST_BIN(bin_), GST_PAD_SRC);
  GstElement *bin = NULL;
  if (sink && src) {
    gst_element_add_pad(bin_, gst_ghost_pad_new("sink", sink));
    gst_element_add_pad(bin_, gst_ghost_pad_new("src", src));
    bin = bin_;
    bin_ = NULL;
  } else {
    g_warning("the %s branch has no open ends", codec_);
  }
  if (sink)
    gst_object_unref(sink);
  if (src)
    gst_object_unref(src);
  return bin;
}

GstElement *kez_make_capsfilter(const gchar *name, const gchar *caps)
{
  GstElement *filter = gst_element_factory_make("capsfilter", name);
  GstCaps *c = gst_caps_from_string(caps);
  // The filter takes its own reference to the caps, so the local one is dropped.
  g_object_set(filter, "caps", c, NULL);
  gst_caps_unref(c);
  return filter;
}

// The caller frees the copy with g_free().
gchar *kez_codec_dup_string(KezCodec *codec, const gchar *name)
{
  gchar *value = NULL;
  g_object_get(codec, name, &value, NULL);
  return value;
}

gint kez_codec_get_int(KezCodec *codec, const gchar *name)
{
  gint value = 0;
  g_object_get(codec, name, &value, NULL);
  return value;
}

gboolean kez_has_property(gpointer object, const gchar *name)
{
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != NULL;
}

// For an int property ranging 0 to 100, a value of 250 is set as 100. Going through GValue also
// suits properties of another width, such as 64-bit ones, which a plain gint vararg would not.
void kez_set_int_if_present(GstElement *element, const gchar *name, gint value)
{
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
  if (!spec)
    return;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_INT);
  g_value_set_int(&v, value);
  GValue converted = G_VALUE_INIT;
  g_value_init(&converted, spec->value_type);
  // A value outside the element's range is brought to its nearest end, not refused.
  if (g_value_transform(&v, &converted)) {
    g_param_value_validate(spec, &converted);
    g_object_set_property(G_OBJECT(element), name, &converted);
  }
  g_value_unset(&converted);
  g_value_unset(&v);
}

gboolean kez_media_keep_rtp_session(KezRtpSession **slot, KezRtpSession *session)
{
  if (!session) {
    g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__, "rtp_session");
    return FALSE;
  }
  // Taking the new reference first keeps the session alive when the slot already holds that same
  // one.
  g_object_ref(session);
  g_clear_object(slot);
  *slot = session;
  return TRUE;
}

// The list must end with NULL; case is ignored for ASCII letters only.
gboolean kez_fractal_is_one_of(const gchar *const *values)
{
  const gchar *fractal = g_getenv("ZUNA_FRACTAL");
  if (!fractal)
    return FALSE;
  for (; *values; values++)
    if (g_ascii_strcasecmp(fractal, *values) == 0)
      return TRUE;
  return FALSE;
}
