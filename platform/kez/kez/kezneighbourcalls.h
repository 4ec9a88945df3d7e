/* What the media transport calls of neighbours that are linked into libkez later: the media
 * endpoint, the conference id counter and the main pipeline. Weak, so the library links before they
 * exist; each caller refuses its work with a logged reason while one is missing.
 * TODO: include the neighbours' own headers once the media endpoint and the conference land. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct _KezMediaEndpoint KezMediaEndpoint;
typedef struct _KezMediaSessionDescriptor KezMediaSessionDescriptor;
typedef struct _KezMainPipeline KezMainPipeline;

KezMediaEndpoint *kez_media_endpoint_new(void) __attribute__((weak));
void kez_media_endpoint_clear_session_descriptors(KezMediaEndpoint *self) __attribute__((weak));
void kez_media_endpoint_add_session_descriptor(KezMediaEndpoint *self,
                                               KezMediaSessionDescriptor *descriptor)
    __attribute__((weak));
gint kez_media_endpoint_get_session_descriptor_count(KezMediaEndpoint *self) __attribute__((weak));
gint kez_conference_allocate_a_conference_id(void) __attribute__((weak));
gboolean kez_main_pipeline_add_element(KezMainPipeline *self, GstElement *element)
    __attribute__((weak));
gboolean kez_main_pipeline_remove_element(KezMainPipeline *self, GstElement *element)
    __attribute__((weak));

G_END_DECLS
