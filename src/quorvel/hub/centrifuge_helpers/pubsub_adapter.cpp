// Socket.IO's emit(event, data, to) over a Centrifugo server: each emitted event is one
// publication, through the caller's server-API client, on the channel named after the
// event and its recipient.
#include <quorvel/core.hpp>
using namespace quorvel;

namespace {

const char *WRAPPER_DOC = "Offers the emit of a Socket.IO server over a Centrifugo server-API client.";
const char *EMIT_DOC =
    "Publish data on the channel named after the event and the recipient (\"None\" when there is none).";

// Process-lifetime objects (leaked references).
PyObject *G;             // the module's globals
PyObject *REQUEST_KEYS;  // ("channel", "data")
PyObject *S_cio, *S_publish, *S_PublishRequest;

nb::object init(const Call &c) {
    nb::setattr(c[0], S_cio, c[1]);
    return nb::none();
}

Coro emit_body(nb::handle self, nb::handle name, nb::handle data, nb::handle to) {
    nb::object awaitable;
    {
        nb::object channel = check(PyUnicode_FromFormat("%U_%S", name.ptr(), to.ptr()));
        PyObject *cls = PyDict_GetItemWithError(G, S_PublishRequest);
        if (!cls) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'PublishRequest' is not defined");
            raise_current();
        }
        PyObject *values[2] = {channel.ptr(), data.ptr()};
        nb::object request = check(PyObject_Vectorcall(cls, values, 0, REQUEST_KEYS));
        nb::object cio = nb::getattr(self, S_cio);
        awaitable = check(PyObject_CallMethodOneArg(cio.ptr(), S_publish, request.ptr()));
    }
    nb::object result = co_await await(std::move(awaitable));
    co_return result;
}

nb::object emit(const Call &c) {
    nb::handle name = c[1], to = c[3];
    // Centrifugo reads the text before the first ":" as the channel's namespace: the
    // recipient may not choose one that the event name leaves open.
    if (!to.is_none() && PyUnicode_FindChar(name.ptr(), ':', 0, PY_SSIZE_T_MAX, 1) == -1) {
        Py_ssize_t at = PyUnicode_FindChar(to.ptr(), ':', 0, PY_SSIZE_T_MAX, 1);
        if (at >= 0) {
            nb::object prefix = check(PyUnicode_Substring(to.ptr(), 0, at));
            raise(PyExc_ValueError, "recipient %R would place the channel in the namespace '%U_%U'", to.ptr(),
                  name.ptr(), prefix.ptr());
        }
    }
    nb::tuple roots = nb::make_tuple(c[0], name, c[2], to);
    return make_coroutine(emit_body(roots[0], roots[1], roots[2], roots[3]), "emit", "SIOLikeWrapper.emit", roots);
}

}  // namespace

QUORVEL_MODULE(pubsub_adapter, m) {
    G = Py_NewRef(m.globals().ptr());
    S_cio = intern("cio").release().ptr();
    S_publish = intern("publish").release().ptr();
    S_PublishRequest = intern("PublishRequest").release().ptr();
    REQUEST_KEYS = nb::make_tuple(nb::str("channel"), nb::str("data")).release().ptr();

    m.import("cent", "AsyncClient");
    m.import("cent", "PublishRequest");

    Record(m, "SIOLikeWrapper")
        .dataclass(false)
        .doc(WRAPPER_DOC)
        .annotate("cio", "AsyncClient")
        .method({"__init__", {Param("self"), Param("cio", "AsyncClient")}, init, "None"})
        .async_method({"emit",
                       {Param("self"), Param("name", "str", Check::Str), Param("data", "Any"),
                        Param("to", "str", Check::Str).def_none()},
                       emit, "Any", EMIT_DOC})
        .build();
}
