// The whole stack with the fake user: what the stack answers before it is configured.
#include <gtest/gtest.h>

#include "fakebridge.h"

namespace
{

TEST(SipStackRig, CallRequestBeforeConfigurationIsRejectedWithCause3)
{
  SipStackRig rig(SipStackRig::Clock::Manual);
  ASSERT_TRUE(rig.start());
  SipInviteRej req = zeroed<SipInviteRej>(); // only the header is read before configuration
  req.hdr = SipApiHeader{7, -1, 99};
  rig.send(SIP_Invite_Req, req);
  auto rej = rig.wait(SIP_Invite_Rej);
  ASSERT_TRUE(rej) << SipStackRig::names();
  ASSERT_NE(rej->as<SipInviteRej>(), nullptr);
  EXPECT_EQ(rej->as<SipInviteRej>()->hdr.userID, 7);
  EXPECT_EQ(rej->as<SipInviteRej>()->reason.cause, 3);

  rig.send(SIP_Reset_To_Idle_Req);
  EXPECT_TRUE(rig.wait(SIP_Reset_To_Idle_Cnf));
  rig.send(SIP_UnRegister_And_UnSubscribe_Req);
  EXPECT_TRUE(rig.wait(SIP_UnRegister_And_UnSubscribe_Cnf));
}

} // namespace
