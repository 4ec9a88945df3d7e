// Send ring: order, capacity, slot reuse and release of the copies.
#include "msgring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

std::string text(int i)
{
  // Contents and lengths both differ per index, so a swapped message or a stale length shows:
  // text(3) is "message-3xxx", 12 bytes.
  return "message-" + std::to_string(i) + std::string((size_t)i, 'x');
}

class MsgRingTest : public ::testing::Test
{
protected:
  void SetUp() override { msgring_init(&ring); }
  // Also runs after tests that emptied or freed the ring themselves; the slots are null by then,
  // so nothing is freed twice.
  void TearDown() override { msgring_free(&ring); }
  int push(const std::string &s) { return msgring_push(&ring, s.data(), (uint32_t)s.size()); }
  msgring ring;
};

TEST_F(MsgRingTest, FreshRingIsEmpty)
{
  EXPECT_TRUE(msgring_isEmpty(&ring));
  EXPECT_EQ(msgring_peek(&ring), nullptr);
  EXPECT_EQ(ring.head, 0u);
  EXPECT_EQ(ring.tail, 9u);
  char buf[4];
  EXPECT_FALSE(msgring_pop(buf, &ring));
  EXPECT_FALSE(msgring_drop(&ring));
}

TEST_F(MsgRingTest, TenFitTheEleventhIsRefusedAndNothingIsDisturbed)
{
  for (int i = 0; i < MSGRING_SIZE; i++)
    EXPECT_EQ(push(text(i)), i + 1);
  EXPECT_EQ(push("overflow"), -1);
  EXPECT_EQ(ring.count, MSGRING_SIZE);
  for (int i = 0; i < MSGRING_SIZE; i++) {
    std::string want = text(i);
    uint32_t len = 0;
    const uint8_t *p = msgring_peek(&ring, &len);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(len, want.size());
    EXPECT_EQ(std::string((const char *)p, len), want);
    // The longest text, text(9), has 8 + 1 + 9 = 18 bytes, so 64 is enough for msgring_pop, which
    // takes no buffer size.
    char buf[64] = {};
    ASSERT_TRUE(msgring_pop(buf, &ring));
    EXPECT_EQ(std::string(buf, want.size()), want);
  }
  EXPECT_TRUE(msgring_isEmpty(&ring));
}

TEST_F(MsgRingTest, AfterAFullCycleAPushReportsOneAndTakesTheNextSlot)
{
  char buf[64];
  for (int i = 0; i < MSGRING_SIZE; i++)
    push(text(i));
  for (int i = 0; i < MSGRING_SIZE; i++)
    ASSERT_TRUE(msgring_pop(buf, &ring));
  // Ten pushes left tail at 9 and pops do not move it, while head has gone round to 0; the next
  // push therefore lands in slot 0.
  uint32_t lastTail = ring.tail;
  EXPECT_EQ(push("again"), 1);
  EXPECT_EQ(ring.tail, (lastTail + 1) % MSGRING_SIZE);
  EXPECT_EQ(ring.head, ring.tail);
  // Wrap around more than once with a partly filled ring.
  for (int round = 0; round < 25; round++) {
    // One message is already held, so the push reports 2 and the drop brings the count back to 1.
    // After 25 rounds head and tail both stand at 25 % 10 = 5.
    EXPECT_EQ(push(text(round)), 2);
    ASSERT_TRUE(msgring_drop(&ring));
  }
  EXPECT_EQ(ring.count, 1);
  EXPECT_EQ(ring.tail, (ring.head + ring.count - 1) % MSGRING_SIZE);
}

TEST_F(MsgRingTest, FreeReleasesEveryCopy)
{
  // AddressSanitizer's leak check fails the run if a copy is left behind.
  for (int i = 0; i < 3; i++)
    push(text(i));
  msgring_free(&ring);
  EXPECT_TRUE(msgring_isEmpty(&ring));
  EXPECT_EQ(ring.head, 0u);
  EXPECT_EQ(ring.tail, 9u);
  for (const auto &slot : ring.slots) {
    EXPECT_EQ(slot.pData, nullptr);
    EXPECT_EQ(slot.length, 0u);
  }
}

TEST_F(MsgRingTest, EmptyMessageIsKept)
{
  // With length 0 the source is not read, so null is allowed, and the one-byte allocation keeps
  // pData non-null.
  EXPECT_EQ(msgring_push(&ring, nullptr, 0), 1);
  EXPECT_FALSE(msgring_isEmpty(&ring));
  uint32_t len = 99;
  EXPECT_NE(msgring_peek(&ring, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(msgring_pop(nullptr, &ring));
  EXPECT_TRUE(msgring_isEmpty(&ring));
}

} // namespace
