/* KezFileBitrateDatabase: the bitrate history kept in bitratehistory.xml. */
#include "kezfilebitratedatabase.h"

#include <string.h>

#include <glib/gstdio.h>

#include "kezassert.h"
#include "kezbitratehistory.h"
#include "kezfilebitratedatabase.priv.h"

/*
 * Every operation reads the whole file. Search and add of all file databases in the process
 * take one lock, so two calls never interleave a read and a rewrite and no entry is lost.
 * A rewrite goes to a temporary file in the same folder, is flushed to disk and renamed over
 * the old one: a crash at any moment leaves the old or the new history whole.
 */

namespace
{

GMutex file_lock;

// Far beyond 250 calls; a larger file is not ours.
constexpr gsize kMaxFileBytes = 16 * 1024 * 1024;

struct Loaded {
  KezMemoryBitrateDatabase *db = NULL; // never NULL after load()
  bool bad = false;                    // a file that is there but not a history
};

gchar *path_of(KezBitrateDatabase *self)
{
  gchar *path = NULL;
  g_object_get(self, "file-path", &path, NULL);
  return path;
}

Loaded load(const gchar *path)
{
  Loaded loaded;
  gchar *text = NULL;
  gsize length = 0;
  GError *error = NULL;
  const gchar *reason = NULL;
  if (!g_file_get_contents(path, &text, &length, &error)) {
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      g_message("Bitrate history %s cannot be read: %s", path, error->message);
    g_error_free(error);
  } else if (length > kMaxFileBytes) {
    reason = "too large";
  } else {
    loaded.db = kez_bitrate_history_read(text, length, &reason);
  }
  g_free(text);
  if (reason) {
    g_message("Bitrate history %s is not used: %s", path, reason);
    loaded.bad = true;
  }
  if (!loaded.db)
    loaded.db = kez_memory_bitrate_database_new();
  return loaded;
}

void add(KezBitrateDatabase *self, KezBitrateDatabaseEntry *entry)
{
  KEZ_ASSERT(entry);
  gchar *path = path_of(self);
  g_return_if_fail(path != NULL);
  g_mutex_lock(&file_lock);
  Loaded loaded = load(path);
  kez_bitrate_database_add(KEZ_BITRATE_DATABASE(loaded.db), entry);
  gchar *text = kez_memory_bitrate_database_serialize_to_xml(loaded.db);
  if (text) {
    if (loaded.bad) {
      // Keep what we could not read beside the new history instead of overwriting it.
      gchar *bad = g_strconcat(path, ".bad", NULL);
      if (g_rename(path, bad) != 0)
        g_message("Bitrate history %s could not be kept as %s", path, bad);
      g_free(bad);
    }
    GError *error = NULL;
    if (!g_file_set_contents_full(
            path, text, -1,
            (GFileSetContentsFlags)(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
            0644, &error)) {
      g_message("Bitrate history %s not written: %s", path, error->message);
      g_error_free(error);
    }
    g_free(text);
  }
  g_mutex_unlock(&file_lock);
  g_object_unref(loaded.db);
  g_free(path);
}

KezBitrateSearchResult *search(KezBitrateDatabase *self, KezNetworkLocation *location,
                               const gchar *contact_uri)
{
  KEZ_ASSERT(location);
  KEZ_ASSERT(contact_uri);
  gchar *path = path_of(self);
  KezMemoryBitrateDatabase *db = NULL;
  if (path) {
    g_mutex_lock(&file_lock);
    db = load(path).db;
    g_mutex_unlock(&file_lock);
  } else {
    db = kez_memory_bitrate_database_new();
  }
  KezBitrateSearchResult *result =
      kez_bitrate_database_search(KEZ_BITRATE_DATABASE(db), location, contact_uri);
  g_object_unref(db);
  g_free(path);
  return result;
}

} // namespace

void kez_file_bitrate_database_bitrate_database_iface_init(KezBitrateDatabaseInterface *iface)
{
  iface->add = add;
  iface->search = search;
}
