"""Real PyTorch checkpoints saved, packed, fetched and loaded back through the records."""

import bz2
import pickle
import shutil
import tarfile
import zipfile
from functools import partial
from pathlib import Path

import pytest

pytestmark = pytest.mark.filterwarnings("ignore:`torch.jit.:DeprecationWarning")

torch = pytest.importorskip("torch")

from quorvel.hub.checkpoint.model_weights import FileLocation, ModelWeights  # noqa: E402
from quorvel.hub.checkpoint.scripted_net import ScriptedNet  # noqa: E402


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)
        self.head = torch.nn.Linear(4, 2)

    def forward(self, x):
        return self.head(self.conv(x).mean((2, 3)))


@pytest.fixture
def store(tmp_path, monkeypatch):
    folder = tmp_path / "store"
    folder.mkdir()
    monkeypatch.setenv("TORCH_HOME", str(tmp_path / "torch"))
    monkeypatch.setitem(ModelWeights.DOWNLOADERS, FileLocation.PATH,
                        lambda location, destination, progress: shutil.copyfile(location, destination))
    return folder


def same_weights(a, b):
    return list(a) == list(b) and all(torch.equal(a[k], b[k]) for k in a)


def pack(path: Path, inner: Path):
    if path.suffix == ".zip":
        with zipfile.ZipFile(path, "w") as z:
            z.write(inner, f"run/{inner.name}")
        return f"run/{inner.name}"
    if path.name.endswith(".tar.gz"):
        with tarfile.open(path, "w:gz") as t:
            t.add(inner, arcname=inner.name)
        return None
    path.write_bytes(bz2.compress(inner.read_bytes()))
    return None


def test_state_dict_round_trip(store):
    net = Net()
    torch.save(net.state_dict(), store / "net.pth")
    loaded = ModelWeights("net.pth", path=str(store / "net.pth")).load()
    assert same_weights(loaded, net.state_dict())
    fresh = Net()
    fresh.load_state_dict(loaded)
    x = torch.randn(1, 3, 8, 8)
    assert torch.equal(fresh(x), net(x))


@pytest.mark.parametrize("name", ["net.zip", "net.tar.gz", "net.pth.bz2"])
def test_packed_checkpoints(store, tmp_path, name):
    net = Net()
    inner = tmp_path / "net.pth"
    torch.save({"state_dict": {f"module.{k}": v for k, v in net.state_dict().items()}, "epoch": 7}, inner)
    member = pack(store / name, inner)
    record = ModelWeights(name, path=str(store / name), archive_rel_path=member)
    assert same_weights(record.load(remove_prefix="module"), net.state_dict())
    assert record.load(pop=None)["epoch"] == 7


def test_map_location_reaches_torch(store):
    torch.save({"w": torch.ones(2)}, store / "w.pth")
    loaded = ModelWeights("w.pth", path=str(store / "w.pth")).load(map_location="meta")
    assert loaded["w"].device.type == "meta"


calls = []


def record_call(text):
    calls.append(text)


class Payload:
    def __reduce__(self):
        return (record_call, ("ran",))


def test_pickled_code_does_not_run_unless_asked(store):
    torch.save({"w": torch.ones(1), "payload": Payload()}, store / "evil.pth")
    with pytest.raises(pickle.UnpicklingError):
        ModelWeights("evil.pth", path=str(store / "evil.pth")).load()
    assert calls == []
    trusting = ModelWeights("evil.pth", path=str(store / "evil.pth"),
                            load_function=partial(torch.load, weights_only=False))
    assert trusting.load()["payload"] is None and calls == ["ran"]


@pytest.mark.parametrize("name", ["net.pt", "net.zip"])
def test_torchscript_round_trip(store, tmp_path, name):
    net = Net().eval()
    scripted = torch.jit.script(net)
    inner = tmp_path / "net.pt"
    scripted.save(str(inner))
    member = pack(store / name, inner) if name.endswith(".zip") else None
    if member is None:
        shutil.copyfile(inner, store / name)
    loaded = ScriptedNet(name, path=str(store / name), archive_rel_path=member).load()
    assert isinstance(loaded, torch.jit.ScriptModule)
    x = torch.randn(2, 3, 8, 8)
    assert torch.allclose(loaded(x), net(x))
    with pytest.raises(AttributeError):
        ScriptedNet(name, path=str(store / name), archive_rel_path=member).load(add_prefix="x")
