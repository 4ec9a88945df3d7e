// What the negotiation must make of a real phone's SDP offer, checked with GoogleTest: the offer
// is read with the SDP wrapper into a remote endpoint and run through the negotiator, and the
// results are compared with GStreamer's own reading of the offer.
#pragma once

#include <string>

namespace negotiation
{

// Every check on one offer; @name labels the failures.
void check_offer(const std::string &name, const std::string &sdp);

// @sdp with every media description in direction @direction ("sendonly" and the like).
std::string with_direction(const std::string &sdp, const std::string &direction);

} // namespace negotiation
