/* KezMemoryBitrateDatabase: the bitrate history in memory, and its file text. */
#pragma once

#include "kezbitratedatabase.h"
#include "kezmemorybitratedatabase.gen.h"

G_BEGIN_DECLS

/* The namespace of the bitrate-history file's elements. */
#define KEZ_BITRATE_HISTORY_NAMESPACE "urn:brasolin:zuna:bitrate-history:1"

/* 250: the most entries kept. */
KEZ_API gint kez_memory_bitrate_database_get_max_size(void);
/* Returns: (transfer full) (nullable): the entry at @index (0 is the newest), NULL past the end. */
KEZ_API KezBitrateDatabaseEntry *
kez_memory_bitrate_database_get_by_index(KezMemoryBitrateDatabase *self, gint index);
/* Same number of entries, equal pairwise in order. */
KEZ_API gboolean kez_memory_bitrate_database_is_equal(KezMemoryBitrateDatabase *a,
                                                      KezMemoryBitrateDatabase *b);
/* Returns: (transfer full) (nullable): the file text, NULL when writing failed. */
KEZ_API gchar *kez_memory_bitrate_database_serialize_to_xml(KezMemoryBitrateDatabase *self);
/*
 * Reads the file text @xml. Returns: (transfer full) (nullable): a new database, NULL when the
 * text does not parse or its root is not the history namespace's BitrateDatabase.
 */
KEZ_API KezMemoryBitrateDatabase *kez_memory_bitrate_database_create_from_xml(const gchar *xml);

G_END_DECLS
