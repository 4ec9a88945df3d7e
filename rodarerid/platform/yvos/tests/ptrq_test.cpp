/*
 * Checks the pointer queue under load from eight threads, its refusal of a second callback, and
 * the task attribute record. In the load test each pointer value encodes its thread and index, so
 * one reader can detect losses, repeats and reordering once the writers have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "glib/ptrq.h"
#include "yvos_task_attrib.h"

namespace
{

void countPost(void *pData)
{
  // Runs on the posting threads at the same time, so the counter has to be atomic.
  static_cast<std::atomic<int> *>(pData)->fetch_add(1);
}

TEST(YvosPtrq, PostsFromManyThreadsArriveOnceInPerThreadOrderAndWakeEachTime)
{
  YvosPtrq *q = YVOS_ptrqCreate("Qtest", 200);
  std::atomic<int> wakeups{0};
  YVOS_ptrqOnPost(q, countPost, &wakeups);
  EXPECT_FALSE(YVOS_ptrqHasItems(q));
  EXPECT_EQ(YVOS_ptrqTryGet(q), nullptr);

  constexpr int kThreads = 8, kPerThread = 1000; // more than the nominal length: unbounded
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([q, t] {
      // The 1 added keeps the first value from being a null pointer, which the queue cannot hold.
      // Item 5 of thread 2 is sent as 2006; the reader takes 1 off and splits 2005 into 2 and 5.
      for (int i = 0; i < kPerThread; i++)
        YVOS_ptrqPost(q, reinterpret_cast<void *>(uintptr_t(t * kPerThread + i + 1)));
    });
  for (auto &th : threads)
    th.join();

  std::vector<int> last(kThreads, -1);
  std::set<uintptr_t> seen;
  // With the writers joined and no other reader, a queue that has items cannot make YVOS_ptrqGet
  // wait.
  while (YVOS_ptrqHasItems(q)) {
    auto v = reinterpret_cast<uintptr_t>(YVOS_ptrqGet(q)) - 1;
    EXPECT_TRUE(seen.insert(v).second);
    int t = int(v / kPerThread), i = int(v % kPerThread);
    EXPECT_GT(i, last[t]);
    last[t] = i;
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kPerThread));
  EXPECT_EQ(wakeups.load(), kThreads * kPerThread);
  YVOS_ptrqDestroy(q);
}

TEST(YvosPtrqDeathTest, SecondOnPostCallbackIsAProgrammingError)
{
  YvosPtrq *q = YVOS_ptrqCreate("Qtest", 1);
  std::atomic<int> n{0};
  YVOS_ptrqOnPost(q, countPost, &n);
  // The abort happens in a child process, so the queue here is intact and still has to be
  // destroyed.
  EXPECT_DEATH(YVOS_ptrqOnPost(q, countPost, &n), "impl->onPostFunc == NULL");
  YVOS_ptrqDestroy(q);
}

TEST(YvosTaskAttrib, RecordsPriorityAndStackSize)
{
  yvos_task_attrib *a = yvos_task_attrib_new();
  EXPECT_EQ(a->iPriority, 0);
  EXPECT_EQ(a->uStackSize, 0u);
  yvos_task_attrib_setPriority(a, 3);
  yvos_task_attrib_setStackSize(a, 0x8000);
  EXPECT_EQ(a->iPriority, 3);
  EXPECT_EQ(a->uStackSize, 0x8000u);
  yvos_task_attrib_free(a);
  EXPECT_DEATH(yvos_task_attrib_setPriority(nullptr, 1), "attr != NULL");
}

} // namespace
