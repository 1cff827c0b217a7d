"""exactextract's input for the benchmarks that race it: geometries handed over as WKB."""

from __future__ import annotations


def wkb_source(blobs: list[bytes]):
    """A feature source handing exactextract geometries as WKB, one feature each."""
    from exactextract._exactextract import Feature
    from exactextract.feature import FeatureSource

    class WKBFeature(Feature):
        def __init__(self, wkb: bytes) -> None:
            super().__init__()
            self.wkb = wkb

        def geometry(self) -> bytes:
            return self.wkb

        def fields(self) -> list[str]:
            return []

        def get(self, name: str):
            raise KeyError(name)

    class WKBSource(FeatureSource):
        def count(self) -> int:
            return len(blobs)

        def __iter__(self):
            for wkb in blobs:
                yield WKBFeature(wkb)

        def srs_wkt(self) -> None:
            return None

    return WKBSource()
