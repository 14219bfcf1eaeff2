// PictureViewCard: an image shown by its address; pil2src turns an in-memory image into
// a JPEG data URL, pimage makes a ready card.
#include <quorvel/core.hpp>
#include <quorvel/data_url.hpp>
#include <quorvel/shapes.hpp>


using namespace quorvel;

static const char *const JPEG_PREFIX = "data:image/jpeg;charset=utf-8;base64, ";

// A 16-bit sample scaled to 8 bits; the image library's point() calls it once with a
// stand-in value to learn the linear map it applies to the whole image.
static nb::object eighth_bit_scale(const Call &c) {
    return check(PyNumber_Multiply(c[0].ptr(), nb::float_(1.0 / 256).ptr()));
}

// The image as JPEG can hold it. Images of the usual image library in modes that JPEG has
// no room for are converted first: transparent parts are laid over white (modes with an
// alpha band, palettes with a transparent entry), other palettes become RGB, 16-bit grey
// becomes 8-bit grey. Any other object is saved as it is.
static nb::object jpeg_ready(nb::handle im, nb::handle scale) {
    nb::object mode_obj = get_optional_attr(im, "mode");
    if (!mode_obj.is_valid() || !PyUnicode_Check(mode_obj.ptr()) || !nb::hasattr(im, "convert")) return nb::borrow(im);
    // Compared as texts, so a mode without a UTF-8 form is just another mode.
    auto is = [&](const char *name) { return PyUnicode_CompareWithASCIIString(mode_obj.ptr(), name) == 0; };
    bool alpha = is("RGBA") || is("RGBa") || is("LA") || is("La") || is("PA");
    if (is("P")) {
        nb::object info = get_optional_attr(im, "info");
        alpha = info.is_valid() && PyDict_Check(info.ptr()) &&
                PyDict_Contains(info.ptr(), nb::str("transparency").ptr()) == 1;
        if (!alpha) return call_method(im, "convert", nb::str("RGB"));
    }
    Py_ssize_t wide16 = PyUnicode_Tailmatch(mode_obj.ptr(), nb::str("I;16").ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (wide16 < 0) raise_current();
    if (wide16) {
        nb::object wide = call_method(im, "convert", nb::str("I"));
        return call_method(call_method(wide, "point", scale), "convert", nb::str("L"));
    }
    if (!alpha) return nb::borrow(im);
    bool grey = is("LA") || is("La");
    nb::object banded = call_method(im, "convert", nb::str(grey ? "LA" : "RGBA"));
    nb::object flat = call_method(banded, "convert", nb::str(grey ? "L" : "RGB"));
    nb::list inverse;
    for (int v = 255; v >= 0; --v) inverse.append(v);
    nb::object mask = call_method(call_method(banded, "getchannel", nb::str("A")), "point", inverse);
    nb::object white = grey ? nb::object(nb::int_(255)) : nb::object(nb::make_tuple(255, 255, 255));
    nb::object paste = flat.attr("paste");
    paste(white, nb::none(), mask);
    return flat;
}

// pil2src(cls, im); state: (BytesIO, scale)
static nb::object pil2src(const Call &c) {
    nb::handle st = c.state();
    nb::object image = jpeg_ready(c[1], PyTuple_GET_ITEM(st.ptr(), 1));
    nb::object stream = nb::borrow(PyTuple_GET_ITEM(st.ptr(), 0))();
    call_method(image, "save", stream, nb::str("JPEG"));
    // The written bytes are read in place: the stream's own buffer, not a copy of it.
    nb::object written = call_method(stream, "getbuffer");
    return data_url(JPEG_PREFIX, written);
}

// pimage(src, sx=None, name=""); state: PictureViewCard
static nb::object pimage(const Call &c) {
    nb::dict kw;
    kw["src"] = c[0];
    kw["sx"] = c[1];
    return c.state()(c[2], **kw);
}

QUORVEL_MODULE(picture_view, m) {
    m.import_module("base64");
    nb::object io = m.import_module("io");
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    m.import("quorvel.hookwire", "SocketIOEvent");

    FnDef scale{"eighth_bit_scale", {Param("sample")}, eighth_bit_scale, nullptr, "A 16-bit sample in 8 bits."};
    FnDef to_src{"pil2src", {Param("cls"), Param("im", "Any")}, pil2src, "str",
                 "The image as a JPEG data URL, to show as src. Transparent parts are laid over white, palettes "
                 "and 16-bit grey are converted to what JPEG holds."};
    to_src.state = nb::make_tuple(io.attr("BytesIO"), make_function(scale, m.name(), m.globals(), "PictureViewCard"));

    Record card(m, "PictureViewCard");
    card.bases({Card})
        .add(field("name", "str"))
        .add(field_none("src", "Optional[str]"))
        .add(field_factory("sx", "dict", (PyObject *)&PyDict_Type));
    nb::object PictureViewCard =
        realtime_fields(card)
            .method(Output("PictureViewCard").data(with_realtime({"name", "src", "sx"})).generate())
            .method(event_of("create_update_event", "update", {Param("src", "Any")}))
            .method(supported_events({"update"}))
            .classmethod(to_src)
            .build();

    FnDef image{"pimage",
                {Param("src", "str"), Param("sx", "Optional[dict]").def_none(), Param("name", "str").def("")},
                pimage, "PictureViewCard", "A picture card showing the image at src."};
    image.state = PictureViewCard;
    m.function(image);
}
