"""The page command: run one page on the debug server, show it, add AJAX handlers.

An AJAX endpoint of a page is a method whose name ends in "_ajax"; its HTTP method is
its attribute ``ajax_method`` ("POST" when it has none).
"""

import importlib
import inspect
import keyword
import os
import sys
from typing import Any, List, Sequence, Tuple

HOST = "localhost"
PORT = 8008
FRONTEND_PORT = 5173
AJAX_SUFFIX = "_ajax"


def load_page(path: str) -> Any:
    """The page that "module:attribute" names (a page class is instantiated)."""
    parts = path.split(":")
    if len(parts) > 2:
        raise ValueError("too many values to unpack (expected 2)")
    if len(parts) < 2:
        raise ValueError("need more than 1 value to unpack")
    sys.path.insert(0, os.getcwd())
    page = getattr(importlib.import_module(parts[0]), parts[1])
    return page() if isinstance(page, type) else page


def ajax_endpoints(page: Any) -> List[Tuple[str, str]]:
    """(handler name, HTTP method) of each AJAX endpoint of the page, by name."""
    cls = page if isinstance(page, type) else type(page)
    out = []
    for name in sorted(dir(cls)):
        handler = getattr(cls, name, None)
        if name.endswith(AJAX_SUFFIX) and callable(handler):
            out.append((name, str(getattr(handler, "ajax_method", "POST"))))
    return out


def field_rows(page: Any) -> List[Tuple[str, str]]:
    """(name, card type) of the root card and of every card reachable from it by name."""
    root = getattr(page, "fields", None)
    if root is None:
        return []
    rows = [(str(getattr(root, "name", None) or "(root)"), type(root).__name__)]
    mapping = getattr(root, "get_child_mapping", None)
    if mapping is not None:
        rows += [(str(name), type(card).__name__) for name, card in mapping().items() if card is not root]
    return rows


def table(headers: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    """Rows as aligned columns under a header line and a rule."""
    widths = [max(len(str(r[i])) for r in [headers, *rows]) for i in range(len(headers))]
    lines = [headers, ["-" * w for w in widths], *rows]
    return "\n".join("  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip() for line in lines)


def view(path: str, page: Any) -> None:
    print(f"Page: {path} ({type(page).__name__})")
    print()
    rows = field_rows(page)
    print("Fields:")
    print(table(("Name", "Card"), rows) if rows else "  (none)")
    print()
    endpoints = ajax_endpoints(page)
    print("AJAX endpoints:")
    print(table(("Handler", "Method"), endpoints) if endpoints else "  (none)")


def add_ajax(page: Any, name: str, method: str) -> None:
    """Add an AJAX handler method stub to the page's class, in its source file."""
    if not name.isidentifier() or keyword.iskeyword(name):
        raise ValueError(f"Handler name must be a Python identifier: {name!r}")
    if method not in ("GET", "POST"):
        raise ValueError(f"HTTP method must be GET or POST: {method!r}")
    cls = page if isinstance(page, type) else type(page)
    if hasattr(cls, name):
        raise ValueError(f"Page {cls.__name__} already has an attribute {name}")
    source = inspect.getsourcefile(cls)
    lines, start = inspect.getsourcelines(cls)
    end = start - 1 + len(lines)
    indent = lines[0][: len(lines[0]) - len(lines[0].lstrip())] + "    "
    with open(source, encoding="utf-8") as f:
        text = f.read().splitlines(keepends=True)
    if end > 0 and not text[end - 1].endswith("\n"):
        text[end - 1] += "\n"
    stub = [
        "\n",
        f"{indent}async def {name}(self, data: dict) -> dict:\n",
        f'{indent}    """AJAX endpoint ({method})."""\n',
        f"{indent}    return {{}}\n",
        "\n",
        f'{indent}{name}.ajax_method = "{method}"\n',
    ]
    text[end:end] = stub
    with open(source, "w", encoding="utf-8") as f:
        f.writelines(text)
    print(f"Added AJAX endpoint {name} ({method}) to {cls.__name__} in {source}")


def serve(page: Any) -> None:
    from quorvel.fastweb import Web

    frontend = f"http://{HOST}:{FRONTEND_PORT}"
    server = f"http://{HOST}:{PORT}"
    app = Web(
        {"": page},
        use_socketio_support=False,
        enable_cors=True,
        disable_serving=True,
        serving_url=frontend,
        cors_origins=[server, frontend],
    )
    print(f"Serving page at {server}")
    app.run(host=HOST, port=PORT, debug=False)


def handle_page(args: Any) -> None:
    """Run, show or extend the page that args.page names."""
    page = load_page(args.page)
    command = args.page_command
    if command == "view":
        view(args.page, page)
    elif command == "add":
        if getattr(args, "add_type", None) != "ajax":
            print("Nothing to add: use 'quorvel page <module:attribute> add ajax <name>'")
            return
        add_ajax(page, args.name, args.method)
    else:
        serve(page)
