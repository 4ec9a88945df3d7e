// How the impaired-call runner tells a mark's arrival at the far end's renderer from a picture
// that shows an older mark again or one read wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kezimpairedcall.h"

using kezimpair::arrivals_of;
using kezimpair::delays_of;
using kezimpair::Event;
using kezimpair::mark_sent_ms;
using kezimpair::stamps_fit;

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

// Each finding's time stamp less that of its mark's buffer at the sender.
TEST(MarkMatching, TakesThePicturesThatCarryTheirOwnMark)
{
  std::vector<double> times, offsets;
  std::vector<bool> expected;
  for (int i = 0; i < 300; i++) {
    times.push_back(i / 30.0);
    // The pictures shown whole: one offset to the millisecond, which the jitter buffer's
    // timeline moves by 60 ms after 5 s.
    double offset = i < 150 ? 20930 : 20990;
    bool fits = true;
    if (i >= 200 && i < 230) {
      offset += 8500; // drifting from a reference the sender dropped: a mark 8.5 s old
      fits = false;
    } else if (i == 240) {
      offset = NAN; // no mark of that number
      fits = false;
    }
    times.push_back(i / 30.0 + 0.01);
    offsets.push_back(offset);
    expected.push_back(fits);
    // Now and then a mark five pictures old under this picture's time stamp.
    offsets.push_back(i % 50 == 7 ? offset + 167 : offset);
    expected.push_back(i % 50 == 7 ? false : fits);
  }
  const std::vector<bool> fits = stamps_fit(times, offsets);
  ASSERT_EQ(fits.size(), expected.size());
  for (size_t i = 0; i < fits.size(); i++)
    EXPECT_EQ(fits[i], expected[i]) << "finding " << i << " at " << times[i] << " s";
}

// A mark went out when its buffer was taken, not when the marking element came to it.
TEST(MarkMatching, AMarkWentOutWhenItsBufferWasTaken)
{
  const struct {
    const char *what;
    long long running_ms, stamp_ms;
    double sent_ms;
  } cases[] = {
      {"marked at once", 40636, 40636, 40636},
      {"marked after the sender stalled 199 ms", 40636, 40437, 40437},
      {"a video frame 19 ms after the camera took it", 73820, 73801, 73801},
      {"a time stamp of another timeline", 40636, 5000, 40636},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mark_sent_ms(c.running_ms, c.stamp_ms), c.sent_ms) << c.what;
}

// A call's first marks, put in before the measurement began and held up by its start, do not
// count as late marks of its first second: only marks put in within it do, as they are counted.
TEST(MarkMatching, OnlyMarksPutInWithinTheMeasurementCount)
{
  std::vector<Event> marked, detected, shown;
  for (int i = -9; i < 30; i++) {
    const double sent = i / 30.0, stamp = 1000 + 33.0 * (i + 9);
    marked.push_back({sent, double(i + 9), stamp});
    // Those from before the start came in a burst 50 ms into it; the rest 100 ms after.
    const double found = i < 0 ? 0.05 + 0.001 * (i + 9) : sent + 0.1;
    detected.push_back({found, double(i + 9), stamp + 20000});
    shown.push_back({found, 0, stamp + 20000});
  }
  const auto d = delays_of(marked, detected, shown, 1.0);
  EXPECT_EQ(d.sent, 30);
  // Shown within the second: those put in before 0.9 s.
  EXPECT_EQ(d.marks.size(), 27u);
  for (const auto &m : d.marks)
    EXPECT_NEAR(m.delay, 0.1, 0.002) << "shown at " << m.shown;
}

} // namespace
