from types import ModuleType
from typing import Any, ClassVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from vesk.field.geometry.base import MultiRGJGeometry

_Floats = NDArray[np.float64]

np: ModuleType
kernels: ModuleType

class PolygonRGJ(MultiRGJGeometry):
    RGJType: ClassVar[str]
    _p1: _Floats
    _v: _Floats
    _v_dot_v: _Floats
    _vertices: _Floats
    _ring_offsets: NDArray[np.int64]
    _polygon_offsets: NDArray[np.int64]
    def __init__(self, coordinates: Any, repulsion: ArrayLike | None = None,
                 properties: dict[str, Any] | None = None, optional_dim: int = 2,
                 **kwargs: Any) -> None: ...
    def set_coordinates(self, new_coords: Any) -> None: ...
    def get_center_point(self) -> _Floats: ...
    def repulsion_vector(self, x: ArrayLike, min_dist_select: bool = True, **kwargs: Any) -> _Floats: ...
    def __reduce__(self) -> Any: ...
    def __setstate__(self, state: Any) -> None: ...

class MultiPolygonRGJ(PolygonRGJ):
    RGJType: ClassVar[str]

def _unpickle(type: Any, checksum: int, state: Any = None) -> Any: ...
