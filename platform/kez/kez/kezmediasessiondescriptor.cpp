/* KezMediaSessionDescriptor: one media line of a media endpoint, with its own lock. */
#include "kezmediasessiondescriptor.h"

#include "kezassert.h"
#include "kezmediasessiondescriptor.priv.h"

#include <vector>

namespace
{

// Holds the descriptor's mutex for a scope; never taken twice by one thread.
class Locked
{
public:
  explicit Locked(KezMediaSessionDescriptor *self) : priv_(self->priv)
  {
    g_mutex_lock(&priv_->mutex);
  }
  ~Locked() { g_mutex_unlock(&priv_->mutex); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
  KezMediaSessionDescriptorPrivate *operator->() const { return priv_; }
  KezMediaSessionDescriptorPrivate *get() const { return priv_; }

private:
  KezMediaSessionDescriptorPrivate *priv_;
};

gint codec_int(KezCodec *codec, const char *property)
{
  gint value = 0;
  g_object_get(codec, property, &value, NULL);
  return value;
}

// The codecs in order, each with a reference of its own; the caller holds the lock.
std::vector<KezCodec *> codecs_of(KezMediaSessionDescriptorPrivate *priv)
{
  std::vector<KezCodec *> out;
  KEZ_ASSERT(priv->codecs);
  gint n = kez_codec_list_size(priv->codecs);
  for (gint i = 0; i < n; i++)
    out.push_back(kez_codec_list_get_at(priv->codecs, i));
  return out;
}

void unref_all(std::vector<KezCodec *> &codecs)
{
  for (KezCodec *codec : codecs)
    g_object_unref(codec);
  codecs.clear();
}

KezCodec *lowest_bitrate_codec(KezMediaSessionDescriptorPrivate *priv)
{
  std::vector<KezCodec *> codecs = codecs_of(priv);
  KezCodec *lowest = NULL;
  gint lowest_rate = 0;
  for (KezCodec *codec : codecs) {
    gint rate = codec_int(codec, "bitrate");
    if (rate != 0 && (!lowest || rate < lowest_rate)) {
      lowest = codec;
      lowest_rate = rate;
    }
  }
  if (lowest)
    g_object_ref(lowest);
  unref_all(codecs);
  return lowest;
}

const gchar *or_empty(const gchar *s)
{
  return s ? s : "";
}

} // namespace

void kez_media_session_descriptor_init_hook(KezMediaSessionDescriptor *self)
{
  self->priv->codecs = kez_codec_list_new();
}

gint kez_media_session_descriptor_get_codec_count(KezMediaSessionDescriptor *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), 0);
  Locked priv(self);
  KEZ_ASSERT(priv->codecs);
  return kez_codec_list_size(priv->codecs);
}

void kez_media_session_descriptor_add_codec(KezMediaSessionDescriptor *self, KezCodec *codec)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self));
  KEZ_ASSERT(codec);
  Locked priv(self);
  kez_codec_list_append(priv->codecs, codec);
}

void kez_media_session_descriptor_add_codec_front(KezMediaSessionDescriptor *self, KezCodec *codec)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self));
  KEZ_ASSERT(codec);
  Locked priv(self);
  kez_codec_list_prepend(priv->codecs, codec);
}

KezCodec *kez_media_session_descriptor_get_codec(KezMediaSessionDescriptor *self, gint index)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), NULL);
  Locked priv(self);
  return kez_codec_list_get_at(priv->codecs, index);
}

KezCodec *kez_media_session_descriptor_get_codec_by_name(KezMediaSessionDescriptor *self,
                                                         const gchar *encoding_name)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), NULL);
  Locked priv(self);
  std::vector<KezCodec *> codecs = codecs_of(priv.get());
  KezCodec *found = NULL;
  for (KezCodec *codec : codecs)
    if (!found && kez_codec_matching_encoding_name(codec, encoding_name))
      found = KEZ_CODEC(g_object_ref(codec));
  unref_all(codecs);
  return found;
}

KezCodec *kez_media_session_descriptor_get_codec_by_payload_number(KezMediaSessionDescriptor *self,
                                                                   gint number)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), NULL);
  Locked priv(self);
  std::vector<KezCodec *> codecs = codecs_of(priv.get());
  KezCodec *found = NULL;
  for (KezCodec *codec : codecs)
    if (!found && codec_int(codec, "payload-number") == number)
      found = KEZ_CODEC(g_object_ref(codec));
  unref_all(codecs);
  return found;
}

void kez_media_session_descriptor_remove_codec(KezMediaSessionDescriptor *self,
                                               const gchar *encoding_name)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self));
  Locked priv(self);
  std::vector<KezCodec *> codecs = codecs_of(priv.get());
  for (KezCodec *codec : codecs)
    if (kez_codec_matching_encoding_name(codec, encoding_name)) {
      kez_codec_list_remove(priv->codecs, codec);
      break;
    }
  unref_all(codecs);
}

void kez_media_session_descriptor_remove_codecs(KezMediaSessionDescriptor *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self));
  Locked priv(self);
  std::vector<KezCodec *> codecs = codecs_of(priv.get());
  for (KezCodec *codec : codecs)
    kez_codec_list_remove(priv->codecs, codec);
  unref_all(codecs);
}

gboolean kez_media_session_descriptor_remove_top_codec(KezMediaSessionDescriptor *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), FALSE);
  Locked priv(self);
  KEZ_ASSERT(priv->codecs);
  if (kez_codec_list_size(priv->codecs) < 3)
    return FALSE;
  KezCodec *top = kez_codec_list_get_at(priv->codecs, 0);
  kez_codec_list_remove(priv->codecs, top);
  g_object_unref(top);
  return TRUE;
}

void kez_media_session_descriptor_move_codec_front(KezMediaSessionDescriptor *self, KezCodec *codec)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self));
  g_return_if_fail(KEZ_IS_CODEC(codec));
  Locked priv(self);
  KEZ_ASSERT(priv->codecs);
  if (kez_codec_list_size(priv->codecs) == 0)
    return;
  g_object_ref(codec);
  kez_codec_list_remove(priv->codecs, codec);
  kez_codec_list_prepend(priv->codecs, codec);
  g_object_unref(codec);
}

KezCodec *kez_media_session_descriptor_get_lowest_bitrate_codec(KezMediaSessionDescriptor *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), NULL);
  Locked priv(self);
  return lowest_bitrate_codec(priv.get());
}

void kez_media_session_descriptor_move_lowest_bitrate_codec_to_front(
    KezMediaSessionDescriptor *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self));
  KezCodec *lowest = kez_media_session_descriptor_get_lowest_bitrate_codec(self);
  if (!lowest)
    return;
  kez_media_session_descriptor_move_codec_front(self, lowest);
  g_object_unref(lowest);
}

gint kez_media_session_descriptor_get_max_codec_rate(KezMediaSessionDescriptor *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), 0);
  Locked priv(self);
  std::vector<KezCodec *> codecs = codecs_of(priv.get());
  gint max = 0;
  for (gsize i = 0; i < codecs.size(); i++) {
    gint rate = codec_int(codecs[i], "bitrate");
    if (i == 0 || rate > max)
      max = rate;
  }
  unref_all(codecs);
  return max;
}

gint kez_media_session_descriptor_get_top_codec_rate(KezMediaSessionDescriptor *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), 0);
  Locked priv(self);
  KEZ_ASSERT(priv->codecs);
  if (kez_codec_list_size(priv->codecs) == 0)
    return 0;
  KezCodec *top = kez_codec_list_get_at(priv->codecs, 0);
  gint rate = codec_int(top, "bitrate");
  g_object_unref(top);
  return rate;
}

void kez_media_session_descriptor_renumber_codecs(KezMediaSessionDescriptor *self, gint offset)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self));
  Locked priv(self);
  std::vector<KezCodec *> codecs = codecs_of(priv.get());
  for (KezCodec *codec : codecs)
    g_object_set(codec, "payload-number", codec_int(codec, "payload-number") + offset, NULL);
  unref_all(codecs);
}

void kez_media_session_descriptor_align_payload_numbers(KezMediaSessionDescriptor *self,
                                                        KezMediaSessionDescriptor *other)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self));
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(other));
  if (self == other)
    return;
  // The far end's codecs are read under its own lock, ours under ours: never both at once.
  std::vector<KezCodec *> theirs;
  {
    Locked priv(other);
    theirs = codecs_of(priv.get());
  }
  Locked priv(self);
  std::vector<KezCodec *> ours = codecs_of(priv.get());
  // First the far end's number for each codec that matches one of its codecs (the first of
  // ours to match a far-end codec takes it), so every match speaks the far end's numbering.
  std::vector<gint> numbers(ours.size(), -1);
  std::vector<bool> taken_by_match(ours.size(), false);
  for (gsize i = 0; i < ours.size(); i++) {
    KezCodec *match = NULL;
    for (KezCodec *candidate : theirs)
      if (!match && kez_codec_matching_except_pn(ours[i], candidate))
        match = candidate;
    if (!match)
      continue;
    gint number = codec_int(match, "payload-number");
    bool claimed = false;
    for (gsize k = 0; k < i; k++)
      claimed = claimed || (taken_by_match[k] && numbers[k] == number);
    if (claimed)
      continue;
    numbers[i] = number;
    taken_by_match[i] = true;
  }
  // Then the others keep their own number where it is still free; one that is not moves to a
  // free dynamic number, preferably one the far end does not use for something else.
  auto in_use = [&](gint number) {
    for (gint n : numbers)
      if (n == number)
        return true;
    return false;
  };
  auto theirs_use = [&](gint number) {
    for (KezCodec *codec : theirs)
      if (codec_int(codec, "payload-number") == number)
        return true;
    return false;
  };
  for (gsize i = 0; i < ours.size(); i++) {
    if (taken_by_match[i])
      continue;
    gint own = codec_int(ours[i], "payload-number");
    if (!in_use(own)) {
      numbers[i] = own;
      continue;
    }
    gint free_number = -1;
    for (int pass = 0; pass < 2 && free_number < 0; pass++)
      for (gint dynamic = 96; dynamic <= 127 && free_number < 0; dynamic++)
        if (!in_use(dynamic) && (pass == 1 || !theirs_use(dynamic)))
          free_number = dynamic;
    if (free_number < 0)
      g_warning("No free dynamic payload number: a codec keeps %d", own);
    numbers[i] = free_number >= 0 ? free_number : own;
  }
  for (gsize i = 0; i < ours.size(); i++)
    if (codec_int(ours[i], "payload-number") != numbers[i])
      g_object_set(ours[i], "payload-number", numbers[i], NULL);
  unref_all(ours);
  unref_all(theirs);
}

void kez_media_session_descriptor_offset_ports(KezMediaSessionDescriptor *self, gint port)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self));
  g_object_set(self, "rtp-port", port, NULL);
  g_object_set(self, "rtcp-port", port + 1, NULL);
}

void kez_media_session_descriptor_maybe_override_ip(KezMediaSessionDescriptor *self,
                                                    const gchar *ip)
{
  g_return_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self));
  for (const char *property : {"rtp-ip", "rtcp-ip"}) {
    gchar *current = NULL;
    g_object_get(self, property, &current, NULL);
    if (!current || !*current)
      g_object_set(self, property, ip, NULL);
    g_free(current);
  }
}

gboolean kez_media_session_descriptor_can_receive(KezMediaSessionDescriptor *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), FALSE);
  Locked priv(self);
  return (priv->hold_mode == 2 || priv->hold_mode == 3) && priv->rtp_port >= 10;
}

gboolean kez_media_session_descriptor_match_media_type(KezMediaSessionDescriptor *self,
                                                       const gchar *media_type, const gchar *label)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), FALSE);
  Locked priv(self);
  return priv->media_type && priv->label && media_type && label &&
         strcmp(priv->media_type, media_type) == 0 && strcmp(priv->label, label) == 0;
}

gboolean kez_media_session_descriptor_is_same_media_type_and_label(KezMediaSessionDescriptor *self,
                                                                   KezMediaSessionDescriptor *other)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(other), FALSE);
  gchar *media_type = NULL, *label = NULL;
  g_object_get(other, "media-type", &media_type, "label", &label, NULL);
  gboolean same = kez_media_session_descriptor_match_media_type(self, media_type, label);
  g_free(media_type);
  g_free(label);
  return same;
}

gchar *kez_media_session_descriptor_get_crypto_suite(KezMediaSessionDescriptor *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), NULL);
  Locked priv(self);
  const gchar *key = priv->encryption_key;
  if (!key || !*key)
    return NULL;
  const gchar *bar = strchr(key, '|');
  if (!bar)
    return g_strdup("<unrecognized crypto suite>");
  return g_strndup(key, bar - key);
}

gchar *kez_media_session_descriptor_get_debug_representation(KezMediaSessionDescriptor *self,
                                                             gint indent)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SESSION_DESCRIPTOR(self), NULL);
  gchar *suite = kez_media_session_descriptor_get_crypto_suite(self);
  gchar *pad = g_strnfill(2 * MAX(indent, 0), ' ');
  GString *text = g_string_new(NULL);
  std::vector<KezCodec *> codecs;
  {
    Locked priv(self);
    // Descriptions end up in logs: the key shows as its suite only.
    g_string_append_printf(
        text,
        "%sMedia type: %s\n%sLabel: %s\n%sEnabled: %s\n%sRTP/RTCP IP address: %s/%s\n"
        "%sRTP/RTCP ports: %d/%d\n%sTotal bitrate: %d bit/s\n%sEncryption key: %s%s\n"
        "%sUse SIP FUR: %s\n%sUse RTCP PLI: %s\n",
        pad, or_empty(priv->media_type), pad, or_empty(priv->label), pad,
        priv->hold_mode != 0 ? "yes" : "no", pad, or_empty(priv->rtp_ip), or_empty(priv->rtcp_ip),
        pad, priv->rtp_port, priv->rtcp_port, pad, priv->total_bitrate, pad, or_empty(suite),
        suite ? "|<hidden>" : "", pad, priv->use_sip_fur ? "yes" : "no", pad,
        priv->use_rtcp_pli ? "yes" : "no");
    codecs = codecs_of(priv.get());
  }
  for (gsize i = 0; i < codecs.size(); i++) {
    gchar *codec_text = kez_codec_get_debug_representation(codecs[i], indent + 1);
    g_string_append_printf(text, "%sCodec %u\n%s", pad, (guint)i, codec_text);
    g_free(codec_text);
  }
  unref_all(codecs);
  g_free(pad);
  g_free(suite);
  return g_string_free(text, FALSE);
}
