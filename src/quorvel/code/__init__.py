"""The command handlers of the quorvel program."""

from quorvel.code.build import handle_build
from quorvel.code.gen import handle_gen
from quorvel.code.page import handle_page
from quorvel.code.web import handle_web

__all__ = ["handle_build", "handle_gen", "handle_page", "handle_web"]
