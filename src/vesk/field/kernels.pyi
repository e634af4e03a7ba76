import numpy as np
from numpy.typing import ArrayLike, NDArray

def segment_repulsion_vectors(x: ArrayLike, p1: ArrayLike, v: ArrayLike, vdv: ArrayLike,
                              metric: ArrayLike) -> NDArray[np.float64]: ...
def points_in_polygons(x: ArrayLike, vertices: ArrayLike, ring_offsets: ArrayLike,
                       polygon_offsets: ArrayLike | None = None) -> NDArray[np.bool_]: ...
