// Scanline fill of a polygon's even-odd containment mask over a rectilinear grid.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "interrupt.hpp"
#include "line_crossing.hpp"
#include "polygon_mask.hpp"

namespace tovela {
namespace {

// Work between two boundaries at which a call may stop (interrupt.hpp), counted in the
// columns and edges that rows read: tens of microseconds. No boundary has a cost otherwise.
constexpr std::size_t kStopWork = std::size_t{1} << 16;

// Edges entering the sweep at one row up to which the row's crossings are put in order by
// insertion alone.
constexpr std::size_t kInsertedAtMost = 64;

// Counts rows' work and reaches a stop point each time kStopWork has been done.
class StopPoints {
public:
    void row(std::size_t work) {
        if ((done_ += work) < kStopWork) return;
        done_ = 0;
        stop_point();
    }

private:
    std::size_t done_ = 0;
};

// An edge as the crossing formula reads it: X = ((Y - ya) * dx) / dy + xa, with dx and dy
// the differences the straightforward scan forms, and its y extent lo < Y <= hi; and its
// far end (xb, yb), from which the exact side of a crossing is decided.
struct Edge {
    double lo, hi, xa, ya, dx, dy, xb, yb;
    double reach;  // how far a rounded crossing may be from the exact one (exact_column)
};

// Ascending, NaN-free column x values, searched for the first column past a crossing. The
// index is first guessed as if the columns were evenly spaced, then settled by comparisons
// with grid_x alone, so the guess decides only the speed: a few steps near the guess, a
// binary search if it was far off.
class Columns {
public:
    Columns(const double *grid_x, std::size_t n) : x_(grid_x), n_(n) {
        const double span = n > 1 ? grid_x[n - 1] - grid_x[0] : 0.0;
        scale_ = span > 0 && std::isfinite(span) ? static_cast<double>(n - 1) / span : 0.0;
    }

    // The first index c >= lo with x_[c] > x (n when there is none), for x not NaN.
    std::size_t first_above(double x, std::size_t lo) const {
        if (lo >= n_) return n_;
        const double t = (x - x_[0]) * scale_ + 1;
        std::size_t c = lo;
        if (t > static_cast<double>(n_)) {
            c = n_;
        } else if (t > static_cast<double>(lo)) {
            c = static_cast<std::size_t>(t);
        }
        constexpr int kSteps = 4;
        for (int k = 0; k < kSteps; ++k) {
            if (c > lo && x_[c - 1] > x) {
                --c;
            } else if (c < n_ && x_[c] <= x) {
                ++c;
            } else {
                return c;  // x_[c - 1] <= x < x_[c], within [lo, n]
            }
        }
        if (c > lo && x_[c - 1] > x) return search(x, lo, c - 1);
        return search(x, c, n_);
    }

private:
    // The first index in [lo, hi] with x_[c] > x, given that hi is one (or the end).
    std::size_t search(double x, std::size_t lo, std::size_t hi) const {
        return static_cast<std::size_t>(std::upper_bound(x_ + lo, x_ + hi, x) - x_);
    }

    const double *x_;
    std::size_t n_;
    double scale_;
};

// How far the rounded crossing X = ((Y - ya) dx) / dy + xa of an edge may be from the exact
// one: within 16 u (|X - xa| + |X|) (six roundings of at most u each, relative, and the
// quotient is X - xa but for the last one), the crossing lying within the edge's x extent,
// plus what the product and the quotient lose below the normal range (2^-1075 each,
// the product's then divided by dy). Twice that, for the rounding of X +- reach.
double crossing_reach(double xa, double xb, double dy) {
    constexpr double kReach = 32 * 0x1p-53;
    const double relative =
        kReach * (std::fabs(xb - xa) + 2 * std::max(std::fabs(xa), std::fabs(xb)));
    return relative + 0x1p-1071 / std::fabs(dy) + 0x1p-1071;
}

// The first column c with the edge's crossing of row y strictly left of grid_x[c], among
// the columns in (below, above], the rounded crossing's reach, decided by the exact side of
// the crossing (line_crossing.hpp), searched in halves: the side is the same for every
// column from the answer on. Columns up to `below` have the crossing right of them, those
// past `above` left; NaN or infinite bounds search every column. Rarely taken: kept apart.
__attribute__((noinline, cold)) std::size_t exact_search(const Edge &e, double y, double below,
                                                         double above, const Columns &columns,
                                                         const double *grid_x, std::size_t n_cols) {
    std::size_t lo = 0, hi = n_cols;
    if (std::isfinite(below) && std::isfinite(above)) {
        lo = columns.first_above(below, 0);
        hi = columns.first_above(above, lo);
    }
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (crosses_left_of(e.xa, e.ya, e.xb, e.yb, y, grid_x[mid]))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The first column c with the edge's crossing of row y strictly left of grid_x[c], exactly,
// given `x`, the crossing as the formula rounds it, and `rounded`, the first column past x:
// when the columns on either side of `rounded` are further from x than the edge's reach,
// x decides and `rounded` is the answer.
inline std::size_t exact_column(const Edge &e, double y, double x, std::size_t rounded,
                                const Columns &columns, const double *grid_x, std::size_t n_cols) {
    const double below = x - e.reach, above = x + e.reach;
    if ((rounded == 0 || grid_x[rounded - 1] <= below) &&
        (rounded == n_cols || grid_x[rounded] > above))
        return rounded;  // false for a NaN bound
    return exact_search(e, y, below, above, columns, grid_x, n_cols);
}

// The crossings of row y, edge by edge in polygon order, inserted in order as they come, and
// the walk over the columns: the definition, used for every row the sweep cannot take.
void scan_row(const double *poly_x, const double *poly_y, std::size_t n_vertices,
              const double *grid_x, std::size_t n_cols, double y, std::uint8_t *row,
              std::vector<double> &crossings) {
    crossings.clear();
    for (std::size_t j = 1; j <= n_vertices; ++j) {
        const std::size_t k = j < n_vertices ? j : 0;
        const double xa = poly_x[j - 1], ya = poly_y[j - 1];
        const double xb = poly_x[k], yb = poly_y[k];
        // Half-open in y: the lower end strictly below the row, the upper end on or
        // above it, so a vertex on the row is counted once and horizontal edges never.
        if (!(std::min(ya, yb) < y && y <= std::max(ya, yb))) continue;
        const double x = ((y - ya) * (xb - xa)) / (yb - ya) + xa;
        if (crossings.size() == crossings.capacity()) crossings.reserve(2 * crossings.size());
        crossings.insert(std::lower_bound(crossings.begin(), crossings.end(), x), x);
    }
    // Every crossing strictly left of a column flips the state before the column is
    // written, however many lie between two columns: a crossing equal to the column's
    // x is not yet consumed, so left boundaries are outside and right ones inside.
    std::uint8_t state = 0;
    std::size_t next = 0, c = 0;
    for (; c < n_cols && next < crossings.size(); ++c) {
        while (next < crossings.size() && crossings[next] < grid_x[c]) {
            state ^= 1;
            ++next;
        }
        row[c] = state;
    }
    if (c < n_cols) std::memset(row + c, state, n_cols - c);
}

// The same mask by a sweep over the rows in ascending y, with the edges that span the row
// kept in an active list, and each row filled as runs between its crossings. Taken only where
// it gives every byte the scan gives: grid_x ascending and free of NaN (so the walk's state
// at column c is the parity of the crossings below grid_x[c], in whatever order they were
// found) and poly_y free of NaN (so the extent and the edge order are well defined). A row
// with a NaN crossing goes to scan_row. Its storage is taken before any byte is written; if
// that fails, it returns false and the scan runs instead, with its own failure rules.
//
// kExact: each crossing's column decided exactly (exact_column); where the rounded
// crossings decide, the same bytes as without.
template <bool kExact>
bool sweep(const double *poly_x, const double *poly_y, std::size_t n_vertices, const double *grid_x,
           const double *grid_y, std::uint8_t *mask, std::size_t n_cols, std::size_t n_rows,
           double ymin, double ymax) {
    for (std::size_t c = 0; c < n_cols; ++c)
        if (std::isnan(grid_x[c]) || (c > 0 && grid_x[c] < grid_x[c - 1])) return false;
    for (std::size_t k = 0; k < n_vertices; ++k)
        if (std::isnan(poly_y[k])) return false;

    struct Crossing {
        double x;
        std::size_t edge;
    };
    std::vector<Edge> edges;
    std::vector<std::size_t> rows;
    std::vector<Crossing> active;
    std::vector<double> crossings;
    try {
        edges.reserve(n_vertices);
        rows.reserve(n_rows);
        active.reserve(n_vertices);
        crossings.reserve(n_vertices);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double y = grid_y[r];
        if (std::isnan(y) || y < ymin || y > ymax)
            std::memset(mask + r * n_cols, 0, n_cols);  // no edge crosses: the row is empty
        else
            rows.push_back(r);
    }
    if (rows.empty()) return true;
    const auto below = [&](std::size_t a, std::size_t b) { return grid_y[a] < grid_y[b]; };
    // Rows usually come in order already: a band of a threaded call is a few hundred of them.
    if (!std::is_sorted(rows.begin(), rows.end(), below))
        std::stable_sort(rows.begin(), rows.end(), below);

    // Only the edges that cross some row of the sweep, lo < y <= hi for a y of [lowest,
    // highest]: any other would never enter the list or leave it at once, unread. A band of
    // rows then sorts the edges near it, not the whole polygon's.
    const double lowest = grid_y[rows.front()], highest = grid_y[rows.back()];
    for (std::size_t j = 1; j <= n_vertices; ++j) {
        const std::size_t k = j < n_vertices ? j : 0;
        const double xa = poly_x[j - 1], ya = poly_y[j - 1];
        const double xb = poly_x[k], yb = poly_y[k];
        if (ya == yb) continue;  // horizontal: never crosses
        const double lo = std::min(ya, yb), hi = std::max(ya, yb);
        if (lo < highest && hi >= lowest)
            edges.push_back(
                {lo, hi, xa, ya, xb - xa, yb - ya, xb, yb, crossing_reach(xa, xb, yb - ya)});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge &a, const Edge &b) { return a.lo < b.lo; });

    const Columns columns(grid_x, n_cols);
    std::size_t next_edge = 0;
    StopPoints stops;
    for (const std::size_t r : rows) {
        stops.row(n_cols + active.size());
        const double y = grid_y[r];
        std::uint8_t *row = mask + r * n_cols;
        // y only grows: an edge enters once its lower end is below the row and leaves for
        // good once its upper end is.
        const std::size_t entering = next_edge;
        while (next_edge < edges.size() && edges[next_edge].lo < y)
            active.push_back({0.0, next_edge++});
        const bool many_entered = next_edge - entering > kInsertedAtMost;
        bool nan = false;
        std::size_t kept = 0;
        for (std::size_t k = 0; k < active.size(); ++k) {
            const Edge &edge = edges[active[k].edge];
            if (edge.hi < y) continue;
            const double x = ((y - edge.ya) * edge.dx) / edge.dy + edge.xa;
            nan = nan || std::isnan(x);
            active[kept++] = {x, active[k].edge};
        }
        active.resize(kept);
        if (nan) {
            // Room for every edge is reserved, so this scan cannot need more memory.
            scan_row(poly_x, poly_y, n_vertices, grid_x, n_cols, y, row, crossings);
            continue;
        }
        // The list stays in the order of the previous row's crossings, which edges change
        // only where they meet: insertion sort is then about one pass. Edges that enter
        // come in the order of their lower ends, not of their crossings: many at once (the
        // first row of a band through the middle of a star, say) would make it quadratic.
        // Crossings at the same x give the same bytes in either order.
        if (many_entered)
            std::sort(active.begin(), active.end(),
                      [](const Crossing &a, const Crossing &b) { return a.x < b.x; });
        for (std::size_t k = 1; k < active.size(); ++k) {
            const Crossing c = active[k];
            std::size_t m = k;
            for (; m > 0 && c.x < active[m - 1].x; --m) active[m] = active[m - 1];
            active[m] = c;
        }
        // Columns from `from` on see `state` until the next crossing is below their x.
        std::uint8_t state = 0;
        std::size_t from = 0;
        if (kExact) {
            // Rounded crossings in order give columns in order, but for crossings closer
            // than their rounding: a flip before the columns already written flips those
            // from it on instead.
            std::size_t rounded = 0;
            for (const Crossing &c : active) {
                rounded = columns.first_above(c.x, rounded);
                const std::size_t to =
                    exact_column(edges[c.edge], y, c.x, rounded, columns, grid_x, n_cols);
                if (to >= from) {
                    std::memset(row + from, state, to - from);
                    from = to;
                } else {
                    for (std::size_t k = to; k < from; ++k) row[k] ^= 1;
                }
                state ^= 1;
            }
        } else {
            for (const Crossing &c : active) {
                const std::size_t to = columns.first_above(c.x, from);
                std::memset(row + from, state, to - from);
                from = to;
                state ^= 1;
            }
        }
        std::memset(row + from, state, n_cols - from);
    }
    return true;
}

}  // namespace

void poly_grid_contains(const double *poly_x, const double *poly_y, std::size_t n_vertices,
                        const double *grid_x, const double *grid_y, std::uint8_t *mask,
                        std::size_t n_cols, std::size_t n_rows) {
    // An empty mask is never touched (its address may be null, which memset must not see).
    if (n_rows == 0 || n_cols == 0) return;
    if (n_vertices == 0) {
        std::memset(mask, 0, n_rows * n_cols);
        return;
    }
    const double ymin = *std::min_element(poly_y, poly_y + n_vertices);
    const double ymax = *std::max_element(poly_y, poly_y + n_vertices);

    if (sweep<false>(poly_x, poly_y, n_vertices, grid_x, grid_y, mask, n_cols, n_rows, ymin, ymax))
        return;

    // Kept sorted; grows by doubling from 16 and is reused by every row. An allocation
    // failure leaves the rows before the current one complete and frees the list on unwind.
    std::vector<double> crossings;
    crossings.reserve(16);

    StopPoints stops;
    for (std::size_t r = 0; r < n_rows; ++r) {
        stops.row(n_cols + n_vertices);
        std::uint8_t *row = mask + r * n_cols;
        const double y = grid_y[r];
        if (y < ymin || y > ymax) {
            std::memset(row, 0, n_cols);
            continue;
        }
        scan_row(poly_x, poly_y, n_vertices, grid_x, n_cols, y, row, crossings);
    }
}

bool exactly_decidable(const double *poly_x, const double *poly_y, std::size_t n_vertices,
                       const double *grid_x, std::size_t n_cols, const double *grid_y,
                       std::size_t n_rows) {
    const auto within = [](double v) { return std::fabs(v) <= 0x1p500; };  // false for NaN
    for (std::size_t k = 0; k < n_vertices; ++k)
        if (!within(poly_x[k]) || !within(poly_y[k])) return false;
    for (std::size_t c = 0; c < n_cols; ++c)
        if (!within(grid_x[c]) || (c > 0 && grid_x[c] < grid_x[c - 1])) return false;
    // A row that is not finite is empty either way.
    for (std::size_t r = 0; r < n_rows; ++r)
        if (std::isfinite(grid_y[r]) && !within(grid_y[r])) return false;
    return true;
}

void exact_poly_grid_contains(const double *poly_x, const double *poly_y, std::size_t n_vertices,
                              const double *grid_x, const double *grid_y, std::uint8_t *mask,
                              std::size_t n_cols, std::size_t n_rows, bool decidable) {
    if (n_rows == 0 || n_cols == 0) return;
    if (!decidable &&
        !exactly_decidable(poly_x, poly_y, n_vertices, grid_x, n_cols, grid_y, n_rows))
        return poly_grid_contains(poly_x, poly_y, n_vertices, grid_x, grid_y, mask, n_cols, n_rows);
    if (n_vertices == 0) {
        std::memset(mask, 0, n_rows * n_cols);
        return;
    }
    const double ymin = *std::min_element(poly_y, poly_y + n_vertices);
    const double ymax = *std::max_element(poly_y, poly_y + n_vertices);
    // Within the range only storage can fail the sweep.
    if (!sweep<true>(poly_x, poly_y, n_vertices, grid_x, grid_y, mask, n_cols, n_rows, ymin, ymax))
        throw std::bad_alloc();
}

}  // namespace tovela
