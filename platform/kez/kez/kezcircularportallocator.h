/* KezCircularPortAllocator: blocks of consecutive ports, cycling through a range. */
#pragma once

#include "kezcircularportallocator.gen.h"
#include "kezportrangeallocator.h"

G_BEGIN_DECLS

/*
 * Gives back the block that starts at @first_port, so it can be handed out again. A block
 * is never handed out twice while in use; a port that starts no block in use is ignored.
 */
KEZ_API void kez_circular_port_allocator_release_range(KezCircularPortAllocator *self,
                                                       gint first_port);

G_END_DECLS
