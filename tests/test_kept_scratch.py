"""The scratch that calling threads keep between calls goes back to the system: when the
thread ends, when `tovela.release_scratch` is called (from any thread), and in a child of
fork() for the threads that do not exist there. Resident sizes are read in a child
interpreter under an address-space limit."""

import json

import pytest

import tovela
from helpers import run_python, run_under_address_limit

# Many threads, each in an allocator arena of its own and each keeping the pixel-space copy
# of a 250 000-vertex ring (4 MB): kept buffers freed to the allocator stayed resident after
# the threads had ended (129 MB for these 32 threads). The threads call the native entry
# point on arrays made beforehand, so that nothing but the kernel's own scratch is
# allocated in them.
SCRIPT = """
    import json, resource, threading, time
    import numpy as np
    import tovela
    from tovela import _native

    THREADS, VERTICES, SIDE, KERNEL_THREADS = {threads}, 250_000, 96, {kernel_threads}

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * resource.getpagesize()

    t = np.linspace(0.0, 2.0 * np.pi, VERTICES, endpoint=False)
    coords = np.ascontiguousarray(np.column_stack([40.0 * np.cos(t), 30.0 * np.sin(t)]))
    offsets = np.array([0, VERTICES], np.int64)
    exterior = np.ones(1, np.uint8)
    grid = tovela.MappedPixels.centred_grid(SIDE).affine
    (a, b), (c, d) = grid.matrix
    bands = [np.zeros((SIDE, SIDE)) for _ in range(THREADS + 1)]

    def cover(band):
        _native.cover_plane_rings(
            coords.ctypes.data, VERTICES, offsets.ctypes.data, exterior.ctypes.data, 1,
            a, b, c, d, *grid.offset, SIDE, SIDE, 0, SIDE, band.ctypes.data, KERNEL_THREADS)

    # As in any program that has freed a large array: glibc then serves blocks of up to
    # that size from its arenas, where what is freed stays resident, instead of mapping them.
    np.ones(1 << 21).sum()
    cover(bands[-1])  # the main thread's buffers, kept from here on
    reference = bands[-1].copy()
    out = {{"start": resident()}}
    barriers = [threading.Barrier(THREADS + 1, timeout=120) for _ in range(4)]
    called, go_on, again, finish = barriers

    def work(band):
        try:
            cover(band)
            called.wait()
            go_on.wait()
            cover(band)  # after release_scratch: its buffers mapped anew
            again.wait()
            finish.wait()
        except BaseException:
            for barrier in barriers:
                barrier.abort()  # the main thread fails at its next wait, nobody hangs
            raise

    threading.stack_size(1 << 20)
    # Each thread's allocator arena reserves 64 MiB of address space, unused, and the
    # threads that a call starts (the pool being busy) have stacks of 8 MiB.
    with address_space_limit(THREADS * KERNEL_THREADS * (80 << 20) + (1 << 30)):
        workers = [threading.Thread(target=work, args=(band,), daemon=True) for band in bands[:-1]]
        try:
            for w in workers:
                w.start()
        except RuntimeError:
            for barrier in barriers:
                barrier.abort()
            raise
        called.wait()
        out["alive"] = resident()
        out["kept_alive"] = _native.kept_scratch_bytes()
        out["released"] = tovela.release_scratch()
        out["after_release"] = resident()
        go_on.wait()
        again.wait()
        out["kept_again"] = _native.kept_scratch_bytes()
        finish.wait()
        for w in workers:
            w.join()
        # join() returns once the thread has left Python; its native thread-local
        # destructors (which unmap what it kept) run as the thread itself ends, just after.
        deadline = time.monotonic() + 30
        while _native.kept_scratch_bytes() and time.monotonic() < deadline:
            time.sleep(0.01)
        out["ended"] = resident()
        out["kept_ended"] = _native.kept_scratch_bytes()
    out["same_bits"] = all(np.array_equal(band, reference) for band in bands)
    print(json.dumps(out))
"""

THREADS = 32
PER_THREAD = 250_000 * 16  # the ring in pixel space
SLACK = 50 << 20


@pytest.mark.parametrize("kernel_threads", [1, 3])
def test_kept_scratch_goes_back_to_the_system(kernel_threads):
    out = run_under_address_limit(
        SCRIPT.format(threads=THREADS, kernel_threads=kernel_threads), timeout=300
    )
    assert out["same_bits"]
    # Kept while the threads live, then unmapped by release_scratch from the main thread.
    assert out["alive"] - out["start"] > THREADS * PER_THREAD
    assert out["kept_alive"] > THREADS * PER_THREAD
    assert out["released"] >= THREADS * PER_THREAD
    assert out["after_release"] - out["start"] < SLACK, out
    # Kept again by the second calls, and unmapped as each thread ends.
    assert out["kept_again"] > THREADS * PER_THREAD
    assert out["kept_ended"] == 0
    assert out["ended"] - out["start"] < SLACK, out


FORK_SCRIPT = """
    import json, os, threading
    import numpy as np
    import tovela
    from tovela import _native

    pixels = tovela.MappedPixels.centred_grid(64)
    t = np.linspace(0.0, 2.0 * np.pi, 200_000, endpoint=False)
    ring = np.column_stack([25.0 * np.cos(t), 20.0 * np.sin(t)])
    reference = tovela.enclosed_polygon(pixels, [ring], threads=1)
    own = _native.kept_scratch_bytes()
    kept, done = threading.Event(), threading.Event()

    def keeper():
        tovela.enclosed_polygon(pixels, [ring], threads=1)
        kept.set()
        done.wait()

    thread = threading.Thread(target=keeper, daemon=True)
    thread.start()
    kept.wait(60)
    out = {"own": own, "parent": _native.kept_scratch_bytes()}
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        # One thread: a ThreadSanitizer runtime refuses to start threads in a child of a
        # threaded process.
        child = {"child": _native.kept_scratch_bytes()}
        child["same_bits"] = bool(np.array_equal(
            tovela.enclosed_polygon(pixels, [ring], threads=1), reference))
        child["released"] = tovela.release_scratch()
        os.write(write, json.dumps(child).encode())
        os._exit(0)
    os.close(write)
    out |= json.loads(os.read(read, 1 << 16))
    os.waitpid(pid, 0)
    out["parent_after"] = _native.kept_scratch_bytes()
    done.set()
    thread.join()
    print(json.dumps(out))
"""


def test_a_child_of_fork_unmaps_what_other_threads_kept():
    done = run_python(FORK_SCRIPT, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["own"] > 0
    assert out["parent"] >= 2 * out["own"]  # the other thread's buffers too
    assert out["child"] == out["own"]  # the forking thread's alone
    assert out["same_bits"]
    assert out["released"] > 0
    assert out["parent_after"] == out["parent"]  # the parent's are its own


def test_release_scratch_returns_zero_when_nothing_is_kept():
    tovela.release_scratch()
    assert tovela.release_scratch() == 0
