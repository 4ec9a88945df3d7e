/*
 * Tests the list, hash table, time and bit vector helpers through small hand-checked cases. Each
 * test builds its own objects, so the order of the tests does not matter. The list tests share a
 * helper that turns a list into a vector of values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "bitvec.h"
#include "dlist.h"
#include "hashtab.h"
#include "timeval.h"

namespace
{

struct Elem {
  int v;
  Elem *next;
  Elem *prev;
};

// Restarts the list's own walk, so it is called only between walks.
std::vector<int> values(DList *l)
{
  std::vector<int> out;
  DList_iterStart(l);
  while (auto *e = static_cast<Elem *>(DList_iterNext(l)))
    out.push_back(e->v);
  return out;
}

TEST(DList, OrderRemovalAndLinks)
{
  Elem sample{}, e[4] = {{0, nullptr, nullptr},
                         {1, nullptr, nullptr},
                         {2, nullptr, nullptr},
                         {3, nullptr, nullptr}};
  DList l;
  // The sample only supplies the addresses of an element and its two links; it is never added to
  // the list.
  DList_init(&l, &sample, &sample.next, &sample.prev, nullptr);
  EXPECT_EQ(DList_removeHead(&l), nullptr);
  EXPECT_EQ(DList_removeTail(&l), nullptr);
  EXPECT_TRUE(DList_addTail(&l, &e[1]));
  EXPECT_TRUE(DList_addTail(&l, &e[2]));
  EXPECT_TRUE(DList_addHead(&l, &e[0]));
  EXPECT_TRUE(DList_addTail(&l, &e[3]));
  EXPECT_EQ(values(&l), (std::vector<int>{0, 1, 2, 3}));

  DList_remove(&l, &e[2]);
  EXPECT_EQ(e[2].next, nullptr);
  EXPECT_EQ(e[2].prev, nullptr);
  // Relies on the links being NULL after the first removal, as checked above.
  DList_remove(&l, &e[2]); // not linked any more: ignored
  DList_remove(&l, nullptr);
  EXPECT_EQ(DList_getCount(&l), 3);
  EXPECT_EQ(DList_removeTail(&l), &e[3]);
  EXPECT_EQ(DList_removeHead(&l), &e[0]);
  EXPECT_EQ(values(&l), (std::vector<int>{1}));
  EXPECT_EQ(DList_removeHead(&l), &e[1]);
  EXPECT_EQ(DList_getCount(&l), 0);
  EXPECT_EQ(l.pHead, nullptr);
  EXPECT_EQ(l.pTail, nullptr);
}

TEST(DList, RemovingDuringIterationAndFreeAll)
{
  DList l;
  DLIST_INIT(&l, Elem, next, prev, nullptr);
  for (int i = 0; i < 6; i++) {
    auto *e = static_cast<Elem *>(calloc(1, sizeof(Elem)));
    e->v = i;
    DList_addTail(&l, e);
  }
  DList_iterStart(&l);
  while (auto *e = static_cast<Elem *>(DList_iterNext(&l))) {
    // Frees the element just returned, so the next step of the walk must not read it.
    if (e->v % 2) {
      DList_remove(&l, e);
      free(e);
    }
  }
  EXPECT_EQ(values(&l), (std::vector<int>{0, 2, 4}));
  DList_freeAll(&l); // ASan reports anything not freed
  EXPECT_EQ(DList_getCount(&l), 0);
  EXPECT_EQ(DList_iterNext(&l), nullptr);
}

// Compares the text, so a literal "a" finds a key stored through another pointer.
bool strEq(const void *a, const void *b)
{
  return strcmp((const char *)a, (const char *)b) == 0;
}

TEST(HashTab, SizingLimitsAndZeroValues)
{
  HashTab h;
  HashTab_init(&h, HashTab_strHash, strEq, 10, "test");
  // 2 * 10 + 1 is 21; 21 and 22 are not prime, so the size is 23.
  EXPECT_EQ(h.uTableSize, 23u);
  static const char *keys[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  // A stored NULL value is told from an absent key, and never stored twice.
  EXPECT_TRUE(HashTab_store(&h, keys[0], nullptr));
  // Starts non-null so that the check below proves the stored NULL was written to v.
  void *v = &h;
  EXPECT_TRUE(HashTab_find(&h, "a", &v));
  EXPECT_EQ(v, nullptr);
  EXPECT_FALSE(HashTab_find(&h, "z", nullptr));
  EXPECT_FALSE(HashTab_store(&h, "a", (void *)1));
  for (int i = 1; i < 10; i++)
    EXPECT_TRUE(HashTab_store(&h, keys[i], (void *)(intptr_t)(i + 100)));
  EXPECT_FALSE(HashTab_store(&h, keys[10], (void *)1)) << "11th store exceeds the maximum";
  EXPECT_EQ(h.iNumElems, 10);
  EXPECT_EQ(HashTab_lookup(&h, "j"), (void *)109);
  EXPECT_TRUE(HashTab_delete(&h, "j"));
  EXPECT_FALSE(HashTab_delete(&h, "j"));
  EXPECT_EQ(HashTab_lookup(&h, "j"), nullptr);
  EXPECT_TRUE(HashTab_store(&h, keys[10], (void *)1)) << "a deleted bucket is reused";
  for (int i = 0; i < 11; i++) {
    // "j" at index 9 is already gone; the other ten keys, including the later "k", empty the
    // table.
    if (i != 9) {
      EXPECT_TRUE(HashTab_delete(&h, keys[i]));
    }
  }
  EXPECT_EQ(h.iNumElems, 0);
  EXPECT_FALSE(HashTab_delete(&h, "a"));
  HashTab_destroy(&h);
}

TEST(HashTab, TableSizesArePrimes)
{
  const struct {
    int max;
    // For 100 the search starts at 201 and passes 203, 205, 207 and 209, all composite, before it
    // reaches 211.
    unsigned size;
  } cases[] = {{0, 3}, {1, 3}, {3, 7}, {4, 11}, {10, 23}, {12, 29}, {100, 211}};
  for (const auto &c : cases) {
    HashTab h;
    HashTab_init(&h, HashTab_strHash, strEq, c.max, "t");
    EXPECT_EQ(h.uTableSize, c.size) << c.max;
    HashTab_destroy(&h);
  }
}

TEST(HashTab, StrHash)
{
  // h = byte ^ (h * 2): "ab" -> (97 * 2) ^ 98 = 160
  EXPECT_EQ(HashTab_strHash("ab", 1000), 160u);
  EXPECT_EQ(HashTab_strHash("ab", 23), 160u % 23);
  EXPECT_EQ(HashTab_strHash("", 23), 0u);
}

TEST(TimeVal, SetCompareSubtract)
{
  TimeVal a, b, r;
  // 2500000 microseconds carry two seconds into the 1 and leave 500000.
  TimeVal_set(&a, 1, 2500000);
  EXPECT_EQ(a.uSec, 3u);
  EXPECT_EQ(a.iUsec, 500000);
  TimeVal_set(&a, 5, 100);
  TimeVal_set(&b, 4, 200);
  // Needs a borrow: 100 - 200 + 1000000 is 999900, and the one second of difference is used up.
  TimeVal_sub(&a, &b, &r);
  EXPECT_EQ(r.uSec, 0u);
  EXPECT_EQ(r.iUsec, 999900);
  EXPECT_EQ(TimeVal_cmp(&a, &b), 1);
  EXPECT_EQ(TimeVal_cmp(&b, &a), -1);
  TimeVal_copy(&r, &a);
  EXPECT_EQ(TimeVal_cmp(&r, &a), 0);
  // Subtracting the later time gives zero, not a negative or wrapped value.
  TimeVal_sub(&b, &a, &r);
  EXPECT_EQ(r.uSec, 0u);
  EXPECT_EQ(r.iUsec, 0);
  // One past the largest normal microsecond count. Carried over, b would be 5 seconds and the
  // difference 100, so the expected zero shows that no carry takes place.
  b.iUsec = 1000000;
  TimeVal_sub(&a, &b, &r);
  EXPECT_EQ(r.uSec, 0u);
  EXPECT_EQ(r.iUsec, 0);
}

TEST(BitVec, CountsOnlyTheFirstNBits)
{
  uint32_t v[2] = {0xffffffffu, 0xffffffffu};
  BitVec_clear(v, 40);
  EXPECT_TRUE(BitVec_isEmpty(v, 40));
  v[1] = 0x100; // bit 40: outside a 40-bit vector
  EXPECT_TRUE(BitVec_isEmpty(v, 40));
  // 41 bits take in bit 40, which is bit 8 of the second word.
  EXPECT_EQ(BitVec_countSet(v, 41), 1);
  v[0] = 0x80000001u;
  // Bits 0 and 31 are set; a length of 32 counts both, and a length of 1 only bit 0.
  EXPECT_EQ(BitVec_countSet(v, 32), 2);
  EXPECT_EQ(BitVec_countSet(v, 1), 1);
  EXPECT_EQ(BitVec_countSet(v, 0), 0);
}

} // namespace
