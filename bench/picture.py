"""PictureViewCard.pil2src against Pillow's save and Base64 by hand.

    python bench/picture.py [--width N] [--height N] [--rounds N] [--quick]

The baseline writes the image as JPEG into a BytesIO and builds the same data URL in
Python: prefix + base64.b64encode(stream.getvalue()).decode(). Both routes save the same
image with the same encoder; pil2src reads the saved bytes in place and writes the Base64
text straight into the result. Both are timed in rotated rounds, their outputs checked
equal, for the whole call and for the part after the save (the URL from the saved
bytes), beside the floors measured in the same run: the JPEG save alone, and one memory
copy of the data URL's text. Then the peak of memory allocated through Python on each route.
"""

import base64
import io
import tracemalloc

from _rounds import Table, arguments, baseline, compare, floor, ours, parse
from PIL import Image

from quorvel.fields.common.picture_view import PictureViewCard

PREFIX = "data:image/jpeg;charset=utf-8;base64, "


def photo(width, height):
    """A photo-like picture: smooth colour ramps with grain, so JPEG has work to do."""
    size = (width, height)
    red = Image.linear_gradient("L").resize(size)
    green = Image.effect_noise(size, 48)
    blue = Image.radial_gradient("L").resize(size)
    return Image.merge("RGB", [red, green, blue])


def by_hand(image):
    stream = io.BytesIO()
    image.save(stream, "JPEG")
    return PREFIX + base64.b64encode(stream.getvalue()).decode("utf-8")


class Saved:
    """Saves bytes encoded before, so that the part after the save is measured alone."""

    def __init__(self, data):
        self.data = data

    def save(self, stream, fmt):
        stream.write(self.data)


def url_by_hand(saved):
    stream = io.BytesIO()
    saved.save(stream, "JPEG")
    return PREFIX + base64.b64encode(stream.getvalue()).decode("utf-8")


def peak_bytes(fn, arg):
    tracemalloc.start()
    tracemalloc.reset_peak()
    result = fn(arg)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return peak


def main():
    parser = arguments(__doc__, rounds=15)
    parser.add_argument("--width", type=int, default=4000)
    parser.add_argument("--height", type=int, default=3000)
    args = parse(parser, quick=dict(width=800, height=600, rounds=5))

    image = photo(args.width, args.height)
    stream = io.BytesIO()
    image.save(stream, "JPEG")
    saved = Saved(stream.getvalue())
    print(f"image {args.width}x{args.height} RGB, JPEG {len(saved.data) / 1e6:.2f} MB, "
          f"data URL {(len(PREFIX) + (len(saved.data) + 2) // 3 * 4) / 1e6:.2f} MB")

    def encode():
        out = io.BytesIO()
        image.save(out, "JPEG")
        return out

    url_text = bytearray(url_by_hand(saved).encode())
    table = Table("PictureViewCard.pil2src (ratio < 1: ours faster)")
    compare("whole call", [
        ours("pil2src", lambda: PictureViewCard.pil2src(image)),
        baseline("save into BytesIO + base64.b64encode by hand", lambda: by_hand(image)),
        floor("the JPEG save alone", encode),
    ], args.rounds, table=table)
    compare("after the save (the URL from the saved bytes)", [
        ours("pil2src", lambda: PictureViewCard.pil2src(saved)),
        baseline("BytesIO + base64.b64encode by hand", lambda: url_by_hand(saved)),
        floor("one memory copy of the URL text", lambda: bytes(url_text)),
    ], args.rounds * 4, table=table)
    ours_peak, theirs_peak = peak_bytes(PictureViewCard.pil2src, saved), peak_bytes(url_by_hand, saved)
    print(f"peak memory after the save: pil2src {ours_peak / 1e6:8.2f} MB   by hand {theirs_peak / 1e6:8.2f} MB"
          f"   ratio {ours_peak / theirs_peak:.3f}")


if __name__ == "__main__":
    main()
