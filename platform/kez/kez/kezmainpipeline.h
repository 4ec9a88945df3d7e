/* KezMainPipeline: the process's one GStreamer pipeline and what it lends to the calls. */
#pragma once

#include <gst/gst.h>

#include "kezdispatcher.h"
#include "kezelementaddedlistener.h"
#include "kezgrabberdescriptor.h"
#include "kezmainpipeline.gen.h"
#include "kezpadprober.h"
#include "kezrendererinfo.h"

G_BEGIN_DECLS

/* Starts GStreamer once per process and registers the framework's elements; always 0. */
KEZ_API gint kez_main_pipeline_startup(void);

/* Runs the start-up, then makes sure the plug-in @name provides its elements. */
KEZ_API void kez_main_pipeline_load_plugin(const gchar *name);

/*
 * Returns: (transfer full) (nullable): a new main pipeline, already playing; NULL, with the
 * reason logged, when an element factory it needs is missing. @dispatcher may be NULL: the
 * pipeline then gets a dispatcher thread of its own for renderer requests.
 */
KEZ_API KezMainPipeline *kez_main_pipeline_new(GObject *conf_manager, KezConfig *config,
                                               KezRendererFactory *renderer_factory,
                                               KezGrabberFactory *grabber_factory,
                                               KezMainContextWrapper *main_context,
                                               KezDispatcher *dispatcher);

/* Returns: (transfer full): the GstPipeline. */
KEZ_API GstPipeline *kez_main_pipeline_get_pipeline(KezMainPipeline *self);
KEZ_API gboolean kez_main_pipeline_add_element(KezMainPipeline *self, GstElement *element);
KEZ_API gboolean kez_main_pipeline_remove_element(KezMainPipeline *self, GstElement *element);
/* Gives @element the clock the pipeline uses. */
KEZ_API void kez_main_pipeline_add_clock(KezMainPipeline *self, GstElement *element);
/* Returns: (transfer full): the clock the pipeline uses. */
KEZ_API GstClock *kez_main_pipeline_get_clock(KezMainPipeline *self);

/* The media-session table; an entry with the same id is replaced. */
KEZ_API void kez_main_pipeline_add_media_session(KezMainPipeline *self, gint session_id,
                                                 GObject *media_session);
KEZ_API void kez_main_pipeline_remove_media_session(KezMainPipeline *self, gint session_id);

typedef struct _KezConferenceBin KezConferenceBin;
KEZ_API void kez_main_pipeline_attach_conference_bin(KezMainPipeline *self, KezConferenceBin *bin);
KEZ_API void kez_main_pipeline_detach_conference_bin(KezMainPipeline *self, KezConferenceBin *bin);

/* Returns: (transfer full) (nullable): the grabber's source pad, linked to @consumer. */
KEZ_API GstPad *kez_main_pipeline_acquire_grabber_pad(KezMainPipeline *self,
                                                      KezGrabberDescriptor *descriptor,
                                                      GstPad *consumer);
KEZ_API void kez_main_pipeline_release_grabber_pad(KezMainPipeline *self, GstPad *srcpad,
                                                   GstPad *consumer);
KEZ_API gboolean kez_main_pipeline_update_grabber_pad(KezMainPipeline *self, GstPad *srcpad,
                                                      KezGrabberDescriptor *descriptor);
/* The grabber type behind @srcpad; 0 when NULL or unknown. */
KEZ_API gint kez_main_pipeline_get_grabber_type(KezMainPipeline *self, GstPad *srcpad);

/* Returns: (transfer full): the renderer's sink pad. */
KEZ_API GstPad *kez_main_pipeline_acquire_renderer_pad(KezMainPipeline *self,
                                                       KezRendererInfo *info);
/* Queues the request on the dispatcher; the pad reaches the media session later. */
KEZ_API void kez_main_pipeline_acquire_renderer_pad_async(KezMainPipeline *self,
                                                          KezRendererInfo *info);
KEZ_API void kez_main_pipeline_release_renderer_pad(KezMainPipeline *self, GstPad *sinkpad);

KEZ_API void kez_main_pipeline_start_self_view(KezMainPipeline *self);
KEZ_API void kez_main_pipeline_stop_self_view(KezMainPipeline *self);
KEZ_API void kez_main_pipeline_start_presentation_preview(KezMainPipeline *self);
KEZ_API void kez_main_pipeline_stop_presentation_preview(KezMainPipeline *self);

KEZ_API gint kez_main_pipeline_get_rtpbin_latency(KezMainPipeline *self);
KEZ_API void kez_main_pipeline_set_rtpbin_latency(KezMainPipeline *self, gint milliseconds);

/* Probes @pad_name of the first element whose name matches the glob @pattern. */
KEZ_API gboolean kez_main_pipeline_inject_named_pad_prober(KezMainPipeline *self,
                                                           const gchar *pattern,
                                                           const gchar *pad_name,
                                                           KezPadProber *prober);
KEZ_API gint kez_main_pipeline_count_named_elements(KezMainPipeline *self, const gchar *pattern);
KEZ_API void kez_main_pipeline_inject_element_added_listener(KezMainPipeline *self,
                                                             const gchar *pattern,
                                                             KezElementAddedListener *listener);
KEZ_API void kez_main_pipeline_remove_element_added_listener(KezMainPipeline *self,
                                                             KezElementAddedListener *listener);

/* Writes the pipeline graph as a dot file, replacing @file_name atomically. */
KEZ_API void kez_main_pipeline_dump_pipeline_to_file(KezMainPipeline *self, const gchar *file_name);

/* Brings the pipeline to NULL; not on the thread that runs the main context's loop. */
KEZ_API void kez_main_pipeline_stop(KezMainPipeline *self);

G_END_DECLS
