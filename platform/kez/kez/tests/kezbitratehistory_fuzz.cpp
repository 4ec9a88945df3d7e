// Fuzzes the bitrate-history reader: any text either is refused or reads into a history whose
// own text reads back to the same history.
#include <cstddef>
#include <cstdint>

#include "kezbitratehistory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const gchar *reason = NULL;
  KezMemoryBitrateDatabase *db =
      kez_bitrate_history_read(reinterpret_cast<const gchar *>(data), size, &reason);
  if (!db)
    return 0;
  gchar *text = kez_memory_bitrate_database_serialize_to_xml(db);
  if (!text)
    __builtin_trap();
  KezMemoryBitrateDatabase *again = kez_memory_bitrate_database_create_from_xml(text);
  if (!again || !kez_memory_bitrate_database_is_equal(db, again))
    __builtin_trap();
  g_object_unref(again);
  g_free(text);
  g_object_unref(db);
  return 0;
}
