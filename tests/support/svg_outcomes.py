"""The outcome of an operation on a canvas, compared between the canvas and the pure-Python
reference route (svg_reference), and the operations compared."""

from quorvel.hub.svgpil.VectorCanvas import VectorCanvas

from svg_reference import Canvas


def outcome(fn, c):
    try:
        r = fn(c)
    except Exception as e:  # the same error is part of the same result
        return ("error", type(e), str(e))
    if isinstance(r, (VectorCanvas, Canvas)):
        return ("canvas", r.svg_content)
    if isinstance(r, list) and r and isinstance(r[0], (VectorCanvas, Canvas)):
        return ("canvases", [x.svg_content for x in r])
    if isinstance(r, list):
        return ("list", [tuple(map(repr, x)) if isinstance(x, tuple) else repr(x) for x in r])
    return ("value", repr(r))


OPS = {
    "text": lambda c: c.svg_content,
    "viewbox": lambda c: c.viewbox,
    "size": lambda c: c.size,
    "body": lambda c: c.get_svg_body_content() if isinstance(c, VectorCanvas) else c.body(),
    "view": lambda c: c.view(1, 2.5, 30, 40),
    "imresize": lambda c: c.imresize(200, "10cm"),
    "imstyle": lambda c: c.imstyle("fill: red; a<b & 'c'"),
    "apply_transform": lambda c: c.apply_transform("rotate(30) translate(1 2)"),
    "with_opacity": lambda c: c.with_opacity(0.3),
    "translate": lambda c: c.translate(1, -2.5),
    "retranslate": lambda c: c.retranslate(),
    "scale": lambda c: c.scale(2),
    "rescale": lambda c: c.rescale(1.5),
    "set_size": lambda c: c.set_size(300, 200),
    "rotate": lambda c: c.rotate(30),
    "rotate_fixed": lambda c: c.rotate(90, expand=False),
    "flip_horizontal": lambda c: c.flip_horizontal(),
    "flip_vertical": lambda c: c.flip_vertical(),
    "pad": lambda c: c.pad((1, 2, 3, 4)),
    "expand_stroke": lambda c: c.expand_stroke(2),
    "split": lambda c: c.split_unsafe(),
    "paste": lambda c: c.paste(c, (3, 4)),
    "concat": lambda c: type(c).concat(c, c.rotate(90)),
    "concat_vertical": lambda c: type(c).concat(c, c, "vertical"),
    "blend": lambda c: type(c).blend(c, c.scale(0.5)),
    "extreme_points": lambda c: c.get_extreme_points() if isinstance(c, VectorCanvas) else c.extreme_points(),
    "bounding_box": lambda c: c.get_bounding_box() if isinstance(c, VectorCanvas) else c.bounding_box(),
    "crop_by_bounding_box": lambda c: c.crop_by_bounding_box(),
    "twice": lambda c: c.rotate(45).rescale(0.5).flip_vertical().with_opacity(1),
}
