"""Risk fields over polyline hazards, for planning routes in the plane."""

__version__ = "0.1.0"

__all__ = ["get_num_threads", "set_num_threads"]


def set_num_threads(n):
    """Set how many threads the field's queries may use.

    Parameters
    ----------
    n : int
        At least 1. The default is the number of CPUs this process may use,
        or the environment variable ``VESK_NUM_THREADS`` when set. Answers do
        not depend on it.

    Raises
    ------
    ValueError
        When `n` is below 1.

    Examples
    --------
    >>> import vesk
    >>> before = vesk.get_num_threads()
    >>> vesk.set_num_threads(1)
    >>> vesk.get_num_threads()
    1
    >>> vesk.set_num_threads(before)
    """
    from vesk.field import ambrel

    ambrel.set_num_threads(n)


def get_num_threads():
    """The number of threads the field's queries may use.

    Returns
    -------
    int
        At least 1.
    """
    from vesk.field import ambrel

    return ambrel.get_num_threads()
