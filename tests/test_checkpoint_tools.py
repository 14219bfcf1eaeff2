"""MEGA (MEGAcmd stand-ins that record their calls), rclone (the real tool over a local
remote) and Google Drive (the real clients, the Drive service played on 127.0.0.1)."""

import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest
import requests

from support.file_server import FileServer
from quorvel.hub.checkpoint import cloud_locker, docsafe, rclone
from quorvel.hub.checkpoint.model_weights import FileLocation, ModelWeights

# --- MEGA ----------------------------------------------------------------------------

MEGA_TOOL = """#!{python}
import json, os, sys
name = os.path.basename(sys.argv[0])
entry = {{"argv": [name] + sys.argv[1:], "stdin": None if sys.stdin.isatty() else sys.stdin.read()}}
with open(os.environ["MEGA_LOG"], "a") as log:
    log.write(json.dumps(entry) + "\\n")
if name == "mega-get" and os.environ.get("MEGA_GET") == "write":
    with open(sys.argv[2], "wb") as f:
        f.write(b"from mega")
sys.exit(int(os.environ.get("MEGA_STATUS_" + name.replace("-", "_"), "0")))
"""


@pytest.fixture
def mega(tmp_path, monkeypatch):
    tools = tmp_path / "bin"
    tools.mkdir()
    for name in ("mega-whoami", "mega-version", "mega-speedlimit", "mega-df", "mega-get", "mega-mkdir", "mega-put",
                 "MEGAcmdShell"):
        (tools / name).write_text(MEGA_TOOL.format(python=sys.executable))
        (tools / name).chmod(0o755)
    log = tmp_path / "mega.log"
    monkeypatch.setenv("PATH", f"{tools}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("MEGA_LOG", str(log))
    monkeypatch.setenv("MEGA_GET", "write")
    monkeypatch.setattr(cloud_locker, "MEGACMD_SHELL", str(tools / "MEGAcmdShell"))

    def calls():
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    return calls


def argvs(calls):
    return [c["argv"] for c in calls]


STATUS = [["mega-version"], ["mega-speedlimit"], ["mega-df"]]


def test_mega_download(mega, tmp_path, capsys):
    cached = tmp_path / "cache" / "w.pt"
    cached.parent.mkdir()
    assert cloud_locker.download_file("/Cloud Drive/run 1/w.pt", str(cached), False) is None
    calls = argvs(mega())
    assert calls[:4] == [["mega-whoami"]] + STATUS
    assert calls[4][:2] == ["mega-get", "/Cloud Drive/run 1/w.pt"] and len(calls) == 5
    assert Path(calls[4][2]).parent == cached.parent and calls[4][2].endswith(".partial")
    assert cached.read_bytes() == b"from mega" and os.listdir(cached.parent) == ["w.pt"]
    assert capsys.readouterr().out == ""


def test_mega_not_signed_in_prints_help_and_goes_on(mega, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("MEGA_STATUS_mega_whoami", "1")
    cloud_locker.download_file("/w.pt", str(tmp_path / "w.pt"))
    out = capsys.readouterr().out.splitlines()
    assert out == [f"Download megacmd from {cloud_locker.MEGACMD_DOWNLOAD_PAGE}", "After that mega-login email password",
                   "Add mega to ENVIRONMENT PATH [PATH, /etc/paths]",
                   "or for MacOS: /Applications/MEGAcmd.app/Contents/MacOS/MEGAcmdShell and login email password"]
    assert (tmp_path / "w.pt").exists()


@pytest.mark.parametrize("failure", ["status", "no file"])
def test_failed_mega_download_is_reported(mega, tmp_path, monkeypatch, failure):
    if failure == "status":
        monkeypatch.setenv("MEGA_STATUS_mega_get", "2")
    else:
        monkeypatch.setenv("MEGA_GET", "none")
    with pytest.raises(RuntimeError, match="mega-get"):
        cloud_locker.download_file("/w.pt", str(tmp_path / "w.pt"))
    assert sorted(os.listdir(tmp_path)) == ["bin", "mega.log"]


def test_mega_through_the_record(mega, tmp_path):
    record = ModelWeights("w.pt", cloud_locker="/w.pt", load_function=lambda p, map_location: open(p, "rb").read())
    assert ModelWeights.DOWNLOADERS[FileLocation.CLOUD_LOCKER] is cloud_locker.download_file
    assert record.load(model_dir=str(tmp_path / "m")) == b"from mega"


def test_mega_upload(mega, tmp_path, monkeypatch):
    (tmp_path / "runs" / "a b").mkdir(parents=True)
    (tmp_path / "runs" / "a b" / "w.pt").write_bytes(b"w")
    (tmp_path / "top.pt").write_bytes(b"t")
    monkeypatch.chdir(tmp_path)
    assert ModelWeights.UPLOADERS[FileLocation.CLOUD_LOCKER] is cloud_locker.host_file
    assert cloud_locker.host_file(str(tmp_path / "runs" / "a b" / "w.pt"), "/models", True) is None
    assert argvs(mega())[4:] == [["mega-mkdir", "-p", "runs/a b"], ["mega-put", "runs/a b/w.pt", "/models"]]
    cloud_locker.host_file("top.pt", "/models")
    assert argvs(mega())[-2:] == [["mega-mkdir", "-p"], ["mega-put", "top.pt", "/models"]]
    monkeypatch.setenv("MEGA_STATUS_mega_put", "1")
    with pytest.raises(RuntimeError, match="mega-put"):
        cloud_locker.host_file("top.pt", "/models")
    with pytest.raises(TypeError):
        cloud_locker.host_file(5, "/models")


def test_mega_local_paths_are_no_options(mega, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "-runs").mkdir()
    (tmp_path / "-runs" / "w.pt").write_bytes(b"w")
    (tmp_path / "-w.pt").write_bytes(b"w")
    cloud_locker.host_file("-w.pt", "/models")
    cloud_locker.host_file("-runs/w.pt", "/models")
    assert [c for c in argvs(mega()) if c[0] in ("mega-mkdir", "mega-put")] == [
        ["mega-mkdir", "-p"], ["mega-put", "./-w.pt", "/models"],
        ["mega-mkdir", "-p", "./-runs"], ["mega-put", "./-runs/w.pt", "/models"]]
    cloud_locker.download_file("/w.pt", "-got.pt")
    assert argvs(mega())[-1][2].startswith("./-got.pt.") and (tmp_path / "-got.pt").read_bytes() == b"from mega"


def test_mega_remote_paths_are_no_options(mega, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "w.pt").write_bytes(b"w")
    cloud_locker.download_file("--version", "got.pt")
    cloud_locker.host_file("w.pt", "-q")
    get, put = [c for c in argvs(mega()) if c[0] in ("mega-get", "mega-put")]
    assert get[:2] == ["mega-get", "./--version"] and put == ["mega-put", "w.pt", "./-q"]
    assert (tmp_path / "got.pt").read_bytes() == b"from mega"


def test_mega_on_macos(mega, tmp_path, monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "w.pt").write_bytes(b"w")
    cloud_locker.host_file("w.pt", "/my models")
    calls = mega()
    assert calls[0]["argv"] == ["mega-whoami"]
    assert [(c["argv"], c["stdin"]) for c in calls[1:]] == [
        (["MEGAcmdShell"], "version\n"), (["MEGAcmdShell"], "speedlimit\n"), (["MEGAcmdShell"], "df\n"),
        (["MEGAcmdShell"], "mkdir -p\n"), (["MEGAcmdShell"], "put w.pt '/my models'\n")]


@pytest.mark.parametrize("call, words", [
    (lambda: cloud_locker.host_file("local file.pt", "/dest dir/-q x.pt"),
     [["mkdir", "-p"], ["put", "local file.pt", "/dest dir/-q x.pt"]]),
    (lambda: cloud_locker.host_file("-runs/w 1.pt", "-q"),
     [["mkdir", "-p", "./-runs"], ["put", "./-runs/w 1.pt", "./-q"]]),
    (lambda: cloud_locker.download_file("/Shared Models/model v2.pt; rm -r /", "m.pt"),
     [["get", "/Shared Models/model v2.pt; rm -r /", "m.pt.*.partial"]]),
    (lambda: cloud_locker.download_file("-x \"y\" $HOME", "-m.pt"), [["get", "./-x \"y\" $HOME", "./-m.pt.*.partial"]]),
])
def test_mega_values_on_macos_are_one_word_each(mega, tmp_path, monkeypatch, call, words):
    """The shell's line holds each value quoted as one word, and none of them an option."""
    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "local file.pt").write_bytes(b"w")
    (tmp_path / "-runs").mkdir()
    (tmp_path / "-runs" / "w 1.pt").write_bytes(b"w")
    try:
        call()
    except RuntimeError as error:  # the stand-in shell makes no file
        assert "made no file" in str(error)
    lines = [c["stdin"] for c in mega()[4:]]
    assert all(line.endswith("\n") and line.count("\n") == 1 for line in lines)
    got = [shlex.split(line) for line in lines]
    assert [[re.sub(r"\.[0-9a-f]{32}\.partial$", ".*.partial", w) for w in g] for g in got] == words


@pytest.mark.parametrize("value", ["/w.pt\nrm -r /", "/w.pt\rx", "/w\0.pt", "/it's.pt"])
def test_mega_values_the_macos_shell_cannot_take_are_refused(mega, tmp_path, monkeypatch, value):
    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "w.pt").write_bytes(b"w")
    for call in (lambda: cloud_locker.download_file(value, "x.pt"), lambda: cloud_locker.host_file("w.pt", value),
                 lambda: cloud_locker.download_file("/w.pt", value[1:])):
        with pytest.raises(ValueError, match="MEGA command value"):
            call()
    assert mega() == []  # refused before any command ran


REPR_NOT_UTF8 = r"""
import sys
from quorvel.hub.checkpoint import cloud_locker, docsafe


class Odd(str):
    def __repr__(self):
        return "\udc80"


calls = {"mega": lambda: cloud_locker.download_file(Odd("/w.pt"), sys.argv[2]),
         "drive": lambda: docsafe.download_file(Odd("https://drive.google.com/open?id="), sys.argv[2])}
try:
    calls[sys.argv[1]]()
except (RuntimeError, ValueError) as e:
    print(type(e).__name__, ascii(str(e)))
"""


@pytest.mark.parametrize("call, env, message", [
    ("mega", {"MEGA_GET": "none"}, "RuntimeError 'mega-get made no file for \\udc80'"),
    ("mega", {"MEGA_STATUS_mega_get": "2"}, "RuntimeError 'mega-get failed for \\udc80 with exit status 2'"),
    ("drive", {}, "ValueError 'No Google Drive file id in \\udc80'"),
])
def test_messages_with_a_value_whose_text_is_no_utf8(mega, tmp_path, call, env, message):
    run = subprocess.run([sys.executable, "-c", REPR_NOT_UTF8, call, str(tmp_path / "w.pt")],
                         env={**os.environ, **env}, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == message + "\n"
    assert not (tmp_path / "w.pt").exists()


def test_mega_elsewhere(mega, tmp_path, monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    for call in (lambda: cloud_locker.download_file("/w.pt", str(tmp_path / "w.pt")),
                 lambda: cloud_locker.host_file(str(tmp_path / "w.pt"), "/m")):
        with pytest.raises(NotImplementedError, match="^Unknow platform$"):
            call()
    assert argvs(mega()) == [["mega-whoami"], ["mega-whoami"]]


def test_mega_missing(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError, match="could not be started"):
        cloud_locker.download_file("/w.pt", str(tmp_path / "w.pt"))
    assert "Download megacmd from" in capsys.readouterr().out and os.listdir(tmp_path) == []


# --- rclone --------------------------------------------------------------------------

RCLONE = shutil.which("rclone")
needs_rclone = pytest.mark.skipif(RCLONE is None, reason="rclone is not installed")

LINK_WRAPPER = """#!/bin/sh
if [ "$1" = "link" ]; then echo "$RCLONE_FAKE_LINK"; exit 0; fi
exec {rclone} "$@"
"""


@pytest.fixture
def remote(tmp_path, monkeypatch):
    """The real rclone with a config of its own: "docsafe" is a folder of tmp_path."""
    drive = tmp_path / "drive"
    drive.mkdir()
    config = tmp_path / "rclone.conf"
    config.write_text(f"[docsafe]\ntype = alias\nremote = {drive}\n")
    monkeypatch.setenv("RCLONE_CONFIG", str(config))
    return drive


@needs_rclone
def test_rclone_copies_for_real(remote, tmp_path):
    (tmp_path / "my run").mkdir()
    (tmp_path / "my run" / "w 1.pt").write_bytes(b"weights")
    with pytest.raises(subprocess.CalledProcessError):  # a local folder offers no share links
        rclone.host_file(str(tmp_path / "my run" / "w 1.pt"))
    assert (remote / "host_models" / "w 1.pt").read_bytes() == b"weights"


@needs_rclone
@pytest.mark.parametrize("name, given", [
    ("-w.pt", lambda folder: "-w.pt"),              # an option to rclone
    ("model:v2.pt", lambda folder: "model:v2.pt"),  # rclone reads "model:" as a remote
    ("w.pt", lambda folder: os.fsencode(folder / "w.pt")),
])
def test_rclone_gets_the_local_file_itself(remote, tmp_path, monkeypatch, name, given):
    monkeypatch.chdir(tmp_path)
    (tmp_path / name).write_bytes(b"weights")
    with pytest.raises(subprocess.CalledProcessError):  # the copy worked; a local folder offers no links
        rclone.host_file(given(tmp_path))
    assert (remote / "host_models" / name).read_bytes() == b"weights"


@needs_rclone
@pytest.mark.parametrize("link, result", [
    ("https://drive.google.com/open?id=1AbC_d-9", "1AbC_d-9"),
    ("https://drive.google.com/file/d/1AbC/view", RuntimeError("url has bad format: https://drive.google.com/file/d/1AbC/view")),
    ("https://drive.google.com/open?id=", RuntimeError("url has bad format: https://drive.google.com/open?id=")),
])
def test_rclone_link(remote, tmp_path, monkeypatch, link, result):
    wrapper = tmp_path / "bin" / "rclone"
    wrapper.parent.mkdir()
    wrapper.write_text(LINK_WRAPPER.format(rclone=RCLONE))
    wrapper.chmod(0o755)
    monkeypatch.setenv("PATH", f"{wrapper.parent}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("RCLONE_FAKE_LINK", link)
    (tmp_path / "w.pt").write_bytes(b"w")
    if isinstance(result, Exception):
        with pytest.raises(RuntimeError) as caught:
            rclone.host_file(tmp_path / "w.pt", "models")
        assert str(caught.value) == str(result)
    else:
        assert rclone.host_file(tmp_path / "w.pt", "models") == result
    assert (remote / "models" / "w.pt").read_bytes() == b"w"


@needs_rclone
def test_rclone_remote_checks(tmp_path, monkeypatch):
    config = tmp_path / "rclone.conf"
    monkeypatch.setenv("RCLONE_CONFIG", str(config))
    config.write_text(f"[other]\ntype = alias\nremote = {tmp_path}\n")
    with pytest.raises(RuntimeError, match="^Configurate rclone:rclone config$"):
        rclone.host_file(str(tmp_path / "w.pt"))
    (tmp_path / "w.pt").write_bytes(b"w")
    config.write_text(f"[mydocsafe]\ntype = alias\nremote = {tmp_path / 'd'}\n")
    with pytest.raises(RuntimeError, match="rclone copy"):  # listed as "mydocsafe:", but "docsafe:" is no remote
        rclone.host_file(str(tmp_path / "w.pt"))


def test_rclone_missing(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError) as caught:
        rclone.host_file(str(tmp_path / "w.pt"))
    assert str(caught.value) == ("Install rclone: \n" + " " * 24 + f"curl {rclone.RCLONE_INSTALL_SCRIPT} | sudo bash\n"
                                 + " " * 24 + "rclone config\n" + " " * 20)
    for bad in (None, 3, type("S", (str,), {})("x")):
        with pytest.raises(TypeError, match="folder_name"):
            rclone.host_file("w.pt", bad)
    assert ModelWeights.UPLOADERS[FileLocation.RCLONE] is rclone.host_file


# --- Google Drive --------------------------------------------------------------------


@pytest.fixture
def drive(monkeypatch):
    """The Drive service on 127.0.0.1: requests to Google's hosts are sent there."""
    files = {"1ABC": b"drive weights", "1ABC/view?usp=sharing": b"odd id"}

    def serve(query):
        ident = query.get("id", [""])[0]
        if ident == "1CUT":  # half the announced body, then the connection closes
            return 200, {"Content-Type": "application/octet-stream", "Content-Length": "20000",
                         "Content-Disposition": 'attachment; filename="w.pt"', "Connection": "close"}, b"x" * 10000
        if ident not in files:
            return 404, {"Content-Type": "text/html"}, b"<html>not found</html>"
        return 200, {"Content-Type": "application/octet-stream",
                     "Content-Disposition": 'attachment; filename="w.pt"'}, files[ident]

    server = FileServer(routes={"/uc": serve})
    send = requests.adapters.HTTPAdapter.send

    def to_local(adapter, request, *args, **kwargs):
        url = urlsplit(request.url)
        if url.hostname in ("drive.google.com", "docs.google.com", "drive.usercontent.google.com"):
            request.url = server.url + url.path + ("?" + url.query if url.query else "")
        return send(adapter, request, *args, **kwargs)

    monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", to_local)
    yield server
    server.close()


def asked_ids(server):
    return [parse_qs(urlsplit(path).query).get("id", [None])[0] for path, _ in server.requests]


@pytest.mark.parametrize("location, ident", [
    ("1ABC", "1ABC"),
    ("https://drive.google.com/open?id=1ABC", "1ABC"),
    ("https://drive.google.com/file/d/1ABC/view?usp=sharing", "1ABC/view?usp=sharing"),
])
def test_drive_download_with_gdown(drive, tmp_path, capsys, location, ident):
    pytest.importorskip("gdown")
    docsafe.download_file(location, str(tmp_path / "w.pt"), False)
    assert asked_ids(drive)[-1] == ident and (tmp_path / "w.pt").exists()
    assert os.listdir(tmp_path) == ["w.pt"] and capsys.readouterr().err == ""


def test_drive_download_with_the_other_client(drive, tmp_path):
    pytest.importorskip("googledrivedownloader")
    docsafe.download_file("https://drive.google.com/open?id=1ABC", str(tmp_path / "w.pt"), False,
                          "google_drive_downloader")
    assert (tmp_path / "w.pt").read_bytes() == b"drive weights" and asked_ids(drive) == ["1ABC"]


def test_drive_failures(drive, tmp_path):
    gdown = pytest.importorskip("gdown")
    with pytest.raises(gdown.exceptions.FileURLRetrievalError):
        docsafe.download_file("missing", str(tmp_path / "w.pt"), False)
    for prefix in ("https://drive.google.com/open?id=", "https://drive.google.com/file/d/"):
        with pytest.raises(ValueError):
            docsafe.download_file(prefix, str(tmp_path / "w.pt"))
    with pytest.raises(NotImplementedError):
        docsafe.download_file("1ABC", str(tmp_path / "w.pt"), True, "curl")
    assert os.listdir(tmp_path) == []
    record = ModelWeights("w.pt", docsafe="1ABC", load_function=lambda p, map_location: open(p, "rb").read())
    assert record.load(model_dir=str(tmp_path / "m"), progress=False) == b"drive weights"


def test_cut_drive_download_leaves_nothing(drive, tmp_path):
    gdown = pytest.importorskip("gdown")
    record = ModelWeights("w.pt", docsafe="1CUT")
    with pytest.raises(gdown.exceptions.DownloadError):
        record.download(model_dir=str(tmp_path), progress=False)
    with pytest.raises(gdown.exceptions.DownloadError):
        docsafe.download_file("1CUT", str(tmp_path / "w.pt"), False)
    # Nothing at the cache path, and none of the received bytes the client keeps beside it.
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("location, ident", [
    ("HTTPS://drive.google.com/open?id=1", "HTTPS://drive.google.com/open?id=1"),
    ("https://drive.google.com/open?id=XyZ&x=1", "XyZ&x=1"),
])
def test_drive_ids_handed_to_the_client(monkeypatch, tmp_path, location, ident):
    seen = []
    recorder = type(sys)("gdown")
    recorder.download = lambda **kw: seen.append(kw) or Path(kw["output"]).write_bytes(b"x")
    monkeypatch.setitem(sys.modules, "gdown", recorder)
    docsafe.download_file(location, str(tmp_path / "w.pt"))
    assert seen[0]["id"] == ident and seen[0]["quiet"] is False


def test_drive_upload_checks_the_folder_first(monkeypatch):
    monkeypatch.setitem(sys.modules, "pydrive.auth", None)
    for bad in (5, None, type("S", (str,), {})("f")):
        with pytest.raises(TypeError, match="folder_id"):
            docsafe.host_file("w.pt", bad)
    with pytest.raises(ImportError):
        docsafe.host_file("w.pt", "folder")
    assert ModelWeights.UPLOADERS[FileLocation.GOOGLE_DRIVE] is docsafe.host_file


PYDRIVE_SETTINGS = """client_config_backend: settings
client_config:
  client_id: test-client
  client_secret: test-secret
save_credentials: True
save_credentials_backend: file
save_credentials_file: creds.json
get_refresh_token: False
"""


def test_drive_upload_through_pydrive(tmp_path, monkeypatch):
    """PyDrive signs in from saved credentials; the Drive API is played at httplib2's edge."""
    httplib2 = pytest.importorskip("httplib2")
    pytest.importorskip("pydrive.auth")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "settings.yaml").write_text(PYDRIVE_SETTINGS)
    (tmp_path / "creds.json").write_text(json.dumps({
        "_class": "OAuth2Credentials", "_module": "oauth2client.client", "access_token": "saved-token",
        "client_id": "test-client", "client_secret": "test-secret", "refresh_token": "r", "id_token": None,
        "token_expiry": "2999-01-01T00:00:00Z", "token_uri": "https://oauth2.googleapis.com/token",
        "user_agent": None, "invalid": False, "revoke_uri": None, "token_response": None, "token_info_uri": None,
        "scopes": ["https://www.googleapis.com/auth/drive"]}))
    (tmp_path / "w.pt").write_bytes(b"upload me")
    seen = []

    def drive_api(self, uri, method="GET", body=None, headers=None, *args, **kwargs):
        content = body.read() if hasattr(body, "read") else body
        text = {(k.decode() if isinstance(k, bytes) else k).lower(): v.decode() if isinstance(v, bytes) else v
                for k, v in (headers or {}).items()}
        seen.append((method, uri, text, content))
        if method == "POST" and "uploadType=resumable" in uri:
            return httplib2.Response({"status": "200", "location": "https://www.googleapis.com/upload/x?upload_id=U"}), b""
        return (httplib2.Response({"status": "200", "content-type": "application/json"}),
                json.dumps({"id": "1NewFileId", "title": "w.pt"}).encode())

    monkeypatch.setattr(httplib2.Http, "request", drive_api)
    assert docsafe.host_file("w.pt", "folder-9") == "1NewFileId"
    (start, start_uri, start_headers, metadata), (put, _, _, content) = seen
    assert start == "POST" and "upload/drive" in start_uri and start_headers["authorization"] == "Bearer saved-token"
    assert json.loads(metadata)["parents"] == [{"id": "folder-9"}]
    assert put == "PUT" and content == b"upload me"
