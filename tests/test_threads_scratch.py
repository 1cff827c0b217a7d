"""release_scratch from one thread while others call the kernels that keep scratch: every
result keeps its bits (each call holds the buffers it took; only kept ones are unmapped)."""

import threading

import numpy as np

import tovela
from tovela import Strut
from tovela.mesh import annulus_mesh


def test_release_while_other_threads_call():
    pixels = tovela.MappedPixels.centred_grid(257)
    t = np.linspace(0.0, 2.0 * np.pi, 20_000, endpoint=False)
    ring = np.column_stack([100.0 * np.cos(t), 80.0 * np.sin(3 * t) + 10.0 * np.cos(t)])
    mesh = annulus_mesh(5.0, 60.0, 1.0)
    strut = Strut.between((0.0, -70.0), (0.0, 70.0), 4.0)
    calls = [
        lambda: tovela.enclosed_polygon(pixels, [ring], threads=3),
        lambda: tovela.clip_triangles_to_strut(mesh, strut, threads=3).triangles,
    ]
    expected = [call() for call in calls]
    stop = threading.Event()
    wrong: list[int] = []
    done = [0] * 4

    def caller(i: int) -> None:
        while not stop.is_set():
            if not np.array_equal(calls[i % 2](), expected[i % 2]):
                wrong.append(i)
            done[i] += 1

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    released = 0
    while min(done) < 10:  # every caller's later calls meet releases
        released += tovela.release_scratch()
    stop.set()
    for thread in threads:
        thread.join()
    assert not wrong
    assert released > 0
