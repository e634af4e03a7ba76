import numpy as np
from numpy.typing import ArrayLike, NDArray

def segment_repulsion_vectors(x: ArrayLike, p1: ArrayLike, v: ArrayLike, vdv: ArrayLike,
                              metric: ArrayLike) -> NDArray[np.float64]: ...
