"""Real SVG documents for the canvas tests: written here, drawn with drawsvg, written by
cairo's SVG surface, and a large generated map."""

import random

NS = "http://www.w3.org/2000/svg"
XLINK = "http://www.w3.org/1999/xlink"

ICON = f"""<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<!-- Created by hand -->
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">
<svg xmlns="{NS}" xmlns:xlink="{XLINK}"
     xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
     width="24" height="24" viewBox="0 0 24 24" inkscape:version="1.0">
  <title>Home &amp; garden</title>
  <defs><linearGradient id='g1'><stop offset="0" stop-color="#fff"/></linearGradient></defs>
  <g id="layer1" inkscape:label="Layer 1" transform="translate(0.5 , 0.5)">
    <path d="M3 9l9-7 9 7v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" stroke-width="2"/>
    <polyline points="9 22 9 12 15 12 15 22"/>
    <use xlink:href="#g1" x="1"/>
  </g>
  <text x="1" y="2">a &lt; b &gt; c &#38; d &#x263A; "q" 'a'<![CDATA[ <raw> & ]]></text>
</svg>
"""

SHAPES = f"""<svg xmlns="{NS}" viewBox="-10 -10 120 80" width="240" height="160">
<rect x="0" y="0" width="10" height="20" stroke-width="1.5" fill="red"/>
<circle cx="50" cy="30" r="5" transform="scale(2)"/>
<g transform="rotate(30 50 40) translate(3,4)">
  <path d="M 10 10 C 20 20, 40 20, 50 10 S 80 0 90 10 Q 95 20 100 10 T 110 10" stroke-width="3"/>
  <path d="m 5 5 h 10 v 10 h -10 z m 20 0 l 5 5 l -5 5 z"/>
  <g transform="matrix(1 0 0 1 5 6)" stroke-width=" 2 "><rect x="-5" y="-5" width="5" height="5"/></g>
</g>
<ellipse cx="1" cy="2" rx="3" ry="4"/>
<svg x="10" y="10" xmlns="{NS}"><rect width="1" height="1"/></svg>
<g attr="tab&#9;nl&#10;cr&#13;q&quot;lt&lt;" other='single "quoted"'
   multi="line
   value"><a/></g>
</svg>"""

NESTED = "<svg width='50' height='40'>" + "".join(
    f'<g transform="translate({i},{i * 2})">' for i in range(40)
) + '<rect x="1" y="1" width="2" height="2"/><circle cx="3" cy="3" r="1"/>' + "</g>" * 40 + "</svg>"

UNICODE = f"""<svg xmlns="{NS}" viewBox="0 0 10 10">\r\n<text>Ünïcödé — ☃ 𝄞 \u00a0 x</text>\r\n<g xml:lang="en" xml:space="preserve"><path d="M0 0L1 1"/></g>\r</svg>"""


def drawn():
    import drawsvg as dw

    d = dw.Drawing(200, 100, origin="center")
    d.append(dw.Rectangle(-80, -40, 40, 30, fill="#1248ff", stroke="black", stroke_width=2))
    d.append(dw.Circle(20, 10, 15, fill="red"))
    grad = dw.LinearGradient(0, 0, 50, 0)
    grad.add_stop(0, "green")
    grad.add_stop(1, "blue")
    d.append(dw.Rectangle(30, -30, 40, 20, fill=grad))
    p = dw.Path(stroke="black", fill="none", stroke_width=1.5)
    p.M(-90, 40).C(-60, 10, -30, 70, 0, 40).Q(20, 20, 40, 40).L(60, 30).Z()
    d.append(p)
    d.append(dw.Text("Text & <more>", 8, -50, 45))
    g = dw.Group(transform="scale(0.5)")
    g.append(dw.Lines(0, 0, 10, 10, 20, 0, close=True))
    d.append(g)
    return d.as_svg()


def cairo_written(svg):
    import cairosvg

    return cairosvg.svg2svg(bytestring=svg.encode()).decode()


def big_map(target_bytes, seed=1):
    """A map-like document: regions of curved paths in nested, transformed groups."""
    rnd = random.Random(seed)
    out = [f'<?xml version="1.0"?>\n<svg xmlns="{NS}" viewBox="0 0 1000 800" width="1000" height="800">\n']
    size = 0
    region = 0
    while size < target_bytes:
        region += 1
        tx, ty = rnd.randint(0, 900), rnd.randint(0, 700)
        head = f'<g id="r{region}" transform="translate({tx},{ty})">\n'
        body = []
        for j in range(8):
            x, y = rnd.uniform(0, 90), rnd.uniform(0, 90)
            d = [f"M {x:.3f} {y:.3f}"]
            for _ in range(rnd.randint(3, 12)):
                kind = rnd.random()
                if kind < 0.4:
                    d.append(f"L {rnd.uniform(0, 100):.2f},{rnd.uniform(0, 100):.2f}")
                elif kind < 0.7:
                    d.append(" ".join(f"{rnd.uniform(-5, 5):.3f}" for _ in range(6)).join(["c ", ""]))
                else:
                    d.append(f"Q {rnd.uniform(0, 100):.1f} {rnd.uniform(0, 100):.1f} {rnd.uniform(0, 100):.1f} "
                             f"{rnd.uniform(0, 100):.1f}")
            d.append("Z")
            body.append(f'  <path class="land" d="{" ".join(d)}" fill="#{rnd.randint(0, 0xFFFFFF):06x}" '
                        f'stroke-width="{rnd.uniform(0.1, 2):.2f}"/>\n')
        body.append(f'  <circle cx="{rnd.uniform(0, 90):.2f}" cy="{rnd.uniform(0, 90):.2f}" r="2"/>\n')
        body.append(f'  <text x="5" y="5">Region {region} &amp; more</text>\n')
        chunk = head + "".join(body) + "</g>\n"
        out.append(chunk)
        size += len(chunk)
    out.append("</svg>\n")
    return "".join(out)


def documents():
    """(name, text) of the documents every differential test runs on."""
    docs = [("icon", ICON), ("shapes", SHAPES), ("nested", NESTED), ("unicode", UNICODE), ("drawn", drawn()),
            ("map", big_map(60_000))]
    docs.append(("cairo-drawn", cairo_written(drawn())))
    docs.append(("cairo-shapes", cairo_written(SHAPES)))
    return docs
