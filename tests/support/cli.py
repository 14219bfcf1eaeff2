"""The quorvel program for the command-line tests: run as its console script, and a small
application written for it to load."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

BIN = Path(sys.executable).parent
QUORVEL = str(BIN / "quorvel")


def run(*args, cwd=None, env=None, input=None, timeout=120):
    environ = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}")
    environ.pop("PYTHONPATH", None)
    environ.update(env or {})
    return subprocess.run(
        [QUORVEL, *args], cwd=cwd, env=environ, input=input, capture_output=True, text=True, timeout=timeout
    )


APP = '''
from dataclasses import dataclass, field
from typing import Any, List, Optional

from quorvel.async_page import AsyncPage
from quorvel.fastweb import Web
from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard


@dataclass
class TextCard(Card):
    name: Optional[str] = None
    text: str = ""
    score: float = 0.0
    tags: List[str] = field(default_factory=list)


class Fixed:
    """A root card whose output is given."""

    def __init__(self, output):
        self.output = output

    def generate(self):
        return self.output


class Broken:
    def generate(self):
        raise RuntimeError("generate failed")


class Bare:
    """A page object without a fields attribute."""

    def __init__(self, label="bare"):
        self.label = label

    def __str__(self):
        return f"<page {self.label}>"


def page(fields=None, missing=False):
    if missing:
        return Bare()
    p = AsyncPage()
    p.fields = fields
    return p
'''



def write_app(directory: Path, body: str, name: str = "app") -> None:
    (directory / f"{name}.py").write_text(APP + textwrap.dedent(body), encoding="utf-8")
