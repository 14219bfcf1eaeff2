// The walks, generators made with the core's (quorvel/core.hpp, Gen): the element walks
// iterate_xml_recursive and apply_xml_recursive, the canvas walk iter_recursive; and the
// edits built on element walks, expand_stroke and apply_fn_to_paths.
#include "canvas.hpp"

#include <quorvel/unpack.hpp>

namespace quorvel::canvas_module {

namespace {

// iter_recursive: each split canvas, then (pre-order) one canvas for each element below
// the one it holds, each made like a split canvas of the receiver. Between steps the walk
// keeps, in `stack` (one of the generator's roots), an iterator over the canvases still to
// be handed out for each level entered.
nb::object below(nb::handle self, nb::handle split) {
    // Canvases for the child elements of the one element that `split` holds.
    nb::object root = call_method(split, "to_etree");
    nb::list out;
    for (nb::handle element : root)
        for (nb::handle child : element) out.append(with_body(self, et_write(child)));
    return out;
}

nb::object next_canvas(nb::handle canvas, nb::handle stack) {
    nb::list levels = nb::borrow<nb::list>(stack);
    while (size_t n = levels.size()) {
        PyObject *next = PyIter_Next(levels[n - 1].ptr());
        if (!next) {
            if (PyErr_Occurred()) raise_current();
            check(PyList_SetSlice(levels.ptr(), (Py_ssize_t)n - 1, (Py_ssize_t)n, nullptr));
            continue;
        }
        nb::object found = nb::steal(next);
        levels.append(nb::iter(below(canvas, found)));
        return found;
    }
    return nb::object();
}

Gen canvas_walk(nb::handle canvas, nb::handle stack) {
    nb::borrow<nb::list>(stack).append(nb::iter(call_method(canvas, "split_unsafe")));
    for (nb::object item; (item = next_canvas(canvas, stack)).is_valid();) co_yield std::move(item);
}

// iterate_xml_recursive / apply_xml_recursive: pre-order walks, lazy, as generators.
// Between steps the walk keeps its state in `stack` (one of the generator's roots): for
// each level entered, (iterator over its elements, their depth); on top, for the element
// handed out last, (element, depth, descend) until its children are entered.

// The item for `element` (fn's result, or the element itself); it is remembered for its
// children.
nb::object visit(nb::handle fn, nb::handle stack, nb::handle element, nb::handle depth) {
    nb::object result, descend;
    if (fn.is_valid()) {
        std::vector<nb::object> pair = unpack(fn(element, depth), 2);
        result = std::move(pair[0]);
        descend = std::move(pair[1]);
    } else {
        result = nb::borrow(element);
        descend = nb::borrow(Py_True);
    }
    nb::borrow<nb::list>(stack).append(nb::make_tuple(element, depth, descend));
    return result;
}

nb::object next_element(nb::handle fn, nb::handle stack) {
    nb::list levels = nb::borrow<nb::list>(stack);
    while (size_t n = levels.size()) {
        nb::tuple top = nb::borrow<nb::tuple>(levels[n - 1]);
        if (top.size() == 3) {
            // The children of the element handed out last, entered as the walk goes on.
            check(PyList_SetSlice(levels.ptr(), (Py_ssize_t)n - 1, (Py_ssize_t)n, nullptr));
            if (truthy(top[2])) {
                nb::object children = nb::iter(top[0]);
                if (PyObject *first = PyIter_Next(children.ptr())) {
                    nb::object held = nb::steal(first);
                    nb::object depth = top[1] + nb::int_(1);
                    levels.append(nb::make_tuple(children, depth));
                    return visit(fn, stack, held, depth);
                }
                if (PyErr_Occurred()) raise_current();
            }
            continue;
        }
        if (PyObject *next = PyIter_Next(top[0].ptr())) {
            nb::object held = nb::steal(next);
            return visit(fn, stack, held, top[1]);
        }
        if (PyErr_Occurred()) raise_current();
        check(PyList_SetSlice(levels.ptr(), (Py_ssize_t)n - 1, (Py_ssize_t)n, nullptr));
    }
    return nb::object();
}

Gen element_walk(nb::handle element, nb::handle depth, nb::handle stack, nb::handle fn) {
    co_yield visit(fn, stack, element, depth);
    for (nb::object item; (item = next_element(fn, stack)).is_valid();) co_yield std::move(item);
}

nb::object xml_walk(nb::handle element, nb::handle fn, nb::handle depth) {
    const char *name = fn.is_valid() ? "apply_xml_recursive" : "iterate_xml_recursive";
    nb::tuple roots = fn.is_valid() ? nb::make_tuple(element, depth, nb::list(), fn)
                                    : nb::make_tuple(element, depth, nb::list());
    return make_generator(element_walk(roots[0], roots[1], roots[2], fn.is_valid() ? nb::handle(roots[3]) : nb::handle()),
                          name, name, roots);
}

}  // namespace

nb::object iter_recursive(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[0], nb::list());
    return make_generator(canvas_walk(roots[0], roots[1]), "iter_recursive", "VectorCanvas.iter_recursive", roots);
}

nb::object iterate_xml_recursive(const Call &c) { return xml_walk(c[0], nb::handle(), c[1]); }
nb::object apply_xml_recursive(const Call &c) { return xml_walk(c[0], c[1], c[2]); }

nb::object expand_stroke(const Call &c) {
    double k = as_double(c[1]);
    return new_canvas(svg_expand_stroke(content_of(c[0]), k));
}

nb::object apply_fn_to_paths(const Call &c) {
    nb::object parse_path = nb::module_::import_("svgpathtools").attr("parse_path");
    nb::object root = et_parse(content_of(c[0]));
    nb::object walk = xml_walk(root, nb::handle(), nb::int_(0));
    nb::str path_tag("path"), d_key("d");
    for (nb::handle element : walk) {
        if (!element.attr("tag").equal(path_tag)) continue;
        nb::object d = element.attr("attrib")[d_key];
        nb::object changed = c[1](parse_path(d));
        nb::object text = call_method(changed, "d");
        call_method(element, "set", d_key, text);
    }
    return new_canvas(et_write(root));
}

}  // namespace quorvel::canvas_module
