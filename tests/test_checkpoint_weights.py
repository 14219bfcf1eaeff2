"""Checkpoint records: storage kinds, the cache, fetching, loading and key rewriting."""

import bz2
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile
from types import MappingProxyType
from pathlib import Path

import pytest

from quorvel.hub.checkpoint import model_weights
from quorvel.hub.checkpoint.model_weights import FileLocation, ModelWeights, _get_torch_home
from quorvel.hub.checkpoint.scripted_net import ScriptedNet

KINDS = [("PATH", "path"), ("GOOGLE_DRIVE", "google_drive"), ("YANDEX_DISK", "yandex_disk"), ("URL", "url"),
         ("CLOUD_LOCKER", "cloud_locker"), ("MEGA_URL", "mega_url"), ("RCLONE", "rclone")]


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout


def test_module_constants_and_kinds():
    assert (model_weights.ENV_TORCH_HOME, model_weights.ENV_XDG_CACHE_HOME, model_weights.DEFAULT_CACHE_DIR) == (
        "TORCH_HOME", "XDG_CACHE_HOME", "~/.cache")
    assert [(m.name, m.value) for m in FileLocation] == KINDS


def test_import_loads_no_back_end_and_no_torch():
    out = run_python(
        "import sys\n"
        "from quorvel.hub.checkpoint.model_weights import ModelWeights\n"
        "from quorvel.hub.checkpoint.scripted_net import ScriptedNet\n"
        "print(ModelWeights.DOWNLOADERS, ModelWeights.UPLOADERS, ScriptedNet.DOWNLOADERS is ModelWeights.DOWNLOADERS,"
        " 'torch' in sys.modules, 'tarfile' in sys.modules)\n")
    assert out.split() == ["{}", "{}", "True", "False", "False"]


@pytest.mark.parametrize("kwargs, kind, location", [
    ({"url": "u", "path": "p"}, "URL", "u"),
    ({"docsafe": "d", "url": "u", "mega_url": "m"}, "GOOGLE_DRIVE", "d"),
    ({"docsafe": ""}, "GOOGLE_DRIVE", ""),
    ({"path": "p", "cloudvault": "c"}, "PATH", "p"),
    ({"cloudvault": 0, "cloud_locker": "l"}, "YANDEX_DISK", 0),
    ({"cloud_locker": False}, "CLOUD_LOCKER", False),
    ({"mega_url": "m"}, "MEGA_URL", "m"),
])
def test_storage_kind_order(kwargs, kind, location):
    record = ModelWeights("w.pt", **kwargs)
    assert record.file_location is FileLocation[kind] and record.location_path == location
    assert (record.filename, record.archive_rel_path) == ("w.pt", "all")
    assert record.load_function is model_weights._default_load_function


def test_record_arguments():
    assert ModelWeights("w", url="u", archive_rel_path="").archive_rel_path == ""
    assert ModelWeights("w", "d", "u", "p", "c", "l", "m", "a/b.pt", print).load_function is print
    assert ModelWeights("w", url="u").determine_location("a", "b") == (FileLocation.GOOGLE_DRIVE, "a")
    with pytest.raises(NotImplementedError) as caught:
        ModelWeights("w")
    assert str(caught.value) == ""
    for bad in (lambda: ModelWeights(), lambda: ModelWeights(*range(10)), lambda: ModelWeights("w", nope=1),
                lambda: ModelWeights("w", url="u").determine_location(*range(7))):
        with pytest.raises(TypeError):
            bad()


def test_subtype_decides_the_kind():
    class Always(ModelWeights):
        def determine_location(self, **kwargs):
            return FileLocation.RCLONE, "always"

    record = Always("w", url="u")
    assert (record.file_location, record.location_path) == (FileLocation.RCLONE, "always")


# --- torch home and cache ------------------------------------------------------------


@pytest.fixture
def env(monkeypatch, tmp_path):
    for name in ("TORCH_HOME", "XDG_CACHE_HOME"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    return monkeypatch


def test_torch_home(env, tmp_path):
    home = tmp_path / "home"
    assert _get_torch_home() == str(home / ".cache" / "torch")
    env.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert _get_torch_home() == str(tmp_path / "xdg" / "torch")
    env.setenv("TORCH_HOME", "~/th")
    assert _get_torch_home() == str(home / "th")
    env.setenv("TORCH_HOME", "")
    assert _get_torch_home() == ""


class Source:
    """A downloader over a folder of stored files that counts its calls."""

    def __init__(self, folder):
        self.folder, self.calls = Path(folder), []

    def __call__(self, location, destination, progress):
        self.calls.append((location, destination, progress))
        shutil.copyfile(self.folder / location, destination)


@pytest.fixture
def source(tmp_path, monkeypatch):
    folder = tmp_path / "store"
    folder.mkdir()
    monkeypatch.setitem(ModelWeights.DOWNLOADERS, FileLocation.PATH, Source(folder))
    return ModelWeights.DOWNLOADERS[FileLocation.PATH]


def test_cache_is_filled_once(env, tmp_path, source):
    (source.folder / "w.bin").write_bytes(b"weights")
    record = ModelWeights("w.bin", path="w.bin", load_function=lambda p, map_location: (Path(p).read_bytes(), map_location))
    cached = str(tmp_path / "home/.cache/torch/checkpoints/w.bin")
    assert record.load() == (b"weights", "cpu")
    assert record.load(map_location="meta", progress=False) == (b"weights", "meta")
    assert len(source.calls) == 1
    location, destination, progress = source.calls[0]
    assert location == "w.bin" and progress is True
    assert Path(destination).parent == Path(cached).parent and destination.endswith(".partial")
    assert os.listdir(Path(cached).parent) == ["w.bin"]
    os.remove(cached)
    assert record.download(progress=False) == cached and source.calls[1][2] is False
    assert record.load(return_path=True) == cached and len(source.calls) == 2


def test_model_dir_is_used_unchanged(env, tmp_path, source):
    (source.folder / "w.bin").write_bytes(b"1")
    assert ModelWeights("w.bin", path="w.bin").download(model_dir="~/m") == os.path.join("~/m", "w.bin")
    assert (tmp_path / "~" / "m" / "w.bin").read_bytes() == b"1"
    env.setenv("TORCH_HOME", "")
    assert ModelWeights("w.bin", path="w.bin").download() == os.path.join("checkpoints", "w.bin")


def test_download_file_always_fetches(tmp_path, source):
    (source.folder / "w.bin").write_bytes(b"new")
    target = tmp_path / "there.bin"
    target.write_bytes(b"old")
    assert ModelWeights("w.bin", path="w.bin").download_file(str(target)) is None
    assert target.read_bytes() == b"new" and source.calls[0][2] is True


def test_missing_downloader(env, tmp_path):
    record = ModelWeights("w.bin", mega_url="https://mega/x", load_function=lambda p, map_location: p)
    with pytest.raises(KeyError) as caught:
        record.load(model_dir=str(tmp_path / "m"))
    assert caught.value.args == (FileLocation.MEGA_URL,) and os.listdir(tmp_path / "m") == []
    (tmp_path / "m" / "w.bin").write_bytes(b"")
    assert record.load(model_dir=str(tmp_path / "m")) == str(tmp_path / "m" / "w.bin")


@pytest.mark.parametrize("error", [OSError("connection reset"), KeyboardInterrupt()])
def test_failed_fetch_leaves_no_file(env, tmp_path, monkeypatch, error):
    def half(location, destination, progress):
        Path(destination).write_bytes(b"half of it")
        raise error

    monkeypatch.setitem(ModelWeights.DOWNLOADERS, FileLocation.URL, half)
    record = ModelWeights("w.bin", url="https://x/w.bin")
    with pytest.raises(type(error)):
        record.download(model_dir=str(tmp_path / "m"))
    assert os.listdir(tmp_path / "m") == []


def test_downloader_that_produces_nothing(env, tmp_path, monkeypatch):
    monkeypatch.setitem(ModelWeights.DOWNLOADERS, FileLocation.URL, lambda *args: None)
    record = ModelWeights("w.bin", url="https://x/w.bin", load_function=lambda p, map_location: open(p))
    with pytest.raises(FileNotFoundError):
        record.load(model_dir=str(tmp_path / "m"))
    assert os.listdir(tmp_path / "m") == []


# --- archives through load -----------------------------------------------------------


def seen(path, map_location):
    path = Path(path)
    return ("dir", sorted(p.name for p in path.iterdir())) if path.is_dir() else ("file", path.name, path.read_bytes())


@pytest.mark.parametrize("entries, rel, expected", [
    ({"w.pt": b"1"}, None, ("file", "w.pt", b"1")),
    ({"run/a.pt": b"1", "run/b.pt": b"2"}, None, ("dir", ["a.pt", "b.pt"])),
    ({"run/a.pt": b"1", "b.pt": b"2"}, "run/a.pt", ("file", "a.pt", b"1")),
])
@pytest.mark.parametrize("suffix", [".zip", ".tar.gz"])
def test_archives_are_unpacked_for_the_load(env, tmp_path, scratch, source, entries, rel, expected, suffix):
    packed = source.folder / f"c{suffix}"
    if suffix == ".zip":
        with zipfile.ZipFile(packed, "w") as z:
            for name, data in entries.items():
                z.writestr(name, data)
    else:
        staged = tmp_path / "staged"
        for name, data in entries.items():
            (staged / name).parent.mkdir(parents=True, exist_ok=True)
            (staged / name).write_bytes(data)
        with tarfile.open(packed, "w:gz") as t:
            for name in sorted(os.listdir(staged)):
                t.add(staged / name, arcname=name)
    record = ModelWeights(packed.name, path=packed.name, archive_rel_path=rel, load_function=seen)
    assert record.load(pop=None) == expected
    assert list(scratch.iterdir()) == []
    assert record.load(return_path=True).endswith(packed.name)


def test_archive_with_several_entries_needs_a_member(env, tmp_path, scratch, source):
    with zipfile.ZipFile(source.folder / "two.zip", "w") as z:
        z.writestr("a.pt", b"1")
        z.writestr(".hidden", b"2")
    with pytest.raises(RuntimeError, match="^Please provide archive_rel_path, can't determine which file load$"):
        ModelWeights("two.zip", path="two.zip", load_function=seen).load()
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("suffix", [".zip", ".tar.gz"])
def test_archive_without_entries_needs_a_member(env, tmp_path, scratch, source, suffix):
    packed = source.folder / f"none{suffix}"
    if suffix == ".zip":
        zipfile.ZipFile(packed, "w").close()
    else:
        tarfile.open(packed, "w:gz").close()
    with pytest.raises(RuntimeError, match="^Please provide archive_rel_path, can't determine which file load$"):
        ModelWeights(packed.name, path=packed.name, load_function=seen).load()
    assert list(scratch.iterdir()) == []


def test_bzip2_checkpoint(env, tmp_path, scratch, source):
    (source.folder / "w.pt.bz2").write_bytes(bz2.compress(b"weights"))
    assert ModelWeights("w.pt.bz2", path="w.pt.bz2", load_function=seen).load() == ("file", "w.pt", b"weights")


def test_postprocess_options_through_load(env, source):
    (source.folder / "w").write_bytes(b"")
    loaded = {"state_dict": {"module.a": 1, "b": 2}, "epoch": 3}
    record = ModelWeights("w", path="w", load_function=lambda p, map_location: loaded)
    assert record.load() == {"module.a": 1, "b": 2}
    assert record.load(pop=None) is loaded
    assert record.load(remove_prefix="module", add_prefix="net") == {"net.a": 1, "net.b": 2}
    for bad in ({"nope": 1}, {"state_dict": 1}):
        with pytest.raises(TypeError):
            record.load(**bad)


# --- key rewriting -------------------------------------------------------------------


class Pairs(dict):
    pass


@pytest.mark.parametrize("args, expected", [
    (({"state_dict": {"a": 1}, "x": 2},), {"a": 1}),
    (({"a": 1}, None, None, None, "m"), {"m.a": 1}),
    (({"m.a": 1, "b": 2}, "state_dict", None, "m", "n"), {"n.a": 1, "n.b": 2}),
    (({"m.m.a": 1, "m.": 2, "x.m.a": 3},), {"m.m.a": 1, "m.": 2, "x.m.a": 3}),
    (({"m.m.a": 1, "m.": 2, "x.m.a": 3}, None, None, "m"), {"m.a": 1, "": 2, "x.m.a": 3}),
    (({".a": 1, "b": 2}, None, None, ""), {"a": 1, "b": 2}),
    (({"a": 1}, None, None, None, ""), {".a": 1}),
    (({"enc.x.enc": 1}, None, [("enc", "dec"), ("dec.x", "y")]), {"y.dec": 1}),
    (({"aaa": 1}, None, [("a", "aa")]), {"aaaaaa": 1}),
    (({"a.x": 1, "b.x": 2}, None, [("a.", ""), ("b.", "")]), {"x": 2}),
    (({"k": 1}, None, []), {"k": 1}),
    (({3: 1}, None, []), {3: 1}),
])
def test_postprocess(args, expected):
    result = ModelWeights.postprocess_state_dict(*args)
    assert result == expected and list(result) == list(expected)


class Key(str):
    pass


@pytest.mark.parametrize("state, replaces, remove", [
    ({"m.a": 1, "b": 2, "a": 3, "m.m.a": 4}, None, "m"),
    ({"enc.a": 1, "dec.a": 2, "x": 3}, [("enc", "dec")], None),
    ({"enc.a": 1, "dec.a": 2, "m.dec.a": 3}, (("enc", "dec"),), "m"),
    ({"m.a": 1, Key("m.b"): 2, "m.c": 3}, None, "m"),
    ({"m.a": 1, Key("b"): 2}, [("a", "b")], None),
    ({"a": 1, "b": 2}, iter([("a", "b")]), None),
    ({"m.a": 1, "m.b": 2}, [["m", "n"]], None),
    ({}, None, "m"),
])
def test_postprocess_is_the_rewriters_one_after_another(state, replaces, remove):
    """Adding a prefix in the same pass as the rewrite before it gives what the rewriters
    give one after another: the same keys in the same order, duplicates resolved alike."""
    if isinstance(replaces, type(iter([]))):
        pairs = list(replaces)
        expected_pairs, replaces = iter(pairs), iter(pairs)
    else:
        expected_pairs = replaces
    expected = state
    if expected_pairs is not None:
        expected = ModelWeights.to_replace_prefix(expected, expected_pairs)
    if remove is not None:
        expected = ModelWeights.to_remove_prefix(expected, remove + ".")
    expected = ModelWeights.to_add_prefix(expected, "net.")
    result = ModelWeights.postprocess_state_dict(state, None, replaces, remove, "net")
    assert list(result.items()) == list(expected.items())
    assert all(type(k) is str for k in result)


def test_postprocess_add_prefix_error_comes_after_the_rewrite():
    with pytest.raises(AttributeError):
        ModelWeights.postprocess_state_dict({1: 1}, None, None, "m", b"x")
    with pytest.raises(TypeError):
        ModelWeights.postprocess_state_dict({"m.a": 1}, None, None, "m", b"x")


def test_unwrap_only_plain_dicts():
    class D(dict):
        pass

    inner = {"k": 1}
    derived = D(state_dict=inner)
    assert ModelWeights.postprocess_state_dict(derived) is inner
    mapping = MappingProxyType({"state_dict": inner})
    assert ModelWeights.postprocess_state_dict(mapping) is mapping
    listed = [1]
    assert ModelWeights.postprocess_state_dict(listed) is listed


def test_rewriters_keep_values_and_input():
    value = object()
    source = {"model.a": value, "model.b": 2}
    for result in (ModelWeights.to_remove_prefix(source, "model."), ModelWeights.to_add_prefix(source, "x."),
                   ModelWeights.to_replace_prefix(source, [("model", "m")])):
        assert result is not source and any(v is value for v in result.values())
    assert list(source) == ["model.a", "model.b"]
    assert ModelWeights.to_remove_prefix({}, "") == {}


def test_force_startswith():
    state = {"a.a.x": 1, "b.a.x": 2}
    assert ModelWeights.to_replace_prefix(state, [("a.", "z."), ("b.", "a.")], True) == {"z.z.x": 1, "a.a.x": 2}
    assert ModelWeights.to_replace_prefix(state, [("a.", "z.")], force_startswith=0) == {"z.z.x": 1, "b.z.x": 2}


def test_other_mappings_and_sequences():
    class Items:
        def items(self):
            return iter([("m.a", 1), ["m.b", 2]])

    assert ModelWeights.to_remove_prefix(Items(), "m.") == {"a": 1, "b": 2}
    assert ModelWeights.to_replace_prefix({"ab": 1}, (["a", "x"], ("b", "y"))) == {"xy": 1}
    pairs = iter([("a", "x")])
    assert ModelWeights.to_replace_prefix({"a1": 1, "a2": 2}, pairs) == {"x1": 1, "a2": 2}


@pytest.mark.parametrize("call, error", [
    (lambda: ModelWeights.to_remove_prefix(None, "x"), AttributeError),
    (lambda: ModelWeights.to_remove_prefix({"a": 1}, ""), ValueError),
    (lambda: ModelWeights.to_remove_prefix({1: 1}, "x"), AttributeError),
    (lambda: ModelWeights.to_add_prefix({1: 1}, "x"), TypeError),
    (lambda: ModelWeights.to_replace_prefix({1: 1}, [("a", "b")]), AttributeError),
    (lambda: ModelWeights.to_replace_prefix({"a": 1}, [("a",)]), ValueError),
    (lambda: ModelWeights.to_replace_prefix({"a": 1}, [("a", "b", "c")]), ValueError),
    (lambda: ModelWeights.to_replace_prefix({"a": 1}, [1]), TypeError),
    (lambda: ModelWeights.to_replace_prefix({"a": 1}, [("a", 1)]), TypeError),
    (lambda: ModelWeights.to_remove_prefix(Pairs(a=1).items(), "x"), AttributeError),
    (lambda: ModelWeights.postprocess_state_dict({"a": 1}, remove_prefix=1), TypeError),
    (lambda: ModelWeights.postprocess_state_dict({"a": 1}, add_prefix=b"x"), TypeError),
    (lambda: ModelWeights.to_remove_prefix(iter([]), "x"), AttributeError),
])
def test_rewriter_errors(call, error):
    with pytest.raises(error):
        call()


def test_duplicate_new_keys_keep_the_first_place():
    assert list(ModelWeights.to_remove_prefix({"m.a": 1, "b": 2, "a": 3}, "m.").items()) == [("a", 3), ("b", 2)]


# --- TorchScript records -------------------------------------------------------------


def test_scripted_net_without_torch():
    out = run_python(
        "import sys; sys.modules['torch'] = None\n"
        "from quorvel.hub.checkpoint.scripted_net import ScriptedNet\n"
        "try:\n    ScriptedNet('w')\nexcept ImportError:\n    print('import error')\n")
    assert out == "import error\n"


def test_scripted_net_arguments():
    pytest.importorskip("torch")
    import torch

    record = ScriptedNet("w.pt", url="u", path="p", archive_rel_path="m.pt")
    assert isinstance(record, ModelWeights) and record.load_function is torch.jit.load
    assert (record.file_location, record.location_path, record.archive_rel_path) == (FileLocation.URL, "u", "m.pt")
    for bad in ({"load_function": print}, {"nope": 1}):
        with pytest.raises(TypeError):
            ScriptedNet("w.pt", url="u", **bad)
    with pytest.raises(TypeError):
        ScriptedNet(*range(9))
