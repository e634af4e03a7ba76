"""Optional dependencies, imported only by the functions that need them."""

import importlib

__all__ = ["require"]


def require(module, extra):
    """Import `module`, or fail with an ImportError naming the extra that installs it.

    Parameters
    ----------
    module : str
        Dotted module name, such as ``"dask.array"``.
    extra : str
        The package extra that brings it in, such as ``"dask"``.

    Returns
    -------
    module
        The imported module.

    Raises
    ------
    ImportError
        When the module cannot be imported; the message says which extra to install.

    Examples
    --------
    >>> require("json", "none").dumps([1])
    '[1]'
    """
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError(
            f"{module} is not installed; it comes with the extra: pip install 'vesk[{extra}]'"
        ) from exc
