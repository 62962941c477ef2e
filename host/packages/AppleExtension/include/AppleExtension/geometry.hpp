#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace zyvra::apple_extension {

// The drawing coordinate of the platform the status-bar code was written for: a 64-bit double.
using CGFloat = double;

namespace cgfloat {
inline constexpr CGFloat maxValue = std::numeric_limits<CGFloat>::max();
// The least positive normal double; the layout code uses it as a "no value" sentinel.
inline constexpr CGFloat minValue = std::numeric_limits<CGFloat>::min();

// 0 for exactly the sentinel, the value itself otherwise (its negative and denormals included).
constexpr CGFloat removeFloatMin(CGFloat value) { return value == minValue ? 0.0 : value; }
// Same as removeFloatMin; the argument is accepted and ignored, as callers pass one.
constexpr CGFloat flat(CGFloat value, std::optional<CGFloat> = std::nullopt) {
  return removeFloatMin(value);
}
}  // namespace cgfloat

// Half the difference of two extents: the offset that centres b inside a.
constexpr CGFloat CGFloatGetCenter(CGFloat a, CGFloat b) { return (a - b) * 0.5; }

struct CGPoint {
  CGFloat x = 0;
  CGFloat y = 0;

  constexpr CGPoint flat() const {
    return {cgfloat::removeFloatMin(x), cgfloat::removeFloatMin(y)};
  }
  CGFloat distance(const CGPoint& other) const { return distance(*this, other); }
  static CGFloat distance(const CGPoint& from, const CGPoint& to) {
    const CGFloat dx = to.x - from.x;
    const CGFloat dy = to.y - from.y;
    return std::sqrt(dx * dx + dy * dy);
  }

  friend constexpr bool operator==(const CGPoint&, const CGPoint&) = default;
  friend constexpr CGPoint operator+(CGPoint a, const CGPoint& b) { return a += b; }
  friend constexpr CGPoint operator-(CGPoint a, const CGPoint& b) { return a -= b; }
  friend constexpr CGPoint operator*(CGPoint a, CGFloat f) { return a *= f; }
  friend constexpr CGPoint operator*(CGFloat f, CGPoint a) { return a *= f; }
  constexpr CGPoint& operator+=(const CGPoint& b) {
    x += b.x;
    y += b.y;
    return *this;
  }
  constexpr CGPoint& operator-=(const CGPoint& b) {
    x -= b.x;
    y -= b.y;
    return *this;
  }
  constexpr CGPoint& operator*=(CGFloat f) {
    x *= f;
    y *= f;
    return *this;
  }
};

struct CGSize {
  CGFloat width = 0;
  CGFloat height = 0;

  static constexpr CGSize maxSize() { return {cgfloat::maxValue, cgfloat::maxValue}; }

  constexpr CGSize flat() const {
    return {cgfloat::removeFloatMin(width), cgfloat::removeFloatMin(height)};
  }
  constexpr bool isEmpty() const { return width == 0 || height == 0; }
  bool isNaN() const { return std::isnan(width) || std::isnan(height); }
  bool isInInf() const { return std::isinf(width) || std::isinf(height); }
  // Both extents usable for layout: non-zero and finite; negative extents count.
  bool isValidated() const { return !isEmpty() && !isNaN() && !isInInf(); }

  friend constexpr bool operator==(const CGSize&, const CGSize&) = default;
  friend constexpr CGSize operator+(CGSize a, const CGSize& b) { return a += b; }
  friend constexpr CGSize operator-(CGSize a, const CGSize& b) { return a -= b; }
  friend constexpr CGSize operator+(CGSize a, std::pair<CGFloat, CGFloat> b) { return a += b; }
  friend constexpr CGSize operator-(CGSize a, std::pair<CGFloat, CGFloat> b) { return a -= b; }
  friend constexpr CGSize operator*(CGSize a, const CGSize& b) { return a *= b; }
  friend constexpr CGSize operator*(CGSize a, CGFloat f) { return a *= f; }
  friend constexpr CGSize operator*(CGFloat f, CGSize a) { return a *= f; }
  constexpr CGSize& operator+=(const CGSize& b) { return *this += std::pair{b.width, b.height}; }
  constexpr CGSize& operator-=(const CGSize& b) { return *this -= std::pair{b.width, b.height}; }
  constexpr CGSize& operator+=(std::pair<CGFloat, CGFloat> b) {
    width += b.first;
    height += b.second;
    return *this;
  }
  constexpr CGSize& operator-=(std::pair<CGFloat, CGFloat> b) {
    width -= b.first;
    height -= b.second;
    return *this;
  }
  constexpr CGSize& operator*=(const CGSize& b) {
    width *= b.width;
    height *= b.height;
    return *this;
  }
  constexpr CGSize& operator*=(CGFloat f) {
    width *= f;
    height *= f;
    return *this;
  }
};

struct CGRect {
  CGPoint origin;
  CGSize size;

  constexpr CGRect() = default;
  constexpr CGRect(CGPoint origin, CGSize size) : origin(origin), size(size) {}
  constexpr CGRect(CGFloat x, CGFloat y, CGFloat width, CGFloat height)
      : origin{x, y}, size{width, height} {}
  explicit constexpr CGRect(CGSize size) : size(size) {}
  static constexpr CGRect centered(CGPoint center, CGSize size) {
    return {{center.x - size.width * 0.5, center.y - size.height * 0.5}, size};
  }

  constexpr CGPoint center() const {
    return {origin.x + size.width * 0.5, origin.y + size.height * 0.5};
  }
  constexpr CGRect flat() const { return {origin.flat(), size.flat()}; }
  // A copy with the given parts replaced; a given size wins over width and height.
  constexpr CGRect set(std::optional<CGFloat> x = {}, std::optional<CGFloat> y = {},
                       std::optional<CGFloat> width = {}, std::optional<CGFloat> height = {},
                       std::optional<CGSize> newSize = {}) const {
    CGRect r = *this;
    if (x) r.origin.x = *x;
    if (y) r.origin.y = *y;
    if (width) r.size.width = *width;
    if (height) r.size.height = *height;
    if (newSize) r.size = *newSize;
    return r;
  }

  friend constexpr bool operator==(const CGRect&, const CGRect&) = default;
};

}  // namespace zyvra::apple_extension
