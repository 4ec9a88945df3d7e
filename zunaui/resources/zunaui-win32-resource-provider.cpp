// Pictures decode with GdkPixbuf from the built-in GResource; a size query keeps the decoded
// picture for the fill that follows it, which takes it out again.

#include "zunaui-win32-resource-provider.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

// Serves pictures and texts by resource name through the provider interface. A size query decodes
// the built-in PNG and keeps it in the instance's cache; the fill takes it from there, or decodes
// afresh when no size query came first, and writes packed blue-first pixels. Text requests keep no
// state: both look the name up in a constant table. Class initialisation registers the pictures,
// so it has to run before one can be found, and the image listing forces it.
extern "C" void zunaui_register_resource(void);

// A picture that is measured but never filled stays in the table until the provider is disposed.
struct _ZunauiWin32ResourceProvider {
  GObject parent_instance;
  GHashTable *cache;  // resource -> GdkPixbuf (owned)
};

static void zunaui_win32_resource_provider_iface_init(ZunauiResourceProviderInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiWin32ResourceProvider, zunaui_win32_resource_provider,
                        G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_RESOURCE_PROVIDER,
                                              zunaui_win32_resource_provider_iface_init))

namespace {

struct Text {
  const char *name;
  const char *text;
};

// The string table.
const Text kTexts[] = {
    {"ok", "OK"},
    {"yes", "Yes"},
    {"no", "No"},
    {"cancel", "Cancel"},
    {"answer", "Answer"},
    {"reject", "Reject"},
    {"to", "To"},
    {"from", "From"},
    {"calling", "Calling"},
    {"loading", "Loading"},
    {"general", "General"},
    {"video", "Video"},
    {"audio", "Audio"},
    {"presentation", "Presentation"},
    {"transmit", "Transmit"},
    {"receive", "Receive"},
    {"protocol", "Protocol"},
    {"resolution", "Resolution"},
    {"status", "Status"},
    {"encryption", "Encryption"},
    {"jitter", "Jitter"},
    {"frame-rate", "Frame rate"},
    {"bitrate", "Bitrate"},
    {"max-bitrate", "Max allowed bitrate"},
    {"signaled-bitrate", "Signaled bitrate"},
    {"configured-bitrate", "Configured bitrate"},
    {"start-bitrate", "Start bitrate"},
    {"total-packet-loss", "Total packet loss"},
    {"current-packet-loss", "Current packet loss"},
    {"post-fec-total-packet-loss", "Post FEC total"},
    {"post-fec-current-packet-loss", "Post FEC current"},
    {"quality-low", "Quality low"},
    {"quality-ok", "Quality ok"},
    {"volume-off", "Volume off"},
    {"volume-on", "Volume on"},
    {"camera-off", "Camera off"},
    {"camera-on", "Camera on"},
    {"farend-microphone-off", "Far end microphone off"},
    {"farend-microphone-on", "Far end microphone on"},
    {"microphone-off", "Microphone off"},
    {"microphone-on", "Microphone on"},
    {"no-incoming-video", "No incoming video"},
    {"audio-call", "Audio call"},
    {"adjusting-call",
     "You may be experiencing loss of quality in audio or video. Zuna is attempting to adjust "
     "itself for your network conditions."},
    {"put-on-hold", "Your call has been put on hold"},
    {"hold", "Calls on hold:"},
    {"being-transferred", "Your call is being transferred"},
    {"join-hold-problem", "Unable to hold all calls. Joining calls stopped"},
    {"join-calling-mcu-problem", "Unable to call MCU. Joining calls stopped"},
    {"join-refer-problem", "Unable to refer all calls to MCU. Joining calls stopped"},
    {"keypad", "Keypad (DTMF)"},
    {"conference-info", "Conference information"},
    {"conference-starting", "Starting conference"},
    {"conference-starting-text",
     "Please wait while your call is being transferred to the conference."},
    {"select-presentation", "Select presentation"},
    {"stop-presentation", "Stop sharing presentation"},
    {"presentation-failed", "Presentation failed"},
    {"presentation-denied", "Your request to share a presentation was denied."},
    {"call-failed", "Call failed"},
    {"call-ended", "Call ended"},
    {"call-rejected", "Call rejected."},
    {"call-denied", "Call denied"},
    {"call-denied-encryption", "Your call was denied due to mismatching encryption settings."},
    {"call-answered-elsewhere", "Your call was answered elsewhere."},
    {"call-decryption-failure", "Call decryption failure."},
    {"call-downscaled",
     "Your network is currently not capable of sending or receiving video of sufficient "
     "quality."},
    {"user-not-found", "The user could not be found. The user is offline or does not exist."},
    {"user-not-reached",
     "The user could not be reached. If the problem persists contact IT support."},
    {"user-not-responding", "The user could not be reached. Please try again later."},
    {"microphone-not-found", "Unable to connect to microphone."},
    {"microphone-read-error", "Unable to read from microphone."},
    {"camera-not-found-title", "No camera connected."},
    {"camera-not-found-text", "The other end will not be able to see you."},
    {"camera-busy-title", "Zuna can not connect to your camera."},
    {"camera-busy-text", "Your camera is already in use by another application."},
    {"camera-read-error-title", "Zuna can not connect to your camera."},
    {"camera-read-error-text",
     "The other end will not be able to see you. Check your camera and your Zuna device "
     "settings."},
    {"join-all", "Join All"},
    {"end-all", "End All"},
};

// Scans the table from the top, so the first matching row wins. Quark 0 has no string and ends
// like an unlisted name: an empty text, never NULL, so the callers below can measure and copy it
// without a check.
const char *text_of(ZunauiResource resource) {
  const char *name = g_quark_to_string(resource);
  if (name != nullptr) {
    for (const Text &entry : kTexts) {
      if (std::strcmp(entry.name, name) == 0)
        return entry.text;
    }
  }
  return "";
}

// The decoded picture of a name, or NULL (warned) when there is none.
GdkPixbuf *decode(ZunauiResource resource) {
  const char *name = g_quark_to_string(resource);
  // The name becomes part of a resource path, so a slash would reach into another folder and an
  // empty name would ask for a file called just ".png". Quark 0 is refused here too, as its name
  // is NULL.
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr) {
    g_warning("No picture for resource \"%s\"", name ? name : "");
    return nullptr;
  }
  gchar *path = g_strdup_printf("/org/zuna/zunaui/images/%s.png", name);
  GError *error = nullptr;
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_resource(path, &error);
  if (pixbuf == nullptr) {
    g_warning("No picture for resource \"%s\": %s", name, error->message);
    g_error_free(error);
  }
  g_free(path);
  return pixbuf;
}

}  // namespace

// Width and height are written on every path, so both pointers must be valid. A failed decode sets
// both to 0 and is not cached, so the next query tries and warns again.
static gsize provider_get_image_size(ZunauiResourceProvider *provider, ZunauiResource resource,
                                     guint *width, guint *height) {
  auto *self = ZUNAUI_WIN32_RESOURCE_PROVIDER(provider);
  auto *pixbuf = static_cast<GdkPixbuf *>(
      g_hash_table_lookup(self->cache, GUINT_TO_POINTER(resource)));
  if (pixbuf == nullptr) {
    pixbuf = decode(resource);
    // The table takes over the reference from decode(), so there is no unref here.
    if (pixbuf != nullptr)
      g_hash_table_insert(self->cache, GUINT_TO_POINTER(resource), pixbuf);
  }
  *width = pixbuf ? static_cast<guint>(gdk_pixbuf_get_width(pixbuf)) : 0;
  *height = pixbuf ? static_cast<guint>(gdk_pixbuf_get_height(pixbuf)) : 0;
  // The braces widen the width to gsize before multiplying, so the product is not cut to 32 bits
  // where gsize is wider. A 640x360 picture gives 921600, a missing one 0.
  return gsize{*width} * *height * 4;
}

static gboolean provider_fill_image(ZunauiResourceProvider *provider, ZunauiResource resource,
                                    guint8 *buffer, gsize size, gboolean *bgr) {
  auto *self = ZUNAUI_WIN32_RESOURCE_PROVIDER(provider);
  gpointer key = GUINT_TO_POINTER(resource);
  auto *pixbuf = static_cast<GdkPixbuf *>(g_hash_table_lookup(self->cache, key));
  // Stealing removes the entry without running the table's unref, so the reference moves here.
  // From now on this function owns the picture, whether it was cached or just decoded.
  if (pixbuf != nullptr)
    g_hash_table_steal(self->cache, key);
  else
    pixbuf = decode(resource);
  if (pixbuf == nullptr)
    return FALSE;

  int width = gdk_pixbuf_get_width(pixbuf);
  int height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  gboolean filled = FALSE;
  // The output takes four bytes a pixel even when the source has three: a 10x10 picture needs 400.
  // The check precedes the first write, so a refused buffer and *bgr stay untouched.
  if (buffer == nullptr || size < gsize(width) * height * 4) {
    g_warning("Picture \"%s\" (%dx%d) does not fit in %zu bytes",
              g_quark_to_string(resource), width, height, size);
  } else if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    g_warning("Picture \"%s\" is not 8-bit RGB", g_quark_to_string(resource));
  } else {
    const guint8 *pixels = gdk_pixbuf_read_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    // Source rows may end in padding, so they are stepped by the rowstride, while output rows
    // follow each other directly. With a width of 5, output row 2 starts at byte 40.
    for (int y = 0; y < height; y++) {
      const guint8 *in = pixels + gsize(y) * stride;
      guint8 *out = buffer + gsize(y) * width * 4;
      for (int x = 0; x < width; x++, in += channels, out += 4) {
        // GdkPixbuf stores red first, so the outer colour bytes swap places. A three-channel pixel
        // 10, 20, 30 becomes 30, 20, 10, 255, the last byte making it opaque; an existing alpha is
        // copied without premultiplying.
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = channels == 4 ? in[3] : 255;
      }
    }
    *bgr = TRUE;
    filled = TRUE;
  }
  // The picture is released on failure too, so another fill without a new size query decodes it
  // again.
  g_object_unref(pixbuf);
  return filled;
}

// Bytes and characters differ once a text leaves ASCII: an é is two bytes but one character. An
// unknown name gives 0 for both.
static gsize provider_get_utf8_string_size(ZunauiResourceProvider *, ZunauiResource resource,
                                           gsize *characters) {
  const char *text = text_of(resource);
  if (characters)
    *characters = static_cast<gsize>(g_utf8_strlen(text, -1));
  return std::strlen(text);
}

static void provider_fill_utf8_string(ZunauiResourceProvider *, ZunauiResource resource,
                                      gchar *buffer, gsize length) {
  const char *text = text_of(resource);
  // Never past the text's end, whatever length the caller asks for.
  std::memcpy(buffer, text, MIN(length, std::strlen(text)));
}

static void zunaui_win32_resource_provider_iface_init(ZunauiResourceProviderInterface *iface) {
  iface->get_image_size = provider_get_image_size;
  iface->fill_image = provider_fill_image;
  iface->get_utf8_string_size = provider_get_utf8_string_size;
  iface->fill_utf8_string = provider_fill_utf8_string;
}

// GObject may run dispose more than once; clearing the pointer makes a second run skip the table.
// Destroying it unrefs the pictures still waiting for a fill.
static void zunaui_win32_resource_provider_dispose(GObject *object) {
  auto *self = ZUNAUI_WIN32_RESOURCE_PROVIDER(object);
  g_clear_pointer(&self->cache, g_hash_table_destroy);
  G_OBJECT_CLASS(zunaui_win32_resource_provider_parent_class)->dispose(object);
}

static void zunaui_win32_resource_provider_class_init(ZunauiWin32ResourceProviderClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = zunaui_win32_resource_provider_dispose;
  // class_init runs once per process: the built-in pictures join GIO's resources here.
  zunaui_register_resource();
}

static void zunaui_win32_resource_provider_init(ZunauiWin32ResourceProvider *self) {
  // Keys are quarks stored in the pointer itself, so they hash directly and need no destroy
  // function; the values are unreffed.
  self->cache = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_object_unref);
}

ZunauiResourceProvider *zunaui_win32_resource_provider_new(void) {
  return ZUNAUI_RESOURCE_PROVIDER(g_object_new(ZUNAUI_TYPE_WIN32_RESOURCE_PROVIDER, nullptr));
}

// The caller owns the array and its strings. Taking and dropping a class reference runs class_init
// if it has not run yet, so the pictures are registered even when no provider was ever created.
GStrv zunaui_win32_resource_provider_list_images(void) {
  // The pictures are the GResource's files; their order there is by name.
  g_type_class_unref(g_type_class_ref(ZUNAUI_TYPE_WIN32_RESOURCE_PROVIDER));
  gchar **files = g_resources_enumerate_children("/org/zuna/zunaui/images/",
                                                 G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // NULL means the lookup failed; the caller still gets a valid list that holds just the
  // terminator.
  if (files == nullptr)
    return g_new0(gchar *, 1);
  for (gchar **file = files; *file; file++) {
    // Cuts the suffix in place: "ok.png" has 6 characters, so index 2 becomes the terminator and
    // "ok" is left.
    if (g_str_has_suffix(*file, ".png"))
      (*file)[std::strlen(*file) - 4] = '\0';
  }
  return files;
}

// The builder copies each name, so the caller can free the result with g_strfreev() without
// touching the constant table.
GStrv zunaui_win32_resource_provider_list_texts(void) {
  GStrvBuilder *builder = g_strv_builder_new();
  for (const Text &entry : kTexts)
    g_strv_builder_add(builder, entry.name);
  GStrv names = g_strv_builder_end(builder);
  g_strv_builder_unref(builder);
  return names;
}
