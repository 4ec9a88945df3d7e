/* The branch the self view and the presentation preview share: grabber pad, queue, renderer
 * pad in the main pipeline. Not part of the interface. */
#pragma once

#include <gst/gst.h>

#include "kezgrabberdescriptor.h"
#include "kezmainpipeline.h"
#include "kezrendererinfo.h"

struct KezPreviewBranch {
  GWeakRef parent; // the KezMainPipeline
  gboolean unlinked;
  GstPad *renderer_pad;
  GstElement *queue;
  GstPad *grabber_pad;
};

void kez_preview_branch_init(KezPreviewBranch *branch);
void kez_preview_branch_clear(KezPreviewBranch *branch);

/* Links the branch unless it holds a renderer pad; @info (transfer full) is what the renderer
 * factory gets, @descriptor (transfer full) what the grabber gets. The renderer pad is asked
 * for before @mutex is taken, so a renderer factory that calls back into the program never
 * waits for the branch. */
void kez_preview_branch_link(KezPreviewBranch *branch, GMutex *mutex, KezRendererInfo *info,
                             KezGrabberDescriptor *descriptor);

/* Unlinks the branch once: the grabber side first, then the queue, then the renderer. */
void kez_preview_branch_unlink(KezPreviewBranch *branch, GMutex *mutex);
