/* What the media sender and receiver share: codec branches built as chains of elements, codec
 * field access and keeping their RTP session. Internal to the media pipeline. */
#pragma once

#include <gst/gst.h>

#include <vector>

#include "kezcodec.h"

typedef struct _KezRtpSession KezRtpSession;

/* A codec branch: a bin whose elements are chained in the order they are added. An element
 * whose factory is missing (a codec not built here) spoils the branch: it is logged once and
 * the branch is dropped, so a missing codec never asserts. */
class KezBranchBuilder
{
public:
  /* @codec names the encoding in the log lines. @name may be NULL. */
  KezBranchBuilder(const gchar *codec, const gchar *name);
  ~KezBranchBuilder();
  KezBranchBuilder(const KezBranchBuilder &) = delete;
  KezBranchBuilder &operator=(const KezBranchBuilder &) = delete;

  /* Makes @factory named @name and chains it. Returns: (transfer none) (nullable). */
  GstElement *add(const gchar *factory, const gchar *name = NULL);
  /* Chains an element that is made already; the bin takes it. */
  void add_element(GstElement *element);
  /* Makes @factory for an optional step: nothing is chained and the branch stays whole when
   * it is missing. Returns: (transfer none) (nullable). */
  GstElement *add_optional(const gchar *factory, const gchar *name = NULL);
  bool complete() const { return bin_ && !missing_; }
  /* Ghosts the ends as "sink" and "src". Returns: (transfer full) (nullable): the bin, or NULL
   * when an element was missing. */
  GstElement *finish();

private:
  GstElement *bin_;
  gchar *codec_;
  bool missing_ = false;
};

/* Caps from a string; a capsfilter named @name with them. */
GstElement *kez_make_capsfilter(const gchar *name, const gchar *caps);

gchar *kez_codec_dup_string(KezCodec *codec, const gchar *name);
gint kez_codec_get_int(KezCodec *codec, const gchar *name);

/* Sets an integer-like property when the element has it, converting to its type. */
void kez_set_int_if_present(GstElement *element, const gchar *name, gint value);
gboolean kez_has_property(gpointer object, const gchar *name);

/* Keeps a reference to @session in @slot, dropping the previous one. NULL is refused with the
 * critical the callers have always logged, and changes nothing. Returns: whether it was kept. */
gboolean kez_media_keep_rtp_session(KezRtpSession **slot, KezRtpSession *session);

/* TRUE when ZUNA_FRACTAL names one of @values (without regard to case). */
gboolean kez_fractal_is_one_of(const gchar *const *values);

/* A send branch whose payload type was renegotiated to another encoding: it keeps its links
 * while it still carries the stream, and goes at the next codec switch. */
struct KezRetiredBranch {
  GstElement *bin;
  GstElement *payloader;
  GstPad *selector_pad;
  std::vector<GstPad *> funnel_pads;
};
