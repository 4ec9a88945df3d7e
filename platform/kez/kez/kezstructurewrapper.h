/* KezStructureWrapper: a copy of a GStreamer structure carried as a framework object. */
#pragma once

#include "kezstructurewrapper.gen.h"

G_BEGIN_DECLS

/* Frees the held structure, then holds a copy of @structure (nothing for NULL). */
KEZ_API void kez_structure_wrapper_set_structure(KezStructureWrapper *self,
                                                 const GstStructure *structure);

/* Returns: (transfer none) (nullable): the held structure, still owned by the wrapper. */
KEZ_API GstStructure *kez_structure_wrapper_get_structure(KezStructureWrapper *self);

G_END_DECLS
