/* The serialize format: value writers and the reader that builds objects by type name. */
#include "kezserialize.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace
{

// Element names the reader builds objects from; every other name is a property element.
const char *const kObjectElements[] = {
    "TaskManager",
    "PscpRecvController",
    "Logger",
    "SdpWrapper",
    "MyContactsStubBackend",
    "GstProbeWindowListProvider",
    "TestRendererFactory",
    "MediaStreamIdList",
    "H264VideoParams",
    "PbContact",
    "ContactList",
    "Sip",
    "VideoParamsFilter",
    "AccumulatedStatsList",
    "Hold",
    "Util",
    "BootstrapConfig",
    "ControlSender",
    "Dispatcher",
    "StubFloorManager",
    "StandardBitrateAdaption",
    "RtpRemoteReceiveStats",
    "RtpLocalReceiveStats",
    "ConferenceInfo",
    "RtpLocalSendStats",
    "MediaReceiverList",
    "MiniObjectWrapper",
    "PadWrapper",
    "ElementAddedProberList",
    "ReceiveStatsAccumulator",
    "ParticipantList",
    "UpdateHelper",
    "SimulcastLayerList",
    "StubCallAgent",
    "ElementWrapper",
    "PbContactGroup",
    "DecoderMonitorList",
    "PscpSendController",
    "Software",
    "DefaultGrabberFactory",
    "ObProxyPool",
    "BfcpFloorManager",
    "ControlReceiver",
    "Codec",
    "ProvData",
    "VideoFormat",
    "StructureWrapper",
    "VevoAwareBitrateAdaption",
    "AccumulatedStats",
    "SimulcastSpatialCapabilityList",
    "ElementWrapperList",
    "RtpRemoteReceiveStatsList",
    "Services",
    "PayloadType",
    "Presence",
    "OutboundProxy",
    "SimpleStreamWeightPolicy",
    "FloorManager",
    "VsDebugAppender",
    "MemoryBitrateDatabase",
    "PhoneBook",
    "MediaDevice",
    "MediaEndpoint",
    "UdpConnectionManager",
    "MediaDeviceList",
    "AccumulatedReceiveStats",
    "PresentationVideoParamsFilter",
    "H264SimulcastVideoParams",
    "Configuration",
    "DnsProvider",
    "BitrateSearchResult",
    "MulticastUdpRelay",
    "ConferenceInfoListenerList",
    "DefaultMainLoopRunner",
    "RtpManager",
    "ConferenceList",
    "SimulcastSpatialCapability",
    "SimulcastVideoStreamInfo",
    "ConservativeBitrateSelector",
    "RtpLocalReceiveStatsList",
    "MediaSessionDescriptorList",
    "DispatcherThread",
    "SipFactory",
    "VideoStreamInfo",
    "AccumulatedSendStats",
    "StreamPolicyDataList",
    "CodecList",
    "Config",
    "CryptoParams",
    "MediaResilienceControl",
    "ContactMethod",
    "MainContextWrapper",
    "ConferenceStatusListenerList",
    "ParamsFilter",
    "MediaSessionInfo",
    "BitrateDatabaseEntry",
    "WindowInfoList",
    "StubConferencingServer",
    "Participant",
    "CapsWrapper",
    "StubConnectionManager",
    "StubPhonebookSearcher",
    "MediaSessionList",
    "SignOutDelegate",
    "RtpLocalSendStatsList",
    "MockPhonebookSearchListener",
    "ControlTransport",
    "ConnectionManager",
    "WinNetworkAgent",
    "NoBitrateAdaption",
    "SendStatsAccumulator",
    "H263VideoParams",
    "RecentCallsStubBackend",
    "ElementFinder",
    "MediaSessionInfoList",
    "AccumulatedReceiveStatsList",
    "SimulcastLayer",
    "DefaultRendererFactory",
    "FloorControlInfo",
    "TaskManagerList",
    "StreamInfo",
    "BitrateDatabaseEntryList",
    "DecoderMood",
    "FormatSpecList",
};

// Documents from the network are shallow; anything deeper is refused, not followed.
constexpr int kMaxDepth = 64;

// Maps element names to the functions that return their GType. kez_serialize_register_type fills
// it and default_lookup reads it, both under the lock, so they may run on different threads.
// std::less<> lets find take a string_view without building a std::string first.
struct Registry {
  std::mutex lock;
  std::map<std::string, GType (*)(void), std::less<>> types; // LOCK: lock
};

// The registry is built on the first call, so a registration that runs while another source file's
// statics are being initialised still finds it constructed.
Registry &registry()
{
  static Registry r;
  return r;
}

// The views point at string literals, which live as long as the program, so the set can hold them
// without copies.
const std::set<std::string_view> &object_elements()
{
  static const std::set<std::string_view> names(std::begin(kObjectElements),
                                                std::end(kObjectElements));
  return names;
}

// Gives the reader three outcomes: nullopt for a name outside kObjectElements, which on_start
// takes as a wrapper or a property; G_TYPE_INVALID for a listed name without a registration, which
// build_object turns into an error; otherwise the GType. Registering a type is therefore not
// enough, as its name must be in the list too.
std::optional<GType> default_lookup(std::string_view element)
{
  if (!object_elements().count(element))
    return std::nullopt;
  Registry &r = registry();
  GType (*get_type)(void) = nullptr;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.types.find(element);
    if (it != r.types.end())
      get_type = it->second;
  }
  // Called with the lock released: std::mutex is not recursive, so a get_type function that
  // registered a type of its own under the lock would deadlock.
  return get_type ? get_type() : G_TYPE_INVALID;
}

void append_number(GString *buffer, const char *format, double value)
{
  // Large enough for "%f" of any double; g_ascii_formatd ignores the locale.
  char text[512];
  // The longest text is that of the lowest double: a sign, 309 digits, the point and six decimals,
  // 317 characters plus the terminator.
  g_ascii_formatd(text, sizeof text, format, value);
  g_string_append(buffer, text);
}

// Decides what an element or a text means. Top has no object open yet; InObject takes listed names
// as nested objects and others as properties; InProperty collects text; Ignored skips everything
// below a property's inner element.
enum class State { Top, InObject, InProperty, Ignored };

// Shared by the three GMarkup callbacks through user_data. on_start pushes the old state and
// on_end pops it; an object element also pushes the old current on objects. The two stacks must
// stay in step with the open elements, or a value would land on the wrong object.
struct Reader {
  // Held by reference, so the lookup must outlive the reader.
  const kez::SerializeTypeLookup &lookup;
  std::vector<State> states;
  std::vector<GObject *> objects; // earlier current objects; each holds its construction ref
  State state = State::Top;
  GObject *current = nullptr; // holds its construction reference
  GObject *result = nullptr;  // one reference for the caller
  std::string prop_name;
  std::string text;
  bool has_text = false;
  bool run_ended = false; // an element inside the property ended the current text run
  int depth = 0;

  explicit Reader(const kez::SerializeTypeLookup &l) : lookup(l) {}
  // Releases what a document refused halfway leaves behind: the open object, those around it and
  // the result. The outermost object was pushed over a NULL current, hence the check in the loop.
  ~Reader()
  {
    if (current)
      g_object_unref(current);
    for (GObject *o : objects)
      if (o)
        g_object_unref(o);
    if (result)
      g_object_unref(result);
  }
};

// Fills *out, with a reference the caller owns, just on success; on failure the error is set and
// *out is left alone.
bool build_object(Reader *r, const std::string &name, GType type, GObject **out, GError **error)
{
  if (type == G_TYPE_INVALID) {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_UNKNOWN_ELEMENT,
                "type \"%s\" is not available", name.c_str());
    return false;
  }
  // The document picks the type, so this must come before g_object_new, which cannot instantiate
  // an abstract class or a type that is no GObject.
  if (!G_TYPE_IS_OBJECT(type) || G_TYPE_IS_ABSTRACT(type)) {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_UNKNOWN_ELEMENT,
                "type \"%s\" cannot be built", name.c_str());
    return false;
  }
  (void)r;
  *out = G_OBJECT(g_object_new(type, NULL));
  return true;
}

// Hands a nested object to its parent's property of the same name.
bool attach_to_parent(GObject *parent, GObject *child, const std::string &element, GError **error)
{
  // The property name comes from the element name: a nested SdpWrapper goes to "sdp_wrapper",
  // which GObject treats as "sdp-wrapper".
  std::string prop = kez::serialize_property_name(element);
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(parent), prop.c_str());
  if (!pspec) {
    g_warning("serialize: %s has no property \"%s\"; the nested %s is dropped",
              G_OBJECT_TYPE_NAME(parent), prop.c_str(), element.c_str());
    // Success all the same: the child becomes the current object, its content is read as usual,
    // and its end tag releases it.
    return true;
  }
  // The child may be of a class derived from the property's type. Construct-only properties are
  // refused because the parent already exists when its children are read.
  if (!G_IS_PARAM_SPEC_OBJECT(pspec) ||
      !g_type_is_a(G_OBJECT_TYPE(child), G_PARAM_SPEC_VALUE_TYPE(pspec)) ||
      !(pspec->flags & G_PARAM_WRITABLE) || (pspec->flags & G_PARAM_CONSTRUCT_ONLY)) {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                "property \"%s\" of %s cannot hold a %s", prop.c_str(), G_OBJECT_TYPE_NAME(parent),
                G_OBJECT_TYPE_NAME(child));
    return false;
  }
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(pspec));
  g_value_set_object(&value, child);
  g_object_set_property(parent, pspec->name, &value);
  // Drops the reference the GValue took; the child's construction reference stays with the caller.
  g_value_unset(&value);
  return true;
}

bool parse_int(const std::string &text, gint *out)
{
  const char *start = text.c_str();
  char *end = nullptr;
  errno = 0;
  gint64 v = g_ascii_strtoll(start, &end, 10);
  // Refuses text without digits and values outside gint: 2147483647 passes, 2147483648 does not.
  // errno is cleared above because strtoll sets it on overflow but does not reset it on success.
  if (end == start || errno == ERANGE || v < G_MININT || v > G_MAXINT)
    return false;
  // Like the designed reader, text after the number is not looked at.
  *out = (gint)v;
  return true;
}

bool parse_uint(const std::string &text, guint *out)
{
  const char *start = text.c_str();
  // Blanks are skipped by hand so that the sign check sees the first real character; " -5" is
  // refused like "-5", and so is "-0".
  while (g_ascii_isspace(*start))
    start++;
  if (*start == '-')
    return false; // strtoull would wrap a negative number round
  char *end = nullptr;
  errno = 0;
  guint64 v = g_ascii_strtoull(start, &end, 10);
  if (end == start || errno == ERANGE || v > G_MAXUINT)
    return false;
  *out = (guint)v;
  return true;
}

// "TRUE" and "FALSE" as the writer writes them, in any case, with blanks around.
bool parse_boolean(const std::string &text, gboolean *out)
{
  std::string t = text;
  // For text that is all blanks both searches return npos: the first erase empties the string, the
  // second erases from npos + 1, which is 0, and the result matches neither word.
  t.erase(0, t.find_first_not_of(" \t\r\n"));
  t.erase(t.find_last_not_of(" \t\r\n") + 1);
  if (g_ascii_strcasecmp(t.c_str(), "TRUE") == 0) {
    *out = TRUE;
    return true;
  }
  if (g_ascii_strcasecmp(t.c_str(), "FALSE") == 0) {
    *out = FALSE;
    return true;
  }
  return false;
}

// Runs at the end tag of a property element and sets the collected text on the current object.
// False means the error is set and the parse stops; an unknown property or an empty element
// returns true and changes nothing.
bool apply_property(Reader *r, GError **error)
{
  std::string prop = kez::serialize_property_name(r->prop_name);
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(r->current), prop.c_str());
  if (!pspec)
    return true; // not a property of this object: ignored, as the format allows extensions
  GType vt = G_PARAM_SPEC_VALUE_TYPE(pspec);
  // The writer's booleans and unsigned numbers read back too, so every record that the
  // framework writes can be read again.
  bool readable =
      vt == G_TYPE_INT || vt == G_TYPE_STRING || vt == G_TYPE_BOOLEAN || vt == G_TYPE_UINT;
  // The type must match exactly, so an enum, float or 64-bit property refuses the document. This
  // comes before the check for text, so even an empty element for such a property is an error.
  if (!readable || !(pspec->flags & G_PARAM_WRITABLE) || (pspec->flags & G_PARAM_CONSTRUCT_ONLY)) {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                "property \"%s\" of %s (type %s) cannot be read from text", prop.c_str(),
                G_OBJECT_TYPE_NAME(r->current), g_type_name(vt));
    return false;
  }
  if (!r->has_text)
    return true;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, vt);
  if (vt == G_TYPE_INT) {
    gint n = 0;
    if (!parse_int(r->text, &n)) {
      g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                  "property \"%s\" of %s: \"%.40s\" is not a number in range", prop.c_str(),
                  G_OBJECT_TYPE_NAME(r->current), r->text.c_str());
      return false;
    }
    g_value_set_int(&value, n);
  } else if (vt == G_TYPE_UINT) {
    guint n = 0;
    if (!parse_uint(r->text, &n)) {
      g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                  "property \"%s\" of %s: \"%.40s\" is not a number in range", prop.c_str(),
                  G_OBJECT_TYPE_NAME(r->current), r->text.c_str());
      g_value_unset(&value);
      return false;
    }
    g_value_set_uint(&value, n);
  } else if (vt == G_TYPE_BOOLEAN) {
    gboolean b = FALSE;
    if (!parse_boolean(r->text, &b)) {
      g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                  "property \"%s\" of %s: \"%.40s\" is not TRUE or FALSE", prop.c_str(),
                  G_OBJECT_TYPE_NAME(r->current), r->text.c_str());
      g_value_unset(&value);
      return false;
    }
    g_value_set_boolean(&value, b);
  } else {
    g_value_set_string(&value, r->text.c_str());
  }
  g_object_set_property(r->current, pspec->name, &value);
  g_value_unset(&value);
  return true;
}

// Handles a start tag: decides from the state and the name whether it opens an object, a property
// or nothing of interest, then saves the old state. Attributes are not looked at. The early
// returns skip the push, which is fine because they have set the error and GMarkup then stops
// calling back.
void on_start(GMarkupParseContext *, const gchar *element, const gchar **, const gchar **,
              gpointer user_data, GError **error)
{
  Reader *r = static_cast<Reader *>(user_data);
  // Counts all open elements, wrappers and ignored ones included: level 64 is accepted, level 65
  // refused.
  if (++r->depth > kMaxDepth) {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                "elements nested deeper than %d levels", kMaxDepth);
    return;
  }
  // "Provisioning" is not in the element list; it is read as "ProvData", which is. From here on
  // the new name also counts for the property of a parent.
  std::string name = g_strcmp0(element, "Provisioning") == 0 ? "ProvData" : element;
  State next = r->state;
  switch (r->state) {
  case State::Top:
  case State::InObject: {
    // Asked before anything is taken as a property, so inside an object a listed name opens a
    // nested object even where the parent has a plain property of that name.
    std::optional<GType> type = r->lookup(name);
    if (!type) {
      if (r->state == State::Top)
        break; // an unknown wrapper is transparent
      // Starts the property with a clean buffer, so no text or flag from an earlier one can reach
      // it.
      r->prop_name = name;
      r->text.clear();
      r->has_text = false;
      r->run_ended = false;
      next = State::InProperty;
      break;
    }
    GObject *object = nullptr;
    if (!build_object(r, name, *type, &object, error))
      return;
    if (r->state == State::InObject) {
      // The child is handed over at its start tag, still with its default values; its own
      // properties are set on it afterwards.
      if (!attach_to_parent(r->current, object, name, error)) {
        g_object_unref(object);
        return;
      }
    } else if (!r->result) {
      // The first top-level object becomes the result. The extra reference keeps it alive past its
      // end tag, where the construction reference is dropped. Further objects under a transparent
      // wrapper are still read, then released.
      r->result = G_OBJECT(g_object_ref(object));
    }
    // The enclosing object, NULL for an outermost one, waits on the stack until on_end makes it
    // current again.
    r->objects.push_back(r->current);
    r->current = object;
    next = State::InObject;
    break;
  }
  case State::InProperty:
    r->run_ended = true;
    next = State::Ignored; // elements inside a property element are ignored, text and all
    break;
  case State::Ignored:
    next = State::Ignored;
    break;
  }
  r->states.push_back(r->state);
  r->state = next;
}

// Mirror of on_start. An object's end tag drops its construction reference, so a nested object
// lives on just if its parent kept a reference; the enclosing object then becomes current. A
// property's end tag applies the text.
void on_end(GMarkupParseContext *, const gchar *, gpointer user_data, GError **error)
{
  Reader *r = static_cast<Reader *>(user_data);
  r->depth--;
  if (r->state == State::InObject) {
    g_object_unref(r->current);
    r->current = r->objects.back();
    r->objects.pop_back();
  } else if (r->state == State::InProperty) {
    bool ok = apply_property(r, error);
    r->prop_name.clear();
    r->text.clear();
    r->has_text = false;
    if (!ok)
      return;
  }
  if (!r->states.empty()) {
    r->state = r->states.back();
    r->states.pop_back();
  }
}

void on_text(GMarkupParseContext *, const gchar *text, gsize len, gpointer user_data, GError **)
{
  Reader *r = static_cast<Reader *>(user_data);
  // An empty element leaves the property as it is: the writer gives a NULL string that form.
  if (r->state != State::InProperty || !r->current || len == 0)
    return;
  // Each run of text between the property's inner elements sets the value anew, so the
  // last run wins. A comment only splits the callbacks, not the run.
  if (r->run_ended) {
    r->text.clear();
    r->run_ended = false;
  }
  // GMarkup may deliver one run in several pieces, so they are joined. For the text 50, an inner
  // element holding 7, then 60: the 7 arrives in Ignored and is skipped, and the 60 replaces the
  // 50.
  r->text.append(text, len);
  r->has_text = true;
}

} // namespace

void kez_stream_write_boolean(GString *buffer, gboolean value)
{
  // Any non-zero value gives TRUE; parse_boolean reads both words back.
  g_string_append(buffer, value ? "TRUE" : "FALSE");
}

void kez_stream_write_byte(GString *buffer, guint8 value)
{
  // Written as a number, not as a character: 65 gives "65".
  g_string_append_printf(buffer, "%u", (unsigned)value);
}

void kez_stream_write_short(GString *buffer, gint16 value)
{
  g_string_append_printf(buffer, "%d", (int)value);
}

void kez_stream_write_ushort(GString *buffer, guint16 value)
{
  g_string_append_printf(buffer, "%u", (unsigned)value);
}

void kez_stream_write_int(GString *buffer, gint32 value)
{
  g_string_append_printf(buffer, "%" G_GINT32_FORMAT, value);
}

void kez_stream_write_uint(GString *buffer, guint32 value)
{
  g_string_append_printf(buffer, "%" G_GUINT32_FORMAT, value);
}

// Long is 32 bits here whatever the platform's own long is; wider values need
// kez_stream_write_int64.
void kez_stream_write_long(GString *buffer, gint32 value)
{
  g_string_append_printf(buffer, "%" G_GINT32_FORMAT, value);
}

void kez_stream_write_ulong(GString *buffer, guint32 value)
{
  g_string_append_printf(buffer, "%" G_GUINT32_FORMAT, value);
}

void kez_stream_write_int64(GString *buffer, gint64 value)
{
  g_string_append_printf(buffer, "%" G_GINT64_FORMAT, value);
}

void kez_stream_write_uint64(GString *buffer, guint64 value)
{
  g_string_append_printf(buffer, "%" G_GUINT64_FORMAT, value);
}

void kez_stream_write_float(GString *buffer, gfloat value)
{
  // Six decimals with a point in any locale: 0.5 gives "0.500000", and anything that rounds below
  // 0.000001 is written as zero.
  append_number(buffer, "%f", (double)value);
}

void kez_stream_write_double(GString *buffer, gdouble value)
{
  append_number(buffer, "%f", value);
}

void kez_stream_write_string(GString *buffer, const gchar *value)
{
  // NULL writes nothing, and so does an empty string, so the reader cannot tell the two apart and
  // leaves the property unchanged for both.
  if (!value)
    return;
  // Bytes that are no UTF-8 would make the reader refuse the whole document, and GLib's
  // escaping takes UTF-8 only: such a text is left out.
  if (!g_utf8_validate(value, -1, NULL)) {
    g_warning("serialize: a text that is not valid UTF-8 was left out");
    return;
  }
  // Escaped so that the reader takes back exactly what was written.
  gchar *escaped = g_markup_escape_text(value, -1);
  g_string_append(buffer, escaped);
  g_free(escaped);
}

// Copies the name into the map but keeps the function pointer, which must stay callable. The
// result is TRUE even when the name was already taken and the call changed nothing.
gboolean kez_serialize_register_type(const gchar *element, GType (*get_type)(void))
{
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // The first registration wins; a second type under one name is a build mistake.
  r.types.emplace(element, get_type);
  return TRUE;
}

// Lowercases a name and puts an underscore before a capital that does not follow another capital.
// "H264VideoParams" gives "h264_video_params", as the digit 4 counts as no capital, while a run of
// capitals stays together: "MyURLName" gives "my_urlname".
std::string kez::serialize_property_name(std::string_view element)
{
  std::string out;
  out.reserve(element.size() + 8);
  for (size_t i = 0; i < element.size(); i++) {
    char c = element[i];
    if (g_ascii_isupper(c)) {
      if (i > 0 && !g_ascii_isupper(element[i - 1]))
        out.push_back('_');
      out.push_back(g_ascii_tolower(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Parses the whole text in one call and returns the first top-level object with a reference the
// caller owns, or NULL with the error set. A negative length means the text ends at its
// terminator; NULL text is accepted with length 0 and then fails as an empty document.
GObject *kez::serialize_read(const gchar *text, gssize length, const SerializeTypeLookup &lookup,
                             GError **error)
{
  g_return_val_if_fail(text != NULL || length == 0, NULL);
  GMarkupParser parser = {};
  parser.start_element = on_start;
  parser.end_element = on_end;
  parser.text = on_text;
  Reader reader(lookup);
  GMarkupParseContext *ctx =
      g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &reader, NULL);
  // The end check runs just when parsing succeeded, so the error is set once. It catches documents
  // that stop with elements still open.
  gboolean ok = g_markup_parse_context_parse(ctx, text ? text : "", length, error) &&
                g_markup_parse_context_end_parse(ctx, error);
  g_markup_parse_context_free(ctx);
  if (!ok)
    return NULL;
  if (!reader.result) {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_UNKNOWN_ELEMENT,
                "the document holds no known object element");
    return NULL;
  }
  GObject *result = reader.result;
  // Takes the reference away from the reader, whose destructor would otherwise release the object
  // being returned.
  reader.result = nullptr;
  return result;
}

// Entry point that uses the registered types and reports a refusal as a warning. Unlike the C++
// function it rejects NULL text even with length 0, and the caller learns of a failure just by the
// NULL result.
GObject *kez_serialize_read(const gchar *text, gssize length)
{
  g_return_val_if_fail(text != NULL, NULL);
  GError *error = NULL;
  GObject *object = kez::serialize_read(text, length, default_lookup, &error);
  if (!object) {
    g_warning("serialize: document refused: %s", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  return object;
}
