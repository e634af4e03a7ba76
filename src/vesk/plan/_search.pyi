from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

def lattice_route(field: Any, start: ArrayLike, goal: ArrayLike, bounds: ArrayLike, cell: float,
                  risk_weight: float, max_risk: float | None, check_step: float
                  ) -> tuple[str, NDArray[np.float64] | None]: ...
def refine_route(field: Any, route: ArrayLike, risk_weight: float, max_risk: float | None, step: float,
                 first_move: float, min_move: float, bounds: ArrayLike) -> NDArray[np.float64]: ...
def measure_route(field: Any, route: ArrayLike, step: float) -> tuple[float, float, float]: ...
