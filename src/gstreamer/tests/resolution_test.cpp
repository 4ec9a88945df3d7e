// Resolution groups and the standard table: the sizes chosen for a given input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruxresolutiongroup.h"

namespace
{

// Inclusive width and height limits that one pad's peer accepts. Equal minimum and maximum, as in
// {640, 480, 640, 480}, admit a single size.
struct Range {
  gint32 min_w, min_h, max_w, max_h;
};
constexpr Range kOpen = {16, 16, G_MAXINT32, G_MAXINT32};

// The chosen sizes in list order after the element's calls ("-" for a group out of use).
std::vector<std::string> choose(gint32 w, gint32 h, const std::vector<Range> &pads)
{
  // Each call may change the head of the list, so its result is stored back. The order is fixed:
  // add, sort and fill, then select, because selection works on the sorted list. The pointer i + 1
  // gives each pad a distinct, non-null value.
  GList *groups = nullptr;
  for (size_t i = 0; i < pads.size(); i++)
    groups = resolution_group_add(groups, pads[i].min_w, pads[i].min_h, pads[i].max_w,
                                  pads[i].max_h, GSIZE_TO_POINTER(i + 1));
  groups = resolution_groups_sort_and_fill(groups);
  resolution_groups_select(w, h, groups);
  std::vector<std::string> out;
  for (GList *l = groups; l; l = l->next) {
    auto *g = static_cast<RuxResolutionGroup *>(l->data);
    out.push_back(g->in_use ? std::to_string(g->width) + "x" + std::to_string(g->height) : "-");
  }
  // The sizes were copied into strings above, so nothing in out refers to the groups freed here.
  resolution_groups_free(groups);
  return out;
}

using Sizes = std::vector<std::string>;

TEST(ResolutionGroups, ThreeOpenPads)
{
  struct Case {
    gint32 w, h;
    Sizes expected;
  } cases[] = {
      {1280, 720, {"1280x720", "640x360", "320x180"}},
      {1920, 1080, {"1920x1080", "1600x900", "1280x720"}},
      {640, 480, {"640x480", "512x384", "320x240"}},
      {1024, 768, {"640x480", "512x384", "320x240"}},
      {1600, 1200, {"640x480", "512x384", "320x240"}},
      {320, 240, {"320x240", "256x192", "160x120"}},
      {352, 288, {"352x288", "176x144", "-"}},
      {1366, 768, {"1280x720", "640x360", "320x180"}},
      {1277, 721, {"1280x720", "640x360", "320x180"}},
  };
  // An input need not keep its own size: 1277x721 starts at 1280x720, and 1024x768 falls to
  // 640x480. With 352x288 the halving ends at 176x144, which leaves the third pad unused.
  for (const Case &c : cases)
    EXPECT_EQ(choose(c.w, c.h, {kOpen, kOpen, kOpen}), c.expected) << c.w << "x" << c.h;
}

TEST(ResolutionGroups, RestrictedPeers)
{
  EXPECT_EQ(choose(1280, 720, {kOpen, kOpen, kOpen, kOpen, kOpen, kOpen}),
            (Sizes{"1280x720", "640x360", "320x180", "-", "-", "-"}));
  EXPECT_EQ(choose(1280, 720, {{640, 480, 640, 480}}), (Sizes{"-"}));
  // The larger minimum sorts first but does not hold the input: selection starts after it.
  EXPECT_EQ(choose(640, 480, {kOpen, {1280, 720, G_MAXINT32, G_MAXINT32}}),
            (Sizes{"-", "640x480"}));
  // The open pad comes first in the result although it was added second. The fixed pad skips
  // 640x360 and gets 320x180, the only size its range holds.
  EXPECT_EQ(choose(1280, 720, {{320, 180, 320, 180}, kOpen}), (Sizes{"1280x720", "320x180"}));
  EXPECT_TRUE(choose(1280, 720, {}).empty());
}

TEST(ResolutionGroups, BitRateSplitsByRelativeSize)
{
  // Relative sizes as the element computes them: (area + 1) / (largest + 1).
  auto relative = [](std::vector<gint32> areas) {
    std::vector<gfloat> r;
    // The first area is the divisor, so the lists must start with the largest. For 640x360 under
    // 1280x720 this gives 230401 / 921601, about 0.25.
    for (gint32 a : areas)
      r.push_back(static_cast<gfloat>(a + 1) / static_cast<gfloat>(areas[0] + 1));
    return r;
  };
  struct Case {
    std::vector<gint32> areas;
    guint total;
    std::vector<guint> rates;
  } cases[] = {
      {{1280 * 720, 640 * 360, 320 * 180}, 768, {493, 180, 93}},
      {{1280 * 720, 640 * 360, 320 * 180}, 1500, {963, 352, 183}},
      {{640 * 480, 512 * 384, 320 * 240}, 768, {369, 262, 135}},
      {{1920 * 1080, 1600 * 900, 1280 * 720}, 768, {334, 252, 181}},
      {{640 * 480}, 768, {768}},
  };
  // Shares do not follow area in proportion: a quarter of the area gets 180 against 493. The
  // expected rates may sum to slightly less than the total, here 493 + 180 + 93 = 766 of 768.
  for (const Case &c : cases) {
    std::vector<gfloat> r = relative(c.areas), weights(r.size());
    std::vector<guint> rates(r.size());
    rux_simulcast_split_bitrate(r.data(), r.size(), c.total, weights.data(), rates.data());
    EXPECT_EQ(rates, c.rates) << c.areas[0] << " at " << c.total;
  }
  // A relative size of 0 marks a group out of use: it gets no rate, and the whole 768 goes to the
  // other.
  const gfloat out_of_use[] = {1.0f, 0.0f};
  gfloat w[2];
  guint rates[2];
  rux_simulcast_split_bitrate(out_of_use, 2, 768, w, rates);
  EXPECT_EQ(rates[0], 768u);
  EXPECT_EQ(rates[1], 0u);
}

TEST(ResolutionGroups, AreasSaturate)
{
  EXPECT_EQ(resolution_area(1280, 720), 921600);
  EXPECT_EQ(resolution_area(G_MAXINT32, 16), G_MAXINT32);
  // The true product is 5,000,000,000. Cut to 32 bits it would be 705,032,704, a positive and
  // plausible area, so a check of the sign alone would not notice the overflow.
  EXPECT_EQ(resolution_area(100000, 50000), G_MAXINT32);
  // The product is 2^32, which would become 0 in 32 bits.
  EXPECT_EQ(resolution_area(65536, 65536), G_MAXINT32);
}

} // namespace
