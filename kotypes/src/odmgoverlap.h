#pragma once
// The overlap test of the ODMG date and time types over any three-way order.
namespace kotypes::odmg {

// 1 when b1 or b2 lies in [lo, hi] of a1 and a2, or [b1, b2] (either order) spans it.
template <class T, class Order>
int overlapsBy(const T& a1, const T& a2, const T& b1, const T& b2, Order order) {
  const T& lo = order(a1, a2) <= 0 ? a1 : a2;
  const T& hi = order(a1, a2) <= 0 ? a2 : a1;
  auto within = [&](const T& x) { return order(x, lo) >= 0 && order(x, hi) <= 0; };
  bool spans = (order(b1, lo) <= 0 && order(b2, hi) >= 0) || (order(b2, lo) <= 0 && order(b1, hi) >= 0);
  return within(b1) || within(b2) || spans ? 1 : 0;
}

}  // namespace kotypes::odmg
