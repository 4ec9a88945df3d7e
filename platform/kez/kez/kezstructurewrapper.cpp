/* KezStructureWrapper: a copy of a GStreamer structure carried as a framework object. */
#include "kezstructurewrapper.h"

#include "kezstructurewrapper.priv.h"

void kez_structure_wrapper_finalize_hook(KezStructureWrapper *self)
{
  g_clear_pointer(&self->priv->structure, gst_structure_free);
}

void kez_structure_wrapper_set_structure(KezStructureWrapper *self, const GstStructure *structure)
{
  g_return_if_fail(KEZ_IS_STRUCTURE_WRAPPER(self));
  // Copy before freeing: the new structure may be the one held.
  GstStructure *copy = structure ? gst_structure_copy(structure) : NULL;
  g_clear_pointer(&self->priv->structure, gst_structure_free);
  self->priv->structure = copy;
}

GstStructure *kez_structure_wrapper_get_structure(KezStructureWrapper *self)
{
  g_return_val_if_fail(KEZ_IS_STRUCTURE_WRAPPER(self), NULL);
  return self->priv->structure;
}
