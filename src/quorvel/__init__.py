"""Interactive web apps made of composable cards."""

import sys as _sys
from importlib.machinery import ExtensionFileLoader as _ExtensionFileLoader
from importlib.machinery import PathFinder as _PathFinder

__version__ = "0.1.0"


class _ProgramLoader(_ExtensionFileLoader):
    """The loader of the program module `quorvel.__main__`, an extension module: it loads
    it as usual and, for `python -m quorvel`, gives the code that runs the program."""

    def get_code(self, fullname):
        return compile("from quorvel.__main__ import main\nmain()\n", f"<{fullname}>", "exec")


class _ProgramFinder:
    """Finds `quorvel.__main__` where the path finder does, with the program's loader."""

    quorvel_program = True

    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != "quorvel.__main__":
            return None
        spec = _PathFinder.find_spec(name, path, target)
        if spec is not None and type(spec.loader) is _ExtensionFileLoader:
            spec.loader = _ProgramLoader(spec.loader.name, spec.loader.path)
        return spec


if not any(getattr(f, "quorvel_program", False) for f in _sys.meta_path):
    _sys.meta_path.insert(0, _ProgramFinder)
