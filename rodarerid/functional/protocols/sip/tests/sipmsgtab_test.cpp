// The dialog's tables of open requests and its list of put-aside requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sipframe.h"
#include "sipmsgtab.h"

namespace
{

// A received request decoded inside its own message buffer, as the dialog keeps it.
MsgBuf *requestBuf(const std::string &method, int cseq)
{
  // The CSeq number also goes into the Via branch, so requests built with different numbers are
  // different transactions, and the tests later recognise a request by its CSeq alone.
  std::string text = method +
                     " sip:bob@192.0.2.7 SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK" +
                     std::to_string(cseq) +
                     "\r\n"
                     "From: <sip:alice@example.com>;tag=a1\r\n"
                     "To: <sip:bob@example.com>;tag=b1\r\n"
                     "Call-ID: c1@192.0.2.9\r\n"
                     "CSeq: " +
                     std::to_string(cseq) + " " + method +
                     "\r\n"
                     "Content-Length: 0\r\n\r\n";
  // The message is decoded straight into the buffer's data area, so one free of the buffer ends
  // the message as well. The used size is set by hand because the decoder writes through the
  // SipMsg pointer and is never given the buffer.
  MsgBuf *pBuf = sys_newMsgBuf(sizeof(SipMsg));
  pBuf->size = sizeof(SipMsg);
  auto *m = static_cast<SipMsg *>(MsgBuf_getData(pBuf));
  auto d = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(d.get(), m);
  uint32_t rem = 0;
  // EXPECT is used because gtest's fatal ASSERT needs a function returning void. A failed decode
  // is therefore reported, but the buffer is still returned and the test runs on.
  EXPECT_EQ(SipPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rem),
            SIP_PARTIAL_COMPLETE);
  return pBuf;
}

const SipMsg *msgOf(MsgBuf *pBuf)
{
  return static_cast<const SipMsg *>(MsgBuf_getData(pBuf));
}

// A request with a large body kept in its buffer: freeing the buffer frees the body too.
TEST(SipMsgTabInc, FreedBufferTakesItsLargeBodyWithIt)
{
  // The block count is process-wide, so the test compares against this starting value instead of
  // expecting zero.
  const size_t before = SipMsg_bodyBlocks();
  MsgBuf *pBuf = requestBuf("INFO", 30);
  auto *m = static_cast<SipMsg *>(MsgBuf_getData(pBuf));
  std::string body(30000, 'b');
  // The decoded text carried Content-Length: 0, which would contradict the 30000-byte body set
  // next.
  SipMsg_removeHeader(m, SIP_HDR_CONTENT_LENGTH);
  ASSERT_EQ(SipMsg_setContent(m, body.data(), uint32_t(body.size())), int(body.size()));
  // The large body takes exactly one block outside the message buffer. The last check needs this
  // one, since without it an unchanged count would prove nothing about freeing.
  EXPECT_EQ(SipMsg_bodyBlocks() - before, 1u);
  SipMsgTabInc tab;
  SIPMSGTAB_Inc_init(&tab);
  // A successful add hands the buffer to the table, so the test does not free pBuf itself.
  // Clearing the table must release the buffer and, through it, the body block.
  ASSERT_TRUE(SIPMSGTAB_Inc_addRequest(&tab, 7, msgOf(pBuf), pBuf, nullptr));
  SIPMSGTAB_Inc_clear(&tab);
  EXPECT_EQ(SipMsg_bodyBlocks(), before);
}

TEST(SipMsgTabInc, HoldsFiveAndAnswersEachFromItsRequest)
{
  SipMsgTabInc tab;
  SIPMSGTAB_Inc_init(&tab);
  // Keys run from 100 to 104 and CSeq numbers from 10 to 14, so key 102 belongs to the request
  // with CSeq 12.
  for (int i = 0; i < SIPMSGTAB_INC_SIZE; i++) {
    MsgBuf *b = requestBuf("INFO", 10 + i);
    ASSERT_TRUE(SIPMSGTAB_Inc_addRequest(&tab, 100 + i, msgOf(b), b, nullptr));
  }
  MsgBuf *sixth = requestBuf("INFO", 20);
  EXPECT_FALSE(SIPMSGTAB_Inc_addRequest(&tab, 200, msgOf(sixth), sixth, nullptr));
  sys_freeBuf(sixth); // refused: still the caller's
  EXPECT_EQ(tab.count, SIPMSGTAB_INC_SIZE);

  auto resp = std::make_unique<SipMsg>();
  // The true argument drops the entry once the response is built. The response must be complete by
  // then, as the request it copies from goes away with the entry.
  ASSERT_TRUE(SIPMSGTAB_Inc_makeResponse(&tab, 102, 200, "OK", resp.get(), true, nullptr));
  EXPECT_FALSE(resp->bIsRequest);
  const SipHeader *cseq = SipMsg_constHeader(resp.get(), SIP_HDR_CSEQ);
  ASSERT_NE(cseq, nullptr);
  // Key 102 was added with i = 2, so its CSeq is 10 + 2 = 12. Another number would mean the
  // response was built from the wrong entry.
  EXPECT_EQ(cseq->u.cseq.seq, 12u);
  EXPECT_EQ(tab.count, SIPMSGTAB_INC_SIZE - 1);
  // Answered once: the entry is gone, and its place takes a new request.
  EXPECT_EQ(SIPMSGTAB_Inc_find(&tab, 102, nullptr), nullptr);
  EXPECT_FALSE(SIPMSGTAB_Inc_makeResponse(&tab, 102, 200, "OK", resp.get(), true, nullptr));
  // Four entries remain after the answer, so this add brings the table back to its limit of five.
  MsgBuf *again = requestBuf("INFO", 21);
  EXPECT_TRUE(SIPMSGTAB_Inc_addRequest(&tab, 201, msgOf(again), again, nullptr));
  // Kept without freeing: still found.
  ASSERT_TRUE(SIPMSGTAB_Inc_makeResponse(&tab, 104, 100, "Trying", resp.get(), false, nullptr));
  // A provisional 100 leaves the request open, since a final response must still be built from the
  // same entry.
  EXPECT_NE(SIPMSGTAB_Inc_find(&tab, 104, nullptr), nullptr);
  SIPMSGTAB_Inc_clear(&tab); // the sanitizer sees every buffer released
  EXPECT_EQ(tab.count, 0);
}

TEST(SipMsgTabOut, FiveOpenAtATimeAndSlotsFreedOnce)
{
  SipMsgTabOut tab;
  SIPMSGTAB_Out_init(&tab);
  // INFO appears twice on purpose: two open requests of the same kind take separate slots.
  const int32_t kinds[] = {SIPMSGTAB_KIND_INFO, SIPMSGTAB_KIND_NOTIFY, SIPMSGTAB_KIND_REFER,
                           SIPMSGTAB_KIND_PRACK, SIPMSGTAB_KIND_INFO};
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(SIPMSGTAB_Out_addRequest(&tab, kinds[i], nullptr), i);
  EXPECT_EQ(SIPMSGTAB_Out_addRequest(&tab, SIPMSGTAB_KIND_INFO, nullptr), -1);
  // The kind is read by the slot index that the add returned. Indexes with no open request behind
  // them, negative ones included, give 0 and not an error.
  EXPECT_EQ(SIPMSGTAB_Out_kind(&tab, 2), SIPMSGTAB_KIND_REFER);
  EXPECT_EQ(SIPMSGTAB_Out_kind(&tab, 7), 0);
  EXPECT_EQ(SIPMSGTAB_Out_kind(&tab, 10), 0);
  EXPECT_EQ(SIPMSGTAB_Out_kind(&tab, -1), 0);
  SIPMSGTAB_Out_free(&tab, 1, nullptr);
  // If the second free also lowered the count, it would end at 3, and the table would then accept
  // more than five open requests.
  SIPMSGTAB_Out_free(&tab, 1, nullptr); // twice: nothing changes
  SIPMSGTAB_Out_free(&tab, 12, nullptr);
  EXPECT_EQ(tab.count, 4);
  // The freed slot 1 is handed out again while 0, 2, 3 and 4 keep their indexes. That makes five
  // open, so the next add gets -1.
  EXPECT_EQ(SIPMSGTAB_Out_addRequest(&tab, SIPMSGTAB_KIND_NOTIFY, nullptr), 1);
  EXPECT_EQ(SIPMSGTAB_Out_addRequest(&tab, SIPMSGTAB_KIND_NOTIFY, nullptr), -1);
}

TEST(BufferList, ModesAtTheMaximum)
{
  struct Case {
    int32_t mode;
    bool bThirdAdded;
    int32_t count;
    int firstCseq; // of the head after the third add
  };
  // The list holds CSeq 1 and 2 when 3 arrives at a maximum of 2. Adding anyway gives 1, 2, 3;
  // refusing leaves 1, 2; the ring drops its oldest entry and holds 2, 3, so its head is 2.
  const Case cases[] = {
      {BL_MODE_ADD_ANYWAY, true, 3, 1},
      {BL_MODE_REFUSE, false, 2, 1},
      {BL_MODE_RING, true, 2, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.mode);
    BufferList bl;
    blInit(&bl, 2, k.mode, true);
    // A null buffer is refused and takes no place, otherwise the two adds below would already pass
    // the maximum.
    EXPECT_FALSE(blAddTail(&bl, nullptr, nullptr));
    for (int i = 1; i <= 2; i++)
      ASSERT_TRUE(blAddTail(&bl, requestBuf("NOTIFY", i), nullptr));
    MsgBuf *third = requestBuf("NOTIFY", 3);
    EXPECT_EQ(blAddTail(&bl, third, nullptr), k.bThirdAdded);
    // A refused buffer stays with the caller, while an accepted one belongs to the list; freeing
    // it here in the other modes would free it twice.
    if (!k.bThirdAdded)
      sys_freeBuf(third);
    EXPECT_EQ(bl.bl_count, k.count);
    // Removing the head passes the buffer back to the caller, which has to free it. The entries
    // left behind are released by the clear.
    MsgBuf *head = blRemoveHead(&bl, nullptr);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(SipMsg_constHeader(msgOf(head), SIP_HDR_CSEQ)->u.cseq.seq, uint32_t(k.firstCseq));
    sys_freeBuf(head);
    blClear(&bl);
    EXPECT_EQ(bl.bl_count, 0);
    EXPECT_EQ(blRemoveHead(&bl, nullptr), nullptr);
  }
}

TEST(BufferList, SavedRequestsRefusedBeyondThirty)
{
  BufferList bl;
  blInit(&bl, SIPDIALOG_SAVED_MAX, BL_MODE_REFUSE, true);
  // Buffers of size zero are enough here, because only the number of entries matters to the limit.
  for (int i = 0; i < SIPDIALOG_SAVED_MAX; i++)
    ASSERT_TRUE(blAddTail(&bl, sys_newMsgBuf(0), nullptr));
  MsgBuf *extra = sys_newMsgBuf(0);
  EXPECT_FALSE(blAddTail(&bl, extra, nullptr));
  sys_freeBuf(extra);
  blClear(&bl);
}

} // namespace
