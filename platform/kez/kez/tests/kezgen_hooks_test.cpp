// Hooks, closable objects, custom and special properties, class slots and derived types.
#include <gtest/gtest.h>

#include "kezgen_hooks.priv.h"

#include <string>

namespace
{

// The hooks append to this as they run, so one string comparison checks both which hooks ran and
// their order. Tests clear it before creating an object.
std::string journal;
int real_closes = 0;

gint doubled(KezTestWorker *, gint x)
{
  return 2 * x;
}

} // namespace

extern "C" {

void kez_test_worker_init_hook(KezTestWorker *)
{
  journal += "init ";
}

// The name is already readable here because it is set during construction, before this hook runs.
// The init hook runs earlier still, so it logs no name.
void kez_test_worker_constructed_hook(KezTestWorker *self)
{
  journal += std::string("constructed(") + (self->priv->name ? self->priv->name : "-") + ") ";
}

void kez_test_worker_dispose_hook(KezTestWorker *)
{
  journal += "dispose ";
}

void kez_test_worker_finalize_hook(KezTestWorker *self)
{
  journal += self->priv->closed ? "finalize-closed" : "finalize-open";
}

// Fills the class slot for KezTestWorker. A derived class starts from a copy of its parent's class
// structure and so inherits this function.
void kez_test_worker_class_init_hook(KezTestWorkerClass *klass)
{
  klass->compute = doubled;
}

void kez_test_worker_custom_set_property(KezTestWorker *self, guint prop_id, const GValue *value)
{
  EXPECT_EQ(prop_id, (guint)KEZ_TEST_WORKER_PROP_SHADOW);
  // The added 1000 proves that the value came through this hook: a set of 5 has to read back as
  // 1005, whereas default storage would return 5.
  self->priv->shadow_store = g_value_get_int(value) + 1000;
}

void kez_test_worker_custom_get_property(KezTestWorker *self, guint, GValue *value)
{
  g_value_set_int(value, self->priv->shadow_store);
}

// The flag is tested and set under the mutex, so exactly one caller sees first as true, even when
// calls overlap. Later calls do nothing, which matters because releasing the object closes it too.
void kez_test_worker_close(KezTestWorker *self)
{
  g_mutex_lock(&self->priv->mutex);
  bool first = !self->priv->closed;
  self->priv->closed = TRUE;
  g_mutex_unlock(&self->priv->mutex);
  if (first) {
    real_closes++;
    journal += "close ";
  }
}

} // extern "C"

namespace
{

TEST(Hooks, RunInLifecycleOrderAndCloseOnce)
{
  journal.clear();
  real_closes = 0;
  KezTestWorker *w = kez_test_worker_new("w1");
  EXPECT_EQ(journal, "init constructed(w1) ");
  kez_test_worker_close(w);
  g_object_unref(w);
  // There is one "close" although the object was closed explicitly and then released. It stands
  // before "dispose", and finalize finds the closed flag set.
  EXPECT_EQ(journal, "init constructed(w1) close dispose finalize-closed");
  EXPECT_EQ(real_closes, 1);
}

TEST(Hooks, DerivedClassKeepsParentHooksSlotsAndSignals)
{
  journal.clear();
  KezTestSpecialWorker *s = KEZ_TEST_SPECIAL_WORKER(
      g_object_new(KEZ_TYPE_TEST_SPECIAL_WORKER, "name", "s", "extra", 4, NULL));
  KezTestWorker *w = KEZ_TEST_WORKER(s);
  EXPECT_EQ(g_type_parent(KEZ_TYPE_TEST_SPECIAL_WORKER), KEZ_TYPE_TEST_WORKER);
  // Each class in the hierarchy has its own private data, so the two priv pointers of one object
  // must differ.
  EXPECT_NE((gpointer)s->priv, (gpointer)w->priv);
  EXPECT_EQ(kez_test_worker_compute(w, 21), 42);
  kez_test_worker_notify_pending(w); // the no-op default
  gint extra = 0;
  g_object_get(s, "extra", &extra, NULL);
  EXPECT_EQ(extra, 4);
  // Property numbers restart at 1 in each class.
  EXPECT_EQ(g_object_class_find_property(G_OBJECT_GET_CLASS(s), "extra")->param_id, 1u);

  std::string got;
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. The
  // handler is connected through the derived object and the signal is emitted through the parent
  // pointer, so both must reach the same signal.
  g_signal_connect(s, "done",
                   G_CALLBACK(+[](KezTestWorker *, int code, const char *text, std::string *out) {
                     *out = std::to_string(code) + ":" + text;
                   }),
                   &got);
  kez_test_worker_emit_done(w, 7, "ok");
  EXPECT_EQ(got, "7:ok");
  g_object_unref(s);
  // Nothing in this test calls close, so the "close " entry comes from the release itself, ahead
  // of dispose.
  EXPECT_EQ(journal, "init constructed(s) close dispose finalize-closed");
}

TEST(Properties, FlagsBoxedPointerAndCustomAreStoredAndReleased)
{
  KezTestWorker *w = kez_test_worker_new("p");
  GBytes *bytes = g_bytes_new("abc", 3);
  int cookie = 0;
  g_object_set(w, "access", KEZ_TEST_ACCESS_READ | KEZ_TEST_ACCESS_WRITE, "payload", bytes,
               "cookie", &cookie, "shadow", 5, NULL);
  // The property must hold its own reference from here on, or the bytes read back below would
  // already be gone.
  g_bytes_unref(bytes);
  guint access = 0;
  GBytes *got = NULL;
  gpointer got_cookie = NULL;
  gint shadow = 0;
  g_object_get(w, "access", &access, "payload", &got, "cookie", &got_cookie, "shadow", &shadow,
               NULL);
  EXPECT_EQ(access, (guint)(KEZ_TEST_ACCESS_READ | KEZ_TEST_ACCESS_WRITE));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(g_bytes_get_size(got), 3u);
  EXPECT_EQ(got_cookie, (gpointer)&cookie);
  EXPECT_EQ(shadow, 1005);
  g_bytes_unref(got);
  // The first NULL is the new value and the second ends the argument list.
  g_object_set(w, "payload", NULL, NULL); // the old value is released (ASan checks the leak)
  g_object_unref(w);
}

TEST(ClassSlotDeath, UnsetClassSlotIsAProgrammingError)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KezTestWorker *w = kez_test_worker_new("d");
  // The class structure is shared by the instances of the class, so the slot has to be put back
  // after the check; otherwise later calls to compute in this process would abort too.
  KEZ_TEST_WORKER_GET_CLASS(w)->compute = NULL;
  EXPECT_DEATH(kez_test_worker_compute(w, 1), "assertion failed: \\(cls->compute\\)");
  KEZ_TEST_WORKER_GET_CLASS(w)->compute = doubled;
  g_object_unref(w);
}

TEST(DerivedValue, CopyAndEqualityCoverTheParentFields)
{
  KezTestBase *peer = KEZ_TEST_BASE(g_object_new(KEZ_TYPE_TEST_BASE, "a", 1, NULL));
  KezTestDerived *d =
      KEZ_TEST_DERIVED(g_object_new(KEZ_TYPE_TEST_DERIVED, "a", 3, "b", "bee", "peer", peer, NULL));
  KezTestDerived *c = kez_test_derived_copy(d);
  gint a = 0;
  g_object_get(c, "a", &a, NULL);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(c->priv->peer, peer); // byref: the same object, not a copy
  EXPECT_TRUE(kez_test_derived_is_equal(c, d));
  // "a" belongs to the base class, and nothing else differs between the two objects. Equality must
  // turn false on the change from 3 to 4, which shows that the comparison includes inherited
  // fields.
  g_object_set(c, "a", 4, NULL);
  EXPECT_FALSE(kez_test_derived_is_equal(c, d));
  g_object_unref(c);
  g_object_unref(d);
  g_object_unref(peer);
}

} // namespace
