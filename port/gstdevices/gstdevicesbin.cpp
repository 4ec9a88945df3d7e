/* Helpers shared by the device bins. */
#include "gstdevicesprivate.h"

namespace gstdevices
{

// Gives the device bins a pad that exists before there is anything behind it, a way to add
// children that reports a missing factory, and a filter that puts the bin's name on its children's
// errors. The bin owns the pads and children added here, so the returned pointers are borrowed.
GstPad *add_untargeted_ghost_pad(GstElement *bin, const char *name, GstPadDirection direction)
{
  GstPadTemplate *templ = gst_pad_template_new(name, direction, GST_PAD_ALWAYS, gst_caps_new_any());
  GstPad *pad = gst_ghost_pad_new_no_target_from_template(name, templ);
  gst_object_unref(templ);
  gst_pad_set_active(pad, TRUE);
  gst_element_add_pad(bin, pad);
  return pad;
}

GstElement *add_child(GstElement *bin, const char *factory, const char *name)
{
  GstElement *child = gst_element_factory_make(factory, name);
  if (!child) {
    GST_ELEMENT_ERROR(bin, CORE, MISSING_PLUGIN, ("GStreamer has no element \"%s\"", factory),
                      (NULL));
    return NULL;
  }
  gst_bin_add(GST_BIN(bin), child);
  return child;
}

// TRUE means the message was consumed and must not be touched again; on FALSE it still belongs to
// the caller, who passes it to the parent class.
gboolean repost_as_self(GstBin *bin, GstMessage *message)
{
  if (GST_MESSAGE_SRC(message) == GST_OBJECT(bin))
    return FALSE;
  GError *error = NULL;
  gchar *debug = NULL;
  GstMessage *own = NULL;
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_ERROR:
    gst_message_parse_error(message, &error, &debug);
    own = gst_message_new_error(GST_OBJECT(bin), error, debug);
    break;
  case GST_MESSAGE_WARNING:
    gst_message_parse_warning(message, &error, &debug);
    own = gst_message_new_warning(GST_OBJECT(bin), error, debug);
    break;
  default:
    return FALSE;
  }
  // The new message holds its own copies of both.
  g_clear_error(&error);
  g_free(debug);
  gst_element_post_message(GST_ELEMENT(bin), own);
  gst_message_unref(message);
  return TRUE;
}

} // namespace gstdevices
