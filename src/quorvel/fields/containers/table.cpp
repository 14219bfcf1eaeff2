// TableCard: tabular data of text and card cells, filled from data frames, with row
// events for the frontend; and process_cell, which normalises data-frame cells.
#include <quorvel/core.hpp>
#include <quorvel/shapes.hpp>

#include <cmath>

using namespace quorvel;

namespace {

static const char *const TABLE_DOC = R"(
    Represents a table in the frontend: one or more header rows, body rows whose cells are
    text or nested cards, an optional link address per body row, style settings and the
    realtime settings through which row events reach the frontend.

    Fields:
        name (str, required):
            Identifier of the table: the frontend's element id and reference, the key under
            which lookup by name finds the table, and the suffix of its event names.

        headers (List[List[Union[str, Card]]], default empty list):
            Header rows; several rows form a multi-level header. Each cell is text or a card.

        rows (List[List[Union[str, Card]]], default empty list):
            The body of the table, row by row. Each cell is text or a card; numbers and other
            values are sent as numbers or text the frontend can show.

        row_urls (List[Optional[str]], default empty list):
            One link address per body row, relative or absolute; clicking a row goes there.
            None means the row has no link.

        sx (dict, default empty dict):
            Style properties of the whole card, handed to the frontend unchanged.

        sxMap (Dict[str, Any], default empty dict):
            Style properties per part of the table: "row", "cell" and "table".

        use_socketio_support, use_centrifuge_support, use_mitt_support (bool, default False):
            Realtime flags; at least one must be set for the table to create events.

        centrifuge_channel (Optional[str], default None):
            Realtime channel name.

    Methods:
        set_df(df, column_with_urls=None): fill headers, rows and row_urls from a pandas
            DataFrame; multi-level column labels give one header row per level, and the
            column named by column_with_urls becomes row_urls instead of a column.
        create_add_row_event(row, url=None), create_insert_row_event(idx, row, url=None),
        create_del_row_event(idx), create_clear_event(): events that tell the frontend to add,
            insert or delete a row or to remove all rows; the card itself is not changed.
        get_supported_events(): ["addrow", "insertrow", "delrow"].

    Output example:
        TableCard(name="users", headers=[["Name", "Age"]], rows=[["Alice", "30"]]).generate()
        == {"card": "TableCard", "data": {"name": "users", "headers": [["Name", "Age"]],
            "rows": [["Alice", "30"]], "rowUrls": [], "sx": {}, "sxMap": {},
            "useSocketioSupport": False, "useCentrifugeSupport": False, "useMittSupport": False,
            "centrifugeChannel": None}}

    Data-frame example:
        df = pd.DataFrame({"Name": ["Alice", "Bob"], "Age": [30, 25],
                           "profile_url": ["/user/alice", "/user/bob"]})
        table = TableCard(name="users")
        table.set_df(df, column_with_urls="profile_url")
        # headers [["Name", "Age"]], rows [["Alice", "30"], ["Bob", "25"]],
        # row_urls ["/user/alice", "/user/bob"]
    )";

// The module's globals (the module lives as long as the process).
nb::handle G;

// Library objects the cell rules test against; null when the library is not loaded.
// Leaked references: they live as long as the process.
struct Libs {
    PyObject *np_int64 = nullptr, *np_int32 = nullptr, *np_integer = nullptr, *np_floating = nullptr,
             *np_bool = nullptr, *np_dtype = nullptr;
    PyObject *pd_isna = nullptr, *pd_multi_index = nullptr, *pd_timestamp = nullptr, *pd_timedelta = nullptr;
    PyObject *s_generate = nullptr, *s_empty = nullptr;
};
Libs *L = nullptr;

bool instance_of(PyObject *v, PyObject *type) { return type && PyObject_TypeCheck(v, (PyTypeObject *)type); }

// pandas as the module loaded it; a name error when it could not be loaded.
nb::object pandas() {
    PyObject *pd = PyDict_GetItemString(G.ptr(), "pd");
    if (!pd) raise(PyExc_NameError, "name '%s' is not defined", "pd");
    return nb::borrow(pd);
}

nb::object empty_text() { return nb::borrow(L->s_empty); }

// pandas' missing-value test of one value; a value for which it answers with a
// collection (an array held in a cell) is no missing value.
bool is_missing(PyObject *v) {
    nb::object r = check(PyObject_CallOneArg(L->pd_isna, v));
    if (r.ptr() == Py_True) return true;
    if (r.ptr() == Py_False) return false;
    return instance_of(r.ptr(), L->np_bool) && truthy(r);
}

// ---------------------------------------------------------------------------
// process_cell
// ---------------------------------------------------------------------------

nb::object process(PyObject *v) {
    if (PyList_Check(v)) {
        RecursionGuard guard(" while processing a cell");
        nb::object out = check(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(v, i));
            check(PyList_Append(out.ptr(), process(item.ptr()).ptr()));
        }
        return out;
    }
    pandas();
    // Values whose missing-value test is known without asking pandas.
    if (v == Py_None) return empty_text();
    if (PyUnicode_Check(v)) return nb::borrow(v);
    if (PyLong_Check(v) || instance_of(v, L->np_int64) || instance_of(v, L->np_int32)) return text_of(v);
    // pandas' missing date and duration is its own type, never a Timestamp or Timedelta.
    PyObject *t = (PyObject *)Py_TYPE(v);
    if (instance_of(v, L->np_integer) || instance_of(v, L->np_bool) || t == L->pd_timestamp || t == L->pd_timedelta)
        return nb::borrow(v);
    if (PyFloat_Check(v) || instance_of(v, L->np_floating)) {
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) raise_current();
        if (std::isnan(d)) return empty_text();
        if (std::isfinite(d)) return nb::borrow(v);
    }
    if (is_missing(v)) return empty_text();
    return nb::borrow(v);
}

nb::object process_cell(const Call &c) { return process(c[0].ptr()); }

// ---------------------------------------------------------------------------
// Output of cells
// ---------------------------------------------------------------------------

// A float as a frontend can show it: a number, or text where JSON has no number.
nb::object shown_float(PyObject *v) {
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    if (std::isnan(d)) return empty_text();
    if (!std::isfinite(d)) return nb::str(d > 0 ? "inf" : "-inf");
    return PyFloat_CheckExact(v) ? nb::borrow(v) : check(PyFloat_FromDouble(d));
}

// A cell that is neither text nor a card: numbers stay numbers, missing values become
// the empty text and everything else its text form.
nb::object shown_value(PyObject *v) {
    if (v == Py_None) return empty_text();
    if (PyBool_Check(v) || instance_of(v, L->np_bool)) return text_of(v);
    if (PyLong_CheckExact(v)) return nb::borrow(v);
    if (PyLong_Check(v) || instance_of(v, L->np_integer)) return check(PyNumber_Long(v));
    if (PyFloat_Check(v)) return shown_float(v);
    if (instance_of(v, L->np_floating)) return shown_float(check(PyNumber_Float(v)).ptr());
    if (L->pd_isna && is_missing(v)) return empty_text();
    return text_of(v);
}

// The cell rule: text unchanged, a card (anything with generate()) by its output.
nb::object cell_output(PyObject *cell) {
    if (PyUnicode_Check(cell)) return nb::borrow(cell);
    PyTypeObject *t = Py_TYPE(cell);
    bool plain = cell == Py_None || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type;
    if (!plain && type_lookup(t, L->s_generate)) return generate_child(cell);
    return shown_value(cell);
}

// The output lists grow by appending: a card cell runs code of its own, which must never
// meet a list with empty slots.
nb::object row_output(PyObject *row) {
    nb::object cells = check(PySequence_Fast(row, "a table row must be a sequence of cells"));
    nb::object out = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(cells.ptr()); ++i) {
        nb::object cell = nb::borrow(PySequence_Fast_GET_ITEM(cells.ptr(), i));
        check(PyList_Append(out.ptr(), cell_output(cell.ptr()).ptr()));
    }
    return out;
}

nb::object rows_output(PyObject *rows) {
    nb::object all = check(PySequence_Fast(rows, "table rows must be a sequence of rows"));
    nb::object out = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(all.ptr()); ++i) {
        nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(all.ptr(), i));
        check(PyList_Append(out.ptr(), row_output(row.ptr()).ptr()));
    }
    return out;
}

// The "data" keys in order, the field each comes from, and whether it holds rows of cells.
struct DataEntry {
    const char *key, *field;
    bool cells;
};
const DataEntry DATA[] = {{"name", "name", false},
                          {"headers", "headers", true},
                          {"rows", "rows", true},
                          {"rowUrls", "row_urls", false},
                          {"sx", "sx", false},
                          {"sxMap", "sxMap", false},
                          {"useSocketioSupport", "use_socketio_support", false},
                          {"useCentrifugeSupport", "use_centrifuge_support", false},
                          {"useMittSupport", "use_mitt_support", false},
                          {"centrifugeChannel", "centrifuge_channel", false}};

nb::object generate(const Call &c) {
    OutputScope scope;
    static PyObject *names = nullptr;  // (key, field) pairs, interned; leaked
    if (!names) {
        nb::list l;
        for (auto &e : DATA) l.append(nb::make_tuple(intern(e.key), intern(e.field)));
        names = nb::tuple(l).release().ptr();
    }
    nb::object data = check(PyDict_New());
    for (size_t i = 0; i < sizeof DATA / sizeof *DATA; ++i) {
        PyObject *pair = PyTuple_GET_ITEM(names, i);
        nb::object v = check(PyObject_GetAttr(c[0].ptr(), PyTuple_GET_ITEM(pair, 1)));
        if (DATA[i].cells) v = rows_output(v.ptr());
        check(PyDict_SetItem(data.ptr(), PyTuple_GET_ITEM(pair, 0), v.ptr()));
    }
    nb::dict out;
    out["card"] = "TableCard";
    out["data"] = data;
    return out;
}

// ---------------------------------------------------------------------------
// Filling from a data frame
// ---------------------------------------------------------------------------

// The cells of one column, in row order, as the frame gives each of them: NumPy scalars
// where the frame keeps a NumPy array, pandas' own scalars where it keeps a pandas array
// (dates, durations, nullable and categorical data).
nb::object column_cells(nb::handle frame, Py_ssize_t j, Py_ssize_t n) {
    nb::object col = frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
    nb::object dtype = col.attr("dtype");
    nb::object values;
    if (instance_of(dtype.ptr(), L->np_dtype)) {
        nb::str kind = nb::borrow<nb::str>(dtype.attr("kind"));
        if (!kind.equal(nb::str("M")) && !kind.equal(nb::str("m"))) values = col.attr("to_numpy")();
    }
    if (!values.is_valid()) values = col.attr("array");
    nb::object cells = check(PySequence_List(values.ptr()));
    if (PyList_GET_SIZE(cells.ptr()) != n)
        raise(PyExc_ValueError, "column %zd gives %zd cells for %zd rows", j, PyList_GET_SIZE(cells.ptr()), n);
    return cells;
}

nb::object set_df(const Call &c) {
    OutputScope scope;  // the rows are new lists without cycles, like an output
    nb::handle self = c[0], label = c[2];
    nb::object frame = nb::borrow(c[1]);
    nb::object urls;  // the URL column's cells, when one is named
    if (!label.is_none()) {
        nb::list selection;
        selection.append(label);
        nb::object url_frame = frame[selection];
        nb::dict kw;
        kw["columns"] = selection;
        frame = frame.attr("drop")(**kw);
        Py_ssize_t width = nb::len(nb::object(url_frame.attr("columns")));
        if (width != 1)
            raise(PyExc_ValueError, "column_with_urls %R names %zd columns; it must name exactly one", label.ptr(),
                  width);
        urls = column_cells(url_frame, 0, nb::len(url_frame));
    }
    pandas();  // the libraries are needed from here on
    nb::object columns = frame.attr("columns");
    nb::list headers;
    int multi = PyObject_IsInstance(columns.ptr(), L->pd_multi_index);
    if (multi < 0) raise_current();
    if (multi) {
        Py_ssize_t levels = nb::cast<Py_ssize_t>(columns.attr("nlevels"));
        for (Py_ssize_t k = 0; k < levels; ++k) headers.append(nb::list());
        for (nb::handle column : columns) {
            for (Py_ssize_t k = 0; k < levels; ++k) {
                nb::object part = column[nb::int_(k)];
                nb::handle level = headers[k];
                int seen = PySequence_Contains(level.ptr(), part.ptr());
                if (seen < 0) raise_current();
                if (!seen) check(PyList_Append(level.ptr(), part.ptr()));
            }
        }
    } else {
        headers.append(columns.attr("tolist")());
    }
    nb::setattr(self, "headers", headers);

    Py_ssize_t n = nb::len(frame), width = nb::len(columns);
    // Filled column by column; every slot holds none until its cell is in (processing a
    // cell can run code of its own, which must never meet an empty slot).
    nb::object rows = check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *row = PyList_New(width);
        if (!row) raise_current();
        for (Py_ssize_t j = 0; j < width; ++j) PyList_SET_ITEM(row, j, Py_NewRef(Py_None));
        PyList_SET_ITEM(rows.ptr(), i, row);
    }
    for (Py_ssize_t j = 0; j < width; ++j) {
        nb::object cells = column_cells(frame, j, n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *cell = process(PyList_GET_ITEM(cells.ptr(), i)).release().ptr();
            check(PyList_SetItem(PyList_GET_ITEM(rows.ptr(), i), j, cell));
        }
    }
    nb::setattr(self, "rows", rows);

    nb::object row_urls = check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(row_urls.ptr(), i, Py_NewRef(urls.is_valid() ? PyList_GET_ITEM(urls.ptr(), i) : Py_None));
    nb::setattr(self, "row_urls", row_urls);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Row events
// ---------------------------------------------------------------------------

nb::object event(nb::handle self, const char *name, nb::handle payload = nb::handle()) {
    if (!payload.is_valid()) return call_method(self, "create_event", nb::str(name));
    return call_method(self, "create_event", nb::str(name), payload);
}

nb::object create_add_row_event(const Call &c) {
    nb::dict payload;
    payload["row"] = row_output(c[1].ptr());
    payload["url"] = c[2];
    return event(c[0], "addrow", payload);
}

nb::object create_clear_event(const Call &c) { return event(c[0], "clear"); }

nb::object create_insert_row_event(const Call &c) {
    nb::dict payload;
    payload["row"] = row_output(c[2].ptr());
    payload["url"] = c[3];
    payload["idx"] = c[1];
    return event(c[0], "insertrow", payload);
}

// Load NumPy, then pandas; either may be missing.
void load_libraries(Module &m) {
    try {
        m.import_module("numpy", "np");
        m.import_module("pandas", "pd");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    L = new Libs();
    L->s_generate = intern("generate").release().ptr();
    L->s_empty = nb::str("").release().ptr();
    if (PyObject *np = PyDict_GetItemString(G.ptr(), "np")) {
        nb::handle h(np);
        auto keep = [&](const char *name) { return nb::object(h.attr(name)).release().ptr(); };
        L->np_int64 = keep("int64");
        L->np_int32 = keep("int32");
        L->np_integer = keep("integer");
        L->np_floating = keep("floating");
        L->np_bool = keep("bool_");
        L->np_dtype = keep("dtype");
    }
    if (PyObject *pd = PyDict_GetItemString(G.ptr(), "pd")) {
        nb::handle h(pd);
        auto keep = [&](const char *name) { return nb::object(h.attr(name)).release().ptr(); };
        L->pd_isna = keep("isna");
        L->pd_multi_index = keep("MultiIndex");
        L->pd_timestamp = keep("Timestamp");
        L->pd_timedelta = keep("Timedelta");
    }
}

}  // namespace

QUORVEL_MODULE(table, m) {
    G = m.globals();
    G.inc_ref();
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    m.import("quorvel.hookwire", "SocketIOEvent");
    load_libraries(m);

    const char *cells = "List[List[Union[str, Card]]]";
    PyObject *list = (PyObject *)&PyList_Type, *dict = (PyObject *)&PyDict_Type;
    Record table(m, "TableCard");
    table.bases({Card})
        .doc(TABLE_DOC)
        .add(field("name", "str"))
        .add(field_factory("headers", cells, list))
        .add(field_factory("rows", cells, list))
        .add(field_factory("row_urls", "List[Optional[str]]", list))
        .add(field_factory("sx", "dict", dict))
        .add(field_factory("sxMap", "Dict[Literal['row', 'cell', 'table'], Any]", dict));
    realtime_fields(table)
        .method({"set_df",
                 {Param("self"), Param("df", "pd.DataFrame"),
                  Param("column_with_urls", "Optional[str]", Check::Str).def_none()},
                 set_df, "None",
                 "Fill headers, rows and row_urls from a data frame; the column named by column_with_urls "
                 "gives the row addresses."})
        // The event builders carry no documentation: agent tools describe them by their names.
        .method(supported_events({"addrow", "insertrow", "delrow"},
                                 "The names of the row events the table announces."))
        .method({"create_add_row_event",
                 {Param("self"), Param("row", "List[Union[str, Card]]", Check::List),
                  Param("url", "Optional[str]", Check::Str).def_none()},
                 create_add_row_event, "SocketIOEvent"})
        .method(event_of("create_del_row_event", "delrow", {Param("idx", "int", Check::Int)}))
        .method({"create_clear_event", {Param("self")}, create_clear_event, "SocketIOEvent"})
        .method({"create_insert_row_event",
                 {Param("self"), Param("idx", "int", Check::Int), Param("row", "List[Union[str, Card]]", Check::List),
                  Param("url", "Optional[str]", Check::Str).def_none()},
                 create_insert_row_event, "SocketIOEvent"})
        .method({"generate", {Param("self")}, generate, "Dict[str, Any]",
                 "The output: the name, the header and body rows with each card cell as its output, the row "
                 "addresses, the styles and the realtime settings."})
        .build();

    m.function({"process_cell", {Param("value", "Any")}, process_cell, "Any",
                "A data-frame cell as a table shows it: lists cell by cell, missing values as empty text, "
                "integers as text, anything else unchanged."});
}
