// How the impaired-call runner tells a mark's arrival at the far end's renderer from a picture
// that shows an older mark again or one read wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kezimpairedcall.h"

using kezimpair::arrivals_of;

namespace
{

constexpr double kNone = NAN;

struct Case {
  const char *what;
  std::vector<double> sent_at; // when the mark of each finding was sent, in the order found
  std::vector<size_t> arrivals;
};

TEST(MarkMatching, TakesTheRunOfEverNewerMarks)
{
  const Case cases[] = {
      {"every picture whole", {0.0, 0.033, 0.067, 0.1}, {0, 1, 2, 3}},
      {"no findings", {}, {}},
      {"numbers the sender never put in", {kNone, 0.0, kNone, 0.033}, {1, 3}},
      // A frozen or concealed picture shows its reference's mark again: the first showing is
      // the arrival.
      {"a picture shown again", {0.0, 0.033, 0.033, 0.033, 0.067}, {0, 1, 4}},
      {"concealed from an older reference", {0.0, 0.033, 0.067, 0.0, 0.1}, {0, 1, 2, 4}},
      // A damaged picture read as a mark sent just before it was found (seconds ahead of the
      // pictures around it): it must not hide the marks that follow.
      {"read as a newer mark", {1.0, 1.033, 1.9, 1.067, 1.1, 1.133}, {0, 1, 3, 4, 5}},
      // Read as a mark seconds old: no delay of seconds.
      {"read as an old mark", {5.0, 5.033, 1.8, 5.067, 5.1}, {0, 1, 3, 4}},
      // Read wrong first: the run starts where the later findings agree.
      {"the first finding read wrong", {9.0, 0.0, 0.033, 0.067}, {1, 2, 3}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(arrivals_of(c.sent_at), c.arrivals) << c.what;
}

} // namespace
