// Modules and records: Python classes declared from C++ and passed through
// dataclasses.dataclass (and dataclass_json where asked).
#include "quorvel/core.hpp"

namespace quorvel {

// Names that annotations written as text may use, as a Python module would import them.
static const char *typing_names[] = {"Any",      "Dict",     "List",     "Optional", "Union", "Tuple",
                                     "Type",     "TypeVar",  "Callable", "Literal",  "Mapping",
                                     "Sequence", "Awaitable", "ClassVar", nullptr};

// The constructor shares the module's own `__dict__` as `globals_` and does not copy it. Whatever
// `set`, `import` or `function` stores later is therefore both a module attribute and a name that
// `eval` can resolve. The typing names go in the same way, so an annotation such as
// "Optional[int]" evaluates in `Record::build`.
Module::Module(nb::module_ m) : m_(std::move(m)) {
    name_ = nb::borrow<nb::str>(m_.attr("__name__"));
    // dataclass() gives generated methods the module's globals; the module must be
    // findable under its name while its init runs.
    nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
    if (!modules.contains(name_)) modules[name_] = m_;
    globals_ = nb::borrow<nb::dict>(m_.attr("__dict__"));
    nb::object typing = nb::module_::import_("typing");
    for (const char **n = typing_names; *n; ++n) globals_[*n] = typing.attr(*n);
}

// Returns false when no earlier init was recorded in `first`. Otherwise it fills `m` from that
// dictionary and returns true, so both module objects hold the very same classes and functions.
bool init_again(nb::module_ m, PyObject *first) {
    if (!first) return false;
    static const char *own[] = {"__name__", "__spec__", "__loader__", "__package__", "__file__", "__cached__", nullptr};
    PyObject *d = PyModule_GetDict(m.ptr());
    if (d == first) return true;  // importlib.reload: the same module again
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(first, &pos, &k, &v)) {
        bool skip = false;
        // The new module keeps the identity attributes it already has; a zero comparison means the
        // key is one of them.
        for (const char **n = own; *n && !skip; ++n) skip = PyUnicode_CompareWithASCIIString(k, *n) == 0;
        // Writing to `d` while walking `first` is sound only because the two were shown to be
        // different dictionaries above.
        if (!skip) check(PyDict_SetItem(d, k, v));
    }
    return true;
}

// `PyModule_GetDict` gives a borrowed reference, so a strong one is taken for `init_again` to read
// later.
void init_done(nb::module_ m, PyObject *&first) { first = Py_NewRef(PyModule_GetDict(m.ptr())); }

nb::object Module::import(const char *module, const char *name, const char *alias) {
    nb::object v = import_attr(module, name);
    globals_[alias ? alias : name] = v;
    return v;
}

nb::object Module::import_module(const char *module, const char *alias) {
    nb::object v = nb::module_::import_(module);
    // Without an alias, a dotted module is stored under its whole dotted text, which no expression
    // passed to `eval` can name; pass an alias for those.
    globals_[alias ? alias : module] = v;
    return v;
}

void Module::set(const char *name, nb::handle value) { globals_[name] = value; }

nb::object Module::get(const char *name) const { return globals_[name]; }

nb::object Module::function(const FnDef &def) {
    nb::object f = make_function(def, name_, globals_);
    globals_[def.name] = f;
    return f;
}

nb::object Module::eval(const char *expr) const {
    static PyObject *builtin_eval = nullptr;
    // The reference is released into a static pointer and kept for the life of the process, so the
    // import happens once.
    if (!builtin_eval) builtin_eval = import_attr("builtins", "eval").release().ptr();
    return check(PyObject_CallFunction(builtin_eval, "sO", expr, globals_.ptr()));
}

FieldDef field(const char *name, const char *annotation) { return FieldDef{name, annotation}; }

FieldDef field(const char *name, const char *annotation, nb::handle default_value) {
    FieldDef f{name, annotation};
    f.kind = FieldDef::Default;
    f.value = nb::borrow(default_value);
    return f;
}

FieldDef field_none(const char *name, const char *annotation) { return field(name, annotation, Py_None); }

// The factory is called for each new instance, so a list or dict made by it is not shared between
// instances, as a single default value would be.
FieldDef field_factory(const char *name, const char *annotation, nb::handle factory) {
    FieldDef f{name, annotation};
    f.kind = FieldDef::Factory;
    f.value = nb::borrow(factory);
    return f;
}

Record::Record(Module &m, const char *name) : m_(m), name_(name) {}

Record &Record::bases(std::initializer_list<nb::handle> bases) {
    for (auto b : bases) bases_.append(b);
    return *this;
}

Record &Record::doc(const char *doc) {
    doc_ = doc;
    return *this;
}

static nb::object dataclasses_field() {
    static PyObject *fn = nullptr;
    if (!fn) fn = import_attr("dataclasses", "field").release().ptr();
    return nb::borrow(fn);
}

// The order of calls is the order of the dataclass fields, because `annotations_` keeps insertion
// order. As in Python, a required init field after one with a default makes `dataclass` raise
// TypeError.
Record &Record::add(FieldDef f) {
    annotations_[f.name] = nb::str(f.annotation);
    last_field_ = f.name;
    bool plain = !f.metadata.is_valid() && f.init && f.repr;
    if (f.kind == FieldDef::Default && plain) {
        ns_[f.name] = f.value;
        return *this;
    }
    nb::dict kw;
    if (f.kind == FieldDef::Default) kw["default"] = f.value;
    if (f.kind == FieldDef::Factory) kw["default_factory"] = f.value;
    if (f.metadata.is_valid()) kw["metadata"] = f.metadata;
    if (!f.init) kw["init"] = false;
    if (!f.repr) kw["repr"] = false;
    // A required field without options leaves only its annotation and no class attribute. With
    // `init` off, `kw` holds one item and the field goes through `dataclasses.field` instead.
    if (f.kind == FieldDef::Required && kw.size() == 0) return *this;
    ns_[f.name] = dataclasses_field()(**kw);
    return *this;
}

// Applies to the field last passed to `add`. A bare default of 5 becomes `field(default=5,
// metadata=m)`, and a required field becomes `field(metadata=m)`.
Record &Record::metadata(nb::handle m) {
    nb::str key(last_field_.c_str());
    nb::dict kw;
    kw["metadata"] = m;
    if (ns_.contains(key)) {
        nb::object cur = ns_[key];
        nb::object Field = import_attr("dataclasses", "Field");
        if (nb::isinstance(cur, Field)) {
            // An existing Field is changed in place, which keeps its default, factory and flags
            // but replaces any earlier metadata. The proxy matches what `dataclasses.field` itself
            // stores.
            cur.attr("metadata") = import_attr("types", "MappingProxyType")(m);
            return *this;
        }
        kw["default"] = cur;
    }
    ns_[key] = dataclasses_field()(**kw);
    return *this;
}

nb::object Record::fn(FnDef &def) { return make_function(def, m_.name(), m_.globals(), name_.c_str()); }

Record &Record::method(FnDef def) {
    ns_[def.name] = fn(def);
    return *this;
}

Record &Record::async_method(FnDef def) {
    def.is_async = true;
    return method(std::move(def));
}

Record &Record::classmethod(FnDef def) {
    ns_[def.name] = check(PyClassMethod_New(fn(def).ptr()));
    return *this;
}

Record &Record::staticmethod(FnDef def) {
    ns_[def.name] = check(PyStaticMethod_New(fn(def).ptr()));
    return *this;
}

Record &Record::property(FnDef def) {
    ns_[def.name] = import_attr("builtins", "property")(fn(def));
    return *this;
}

Record &Record::attr(const char *name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

// `last_field_` stays as it was, so a following `metadata` call still goes to the last added
// field. In a dataclass, the annotation declares a field too, unless it is a ClassVar.
Record &Record::annotate(const char *name, const char *annotation) {
    annotations_[name] = nb::str(annotation);
    return *this;
}

Record &Record::dataclass(bool on) {
    dataclass_ = on;
    return *this;
}

Record &Record::text_annotations(bool on) {
    text_annotations_ = on;
    return *this;
}

Record &Record::camel_case(bool on) {
    camel_ = on;
    return *this;
}

nb::object Record::build() {
    nb::dict ns;
    ns["__module__"] = m_.name();
    ns["__qualname__"] = nb::str(name_.c_str());
    ns["__doc__"] = doc_ ? nb::object(nb::str(doc_)) : nb::none();
    if (annotations_.size()) {
        // Field types are evaluated in the module's globals, as a class statement does,
        // so that they resolve wherever the class is inspected from; a name not defined
        // yet (a forward reference) stays text.
        nb::dict evaluated;
        for (auto [k, v] : annotations_) {
            if (text_annotations_) {
                evaluated[k] = v;
                continue;
            }
            try {
                evaluated[k] = m_.eval(nb::str(v).c_str());
            } catch (nb::python_error &e) {
                // Only an undefined name is tolerated; a syntax or type error in an annotation
                // still stops the build. A class `Node` with a field "List[Node]" keeps that text,
                // since `Node` enters the globals only at the end.
                if (!e.matches(PyExc_NameError)) throw;
                evaluated[k] = v;
            }
        }
        ns["__annotations__"] = evaluated;
    }
    // Copied last, so an entry given through `attr` wins over the defaults above, `__doc__` for
    // instance.
    for (auto [k, v] : ns_) ns[k] = v;
    nb::tuple bases = bases_.size() ? nb::tuple(bases_) : nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type));
    nb::object type_ = nb::borrow((PyObject *)&PyType_Type);
    // Calling `type` with three arguments lets Python pick the most derived metaclass of the
    // bases.
    nb::object cls = type_(nb::str(name_.c_str()), bases, ns);
    if (dataclass_) cls = import_attr("dataclasses", "dataclass")(cls);
    if (camel_) {
        nb::object LetterCase = import_attr("dataclasses_json", "LetterCase");
        nb::dict kw;
        // The serialiser's `build_fields` reads this setting back from the class to form output
        // keys: `first_name` comes out as `firstName`.
        kw["letter_case"] = LetterCase.attr("CAMEL");
        cls = import_attr("dataclasses_json", "dataclass_json")(**kw)(cls);
    }
    // From here on, annotations of records built later can resolve this class, so build a record
    // before those that refer to it if they need the real type.
    m_.set(name_.c_str(), cls);
    return cls;
}

}  // namespace quorvel
