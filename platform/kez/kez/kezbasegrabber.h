/* KezBaseGrabber: one capture device shared by every consumer through a tee. */
#pragma once

#include "kezbasegrabber.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezBaseGrabber *kez_base_grabber_new(gint grabber_type, const gchar *name,
                                             gboolean use_devices);

/* Returns: (transfer full): an element of @factory named after the grabber with "_src". */
KEZ_API GstElement *kez_base_grabber_create_src_element(KezBaseGrabber *self, const gchar *factory);
/* Keeps @source_element (a reference of its own) as the device's source. */
KEZ_API void kez_base_grabber_set_source_element(KezBaseGrabber *self, GstElement *source_element);
/* Returns: (transfer full). */
KEZ_API GstElement *kez_base_grabber_get_source_element(KezBaseGrabber *self);

/* Chooses the device by display name for this and later devices; empty: the default. */
KEZ_API void kez_base_grabber_set_device(KezBaseGrabber *self, const gchar *device_name);
/* Applies the chosen device name to the source element. */
KEZ_API void kez_base_grabber_try_set_device_on_source(KezBaseGrabber *self);
/* As kez_base_grabber_try_set_device_on_source, for a caller that holds the grabber's mutex
 * (a subclass filling its device bin). */
KEZ_API void kez_base_grabber_apply_device_locked(KezBaseGrabber *self);
/* Returns: (transfer full): the devices of this grabber's kind. */
KEZ_API KezMediaDeviceList *kez_base_grabber_list_devices(KezBaseGrabber *self);

/* The device class of the monitor for @grabber_type ("Video/Source" for cameras), or NULL. */
KEZ_API const gchar *kez_base_grabber_device_class(gint grabber_type);

/* Applies @device_name to @element's writable "device-name": empty or one the monitor does not
 * list for @device_class gives NULL (the default device, with a warning for an unknown one);
 * without a device class the name is set unchanged. */
KEZ_API void kez_apply_device_name(GstElement *element, const gchar *device_class,
                                   const gchar *device_name, gboolean unknown_keeps_current);

/* Returns: (transfer full): the devices the monitor lists for @device_class when @element has a
 * writable "device-name"; otherwise an empty list. */
KEZ_API KezMediaDeviceList *kez_list_devices_of_element(GstElement *element,
                                                        const gchar *device_class);

G_END_DECLS
