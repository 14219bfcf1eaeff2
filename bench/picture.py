"""PictureViewCard.pil2src against Pillow's save and Base64 by hand.

    python bench/picture.py [--width N] [--height N] [--repeat N]

The baseline writes the image as JPEG into a BytesIO and builds the same data URL in
Python: prefix + base64.b64encode(stream.getvalue()).decode(). Both routes save the same
image with the same encoder; pil2src reads the saved bytes in place and writes the Base64
text straight into the result. Prints the median times of the whole call and of the part
after the save (the URL from the saved bytes), their ratios, and the peak of memory
allocated through Python on each route.
"""

import argparse
import base64
import io
import statistics
import time
import tracemalloc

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


def median_seconds(fn, arg, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def interleaved(ours, theirs, arg, repeat):
    """Medians of both routes, measured in turns so that machine noise hits both alike."""
    a, b = [], []
    for _ in range(repeat):
        a.append(median_seconds(ours, arg, 1))
        b.append(median_seconds(theirs, arg, 1))
    return statistics.median(a), statistics.median(b)


def peak_bytes(fn, arg):
    tracemalloc.start()
    tracemalloc.reset_peak()
    result = fn(arg)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    return peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--width", type=int, default=4000)
    parser.add_argument("--height", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()

    image = photo(args.width, args.height)
    assert PictureViewCard.pil2src(image) == by_hand(image)
    stream = io.BytesIO()
    image.save(stream, "JPEG")
    saved = Saved(stream.getvalue())
    print(f"image {args.width}x{args.height} RGB, JPEG {len(saved.data) / 1e6:.2f} MB, "
          f"data URL {(len(PREFIX) + (len(saved.data) + 2) // 3 * 4) / 1e6:.2f} MB, median of {args.repeat}")

    ours, theirs = interleaved(PictureViewCard.pil2src, by_hand, image, args.repeat)
    print(f"whole call     pil2src {ours * 1e3:8.2f} ms   by hand {theirs * 1e3:8.2f} ms   ratio {ours / theirs:.3f}")
    ours, theirs = interleaved(PictureViewCard.pil2src, url_by_hand, saved, args.repeat * 4)
    print(f"after the save pil2src {ours * 1e3:8.2f} ms   by hand {theirs * 1e3:8.2f} ms   ratio {ours / theirs:.3f}")
    ours, theirs = peak_bytes(PictureViewCard.pil2src, saved), peak_bytes(url_by_hand, saved)
    print(f"peak memory    pil2src {ours / 1e6:8.2f} MB   by hand {theirs / 1e6:8.2f} MB   ratio {ours / theirs:.3f}")


if __name__ == "__main__":
    main()
