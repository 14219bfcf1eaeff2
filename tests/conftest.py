import sys
from pathlib import Path

# Tests run against the installed package, never against the source tree.
_src = str(Path(__file__).resolve().parent.parent / "src")
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != Path(_src)]
