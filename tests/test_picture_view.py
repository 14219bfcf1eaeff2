"""The picture card, its JPEG data URLs and pimage."""

import base64
import dataclasses
import io
import os
import struct
import subprocess
import sys

import pytest
from PIL import Image

from quorvel.fields.card import InputCard
from quorvel.fields.common.picture_view import PictureViewCard, pimage
from quorvel.fields.containers.box import BoxCard

from cards import NO_FLAG

PREFIX = "data:image/jpeg;charset=utf-8;base64, "


def decode(url):
    """The image a data URL of the card holds, decoded by the image library."""
    assert url.startswith(PREFIX)
    data = base64.b64decode(url[len(PREFIX):], validate=True)
    image = Image.open(io.BytesIO(data))
    assert image.format == "JPEG"
    image.load()
    return image


def by_hand(image):
    stream = io.BytesIO()
    image.save(stream, "JPEG")
    return PREFIX + base64.b64encode(stream.getvalue()).decode("utf-8")


def gradient(mode, size=(64, 48)):
    """A smooth picture in the given mode (smooth, so that JPEG keeps it close)."""
    w, h = size
    data = bytes(v for y in range(h) for x in range(w) for v in (x * 255 // w, y * 255 // h, 128))
    return Image.frombytes("RGB", size, data).convert(mode)


def through_file(image, path, mode, **options):
    """Save the image to a real file, open it again, check its mode and return what pil2src makes of it, decoded."""
    image.save(path, **options)
    with Image.open(path) as opened:
        assert opened.mode == mode
        return decode(PictureViewCard.pil2src(opened))


def close(got, expected, tolerance=12):
    """Pixel values within a tolerance (JPEG is lossy)."""
    if not isinstance(got, tuple):
        got, expected = (got,), (expected,)
    return all(abs(a - b) <= tolerance for a, b in zip(got, expected))


# ---------------------------------------------------------------------------
# pil2src
# ---------------------------------------------------------------------------


class Saver:
    """An object whose save writes given bytes."""

    def __init__(self, *chunks):
        self.chunks = chunks
        self.calls = []

    def save(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        for chunk in self.chunks:
            args[0].write(chunk)


@pytest.mark.parametrize("data", [b"", b"a", b"ab", b"abc", b"abcd", bytes(range(256)) * 3, os.urandom(1001)])
def test_exactly_the_saved_bytes(data):
    saver = Saver(data)
    url = PictureViewCard.pil2src(saver)
    assert url == PREFIX + base64.b64encode(data).decode()
    (args, kwargs), = saver.calls
    assert isinstance(args[0], io.BytesIO) and args[1] == "JPEG" and len(args) == 2 and kwargs == {}


def test_whatever_save_left_in_the_stream():
    class Rewriting:
        def save(self, stream, fmt):
            stream.write(b"abcdef")
            stream.seek(2)
            stream.write(b"Z")

    assert PictureViewCard.pil2src(Rewriting()) == PREFIX + base64.b64encode(b"abZdef").decode()


def test_an_object_without_save_or_a_failing_save():
    with pytest.raises(AttributeError):
        PictureViewCard.pil2src(object())

    class Failing:
        def save(self, stream, fmt):
            raise ValueError("disk on fire")

    with pytest.raises(ValueError, match="disk on fire"):
        PictureViewCard.pil2src(Failing())


def test_objects_that_only_look_like_images_are_saved_as_they_are():
    saver = Saver(b"xyz")
    saver.mode = "RGBA"  # no convert: nothing to convert with
    assert PictureViewCard.pil2src(saver) == PREFIX + base64.b64encode(b"xyz").decode()


@pytest.mark.parametrize("mode", ["\udcff", "L\udcff", "RGB\udcff"])
def test_a_mode_without_utf8_form_is_a_mode_jpeg_needs_no_change_for(mode):
    saver = Saver(b"xyz")
    saver.mode = mode
    saver.convert = lambda *a: pytest.fail("nothing to convert")
    assert PictureViewCard.pil2src(saver) == PREFIX + base64.b64encode(b"xyz").decode()


def test_callable_on_the_class_and_on_a_card():
    saver = Saver(b"1")
    assert PictureViewCard("p").pil2src(saver) == PictureViewCard.pil2src(saver)


@pytest.mark.parametrize("mode", ["RGB", "L", "CMYK", "1"])
def test_images_jpeg_holds_are_saved_unchanged(mode):
    image = gradient(mode)
    url = PictureViewCard.pil2src(image)
    assert url == by_hand(image)
    assert decode(url).size == image.size


def test_rgb_from_real_files(tmp_path):
    source = gradient("RGB", (120, 80))
    for name in ("picture.png", "picture.jpg", "picture.bmp"):
        path = tmp_path / name
        source.save(path)
        with Image.open(path) as opened:
            url = PictureViewCard.pil2src(opened)
            assert url == by_hand(opened)
        back = decode(url)
        assert back.mode == "RGB" and back.size == (120, 80)
        assert close(back.getpixel((60, 40)), source.getpixel((60, 40)), 20)


def test_transparent_parts_are_laid_over_white(tmp_path):
    image = Image.new("RGBA", (64, 64), (0, 0, 200, 255))
    image.paste((255, 0, 0, 0), (0, 0, 32, 64))          # fully transparent red: shows white
    image.paste((0, 0, 0, 128), (32, 0, 64, 16))          # half transparent black: grey
    back = through_file(image, tmp_path / "alpha.png", "RGBA")
    assert back.mode == "RGB"
    assert close(back.getpixel((10, 40)), (255, 255, 255))
    assert close(back.getpixel((48, 40)), (0, 0, 200))
    assert close(back.getpixel((48, 8)), (127, 127, 127))
    assert image.mode == "RGBA"  # the given image is left as it was


def test_grey_with_alpha_stays_grey():
    image = Image.new("LA", (32, 32), (40, 255))
    image.paste((0, 0), (0, 0, 16, 32))
    back = decode(PictureViewCard.pil2src(image))
    assert back.mode == "L"
    assert close(back.getpixel((4, 4)), 255) and close(back.getpixel((24, 4)), 40)


def test_palettes(tmp_path):
    image = Image.new("P", (40, 20))
    image.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0])
    image.paste(1, (0, 0, 20, 20))
    image.paste(2, (20, 0, 40, 20))
    back = through_file(image, tmp_path / "palette.png", "P")
    assert back.mode == "RGB"
    assert close(back.getpixel((5, 10)), (255, 0, 0), 20) and close(back.getpixel((35, 10)), (0, 255, 0), 20)

    back = through_file(image, tmp_path / "transparent.gif", "P", transparency=1)
    assert close(back.getpixel((5, 10)), (255, 255, 255)) and close(back.getpixel((35, 10)), (0, 255, 0), 20)


def test_sixteen_bit_grey(tmp_path):
    levels = [0, 300, 20000, 40000, 65535]
    row = [level for level in levels for _ in range(10)]
    image = Image.frombytes("I;16", (50, 10), struct.pack("<500H", *(row * 10)))
    back = through_file(image, tmp_path / "deep.png", "I;16")
    assert back.mode == "L"
    for i, level in enumerate(levels):
        assert close(back.getpixel((i * 10 + 5, 5)), level // 256, 3)


@pytest.mark.parametrize("mode", ["I", "F"])
def test_modes_of_unknown_range_pass_the_save_error_on(mode):
    with pytest.raises(OSError, match=f"cannot write mode {mode} as JPEG"):
        PictureViewCard.pil2src(Image.new(mode, (4, 4)))


def test_a_large_image():
    image = Image.frombytes("RGB", (3000, 2000), os.urandom(3000 * 2000 * 3))
    url = PictureViewCard.pil2src(image)
    assert url == by_hand(image)
    assert decode(url).size == (3000, 2000)


def test_the_image_library_is_not_loaded_with_the_module():
    code = "import sys, quorvel.fields.common.picture_view; print('PIL' in sys.modules)"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "False"


# ---------------------------------------------------------------------------
# The card
# ---------------------------------------------------------------------------


def test_fields_and_output():
    assert [(f.name, f.default) for f in dataclasses.fields(PictureViewCard)] == [
        ("name", dataclasses.MISSING), ("src", None), ("sx", dataclasses.MISSING),
        ("use_socketio_support", False), ("use_centrifuge_support", False), ("use_mitt_support", False),
        ("centrifuge_channel", None),
    ]
    card = PictureViewCard("pic")
    out = card.generate()
    assert out["card"] == "PictureViewCard"
    assert list(out["data"].items()) == [
        ("name", "pic"), ("src", None), ("sx", {}), ("useSocketioSupport", False), ("useCentrifugeSupport", False),
        ("useMittSupport", False), ("centrifugeChannel", None),
    ]
    assert out["data"]["sx"] is card.sx
    assert PictureViewCard.__doc__.startswith("PictureViewCard(name: str, src: Optional[str] = None")
    assert not isinstance(card, InputCard) and card.children() == [card]


def test_styles_are_new_for_every_card():
    a, b = PictureViewCard("a"), PictureViewCard("b")
    a.sx["width"] = 1
    assert b.sx == {}


def test_subtype_output_keeps_the_fixed_name():
    @dataclasses.dataclass
    class Framed(PictureViewCard):
        frame: str = "gold"

    out = Framed("f").generate()
    assert out["card"] == "PictureViewCard" and "frame" not in out["data"]


def test_pimage():
    card = pimage("https://example.org/a.png")
    assert type(card) is PictureViewCard and card.name == "" and card.src == "https://example.org/a.png"
    assert card.sx is None and card.generate()["data"]["sx"] is None
    style = {"width": 10}
    named = pimage("u", style, "n")
    assert named.sx is style and named.name == "n"
    assert pimage(src="u", name="k", sx={}) == PictureViewCard("k", src="u", sx={})


def test_update_event():
    card = PictureViewCard("pic", src="/old.png", use_centrifuge_support=True)
    url = PictureViewCard.pil2src(gradient("RGB"))
    event = card.create_update_event(url)
    assert event.event == "qorupdate_pic" and event.data == {"src": url}
    assert card.generate()["data"]["src"] == "/old.png"
    assert card.create_update_event(src=None).data == {"src": None}


def test_update_event_needs_a_flag():
    card = PictureViewCard("pic")
    with pytest.raises(RuntimeError) as err:
        card.create_update_event("x")
    assert str(err.value) == NO_FLAG
    events = card.get_supported_events()
    assert events == ["update"] and card.get_supported_events() is not events


def test_filled_by_name():
    page = BoxCard(PictureViewCard("pic"), name="page")
    assert page.fill({"pic": {"src": "/new.png"}})["content"]["data"]["src"] == "/new.png"
    assert page.child.src is None
