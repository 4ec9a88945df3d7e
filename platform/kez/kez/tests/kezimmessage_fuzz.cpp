// Fuzz target: the is-composing reader (first byte even) and the HTML message's plain text
// (first byte odd) over arbitrary bodies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kezimhtmltextmessage.h"
#include "kezimiscomposingmessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  // Bodies reach the messages as texts.
  std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    KezImIsComposingMessage *m = kez_im_is_composing_message_new(body.c_str());
    g_free(kez_im_is_composing_message_get_composing_content_type(m));
    g_object_unref(m);
  } else {
    KezImHtmlTextMessage *m = kez_im_html_text_message_new(body.c_str());
    g_free(kez_im_message_get_plain_text(KEZ_IM_MESSAGE(m)));
    g_object_unref(m);
  }
  return 0;
}
