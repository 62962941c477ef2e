/*
 * Checks the geometry value types and the scalar helpers under them: how one sentinel value
 * flattens to zero, how sizes are classified, how rectangles are built and derived, and how points
 * and sizes combine. Each test builds its own values and shares no state with the others, so they
 * can run in any order. The doubles are compared with exact equality, which works because the
 * inputs give results that a double holds exactly, such as halves and small whole numbers.
 */
#include "AppleExtension/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zyvra::apple_extension {
namespace {

using cgfloat::minValue;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Geometry, OnlyTheExactSentinelFlattensToZero) {
  EXPECT_EQ(cgfloat::removeFloatMin(minValue), 0.0);
  // Flattening is an exact match, not a threshold: half the sentinel is smaller still and yet is
  // kept, and so is its negative.
  for (double kept : {-minValue, 0.0, minValue / 2, 1.0, kInf}) {
    EXPECT_EQ(cgfloat::removeFloatMin(kept), kept) << kept;
  }
  // NaN is unequal to itself, so the loop's EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(cgfloat::removeFloatMin(kNaN)));
  EXPECT_EQ(cgfloat::flat(minValue, 7.0), cgfloat::flat(minValue, std::nullopt));
  EXPECT_EQ(cgfloat::flat(3.0, 7.0), 3.0);
  EXPECT_EQ((CGSize{minValue, 5}.flat()), (CGSize{0, 5}));
  EXPECT_EQ((CGPoint{2, minValue}.flat()), (CGPoint{2, 0}));
  // Each field is flattened on its own: x and the width become 0, while the negated sentinel stays
  // as the height.
  EXPECT_EQ((CGRect{minValue, 1, minValue, -minValue}.flat()), (CGRect{0, 1, 0, -minValue}));
  EXPECT_EQ(cgfloat::maxValue, 1.7976931348623157e308);
  EXPECT_EQ(minValue, 2.2250738585072014e-308);
}

TEST(Geometry, SizeTests) {
  struct Case {
    CGSize size;
    bool empty, nan, inf, validated;
  };
  // One zero side is enough to be empty, even when the other is NaN. A negative side is neither
  // empty nor invalid, so -1x2 is validated.
  const Case cases[] = {
      {{0, kNaN}, true, true, false, false},  {{-1, 2}, false, false, false, true},
      {{kInf, 2}, false, false, true, false}, {{3, -kInf}, false, false, true, false},
      {{kNaN, 1}, false, true, false, false}, {{4, 0}, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height);
    EXPECT_EQ(c.size.isEmpty(), c.empty);
    EXPECT_EQ(c.size.isNaN(), c.nan);
    EXPECT_EQ(c.size.isInInf(), c.inf);
    EXPECT_EQ(c.size.isValidated(), c.validated);
  }
  EXPECT_EQ(CGSize::maxSize(), (CGSize{cgfloat::maxValue, cgfloat::maxValue}));
}

TEST(Geometry, RectangleConstructionAndReplacement) {
  const CGRect base{1, 2, 10, 20};
  EXPECT_EQ(base.set(), base);
  const CGRect replaced = base.set(std::nullopt, 9.0, 3.0, std::nullopt, CGSize{4, 5});
  EXPECT_EQ(replaced, (CGRect{1, 9, 4, 5}));  // the size wins over the width
  EXPECT_EQ(base, (CGRect{1, 2, 10, 20}));
  // The origin is the center less half the size: 10 - 4/2 = 8 and 10 - 6/2 = 7.
  EXPECT_EQ(CGRect::centered({10, 10}, {4, 6}), (CGRect{8, 7, 4, 6}));
  EXPECT_EQ(CGRect(CGSize{4, 6}), (CGRect{0, 0, 4, 6}));
  EXPECT_EQ((CGRect{8, 7, 4, 6}.center()), (CGPoint{10, 10}));
  // A negative width is used as it stands: 8 + (-4)/2 = 6.
  EXPECT_EQ((CGRect{8, 7, -4, 6}.center()), (CGPoint{6, 10}));
  EXPECT_EQ(CGFloatGetCenter(10, 4), 3);
  EXPECT_EQ(CGFloatGetCenter(4, 10), -3);
}

TEST(Geometry, DistancesAndOperators) {
  const CGPoint a{0, 0}, b{3, 4};
  EXPECT_EQ(a.distance(b), 5);
  EXPECT_EQ(b.distance(a), 5);
  EXPECT_EQ(CGPoint::distance(b, a), 5);

  CGPoint p{1, 2};
  EXPECT_EQ(p + b, (CGPoint{4, 6}));
  EXPECT_EQ(p - b, (CGPoint{-2, -2}));
  EXPECT_EQ(p * 2, 2 * p);
  // Step by step: (1,2) + (3,4) = (4,6), less (1,1) = (3,5), halved = (1.5,2.5).
  p += b;
  p -= CGPoint{1, 1};
  p *= 0.5;
  EXPECT_EQ(p, (CGPoint{1.5, 2.5}));

  CGSize s{2, 3};
  EXPECT_EQ((s * CGSize{4, 5}), (CGSize{8, 15}));
  EXPECT_EQ((s + std::pair{1.0, 1.0}), (CGSize{3, 4}));
  EXPECT_EQ((s - CGSize{2, 2}), (CGSize{0, 1}));
  EXPECT_EQ(3 * s, s * 3);
  // Step by step: (2,3) grows to (3,4), drops to (3,2), is multiplied side by side to (6,4) and
  // halved to (3,2).
  s += CGSize{1, 1};
  s -= std::pair{0.0, 2.0};
  s *= CGSize{2, 2};
  s *= 0.5;
  EXPECT_EQ(s, (CGSize{3, 2}));
}

}  // namespace
}  // namespace zyvra::apple_extension
