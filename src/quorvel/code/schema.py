"""Reading the schemas of the gen command.

A schema file holds JSON: a list of entries {"card": class name, "data": JSON schema},
one such entry, or a bare JSON schema (its "title" names the card).
"""

import json
import re
import sys
import urllib.request
from typing import Any, Dict, List

TIMEOUT = 30


def _read(schema_file: str) -> str:
    if schema_file == "-":
        return sys.stdin.read()
    scheme = schema_file.split(":", 1)[0].lower() if ":" in schema_file else ""
    if scheme in ("http", "https"):
        with urllib.request.urlopen(schema_file, timeout=TIMEOUT) as response:
            charset = response.headers.get_content_charset() or "utf-8"
            return response.read().decode(charset)
    with open(schema_file, encoding="utf-8") as f:
        return f.read()


def _entry(value: Any) -> Dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError(f"A schema entry must be a JSON object, not {type(value).__name__}")
    return value


def load_schema(schema_file: str) -> List[Dict[str, Any]]:
    """The schema entries of a file path, an http(s) URL, or "-" for standard input."""
    document = json.loads(_read(schema_file))
    if isinstance(document, list):
        return [_entry(item) for item in document]
    document = _entry(document)
    if "card" in document or "data" in document:
        return [document]
    entry: Dict[str, Any] = {"data": document}
    title = document.get("title")
    if isinstance(title, str):
        # "My card" names the card MyCard, as the generator names the record.
        name = "".join(w[:1].upper() + w[1:] for w in re.split(r"[^0-9A-Za-z_]+", title))
        if name.isidentifier():
            entry["card"] = name
    return [entry]
