// The H.224 engine: client-management exchange on its timer, receive checks and counters.
#include "h224_test_util.h"

using namespace H224Stack;

namespace
{

// A bare engine with the camera client, the frames it sends kept in order.
class H224EngineTest : public H224TestBase
{
protected:
  // Takes the place of the service as the engine's user. It reports each frame as sent and keeps a
  // copy, in order.
  struct Recorder : DravelH224User {
    Recorder() : DravelH224User(nullptr, nullptr, nullptr, nullptr) {}
    bool h224_tx(const uint8_t *p, size_t n) override
    {
      frames.emplace_back(p, p + n);
      return true;
    }
    void fecc_caps_rx(int presets, const std::vector<H281VideoSource> &) override
    {
      capsCalls++;
      lastPresets = presets;
    }
    std::vector<Bytes> frames;
    int capsCalls = 0;
    int lastPresets = -1;
  };
  void SetUp() override
  {
    H224TestBase::SetUp();
    // The client is built on the engine, so the engine comes first. Receiving is enabled here, but
    // starting the engine is left to the tests, as it sends the client list at once.
    engine_ = new H224Engine(&user_, context_);
    client_ = new FeccClient(engine_, context_);
    engine_->addClient(client_);
    engine_->setReceiveReady();
  }
  void TearDown() override
  {
    // Reverse order of creation: the client was given the engine's pointer.
    delete client_;
    delete engine_;
    H224TestBase::TearDown();
  }
  void rx(const Bytes &f) { engine_->rx(f.data(), f.size()); }
  Recorder user_;
  H224Engine *engine_ = nullptr;
  FeccClient *client_ = nullptr;
};

// The first two octets are the management code and its kind: code 1 is the client list, code 2 the
// extra capabilities, kind 0x00 a message and 0xFF a command. Here one client follows, 0x01,
// without the 0x80 bit.
const Bytes kOurList = frameOf(0, {0x01, 0x00, 0x01, 0x01});
const Bytes kListCommand = frameOf(0, {0x01, 0xFF});
const Bytes kOurCaps = frameOf(0, {0x02, 0x00, 0x01, 0x1F});
const Bytes kCapsCommand = frameOf(0, {0x02, 0xFF, 0x01});

TEST_F(H224EngineTest, ClientListAtStartThenCommandEveryFourSeconds)
{
  engine_->startEngine();
  ASSERT_EQ(user_.frames, std::vector<Bytes>{kOurList});
  // One millisecond short of the period, so the next step of 1 ms pins the timer to four seconds.
  h224_advanceClock(3999);
  EXPECT_EQ(user_.frames.size(), 1u);
  h224_advanceClock(1);
  h224_advanceClock(4000);
  EXPECT_EQ(user_.frames, (std::vector<Bytes>{kOurList, kListCommand, kListCommand}));
  EXPECT_FALSE(engine_->clientListReceived());

  // The far end's list stops the commands.
  rx(frameOf(0, {0x01, 0x00, 0x01, 0x01}));
  EXPECT_TRUE(engine_->clientListReceived());
  EXPECT_TRUE(client_->active);
  EXPECT_FALSE(client_->remoteHasCaps);
  h224_advanceClock(8000);
  EXPECT_EQ(user_.frames.size(), 3u);
}

TEST_F(H224EngineTest, FarEndWithCapsGetsOursAndIsAskedForTheirs)
{
  engine_->startEngine();
  rx(frameOf(0, {0x01, 0x00, 0x01, 0x81}));
  EXPECT_TRUE(client_->active);
  EXPECT_TRUE(client_->remoteHasCaps);
  EXPECT_EQ(logCount("activate_client(p=-1): FECC (has caps: yes)"), 1);
  user_.frames.clear();
  h224_advanceClock(4000);
  // The first tick sends our capabilities and asks for theirs. Later ticks repeat the question
  // alone, so ours go out once.
  EXPECT_EQ(user_.frames, (std::vector<Bytes>{kOurCaps, kCapsCommand}));
  h224_advanceClock(4000);
  EXPECT_EQ(user_.frames, (std::vector<Bytes>{kOurCaps, kCapsCommand, kCapsCommand}));

  // Their capabilities end the commands.
  rx(frameOf(0, {0x02, 0x00, 0x81, 0x05}));
  EXPECT_EQ(user_.capsCalls, 1);
  EXPECT_EQ(user_.lastPresets, 5);
  EXPECT_TRUE(client_->capsReceived);
  h224_advanceClock(8000);
  EXPECT_EQ(user_.frames.size(), 3u);
}

TEST_F(H224EngineTest, UnknownFarEndClientIsLoggedAndIgnored)
{
  engine_->startEngine();
  rx(frameOf(0, {0x01, 0x00, 0x01, 0x02}));
  EXPECT_EQ(logCount("rx_cme_proc(p=-1): unknown client 020000000000; ignoring"), 1);
  EXPECT_FALSE(client_->active);
  // The list counts as received although its one entry was ignored, which is what ends the list
  // commands.
  EXPECT_TRUE(engine_->clientListReceived());
}

TEST_F(H224EngineTest, CapsCommandIsAnsweredAtOnce)
{
  engine_->startEngine();
  user_.frames.clear();
  // The clock is not advanced in this test, so the answers come from within rx() and not from the
  // timer.
  rx(kCapsCommand);
  EXPECT_EQ(user_.frames, std::vector<Bytes>{kOurCaps});
  rx(frameOf(0, {0x01, 0xFF}));
  EXPECT_EQ(user_.frames.back(), kOurList);
  // Client 5 is not registered here, so the command is counted as a drop instead of being
  // answered.
  rx(frameOf(0, {0x02, 0xFF, 0x05}));
  EXPECT_EQ(engine_->counters().cmeDrops, 1u);
  EXPECT_EQ(logCount("xtra caps command invalid dest client 05"), 1);
}

TEST_F(H224EngineTest, ReceiveLimitsAndCounters)
{
  engine_->startEngine();
  // 274 bytes: processed (a FECC request of the wrong length is then refused by the client);
  // 275: dropped as jumbo.
  Bytes f274 = frameOf(1, Bytes(274 - 9, 0x02));
  Bytes f275 = frameOf(1, Bytes(275 - 9, 0x02));
  rx(f274);
  EXPECT_EQ(logCount("rx(): malformed action frame"), 0) << "274 bytes carry 265 data octets";
  H224Counters c = engine_->counters();
  EXPECT_EQ(c.h224Errors, 1u); // more than 260 octets of client data
  EXPECT_EQ(c.rxTooLong, 0u);
  rx(f275);
  c = engine_->counters();
  EXPECT_EQ(c.rxTooLong, 1u);
  EXPECT_EQ(logCount("rx(p=-1): jumbo packet w/275 bytes (so far 1 pkts dropped)"), 1);

  // The largest data the header reader accepts: 260 + 9 = 269 octets. The frame reaches the
  // client, which refuses it because a continue has two octets.
  Bytes ok = frameOf(1, Bytes(260, 0x02));
  ASSERT_EQ(ok.size(), 269u);
  rx(ok);
  EXPECT_EQ(logCount("rx(): malformed action frame"), 1);

  rx(frameOf(5, {0x01, 0xC0, 0x00}));
  EXPECT_EQ(engine_->counters().cmeDrops, 1u);
  EXPECT_EQ(logCount("invalid dest client"), 0) << "a leveled line at level 0";

  // The first octet 0x04 breaks the Q.922 address. The next frame has good headers but no client
  // data, which makes the second H.224 error.
  rx({0x04, 0x71, 0x03, 0, 0, 0, 0, 1, 0xC0, 2, 0});
  rx(frameOf(1, {}));
  c = engine_->counters();
  EXPECT_EQ(c.q922Errors, 1u);
  EXPECT_EQ(c.h224Errors, 2u);
  EXPECT_EQ(c.rxFrames, 6u);
  // Refused frames count too, in arrival order: both oversized ones, the 269-octet one, 9 + 3 for
  // client 5, the bad address and the bare header.
  EXPECT_EQ(c.rxBytes, 274u + 275 + 269 + 12 + 11 + 9);

  engine_->clearReceiveReady();
  rx(ok);
  EXPECT_EQ(engine_->counters().rxNotReady, 1u);
}

TEST_F(H224EngineTest, SendingWhileStoppedAndTruncation)
{
  uint8_t payload[300] = {0x02};
  H224ClientId fecc;
  fecc.octets[0] = 1;
  // Not started yet: the packet is dropped and counted, not held back for the start.
  engine_->txClient(payload, 2, fecc);
  EXPECT_EQ(engine_->counters().txNotReady, 1u);
  EXPECT_EQ(logCount("tx(p=-1): pkt while not ready (so far 1 pkts dropped)"), 1);
  engine_->startEngine();
  user_.frames.clear();
  engine_->txClient(payload, 300, fecc);
  ASSERT_EQ(user_.frames.size(), 1u);
  // The limit of 260 includes the six H.224 header octets, leaving 254 for data. With the three
  // Q.922 octets the frame is 263 long.
  EXPECT_EQ(user_.frames[0].size(), 3u + 6 + 254);
  EXPECT_EQ(logCount("tx_client(p=-1): truncating big packet(h224len = 6, cdolen = 300, max = "
                     "260)"),
            1);
  H224Counters c = engine_->counters();
  // The 13-octet client list sent at the start and the truncated frame. The packet dropped before
  // the start is in neither count.
  EXPECT_EQ(c.txFrames, 2u);
  EXPECT_EQ(c.txBytes, 13u + 263);
}

TEST_F(H224EngineTest, ClientAddedOnlyOnce)
{
  // SetUp() has already added this client, so a second entry would show in the list as a count of
  // two.
  engine_->addClient(client_);
  engine_->startEngine();
  EXPECT_EQ(user_.frames, std::vector<Bytes>{kOurList});
}

} // namespace

namespace
{

// The protocol runtime frees its log modules when it stops (a sign-out) and makes new ones
// when it starts again; the engines of later calls log into the new ones.
TEST(H224Logger, OutlivesTheRuntimesLogModules)
{
  H224Logger *log = H224Logger::get("H224");
  log->setLevel(3);
  yv_log_reset();
  yv_log_freeModules();
  // The logger was obtained before its module was freed, so it must find the new module by itself.
  // The level read back through yv_log_getModule() proves that it did.
  log->setLevel(5);
  EXPECT_TRUE(log->isEnabled(5));
  EXPECT_EQ(yv_log_getLevel(yv_log_getModule("H224")), 5);
  log->print(5, "a line after the restart");
  log->warning("a warning after the restart");
}

} // namespace
