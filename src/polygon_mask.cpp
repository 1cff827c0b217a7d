// Scanline fill of a polygon's even-odd containment mask over a rectilinear grid.
#include <algorithm>
#include <cstring>
#include <vector>

#include "coverage.hpp"

namespace tovela {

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

    // Kept sorted; grows by doubling from 16 and is reused by every row. An allocation
    // failure leaves the rows before the current one complete and frees the list on unwind.
    std::vector<double> crossings;
    crossings.reserve(16);

    for (std::size_t r = 0; r < n_rows; ++r) {
        std::uint8_t *row = mask + r * n_cols;
        const double y = grid_y[r];
        if (y < ymin || y > ymax) {
            std::memset(row, 0, n_cols);
            continue;
        }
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
}

}  // namespace tovela
