/* KezPadProber: data probes on pads that hand every buffer and event to a data handler. */
#pragma once

#include <gst/gst.h>

#include "kezdatahandler.h"
#include "kezelementwrapper.h"
#include "kezpadprober.gen.h"

G_BEGIN_DECLS

/* Places a probe of buffers and events on @pad; nothing once the prober is closed. */
KEZ_API void kez_pad_prober_inject_on_pad(KezPadProber *self, GstPad *pad);

/* FALSE when @element has no static pad @pad_name; otherwise probes it and returns TRUE. */
KEZ_API gboolean kez_pad_prober_inject_on_element(KezPadProber *self, GstElement *element,
                                                  const gchar *pad_name);

/* FALSE when @wrapper holds no element; otherwise as kez_pad_prober_inject_on_element. */
KEZ_API gboolean kez_pad_prober_inject_on_wrapped_element(KezPadProber *self,
                                                          KezElementWrapper *wrapper,
                                                          const gchar *pad_name);

/* Probes the element named exactly @element_name anywhere in the wrapped bin; FALSE when none. */
KEZ_API gboolean kez_pad_prober_inject_on_named_element_in_wrapped_bin(
    KezPadProber *self, KezElementWrapper *bin_wrapper, const gchar *element_name,
    const gchar *pad_name);

/* Returns: (transfer full): the data handler. */
KEZ_API KezDataHandler *kez_pad_prober_get_data_handler(KezPadProber *self);

G_END_DECLS
