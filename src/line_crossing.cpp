#include "line_crossing.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tovela {
namespace {

// a + b = s + e exactly, whatever their magnitudes (Knuth's two-sum).
inline void two_sum(double a, double b, double &s, double &e) {
    s = a + b;
    const double b_part = s - a;
    const double a_part = s - b_part;
    e = (a - a_part) + (b - b_part);
}

// a + b = s + e exactly when |a| >= |b| (Dekker's fast two-sum).
inline void fast_two_sum(double a, double b, double &s, double &e) {
    s = a + b;
    e = b - (s - a);
}

// A sum of doubles held exactly (Shewchuk's expansions): components in order of increasing
// magnitude, no two with overlapping bits, zeros dropped. Each added term adds at most one
// component.
class Expansion {
public:
    void add(double term) {
        double carry = term;
        int kept = 0;
        for (int i = 0; i < count_; ++i) {
            double sum, rest;
            two_sum(carry, parts_[i], sum, rest);
            carry = sum;
            if (rest != 0.0) parts_[kept++] = rest;
        }
        if (carry != 0.0) parts_[kept++] = carry;
        count_ = kept;
    }

    // a b, added exactly: its rounded value and the rounding's error (an fma gives it
    // exactly unless it falls below the normal range).
    void add_product(double a, double b) {
        const double p = a * b;
        add(p);
        add(std::fma(a, b, -p));
    }

    // The sum rounded, to within an ulp of itself: the components renormalised top down,
    // then bottom up (Shewchuk's compress), after which the largest is that close to the
    // whole; the ones below it only make up the rest of that ulp.
    // The sign of the sum: that of its largest component, which exceeds the others' sum.
    int sign() const { return count_ == 0 ? 0 : (parts_[count_ - 1] > 0.0 ? 1 : -1); }

    double rounded() const {
        if (count_ == 0) return 0.0;
        double settled[kCapacity];
        int bottom = count_ - 1;
        double carry = parts_[count_ - 1];
        for (int i = count_ - 2; i >= 0; --i) {
            double sum, rest;
            fast_two_sum(carry, parts_[i], sum, rest);
            carry = sum;
            if (rest != 0.0) {
                settled[bottom--] = carry;
                carry = rest;
            }
        }
        settled[bottom] = carry;
        for (int i = bottom + 1; i < count_; ++i) {
            double sum, rest;
            fast_two_sum(settled[i], carry, sum, rest);
            carry = sum;
        }
        return carry;
    }

private:
    static constexpr int kCapacity = 16;  // eight exact products: sixteen terms
    double parts_[kCapacity];
    int count_ = 0;
};

// (a_hi + a_lo) (b_hi + b_lo) times `sign`, added exactly.
void add_split_product(Expansion &sum, double sign, double a_hi, double a_lo, double b_hi,
                       double b_lo) {
    sum.add_product(sign * a_hi, b_hi);
    sum.add_product(sign * a_hi, b_lo);
    sum.add_product(sign * a_lo, b_hi);
    sum.add_product(sign * a_lo, b_lo);
}

}  // namespace

bool crosses_left_of(double xa, double ya, double xb, double yb, double y, double g) {
    if (ya > yb) {  // taken upward: the crossing is left of g when g is on its right
        std::swap(xa, xb);
        std::swap(ya, yb);
    }
    // (xb - xa) (y - ya) - (yb - ya) (g - xa), each difference split exactly.
    double ex, ex_lo, ey, ey_lo, py, py_lo, px, px_lo;
    two_sum(xb, -xa, ex, ex_lo);
    two_sum(y, -ya, py, py_lo);
    two_sum(yb, -ya, ey, ey_lo);
    two_sum(g, -xa, px, px_lo);
    Expansion orientation;
    add_split_product(orientation, 1.0, ex, ex_lo, py, py_lo);
    add_split_product(orientation, -1.0, ey, ey_lo, px, px_lo);
    return orientation.sign() < 0;
}

double exact_crossing(double a0, double b0, double a1, double b1, double level) {
    const double largest =
        std::max({std::fabs(a0), std::fabs(a1), std::fabs(b0), std::fabs(b1), std::fabs(level)});
    int shift = 0;
    if (largest > 0x1p500) {
        shift = std::ilogb(largest) - 500;
        a0 = std::ldexp(a0, -shift);
        b0 = std::ldexp(b0, -shift);
        a1 = std::ldexp(a1, -shift);
        b1 = std::ldexp(b1, -shift);
        level = std::ldexp(level, -shift);
    }
    Expansion numerator;  // b0 a1 - b1 a0 + level b1 - level b0
    numerator.add_product(b0, a1);
    numerator.add_product(-b1, a0);
    numerator.add_product(level, b1);
    numerator.add_product(-level, b0);
    const double b = numerator.rounded() / (a1 - a0);
    const double lo = std::min(b0, b1), hi = std::max(b0, b1);
    return std::ldexp(b > lo ? (b < hi ? b : hi) : lo, shift);
}

}  // namespace tovela
