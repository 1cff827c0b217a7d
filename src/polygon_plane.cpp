/*
 * Chains ring mapping and band coverage through one scratch block: the first stage fills it with
 * oriented pixel coordinates, the second reads them, and a failed mapping ends the call between
 * the two.
 */
#include "polygon_plane.hpp"

#include <stdexcept>

#include "polygon_coverage.hpp"
#include "scratch.hpp"

namespace tovela {

UnmappedVertex cover_plane_rings(const double *xy, std::size_t n_vertices,
                                 const std::int64_t *ring_offsets, const std::uint8_t *exterior,
                                 std::size_t n_rings, const AffineMap &map, std::size_t rows,
                                 std::size_t cols, std::size_t row_begin, std::size_t row_end,
                                 double *band, int threads, double *value) {
    if (!(row_begin <= row_end && row_end <= rows))
        throw std::invalid_argument("row range outside the grid");
    // Both axes share the block without overlapping: with 5 vertices, u takes doubles 0 to 4 and v
    // 5 to 9.
    const Scratch pixel_space(n_vertices, 2 * sizeof(double));
    double *const u = pixel_space.as<double>();
    double *const v = u + n_vertices;
    const UnmappedVertex bad =
        rings_to_pixels(xy, n_vertices, ring_offsets, exterior, n_rings, map, u, v, threads);
    // Mapping fails before any ring is reversed, so the index still matches the vertex order of
    // xy.
    if (bad.vertex < n_vertices) {
        *value = bad.axis == 0 ? u[bad.vertex] : v[bad.vertex];
        return bad;
    }
    polygon_coverage_band_threaded(u, v, ring_offsets, n_rings, rows, cols, row_begin, row_end,
                                   band, threads);
    return bad;
}

}  // namespace tovela
