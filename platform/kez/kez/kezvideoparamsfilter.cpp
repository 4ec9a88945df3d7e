/* KezVideoParamsFilter: decides the camera's capture format from its caps, the processor score,
 * the codec's parameters and the bitrate. */
#include "kezvideoparamsfilter.h"

#include "kezassert.h"
#include "kezparamsfilter.priv.h"
#include "kezvideoparamsfilter.priv.h"

#include <gst/gst.h>

#include <utility>
#include <vector>

namespace
{

// Settles the size, frame rate and raw format to capture in, as one format spec that the steps
// read and change in place. A full pass limits the bitrate, narrows the camera's caps to what the
// codec parameters allow, then applies caps, processor score and parameters in turn, stopping at
// the first that fails. The caps step must come first, because the other two assert that the spec
// already has a size and a rate. From there the size goes down by area through the sizes the
// camera offers, and the raw format is picked from what the caps and the spec share.
struct Size {
  gint width;
  gint height;
  // Widened before multiplying: 65536 × 65536 would not fit in a gint.
  gint64 area() const { return (gint64)width * height; }
};

// Tried wherever the camera leaves width or height open, by area.
const Size kStandardSizes[] = {{128, 96},   {176, 144},  {352, 288},   {704, 576},  {720, 576},
                               {1056, 864}, {1280, 720}, {1408, 1152}, {1920, 1080}};

// Denominator 0 means "no rate", which is also the default.
struct Rate {
  gint n = 0;
  gint d = 0;
  bool known() const { return d != 0; }
  // Cross-multiplies, so no precision is lost: 30000/1001 against 30/1 compares 30000 with 30030
  // and is not faster. A known rate beats an unknown one, never the reverse. Denominators must not
  // be negative.
  bool faster_than(const Rate &other) const
  {
    if (!other.known())
      return known();
    return (gint64)n * other.d > (gint64)other.n * d;
  }
};

// Holds a GstCaps reference for the scope.
struct Caps {
  GstCaps *caps;
  explicit Caps(GstCaps *c) : caps(c) {}
  // A copy would drop the same reference twice.
  Caps(const Caps &) = delete;
  Caps &operator=(const Caps &) = delete;
  ~Caps()
  {
    if (caps)
      gst_caps_unref(caps);
  }
  guint size() const { return caps ? gst_caps_get_size(caps) : 0; }
  // The structure belongs to the caps and is valid only while they are; @i must be below size().
  GstStructure *at(guint i) const { return gst_caps_get_structure(caps, i); }
};

bool demo_mode()
{
  const gchar *value = g_getenv("KEZ_DEMO_MODE");
  return value &&
         (g_ascii_strcasecmp(value, "Dalvane") == 0 || g_ascii_strcasecmp(value, "Pellisk") == 0);
}

// Borrowed: the filter keeps the reference, and changes made through the pointer are changes to
// the filter's own state.
KezFormatSpec *spec_of(KezVideoParamsFilter *self)
{
  KezFormatSpec *spec = KEZ_PARAMS_FILTER(self)->priv->format_spec;
  KEZ_ASSERT(spec);
  return spec;
}

void read_spec(KezFormatSpec *spec, gint *width, gint *height, gint *fps_n, gint *fps_d)
{
  g_object_get(spec, "width", width, "height", height, "fps-n", fps_n, "fps-d", fps_d, NULL);
}

// One structure per distinct name of @caps, with the size (unless @rate_only) and the rate.
GstCaps *build_caps(GstCaps *caps, gint width, gint height, gint fps_n, gint fps_d, bool rate_only)
{
  // The caller owns the result. It carries no other fields of @caps, so an intersection with the
  // camera's caps is limited by size and rate alone.
  GstCaps *built = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    const gchar *name = gst_structure_get_name(gst_caps_get_structure(caps, i));
    bool seen = false;
    for (guint j = 0; j < gst_caps_get_size(built) && !seen; j++)
      seen = gst_structure_has_name(gst_caps_get_structure(built, j), name);
    if (seen)
      continue;
    GstStructure *s = gst_structure_new_empty(name);
    if (!rate_only)
      gst_structure_set(s, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, NULL);
    // A fraction with denominator 0 is not a value; a spec without a rate leaves it open.
    if (fps_d != 0)
      gst_structure_set(s, "framerate", GST_TYPE_FRACTION, fps_n, fps_d, NULL);
    // The caps take ownership of the structure, so it is not freed here.
    gst_caps_append_structure(built, s);
  }
  return built;
}

GstCaps *caps_from_spec(KezVideoParamsFilter *self, GstCaps *caps, bool rate_only)
{
  gint w, h, n, d;
  read_spec(spec_of(self), &w, &h, &n, &d);
  return build_caps(caps, w, h, n, d, rate_only);
}

// True when at least one camera structure allows the held size and rate together.
bool spec_intersects(KezVideoParamsFilter *self, GstCaps *caps)
{
  Caps built(caps_from_spec(self, caps, false));
  return gst_caps_can_intersect(built.caps, caps);
}

// The fastest rate @s allows (nearest to 2147483647/1); FALSE without a frame rate.
bool fastest_rate(const GstStructure *s, Rate *rate)
{
  if (!gst_structure_has_field(s, "framerate"))
    return false;
  // Fixating changes the structure, and this one belongs to the caps, so a copy is used. A list of
  // 15/1 and 30/1 gives 30/1; a range up to 2147483647/1 gives that upper end.
  GstStructure *fixed = gst_structure_copy(s);
  gst_structure_fixate_field_nearest_fraction(fixed, "framerate", G_MAXINT, 1);
  bool ok = gst_structure_get_fraction(fixed, "framerate", &rate->n, &rate->d);
  gst_structure_free(fixed);
  return ok && rate->d != 0;
}

void decide_frame_rate(KezVideoParamsFilter *self, GstCaps *caps)
{
  Rate largest, largest_of_30;
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    Rate rate;
    if (!fastest_rate(gst_caps_get_structure(caps, i), &rate))
      continue;
    // A range without a real upper end says nothing about the camera's speed, so a usual rate
    // stands in for it.
    if (rate.n == G_MAXINT && rate.d == 1)
      rate = demo_mode() ? Rate{60, 1} : Rate{30, 1};
    if (rate.faster_than(largest))
      largest = rate;
    if (rate.d == 1 && rate.n % 30 == 0 && rate.faster_than(largest_of_30))
      largest_of_30 = rate;
  }
  // A multiple of 30 wins even over a faster rate: 25/1, 30/1 and 50/1 give 30/1, while 25/1 and
  // 50/1 give 50/1. If no structure has a rate, this writes 0/0 and video_apply_caps refuses the
  // camera.
  const Rate &chosen = largest_of_30.known() ? largest_of_30 : largest;
  kez_format_spec_change_framerate(spec_of(self), chosen.n, chosen.d);
}

// The sizes the structures of @caps at @rate offer: the largest each allows, or the standard
// sizes where one leaves width or height open.
std::vector<Size> candidate_sizes(KezVideoParamsFilter *self, GstCaps *caps, gint fps_n, gint fps_d)
{
  // Only the rate is set, so the intersection drops structures that cannot run at it and keeps the
  // sizes of the rest. With @fps_d 0 no structure is dropped for its rate.
  Caps rate_caps(build_caps(caps, 0, 0, fps_n, fps_d, true));
  (void)self;
  Caps at_rate(gst_caps_intersect(caps, rate_caps.caps));
  std::vector<Size> sizes;
  for (guint i = 0; i < at_rate.size(); i++) {
    const GstStructure *s = at_rate.at(i);
    if (!gst_structure_has_field(s, "width") || !gst_structure_has_field(s, "height"))
      continue;
    GstStructure *fixed = gst_structure_copy(s);
    // Width and height are fixated separately: 160 to 1920 by 120 to 1080 gives 1920x1080. A
    // result of G_MAXINT means the field has no real upper end.
    gst_structure_fixate_field_nearest_int(fixed, "width", G_MAXINT);
    gst_structure_fixate_field_nearest_int(fixed, "height", G_MAXINT);
    gint width = 0, height = 0;
    bool ok = gst_structure_get_int(fixed, "width", &width) &&
              gst_structure_get_int(fixed, "height", &height);
    gst_structure_free(fixed);
    if (!ok)
      continue;
    if (width == G_MAXINT || height == G_MAXINT)
      sizes.insert(sizes.end(), std::begin(kStandardSizes), std::end(kStandardSizes));
    else
      sizes.push_back({width, height});
  }
  // May be empty, unsorted or hold duplicates; the callers compare areas strictly, so repeats do
  // no harm.
  return sizes;
}

void take_largest_size(KezVideoParamsFilter *self, GstCaps *caps)
{
  KezFormatSpec *spec = spec_of(self);
  gint w, h, n, d;
  read_spec(spec, &w, &h, &n, &d);
  // Starting from the held size means that only a strictly larger area replaces it, and that
  // without candidates the same size is written back.
  Size current{w, h};
  for (const Size &size : candidate_sizes(self, caps, n, d))
    if (size.area() > current.area())
      current = size;
  kez_format_spec_change_resolution(spec, current.width, current.height);
}

// The largest size below the held one (that @params can do, when given) at @rate.
bool step_size_down(KezVideoParamsFilter *self, GstCaps *caps, gint fps_n, gint fps_d,
                    KezVideoParams *params)
{
  KezFormatSpec *spec = spec_of(self);
  gint w, h, n, d;
  read_spec(spec, &w, &h, &n, &d);
  gint64 current = (gint64)w * h;
  bool found = false;
  Size best{0, 0};
  for (const Size &size : candidate_sizes(self, caps, fps_n, fps_d)) {
    // Strictly smaller than the held area, so each successful call shrinks the size and loops over
    // this function end. With the standard sizes, 1280x720 (921600) steps to 1056x864 (912384),
    // then to 720x576 (414720).
    if (size.area() >= current || (found && size.area() <= best.area()))
      continue;
    if (params && !kez_video_params_can_do_frame_size(params, size.width, size.height))
      continue;
    best = size;
    found = true;
  }
  if (found)
    kez_format_spec_change_resolution(spec, best.width, best.height);
  // On false the spec is unchanged.
  return found;
}

bool raise_frame_rate(KezVideoParamsFilter *self, GstCaps *caps)
{
  Rate largest;
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    Rate rate;
    if (fastest_rate(gst_caps_get_structure(caps, i), &rate) && rate.faster_than(largest))
      largest = rate;
  }
  KezFormatSpec *spec = spec_of(self);
  // Nothing to change once the fastest rate is held; this false is what ends the retry loop in
  // video_apply_caps. A range without an upper end is taken as it is here, not replaced as in
  // decide_frame_rate.
  if (!largest.known() || kez_format_spec_equals_framerate(spec, largest.n, largest.d))
    return false;
  kez_format_spec_change_framerate(spec, largest.n, largest.d);
  return true;
}

bool decide_raw_format(KezVideoParamsFilter *self, GstCaps *caps)
{
  Caps built(caps_from_spec(self, caps, false));
  Caps meet(gst_caps_intersect(caps, built.caps));
  if (gst_caps_is_empty(meet.caps))
    return false;
  // The first common structure decides unless a later one is video/x-raw-yuv. The name belongs to
  // the intersection, so it must be used before that goes out of scope.
  const gchar *format = gst_structure_get_name(meet.at(0));
  for (guint i = 0; i < meet.size(); i++)
    if (gst_structure_has_name(meet.at(i), "video/x-raw-yuv"))
      format = "video/x-raw-yuv";
  g_object_set(self, "format", format, NULL);
  return true;
}

// Wide when at least four fixed sizes are wider than 4:3 and at most three more are not.
bool camera_is_wide(GstCaps *caps)
{
  gint wide = 0, other = 0;
  KezFormatSpec *probe = kez_format_spec_new(0, 0, 0, 0, NULL);
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    const GstStructure *s = gst_caps_get_structure(caps, i);
    gint width = 0, height = 0;
    // Sizes given as a range or list are not plain ints and are not counted.
    if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height))
      continue;
    kez_format_spec_change_resolution(probe, width, height);
    if (kez_format_spec_is_wide_aspect(probe))
      wide++;
    else
      other++;
  }
  g_object_unref(probe);
  // Four wide sizes tolerate seven others, but not eight.
  return wide >= 4 && other <= wide + 3;
}

gint spec_rate(KezVideoParamsFilter *self, gint *fps_d)
{
  gint w, h, n;
  read_spec(spec_of(self), &w, &h, &n, fps_d);
  return n;
}

gboolean video_apply_caps(KezParamsFilter *filter, KezCapsWrapper *wrapper)
{
  KezVideoParamsFilter *self = KEZ_VIDEO_PARAMS_FILTER(filter);
  Caps caps(kez_caps_wrapper_get_caps(wrapper));
  if (!caps.caps)
    return FALSE;
  bool wide = camera_is_wide(caps.caps);
  // A spec that already has both size and rate is kept as the starting point.
  if (!kez_params_filter_has_resolution_and_framerate(filter)) {
    decide_frame_rate(self, caps.caps);
    take_largest_size(self, caps.caps);
  }
  // A camera that names no size or no rate cannot be captured from.
  if (!kez_params_filter_has_resolution_and_framerate(filter))
    return FALSE;
  while (!spec_intersects(self, caps.caps)) {
    gint d, n = spec_rate(self, &d);
    // Try a smaller size at the held rate first; only when there is none does the rate move to the
    // camera's fastest and the check run again.
    if (step_size_down(self, caps.caps, n, d, NULL))
      break;
    if (!raise_frame_rate(self, caps.caps))
      return FALSE;
  }
  while (!kez_params_filter_is_current_resolution_acceptable_for_bitrate_and_aspect(filter, wide)) {
    gint d, n = spec_rate(self, &d);
    // With no smaller size left, the smallest is accepted although it misses the bitrate or aspect
    // test, provided the camera offers it.
    if (!step_size_down(self, caps.caps, n, d, NULL))
      return spec_intersects(self, caps.caps) && decide_raw_format(self, caps.caps);
  }
  decide_raw_format(self, caps.caps);
  return TRUE;
}

// Pixels per second, with each band including its lower bound: 80 gives 9216000, 79 gives 4423680.
gint pixel_rate_limit(gint score)
{
  if (score >= 80)
    return 9216000;
  if (score >= 60)
    return 4423680;
  if (score >= 40)
    return 2304000;
  if (score >= 20)
    return 1728000;
  return 576000;
}

gboolean video_apply_cpu_score(KezParamsFilter *filter, gint score, KezCapsWrapper *wrapper)
{
  KezVideoParamsFilter *self = KEZ_VIDEO_PARAMS_FILTER(filter);
  // clang-format off
  KEZ_ASSERT(kez_params_filter_has_resolution_and_framerate (KEZ_PARAMS_FILTER (self)));
  // clang-format on
  if (score >= 100)
    return TRUE;
  Caps caps(kez_caps_wrapper_get_caps(wrapper));
  if (!caps.caps)
    return FALSE;
  gint limit = pixel_rate_limit(score);
  // Only the size gives way, never the rate. At score 50 and 30/1 the limit is 2304000: 352x288
  // makes 3041280 and is too much, 176x144 makes 760320 and fits. If the sizes run out first, the
  // smallest stays even above the limit.
  while (kez_params_filter_current_pixels_per_second(filter) > limit) {
    gint d, n = spec_rate(self, &d);
    if (!step_size_down(self, caps.caps, n, d, NULL))
      break;
  }
  if (!spec_intersects(self, caps.caps))
    return FALSE;
  decide_raw_format(self, caps.caps);
  return TRUE;
}

gboolean video_apply_params(KezParamsFilter *filter, KezVideoParams *params,
                            KezCapsWrapper *wrapper)
{
  KezVideoParamsFilter *self = KEZ_VIDEO_PARAMS_FILTER(filter);
  // clang-format off
  KEZ_ASSERT(kez_params_filter_has_resolution_and_framerate (KEZ_PARAMS_FILTER (self)));
  // clang-format on
  Caps caps(kez_caps_wrapper_get_caps(wrapper));
  if (!caps.caps)
    return FALSE;
  gint w, h, n, d;
  read_spec(spec_of(self), &w, &h, &n, &d);
  // One step is enough, since it goes straight to the largest smaller size the parameters accept.
  // If there is none, the held size stays.
  if (params && !kez_video_params_can_do_frame_size(params, w, h))
    step_size_down(self, caps.caps, n, d, params);
  return decide_raw_format(self, caps.caps);
}

gboolean video_apply_restrictions(KezParamsFilter *filter, KezCapsWrapper *caps, gint score,
                                  KezVideoParams *params)
{
  // Must precede the caps step, which tests sizes against the bitrate.
  kez_params_filter_restrict_bitrate(filter, params);
  // Both branches yield a reference owned here, so the single unref below fits either.
  KezCapsWrapper *narrowed = params ? kez_video_params_restrict_formats(params, caps)
                                    : KEZ_CAPS_WRAPPER(g_object_ref(caps));
  gboolean ok = kez_params_filter_apply_caps(filter, narrowed) &&
                kez_params_filter_apply_cpu_score(filter, score, narrowed) &&
                (!params || kez_params_filter_apply_params(filter, params, narrowed));
  g_object_unref(narrowed);
  return ok;
}

} // namespace

void kez_video_params_filter_class_init_hook(KezVideoParamsFilterClass *klass)
{
  KezParamsFilterClass *base = KEZ_PARAMS_FILTER_CLASS(klass);
  base->apply_restrictions = video_apply_restrictions;
  base->apply_caps = video_apply_caps;
  base->apply_cpu_score = video_apply_cpu_score;
  base->apply_params = video_apply_params;
}
