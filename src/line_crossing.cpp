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
    // The largest component's magnitude: within a factor 2 of the sum's.
    double magnitude() const { return count_ == 0 ? 0.0 : std::fabs(parts_[count_ - 1]); }
    // Every component times 2^e (exact while none overflows).
    void scale(int e) {
        for (int i = 0; i < count_; ++i) parts_[i] = std::ldexp(parts_[i], e);
    }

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
    // Eight exact products are sixteen terms; the side test's second pass adds sixteen more.
    static constexpr int kCapacity = 32;
    double parts_[kCapacity];
    int count_ = 0;
};

}  // namespace

// The orientation (xb - xa) (y - ya) - (yb - ya) (g - xa) is a sum of eight products of the
// differences' exact parts. A product of magnitude 2^-960 or more is added with its exact
// error; a smaller one may have lost bits below 2^-1074, so it is kept apart. Together
// those are below 2^-957: if the others' sum is larger, its sign is the sign. Otherwise the
// others' sum is small too, and everything is taken again at 2^1800 times its size: the
// sum's components scaled (below 2^850), each small product's factors by 2^900 (a factor
// of such a product is below 2^114, the other at least 2^-1074), so no bit is lost.
bool crosses_left_of(double xa, double ya, double xb, double yb, double y, double g) {
    if (ya > yb) {  // taken upward: the crossing is left of g when g is on its right
        std::swap(xa, xb);
        std::swap(ya, yb);
    }
    double ex[2], ey[2], py[2], px[2];
    two_sum(xb, -xa, ex[0], ex[1]);
    two_sum(y, -ya, py[0], py[1]);
    two_sum(yb, -ya, ey[0], ey[1]);
    two_sum(g, -xa, px[0], px[1]);
    Expansion sum;
    double small[8][2];
    int n_small = 0;
    const auto add = [&](double a, double b) {
        const double p = a * b;
        if (std::fabs(p) >= 0x1p-960 || a == 0.0 || b == 0.0) {
            sum.add_product(a, b);
        } else {
            small[n_small][0] = a;
            small[n_small][1] = b;
            ++n_small;
        }
    };
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            add(ex[i], py[j]);
            add(-ey[i], px[j]);
        }
    if (n_small == 0 || sum.magnitude() >= 0x1p-950) return sum.sign() < 0;
    sum.scale(1800);
    for (int k = 0; k < n_small; ++k)
        sum.add_product(std::ldexp(small[k][0], 900), std::ldexp(small[k][1], 900));
    return sum.sign() < 0;
}

double exact_crossing(double a0, double b0, double a1, double b1, double level) {
    const int shift = scale_for_products(a0, b0, a1, b1, level);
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
