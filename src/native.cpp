// The tovela._native module: the package's own entry points, registration only.
//
// Arrays cross the boundary as integer addresses (size_t), as in _tovela, and the numpy
// layer has checked every one of them before the call. Unlike _tovela, these functions
// release the interpreter lock while the kernel runs: they touch no Python object. The long
// ones can be stopped by a signal (Ctrl-C) between units of their work: see stoppable().
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "addresses.hpp"
#include "affine_coverage.hpp"
#include "clip.hpp"
#include "feature_burn.hpp"
#include "feature_coverage.hpp"
#include "feature_images.hpp"
#include "interrupt.hpp"
#include "parallel.hpp"
#include "parallel_coverage.hpp"
#include "polygon_coverage.hpp"
#include "polygon_mask.hpp"
#include "polygon_plane.hpp"
#include "polygon_rings.hpp"
#include "range_check.hpp"
#include "rasterize.hpp"
#include "ring_arrangement.hpp"
#include "ring_validity.hpp"
#include "scratch.hpp"

namespace py = pybind11;

// Weak for the reason given in tovela.cpp: another interpreter reports the version mismatch.
#pragma weak _PyThreadState_UncheckedGet
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict

namespace {

using tovela::Line;
using tovela::LineFields;
using tovela::Strut;
using tovela::binding::Address;
using tovela::binding::at;
using tovela::binding::fields_at;
using tovela::binding::in;
using tovela::binding::out;

// The thread that handles signals: the interpreter's main thread, and after fork() the
// thread that forked (the child's only one, which the interpreter makes its main thread).
std::atomic<unsigned long> main_thread{0};

// Runs in the child on the thread that called fork(). If that was not the parent's main thread,
// the stored identifier would name a thread the child does not have, and stoppable() would never
// open a call there. It only reads the thread's own identifier and stores an atomic: a child
// handler must take no lock, since one held by another thread at the fork stays held.
void main_thread_after_fork() { main_thread.store(PyThread_get_thread_ident()); }

// Signals that arrive during a long call, seen by the calling thread: it takes the
// interpreter lock back for a moment, at most every tovela::kCheckInterval, and runs the
// handlers of any that are pending. A handler that raises (KeyboardInterrupt, for
// SIGINT's default one) stops the call, and its exception is kept for the call to raise.
class PendingSignals {
public:
    // The StopCheck of stoppable()'s call, with the PendingSignals as its context. StopCheck must
    // not throw, as it is reached from stop points and from waits inside the parallel layer, so a
    // failure in here becomes the answer false instead of an exception crossing them.
    static bool raised(void *self) noexcept {
        try {
            // The kernel runs with the lock given up by stoppable(), and both the signal handlers
            // and the fetch of their exception are Python work. The guard lives inside the try
            // block, so the lock is given up again on each way out, before the kernel continues.
            py::gil_scoped_acquire gil;
            // Zero covers two cases: no signal was pending, or its handlers ran and returned
            // normally. A program with its own SIGINT handler that merely sets a flag therefore
            // does not interrupt the kernel.
            if (PyErr_CheckSignals() == 0) return false;
            // Moving the error out of the interpreter leaves no exception pending while the kernel
            // unwinds and perhaps takes the lock again. A kept error is not overwritten by a later
            // one: after the answer true, ask_when_due() returns before it asks again.
            static_cast<PendingSignals *>(self)->error_.emplace();  // fetches and clears it
            return true;
        } catch (...) {
            return false;  // nothing to raise: the call goes on
        }
    }

    // With the interpreter lock held: the kept exception, if a handler raised one.
    void raise_if_any() {
        // The usual case, and the reason this can be called unconditionally after a kernel,
        // including in calls that opened no StoppableCall.
        if (!error_) return;
        // Emptied before the throw because stoppable() calls this twice on one path: the throw
        // after a finished kernel lands in its own catch block, which calls raise_if_any() again.
        // That second call finds nothing kept and falls through to the plain rethrow, which passes
        // on this same exception.
        py::error_already_set error = std::move(*error_);
        // A moved-from optional still counts as holding a value, so without the reset the second
        // call would throw an emptied error.
        error_.reset();
        throw error;
    }

private:
    // Needs no atomic or lock of its own: the check runs on the thread that opened the call, and
    // raise_if_any() runs on that same thread once the kernel has returned or thrown.
    std::optional<py::error_already_set> error_;
};

// Runs kernel() without the interpreter lock, as a call that a signal can stop
// (interrupt.hpp) when made from the thread that handles signals; other threads' calls run
// to the end, as signals never reach them. The exception of a handler that raised is the
// call's, whatever else the kernel threw meanwhile, and also when the kernel finished
// before it saw the stop (the handler ran while the calling thread waited for the others).
template <typename Kernel>
auto stoppable(Kernel kernel) -> decltype(kernel()) {
    // Declared before the call that points to it, so it is destroyed after it: the check's context
    // stays valid for as long as the call is open. It also lies outside the blocks that release
    // the interpreter lock, so the Python exception it may hold is dropped with the lock held.
    PendingSignals signals;
    // Left empty on other threads. Their stop points then find no call opened here, and the
    // parallel layer has none to hand to its workers, so the kernel is not asked to stop on their
    // behalf.
    std::optional<tovela::StoppableCall> call;
    // Decided once per call, by comparing the identifier of the calling thread with the one stored
    // at import or after a fork. Python runs signal handlers on its main thread alone, so a check
    // opened on another thread could never report one.
    if (PyThread_get_thread_ident() == main_thread.load())
        call.emplace(&PendingSignals::raised, &signals);
    using Result = decltype(kernel());
    // Covers the raise after a finished kernel as well as the kernel itself, so both endings pass
    // through the one catch block that lets the kept exception win.
    try {
        // An optional cannot hold void, so kernels without a result take a branch of their own.
        // The two branches otherwise keep the same order: release, run, take the lock back, raise.
        if constexpr (std::is_void_v<Result>) {
            {
                // The extra braces end this guard, and so take the lock back, before
                // raise_if_any() handles a Python exception. When the kernel throws, unwinding
                // does the same before the catch block is entered.
                py::gil_scoped_release release;
                kernel();
            }
            signals.raise_if_any();
        } else {
            // Outside the inner block because the result must outlive the release guard, and an
            // optional so that the result type needs no default constructor.
            std::optional<Result> result;
            {
                py::gil_scoped_release release;
                // The result is built without the interpreter lock, so a kernel passed here has to
                // return plain C++ values, not Python objects. The bindings turn them into Python
                // tuples after stoppable() has returned.
                result.emplace(kernel());
            }
            // A handler's exception discards a result that is already complete. The caller sees
            // KeyboardInterrupt, say, even when the last unit of work was done before the stop was
            // noticed.
            signals.raise_if_any();
            return std::move(*result);
        }
    } catch (...) {
        // Also over an error the interpreter raised meanwhile (an allocation that failed
        // after a handler's exception was kept): the signal's exception is the call's.
        signals.raise_if_any();
        // Reached when no handler's exception is left to raise, with the original still in flight.
        // An allocation failure in the kernel arrives in Python as MemoryError through pybind11's
        // translation; a Stopped does not get this far, since the check answers true only after it
        // has kept an error.
        throw;
    }
}

// The output of the allocating clip calls: a numpy array made when the kernel asks for it,
// on the calling thread, which takes the interpreter lock back for that moment.
struct NewTriangles {
    // Stays None unless the kernel calls allocate(), which is how the clip bindings return None
    // without a separate flag.
    py::object array = py::none();

    // A plain function with a context pointer, the form in which the kernel takes its allocator;
    // the context must be the NewTriangles of the same call. The lock is held only while the array
    // is made, and the kernel then fills the buffer without it.
    static double *allocate(void *context, std::int64_t count) {
        py::gil_scoped_acquire gil;
        // Numpy does not initialise this memory, so the kernel has to write each row it asked for.
        // A count of 3 gives shape (3, 6), 18 doubles in row order with row i starting at element
        // 6 i; a count of 0 gives a valid empty array of shape (0, 6).
        py::array_t<double> made({static_cast<py::ssize_t>(count), py::ssize_t{6}});
        // Taken before the move below. The move transfers the reference to the array and leaves
        // its buffer where it is, so the address stays good for as long as the context keeps the
        // array.
        double *data = made.mutable_data();
        static_cast<NewTriangles *>(context)->array = std::move(made);
        return data;
    }
};

// The cells of many features: three numpy arrays made once the total is known, on the
// calling thread, which takes the interpreter lock back for that moment.
struct NewCells {
    py::object rows = py::none(), cols = py::none(), fractions = py::none();

    // Has to be set before the kernel runs, because allocate() reads it to choose the index type
    // and the kernel writes through whichever pair of pointers it gets back.
    bool narrow = false;  // int32 rows and columns

    // Called with the total number of cells. An exception from the Python calls in here, such as a
    // failed allocation, travels through the kernel as a C++ exception and leaves by way of
    // stoppable(), which holds the lock again by then.
    static tovela::CellArrays allocate(void *context, std::size_t count) {
        py::gil_scoped_acquire gil;
        auto *self = static_cast<NewCells *>(context);
        // Made as the package makes its large results (tovela._outputs.fresh_array): on
        // huge pages of their own, which the writing threads fault in 2 MiB at a time.
        const py::object fresh = py::module_::import("tovela._outputs").attr("fresh_array");
        // The trailing arrays are one-dimensional: a count of 5 makes the shape (5,).
        const py::tuple shape = py::make_tuple(count);
        // The first argument serves only to carry the element type; its value is not used. The
        // type and the dtype string must agree: pybind11 then wraps the array it is given, whereas
        // a mismatch would make it convert into a different array and lose the one that
        // fresh_array made.
        const auto made = [&](auto zero, const char *dtype) {
            return py::array_t<decltype(zero), py::array::c_style>(fresh(shape, dtype));
        };
        auto fractions = made(0.0, "float64");
        // The four index pointers begin as null and one pair is filled below, so the pointers
        // themselves show which width was allocated.
        tovela::CellArrays arrays{nullptr, nullptr, nullptr, nullptr, fractions.mutable_data()};
        // In both branches the addresses are read before the arrays are moved into the context,
        // which owns them from then on. The local names hide nothing that is still needed: the
        // members are reached through self.
        if (self->narrow) {
            auto rows = made(std::int32_t{}, "int32"), cols = made(std::int32_t{}, "int32");
            arrays.rows32 = rows.mutable_data();
            arrays.cols32 = cols.mutable_data();
            self->rows = std::move(rows);
            self->cols = std::move(cols);
        } else {
            auto rows = made(std::int64_t{}, "int64"), cols = made(std::int64_t{}, "int64");
            arrays.rows = rows.mutable_data();
            arrays.cols = cols.mutable_data();
            self->rows = std::move(rows);
            self->cols = std::move(cols);
        }
        self->fractions = std::move(fractions);
        return arrays;
    }
};

// The rings of every feature, as both feature calls take them.
tovela::FeatureRings feature_rings_at(Address xy, std::size_t n_vertices, Address ring_offsets,
                                      Address exterior, std::size_t n_rings, Address feature_rings,
                                      std::size_t n_features) {
    // Copies no array, only the addresses and counts. The arguments are integers and hold no
    // reference, so the Python caller has to keep the arrays alive and unmoved until the call
    // returns.
    return {in(xy),
            n_vertices,
            at<const std::int64_t>(ring_offsets),
            at<const std::uint8_t>(exterior),
            n_rings,
            at<const std::int64_t>(feature_rings),
            n_features};
}

// Many features on one affine grid: the rings of every feature, and the grid.
void def_features(py::module_ &m) {
    using py::arg;
    using tovela::FeatureFailure;
    using tovela::FeatureGrid;
    using tovela::FeatureRings;
    // The number of cells is not known beforehand, so this call returns new arrays where its two
    // siblings write into the caller's. The kernel fills `offsets` in place, asks NewCells for the
    // three cell arrays through the callback, and reports a failure as a value, not as an
    // exception.
    m.def(
        "feature_cells",
        [](Address xy, std::size_t n_vertices, Address ring_offsets, Address exterior,
           std::size_t n_rings, Address feature_rings, std::size_t n_features, double dxdu,
           double dxdv, double dydu, double dydv, double ox, double oy, std::size_t rows,
           std::size_t cols, Address offsets, int threads) {
            const FeatureRings features = feature_rings_at(xy, n_vertices, ring_offsets, exterior,
                                                           n_rings, feature_rings, n_features);
            // The last two fields are the range of rows to work on, here the whole grid;
            // feature_stats and feature_burn take that range from the caller.
            const FeatureGrid grid{tovela::AffineMap{dxdu, dxdv, dydu, dydv, ox, oy}, rows, cols, 0,
                                   rows};
            // Made before stoppable() gives up the lock and destroyed after it is back, since its
            // members are Python references from the start.
            NewCells made;
            // With 0x7fffffff = 2147483647 rows the largest index is 2147483646, which still fits
            // an int32. One choice covers both arrays: a grid of 3000000000 rows and 10 columns
            // gets int64 columns too.
            made.narrow = rows <= 0x7fffffff && cols <= 0x7fffffff;
            const FeatureFailure failure = stoppable([&] {
                return tovela::feature_cells(features, grid, at<std::int64_t>(offsets),
                                             &NewCells::allocate, &made, threads);
            });
            // Built with the lock held again. The three arrays are None here if the kernel
            // returned without asking for them, so a caller should look at the failure fields
            // first.
            return py::make_tuple(failure.feature, failure.vertex, failure.axis, failure.value,
                                  made.rows, made.cols, made.fractions);
        },
        arg("xy"), arg("n_vertices"), arg("ring_offsets"), arg("exterior"), arg("n_rings"),
        arg("feature_rings"), arg("n_features"), arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"),
        arg("ox"), arg("oy"), arg("rows"), arg("cols"), arg("offsets"), arg("threads"));
    m.def(
        "feature_stats",
        [](Address xy, std::size_t n_vertices, Address ring_offsets, Address exterior,
           std::size_t n_rings, Address feature_rings, std::size_t n_features, double dxdu,
           double dxdv, double dydu, double dydv, double ox, double oy, std::size_t rows,
           std::size_t cols, std::size_t row_begin, std::size_t row_end, Address values, int type,
           Address mask, Address weights, bool has_nodata, double nodata, bool moments,
           Address stats, int threads) {
            const FeatureRings features = feature_rings_at(xy, n_vertices, ring_offsets, exterior,
                                                           n_rings, feature_rings, n_features);
            // Rows and cols describe the whole grid even when only a band is wanted; the map keeps
            // its origin, and row_begin and row_end select the band.
            const FeatureGrid grid{tovela::AffineMap{dxdu, dxdv, dydu, dydv, ox, oy}, rows, cols,
                                   row_begin, row_end};
            // The values cross as a bare address, described only by the type code. The cast to
            // ValueType checks nothing, so the code must be one of the enumeration's and must
            // match the array's real element type, or the kernel would read elements of the wrong
            // size.
            const tovela::Raster raster{at<const void>(values),
                                        static_cast<tovela::ValueType>(type),
                                        at<const std::uint8_t>(mask),
                                        in(weights),
                                        has_nodata,
                                        nodata,
                                        moments};
            const FeatureFailure failure = stoppable(
                [&] { return tovela::feature_stats(features, grid, raster, out(stats), threads); });
            return std::make_tuple(failure.feature, failure.vertex, failure.axis, failure.value);
        },
        arg("xy"), arg("n_vertices"), arg("ring_offsets"), arg("exterior"), arg("n_rings"),
        arg("feature_rings"), arg("n_features"), arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"),
        arg("ox"), arg("oy"), arg("rows"), arg("cols"), arg("row_begin"), arg("row_end"),
        arg("values"), arg("type"), arg("mask"), arg("weights"), arg("has_nodata"), arg("nodata"),
        arg("moments"), arg("stats"), arg("threads"));
    m.def(
        "feature_burn",
        [](Address xy, std::size_t n_vertices, Address ring_offsets, Address exterior,
           std::size_t n_rings, Address feature_rings, std::size_t n_features, double dxdu,
           double dxdv, double dydu, double dydv, double ox, double oy, std::size_t rows,
           std::size_t cols, std::size_t row_begin, std::size_t row_end, bool touched,
           Address result, int type, Address values, Address fill, bool add, int threads) {
            const FeatureRings features = feature_rings_at(xy, n_vertices, ring_offsets, exterior,
                                                           n_rings, feature_rings, n_features);
            const FeatureGrid grid{tovela::AffineMap{dxdu, dxdv, dydu, dydv, ox, oy}, rows, cols,
                                   row_begin, row_end};
            // One type code stands for the output, the values and the fill together, so all three
            // have to be passed in the same element type.
            const tovela::BurnTarget target{
                at<void>(result), static_cast<tovela::ValueType>(type), at<const void>(values),
                at<const void>(fill), add ? tovela::BurnMerge::kAdd : tovela::BurnMerge::kReplace};
            // The Python layer's flag is turned into the kernel's enumeration here, as `add` is
            // above, so that the kernel's signature does not take bare booleans that could be
            // exchanged unnoticed.
            const tovela::BurnRule rule =
                touched ? tovela::BurnRule::kTouched : tovela::BurnRule::kCentres;
            const FeatureFailure failure = stoppable(
                [&] { return tovela::feature_burn(features, grid, rule, target, threads); });
            return std::make_tuple(failure.feature, failure.vertex, failure.axis, failure.value);
        },
        arg("xy"), arg("n_vertices"), arg("ring_offsets"), arg("exterior"), arg("n_rings"),
        arg("feature_rings"), arg("n_features"), arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"),
        arg("ox"), arg("oy"), arg("rows"), arg("cols"), arg("row_begin"), arg("row_end"),
        arg("touched"), arg("out"), arg("type"), arg("values"), arg("fill"), arg("add"),
        arg("threads"));
}

// Dense images of the cells that feature_cells lists.
void def_feature_images(py::module_ &m) {
    using py::arg;
    // Rows and columns stay untyped, with `wide` as the only word on their element width. It must
    // therefore match the arrays that are passed, which feature_cells makes in either of two
    // widths.
    auto list = [](Address offsets, std::size_t n_features, Address rows, Address cols, bool wide,
                   Address fractions, std::size_t n_cells, std::size_t grid_rows,
                   std::size_t grid_cols) {
        return tovela::FeatureCellList{at<const std::int64_t>(offsets),
                                       n_features,
                                       at<const void>(rows),
                                       at<const void>(cols),
                                       wide,
                                       in(fractions),
                                       n_cells,
                                       grid_rows,
                                       grid_cols};
    };
    // The helper is captured by value: def_feature_images has long returned when Python calls this
    // function, and a reference to its local would dangle.
    m.def(
        "feature_maps",
        [list](Address offsets, std::size_t n_features, Address rows, Address cols, bool wide,
               Address fractions, std::size_t n_cells, std::size_t grid_rows, std::size_t grid_cols,
               Address values, Address image, bool image_zeroed, Address index, int threads) {
            const tovela::FeatureCellList cells = list(offsets, n_features, rows, cols, wide,
                                                       fractions, n_cells, grid_rows, grid_cols);
            return stoppable([&] {
                return tovela::feature_maps(cells, in(values), out(image), image_zeroed,
                                            at<std::int64_t>(index), threads);
            });
        },
        arg("offsets"), arg("n_features"), arg("rows"), arg("cols"), arg("wide"), arg("fractions"),
        arg("n_cells"), arg("grid_rows"), arg("grid_cols"), arg("values"), arg("image"),
        arg("image_zeroed"), arg("index"), arg("threads"));
}

// Coverage over an affine grid, and the field-path kernels split over threads.
void def_threaded_coverage(py::module_ &m) {
    using py::arg;
    using tovela::AffineGrid;
    // Here and below the parameter is `result` although the Python keyword is `out`, because a
    // parameter named `out` would hide the helper out() used in the body. A stopped call raises
    // and may leave this array partly written.
    m.def(
        "affine_pixel_frac",
        [](std::size_t rows, std::size_t cols, double dxdu, double dxdv, double dydu, double dydv,
           double ox, double oy, double px, double py, double dir_y, double dir_x, Address result,
           std::size_t row_begin, std::size_t row_end, std::size_t col_begin, std::size_t col_end,
           int threads) {
            return stoppable([&] {
                // The direction arrives as dir_y, dir_x but Line stores dir_x, dir_y, and the
                // compiler cannot notice a mix-up of doubles. For dir_y = 0, dir_x = 1 through the
                // origin, Line{0, 0, 1, 0} has Y < 0 on its right-hand side; unswapped, Line{0, 0,
                // 0, 1} would have X > 0.
                tovela::affine_pixel_frac(AffineGrid{rows, cols, {dxdu, dxdv, dydu, dydv, ox, oy}},
                                          Line{px, py, dir_x, dir_y}, out(result), row_begin,
                                          row_end, col_begin, col_end, threads);
            });
        },
        arg("rows"), arg("cols"), arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"), arg("ox"),
        arg("oy"), arg("px"), arg("py"), arg("dir_y"), arg("dir_x"), arg("out"), arg("row_begin"),
        arg("row_end"), arg("col_begin"), arg("col_end"), arg("threads"));
    m.def(
        "affine_pixel_frac_lines",
        [](std::size_t rows, std::size_t cols, double dxdu, double dxdv, double dydu, double dydv,
           double ox, double oy, Address px, Address py, Address dir_y, Address dir_x,
           Address result, std::size_t row_begin, std::size_t row_end, std::size_t col_begin,
           std::size_t col_end, int threads) {
            return stoppable([&] {
                // The same kernel name, with the overload for one line per pixel chosen by
                // LineFields. The two direction arrays change places here as well, and both being
                // addresses, nothing but this order tells them apart.
                tovela::affine_pixel_frac(AffineGrid{rows, cols, {dxdu, dxdv, dydu, dydv, ox, oy}},
                                          LineFields{in(px), in(py), in(dir_x), in(dir_y)},
                                          out(result), row_begin, row_end, col_begin, col_end,
                                          threads);
            });
        },
        arg("rows"), arg("cols"), arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"), arg("ox"),
        arg("oy"), arg("px"), arg("py"), arg("dir_y"), arg("dir_x"), arg("out"), arg("row_begin"),
        arg("row_end"), arg("col_begin"), arg("col_end"), arg("threads"));
    m.def(
        "affine_enclosed_circle",
        [](std::size_t rows, std::size_t cols, double dxdu, double dxdv, double dydu, double dydv,
           double ox, double oy, double cx, double cy, double r, Address result,
           std::size_t row_begin, std::size_t row_end, std::size_t col_begin, std::size_t col_end,
           int threads) {
            return stoppable([&] {
                tovela::affine_enclosed_circle(
                    AffineGrid{rows, cols, {dxdu, dxdv, dydu, dydv, ox, oy}}, cx, cy, r,
                    out(result), row_begin, row_end, col_begin, col_end, threads);
            });
        },
        arg("rows"), arg("cols"), arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"), arg("ox"),
        arg("oy"), arg("cx"), arg("cy"), arg("r"), arg("out"), arg("row_begin"), arg("row_end"),
        arg("col_begin"), arg("col_end"), arg("threads"));
    m.def(
        "affine_enclosed_strut",
        [](std::size_t rows, std::size_t cols, double dxdu, double dxdv, double dydu, double dydv,
           double ox, double oy, double diameter, double px1, double py1, double dir_y1,
           double dir_x1, double px2, double py2, double dir_y2, double dir_x2, Address result,
           std::size_t row_begin, std::size_t row_end, std::size_t col_begin, std::size_t col_end,
           int threads) {
            return stoppable([&] {
                // The order of the two edges carries meaning: Strut expects the second on the
                // right of the first, so exchanging them describes a different band. Each edge's
                // direction is also put back into Line's order.
                tovela::affine_enclosed_strut(
                    AffineGrid{rows, cols, {dxdu, dxdv, dydu, dydv, ox, oy}},
                    Strut{Line{px1, py1, dir_x1, dir_y1}, Line{px2, py2, dir_x2, dir_y2}, diameter},
                    out(result), row_begin, row_end, col_begin, col_end, threads);
            });
        },
        arg("rows"), arg("cols"), arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"), arg("ox"),
        arg("oy"), arg("diameter"), arg("px1"), arg("py1"), arg("dir_y1"), arg("dir_x1"),
        arg("px2"), arg("py2"), arg("dir_y2"), arg("dir_x2"), arg("out"), arg("row_begin"),
        arg("row_end"), arg("col_begin"), arg("col_end"), arg("threads"));

    m.def(
        "pixel_frac",
        [](double px, double py, double dir_y, double dir_x, Address x, Address y, Address u,
           Address v, Address dxdu, Address dxdv, Address dydu, Address dydv, Address result,
           std::size_t n, int threads) {
            return stoppable([&] {
                // fields_at() takes centres in the plane, then centres in pixel space, then the
                // matrix, matching the order of PixelFields.
                tovela::pixel_frac_threaded(Line{px, py, dir_x, dir_y},
                                            fields_at(x, y, u, v, dxdu, dxdv, dydu, dydv),
                                            out(result), n, threads);
            });
        },
        arg("px"), arg("py"), arg("dir_y"), arg("dir_x"), arg("x"), arg("y"), arg("u"), arg("v"),
        arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"), arg("out"), arg("n"), arg("threads"));
    m.def(
        "pixel_frac_lines",
        [](Address px, Address py, Address dir_y, Address dir_x, Address x, Address y, Address u,
           Address v, Address dxdu, Address dxdv, Address dydu, Address dydv, Address result,
           std::size_t n, int threads) {
            return stoppable([&] {
                tovela::pixel_frac_threaded(LineFields{in(px), in(py), in(dir_x), in(dir_y)},
                                            fields_at(x, y, u, v, dxdu, dxdv, dydu, dydv),
                                            out(result), n, threads);
            });
        },
        arg("px"), arg("py"), arg("dir_y"), arg("dir_x"), arg("x"), arg("y"), arg("u"), arg("v"),
        arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"), arg("out"), arg("n"), arg("threads"));
    m.def(
        "enclosed_circle",
        [](Address u, Address v, Address x, Address y, double cx, double cy, double r, Address dxdu,
           Address dxdv, Address dydu, Address dydv, Address result, std::size_t n, int threads) {
            return stoppable([&] {
                // Python passes u, v ahead of x, y for this function, and fields_at() wants x, y
                // first. All eight are integers of one type, so keep the names, not the positions,
                // as the guide when editing.
                tovela::enclosed_circle_threaded(fields_at(x, y, u, v, dxdu, dxdv, dydu, dydv), cx,
                                                 cy, r, out(result), n, threads);
            });
        },
        arg("u"), arg("v"), arg("x"), arg("y"), arg("cx"), arg("cy"), arg("r"), arg("dxdu"),
        arg("dxdv"), arg("dydu"), arg("dydv"), arg("out"), arg("n"), arg("threads"));
    m.def(
        "enclosed_strut",
        [](Address u, Address v, Address x, Address y, double diameter, double px1, double py1,
           double dir_y1, double dir_x1, double px2, double py2, double dir_y2, double dir_x2,
           Address dxdu, Address dxdv, Address dydu, Address dydv, Address result, std::size_t n,
           int threads) {
            return stoppable([&] {
                // Needs both reorderings at once: x, y ahead of u, v for the fields, and dir_x
                // ahead of dir_y in each edge.
                tovela::enclosed_strut_threaded(
                    fields_at(x, y, u, v, dxdu, dxdv, dydu, dydv),
                    Strut{Line{px1, py1, dir_x1, dir_y1}, Line{px2, py2, dir_x2, dir_y2}, diameter},
                    out(result), n, threads);
            });
        },
        arg("u"), arg("v"), arg("x"), arg("y"), arg("diameter"), arg("px1"), arg("py1"),
        arg("dir_y1"), arg("dir_x1"), arg("px2"), arg("py2"), arg("dir_y2"), arg("dir_x2"),
        arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"), arg("out"), arg("n"), arg("threads"));
    m.def(
        "poly_grid_contains",
        [](Address poly_x, Address poly_y, std::size_t n_vertices, Address grid_x, Address grid_y,
           Address mask, std::size_t n_cols, std::size_t n_rows, int threads) {
            return stoppable([&] {
                // The column count goes before the row count, the reverse of the affine functions
                // above. Both are of type size_t, so an exchange would compile.
                tovela::poly_grid_contains_threaded(in(poly_x), in(poly_y), n_vertices, in(grid_x),
                                                    in(grid_y), at<std::uint8_t>(mask), n_cols,
                                                    n_rows, threads);
            });
        },
        arg("poly_x"), arg("poly_y"), arg("n_vertices"), arg("grid_x"), arg("grid_y"), arg("mask"),
        arg("n_cols"), arg("n_rows"), arg("threads"));
}

}  // namespace

// One interpreter per process, which fits the state kept here: main_thread is a single variable
// for the whole process and could not name the main threads of several interpreters.
PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    using py::arg;
    using release = py::call_guard<py::gil_scoped_release>;
    m.doc() = "tovela's own native entry points; call them through the tovela package.";
    // Asked of the threading module because the first import may happen on a worker thread, whose
    // own identifier would be the wrong one. Its ident is the same number that
    // PyThread_get_thread_ident() gives on that thread.
    main_thread.store(
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
    // Registered as the third argument, the handler for the child; the parent's main thread does
    // not change. At this level it also sees forks made by C code, which Python's own fork hooks
    // do not.
    pthread_atfork(nullptr, nullptr, main_thread_after_fork);
    def_threaded_coverage(m);
    def_features(m);
    def_feature_images(m);

    // The scratch that threads keep between calls: handed back to the system now.
    m.def("release_scratch", &tovela::release_kept_scratch, release());
    // The release() guard suits functions that need no stopping. It covers the C++ call alone:
    // pybind11 converts the arguments before it and the result after it with the lock held.
    m.def("kept_scratch_bytes", &tovela::kept_scratch_bytes, release());

    // The rows [row_begin, row_end) of a grid's coverage into a buffer of their own, in
    // blocks of rows over threads: the bits of those rows of the whole grid at any range.
    m.def(
        "polygon_coverage_band",
        [](Address x, Address y, Address ring_offsets, std::size_t n_rings, std::size_t rows,
           std::size_t cols, std::size_t row_begin, std::size_t row_end, Address band,
           int threads) {
            return stoppable([&] {
                tovela::polygon_coverage_band_threaded(
                    in(x), in(y), at<const std::int64_t>(ring_offsets), n_rings, rows, cols,
                    row_begin, row_end, out(band), threads);
            });
        },
        arg("x"), arg("y"), arg("ring_offsets"), arg("n_rings"), arg("rows"), arg("cols"),
        arg("row_begin"), arg("row_end"), arg("band"), arg("threads"));
    // Plane rings into a grid's pixel space, oriented there: what polygon_coverage_band takes.
    m.def(
        "rings_to_pixels",
        [](Address xy, std::size_t n_vertices, Address ring_offsets, Address exterior,
           std::size_t n_rings, double dxdu, double dxdv, double dydu, double dydv, double ox,
           double oy, Address u, Address v) {
            // Runs under the release() guard at the end of this definition, not under stoppable(),
            // so a signal waits until the mapping is done. For that reason the body must not
            // create Python objects.
            const tovela::UnmappedVertex bad = tovela::rings_to_pixels(
                in(xy), n_vertices, at<const std::int64_t>(ring_offsets),
                at<const std::uint8_t>(exterior), n_rings,
                tovela::AffineMap{dxdu, dxdv, dydu, dydv, ox, oy}, out(u), out(v));
            // A plain C++ pair, still built without the lock; pybind11 makes the tuple from it
            // once the guard has ended.
            return std::make_pair(bad.vertex, bad.axis);
        },
        arg("xy"), arg("n_vertices"), arg("ring_offsets"), arg("exterior"), arg("n_rings"),
        arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"), arg("ox"), arg("oy"), arg("u"),
        arg("v"), release());
    // Plane rings covered on an affine grid's rows: mapped and oriented into scratch kept
    // between calls, then covered. Returns the unmapped vertex, its axis and coordinate.
    m.def(
        "cover_plane_rings",
        [](Address xy, std::size_t n_vertices, Address ring_offsets, Address exterior,
           std::size_t n_rings, double dxdu, double dxdv, double dydu, double dydv, double ox,
           double oy, std::size_t rows, std::size_t cols, std::size_t row_begin,
           std::size_t row_end, Address band, int threads) {
            return stoppable([&] {
                // Lives inside the kernel's lambda and is returned by value with the vertex and
                // axis, so nothing refers to it afterwards. It stays 0.0 if the kernel does not
                // write it, hence the vertex and axis decide whether it means anything.
                double value = 0.0;
                const tovela::UnmappedVertex bad = tovela::cover_plane_rings(
                    in(xy), n_vertices, at<const std::int64_t>(ring_offsets),
                    at<const std::uint8_t>(exterior), n_rings,
                    tovela::AffineMap{dxdu, dxdv, dydu, dydv, ox, oy}, rows, cols, row_begin,
                    row_end, out(band), threads, &value);
                return std::make_tuple(bad.vertex, bad.axis, value);
            });
        },
        arg("xy"), arg("n_vertices"), arg("ring_offsets"), arg("exterior"), arg("n_rings"),
        arg("dxdu"), arg("dxdv"), arg("dydu"), arg("dydv"), arg("ox"), arg("oy"), arg("rows"),
        arg("cols"), arg("row_begin"), arg("row_end"), arg("band"), arg("threads"));
    m.def(
        "accumulate_triangles_rows",
        [](Address triangles, Address numerators, Address denominators, Address band, int tri_count,
           int size, std::ptrdiff_t row_begin, std::ptrdiff_t row_end, int threads) {
            // The counts here are a C int. pybind11 refuses a Python integer that does not fit, so
            // 2147483648 triangles raise a TypeError before any address is used.
            return stoppable([&] {
                tovela::accumulate_triangles_rows(in(triangles), in(numerators), in(denominators),
                                                  out(band), tri_count, size, row_begin, row_end,
                                                  threads);
            });
        },
        arg("triangles"), arg("numerators"), arg("denominators"), arg("band"), arg("tri_count"),
        arg("size"), arg("row_begin"), arg("row_end"), arg("threads"));

    // Threaded clipping, the output and counters of one _tovela call at any thread count,
    // into a new (count, 6) float64 array allocated once the count is known; None when a
    // coordinate is beyond `limit` (nothing allocated, counters untouched).
    m.def(
        "clip_triangles_to_circle_new",
        [](Address triangles, int tri_count, double cx, double cy, double r, int keep_inside,
           double margin, double limit, Address dropped, Address clipped, int threads) {
            // Outside the stoppable call so that the array survives to the return. If a signal
            // stops the clipping after the allocation, the exception passes through here and this
            // object drops the array, with the lock already taken back.
            NewTriangles result;
            stoppable([&] {
                tovela::clip_triangles_to_circle_allocating(
                    in(triangles), tri_count, cx, cy, r, keep_inside, margin, limit,
                    &NewTriangles::allocate, &result, at<std::int32_t>(dropped),
                    at<std::int32_t>(clipped), threads);
            });
            return result.array;
        },
        arg("triangles"), arg("tri_count"), arg("cx"), arg("cy"), arg("r"), arg("keep_inside"),
        arg("margin"), arg("limit"), arg("dropped_count"), arg("clipped_count"), arg("threads"));
    m.def(
        "clip_triangles_to_strut_new",
        [](Address triangles, int tri_count, double px1, double py1, double dir_y1, double dir_x1,
           double px2, double py2, double dir_y2, double dir_x2, double mid_x, double mid_y,
           double length, double margin, double limit, Address dropped, Address clipped,
           int threads) {
            NewTriangles result;
            stoppable([&] {
                // StrutBox is given the two edges with their directions in Line's order, then the
                // midpoint and the length. Its fields are not those of Strut, so the two are not
                // interchangeable.
                tovela::clip_triangles_to_strut_allocating(
                    in(triangles), tri_count,
                    tovela::StrutBox{Line{px1, py1, dir_x1, dir_y1}, Line{px2, py2, dir_x2, dir_y2},
                                     mid_x, mid_y, length},
                    margin, limit, &NewTriangles::allocate, &result, at<std::int32_t>(dropped),
                    at<std::int32_t>(clipped), threads);
            });
            return result.array;
        },
        arg("triangles"), arg("tri_count"), arg("px1"), arg("py1"), arg("dir_y1"), arg("dir_x1"),
        arg("px2"), arg("py2"), arg("dir_y2"), arg("dir_x2"), arg("mid_x"), arg("mid_y"),
        arg("length"), arg("margin"), arg("limit"), arg("dropped_count"), arg("clipped_count"),
        arg("threads"));

    // Whether each feature's rings wind 0 or 1 everywhere (ring_validity.hpp); `exterior`
    // 0 for rings without roles, whose roles are then written to `roles`.
    m.def(
        "decide_ring_validity",
        [](Address xy, std::size_t n_vertices, Address ring_offsets, std::size_t n_rings,
           Address exterior, int nonzero, Address feature_offsets, std::size_t n_features,
           Address verdicts, Address roles, int threads) {
            // Nothing is returned: verdicts and roles are written into arrays that the caller
            // owns. They are complete only if the call returns normally.
            stoppable([&] {
                tovela::decide_ring_validity(
                    in(xy), n_vertices, at<const std::int64_t>(ring_offsets), n_rings,
                    at<const std::uint8_t>(exterior), nonzero,
                    at<const std::int64_t>(feature_offsets), n_features, at<std::uint8_t>(verdicts),
                    at<std::uint8_t>(roles), threads);
            });
        },
        arg("xy"), arg("n_vertices"), arg("ring_offsets"), arg("n_rings"), arg("exterior"),
        arg("nonzero"), arg("feature_offsets"), arg("n_features"), arg("verdicts"), arg("roles"),
        arg("threads"));
    // The size and the face windings of a self-intersecting feature's arrangement
    // (ring_arrangement.hpp).
    m.def(
        "count_ring_meetings",
        [](Address xy, std::size_t n_vertices, Address ring_offsets, std::size_t n_rings,
           std::int64_t limit, std::int64_t work) {
            // The kernel's answer passes back through stoppable() as its result, unlike the
            // neighbouring calls that fill an array. It takes no thread count.
            return stoppable([&] {
                return tovela::count_ring_meetings(
                    in(xy), n_vertices, at<const std::int64_t>(ring_offsets), n_rings, limit, work);
            });
        },
        arg("xy"), arg("n_vertices"), arg("ring_offsets"), arg("n_rings"), arg("limit"),
        arg("work"));
    m.def(
        "ring_windings",
        [](Address xy, std::size_t n_vertices, Address ring_offsets, std::size_t n_rings,
           Address px, Address py, std::size_t n_points, Address result, int threads) {
            stoppable([&] {
                // The windings are written as signed 64-bit integers, so the output array must
                // have that type and not the doubles of the coverage calls.
                tovela::ring_windings(in(xy), n_vertices, at<const std::int64_t>(ring_offsets),
                                      n_rings, in(px), in(py), n_points, at<std::int64_t>(result),
                                      threads);
            });
        },
        arg("xy"), arg("n_vertices"), arg("ring_offsets"), arg("n_rings"), arg("px"), arg("py"),
        arg("n_points"), arg("out"), arg("threads"));
    m.def(
        "first_beyond",
        [](Address values, std::size_t n, double limit, int threads) {
            // Wrapped in a lambda only to turn the address into a pointer. With the release()
            // guard and no StoppableCall, the scan is not interrupted by a signal.
            return tovela::first_beyond(in(values), n, limit, threads);
        },
        arg("values"), arg("n"), arg("limit"), arg("threads"), release());
}
