import sys
import tempfile
from pathlib import Path

import pytest

# Tests run against the installed package, never against the source tree.
_src = str(Path(__file__).resolve().parent.parent / "src")
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != Path(_src)]


@pytest.fixture(scope="session")
def model_server():
    """A language-model server on 127.0.0.1 for the whole session (support/model_server.py)."""
    from support.model_server import ModelServer

    server = ModelServer().start()
    yield server
    server.stop()


@pytest.fixture
def checkpoint_server():
    """A file server on 127.0.0.1 serving support.file_server.CHECKPOINT at /w.pt, under the
    paths that cut, trickle or code it (support/file_server.py)."""
    from support.file_server import CHECKPOINT, FileServer

    server = FileServer({"/w.pt": CHECKPOINT})
    yield server
    server.close()


@pytest.fixture(scope="module")
def echo_server():
    """An aiohttp server on 127.0.0.1 that records and echoes what it receives, for each
    module that asks (support/loopback.py)."""
    from support.loopback import LoopbackServer, echo_app

    server = LoopbackServer(echo_app())
    yield server
    server.close()


@pytest.fixture(params=["responses"])
def llm(request, model_server):
    """The agents SDK pointed at the local model server (dummy key, tracing off), with a
    clean script; parametrize indirectly with "chat_completions" for the other API."""
    import agents
    import openai

    model_server.reset()
    agents.set_tracing_disabled(True)
    agents.set_default_openai_api(request.param)
    # No connection outlives a request: every asyncio.run has an event loop of its own.
    limits = type(openai.DEFAULT_CONNECTION_LIMITS)(max_connections=100, max_keepalive_connections=0)
    client = openai.AsyncOpenAI(
        base_url=model_server.url, api_key="dummy-key", max_retries=0,
        http_client=openai.DefaultAsyncHttpxClient(limits=limits),
    )
    agents.set_default_openai_client(client, use_for_tracing=False)
    yield model_server
    agents.set_default_openai_api("responses")

@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """Temporary files and directories go below tmp_path/tmp, so a test sees what is left."""
    area = tmp_path / "tmp"
    area.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(area))
    return area
