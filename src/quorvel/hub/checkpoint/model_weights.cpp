// Checkpoint records: where a pretrained checkpoint is stored, its file in the local
// cache, the archive member to take and the function that loads it.
//
// The storage back-end modules plug in through the class registries DOWNLOADERS and
// UPLOADERS when they are imported; nothing here imports a back-end or PyTorch.
// A fetch goes into a temporary name beside the cache path and is moved into place only
// when the downloader returned, so a failed or interrupted fetch never leaves a file that
// a later call would take for the checkpoint.
#include <quorvel/core.hpp>
#include <quorvel/fetch.hpp>
#include <quorvel/unpack.hpp>

#include <vector>

using namespace quorvel;
using namespace nb::literals;

namespace {

// Describes pretrained checkpoints to Python and turns such a record into a loaded object. The
// constructor reduces the possible storage arguments to one kind and one location. Loading asks
// for the cached file, which on a miss is fetched by the downloader registered for that kind,
// extracts it when it is an archive, calls the load function and passes the result to the key
// rewriting in the first half. Steps call each other through self, so a subclass can replace one
// of them. G is set when the module is initialised, and the functions look up shared names in it
// at call time.
nb::handle G;  // the module's globals

// ---------------------------------------------------------------------------
// Key rewriting
// ---------------------------------------------------------------------------

bool starts_with(nb::handle text, nb::handle prefix) {
    // Direction -1 makes the tail match compare at the start of the text. A prefix that is not
    // exactly a text, such as a tuple of alternatives, goes to Python's own startswith, which
    // knows how to treat it.
    if (PyUnicode_Check(text.ptr()) && PyUnicode_CheckExact(prefix.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) raise_current();
        return r;
    }
    return truthy(call_method(text, "startswith", prefix));
}

// Replaces every occurrence, not just the first: a count of -1 means no limit. For an exact text
// without a match CPython hands back the same object, which lets rewrite() see that the key did
// not change.
nb::object replace_all(nb::handle text, nb::handle from, nb::handle to) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_CheckExact(from.ptr()) && PyUnicode_CheckExact(to.ptr()))
        return check(PyUnicode_Replace(text.ptr(), from.ptr(), to.ptr(), -1));
    return call_method(text, "replace", from, to);
}

// How one rewriter turns a key into the new key.
struct KeyRule {
    enum { Remove, Add, Replace } kind;
    // Both handles are borrowed, so whoever builds a rule must keep the prefix or the pairs alive
    // until the last apply().
    nb::handle prefix;    // Remove, Add
    nb::handle replaces;  // Replace: the pairs as given
    bool force = false;
    bool pairs_ready = false;  // Replace: the pairs unpacked once (a list or tuple of text pairs)
    // Owned references, so the texts stay valid even if Python code run during a rewrite alters
    // the caller's list.
    std::vector<std::pair<nb::object, nb::object>> pairs;

    // All or nothing: pairs_ready is set only after every item proved to be an exact 2-tuple of
    // exact texts. For [("a", "b"), ["c", "d"]] the second item is a list, so the flag stays
    // false, the one pair already stored is ignored, and apply() walks the original sequence
    // instead.
    void prepare() {
        if (kind != Replace || pairs_ready) return;
        pairs.clear();
        PyObject *r = replaces.ptr();
        if (!PyList_CheckExact(r) && !PyTuple_CheckExact(r)) return;
        nb::object seq = nb::borrow(r);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(r);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PySequence_Fast_GET_ITEM(r, i);
            if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return;
            PyObject *from = PyTuple_GET_ITEM(item, 0), *to = PyTuple_GET_ITEM(item, 1);
            if (!PyUnicode_CheckExact(from) || !PyUnicode_CheckExact(to)) return;
            pairs.emplace_back(nb::borrow(from), nb::borrow(to));
        }
        pairs_ready = true;
    }

    // Whether apply() runs no Python code for a key that is exactly a text, and gives
    // one back (after prepare()).
    bool pure_on_texts() const {
        // The prefix must be exactly a text because a subclass could bring its own methods. An Add
        // rule falls through to false, so combining it with then_add takes two passes.
        if (kind == Remove) return PyUnicode_CheckExact(prefix.ptr());
        return kind == Replace && pairs_ready;
    }

    // Returns the key object itself when the rule leaves it alone. rewrite() depends on that
    // identity to tell changed keys from unchanged ones.
    nb::object apply(nb::handle key) const {
        switch (kind) {
            case Remove: {
                if (PyUnicode_Check(key.ptr()) && PyUnicode_CheckExact(prefix.ptr())) {
                    Py_ssize_t plen = PyUnicode_GET_LENGTH(prefix.ptr());
                    Py_ssize_t r = PyUnicode_Tailmatch(key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
                    if (r < 0) raise_current();
                    if (!r) return nb::borrow(key);
                    // Matches what str.split raises for an empty separator, so this branch and the
                    // generic one below fail alike. An empty prefix matches every text, so the
                    // first key reaching this point raises.
                    if (plen == 0) raise(PyExc_ValueError, "empty separator");
                    // Cuts one prefix only: with "model." (length 6), "model.model.w" becomes
                    // "model.w".
                    return check(PyUnicode_Substring(key.ptr(), plen, PyUnicode_GET_LENGTH(key.ptr())));
                }
                if (!truthy(call_method(key, "startswith", prefix))) return nb::borrow(key);
                // A limit of one split keeps later occurrences of the prefix inside the second
                // part, the same result as the substring above.
                nb::object parts = nb::borrow(key).attr("split")(prefix, 1);
                return parts[1];
            }
            case Add:
                if (PyUnicode_CheckExact(prefix.ptr()) && PyUnicode_Check(key.ptr()))
                    return check(PyUnicode_Concat(prefix.ptr(), key.ptr()));
                // Plain Python addition for other types; it may run their operators, and a pair
                // that cannot be added raises TypeError.
                return check(PyNumber_Add(prefix.ptr(), key.ptr()));
            case Replace:
            default: {
                nb::object current = nb::borrow(key);
                if (pairs_ready) {
                    // The pairs chain, each working on the result of the one before: ("a.", "b.")
                    // then ("b.", "c.") turns "a.w" into "b.w" and then "c.w". Reordering them can
                    // change the result.
                    for (auto &[from, to] : pairs) {
                        // The test looks at the current text, not the original key. It only
                        // decides whether the pair applies; the replacement then touches every
                        // occurrence, so ("m.", "n.") turns "m.am.w" into "n.an.w".
                        if (force && !starts_with(current, from)) continue;
                        current = replace_all(current, from, to);
                    }
                    return current;
                }
                // Any other sequence of pairs is walked anew for every key.
                for_each(replaces, [&](nb::handle item) {
                    // The pair may be any iterable that unpacks into two items, and its members
                    // need not be exact texts; the helpers fall back to method calls for those.
                    nb::object pair[2];
                    unpack_into(item, pair, 2);
                    nb::object &from = pair[0], &to = pair[1];
                    if (force && !starts_with(current, from)) return;
                    current = replace_all(current, from, to);
                });
                return current;
            }
        }
    }
};

nb::object new_dict_sized(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030E0000
    // Room for all entries up front avoids repeated resizing while a large state dict is filled.
    // The call is private to CPython, hence the version test and the plain dictionary in the other
    // branch.
    return check(_PyDict_NewPresized(n));
#else
    (void)n;
    return check(PyDict_New());
#endif
}

// Declared early because rewrite() and add_prefix() call each other. The recursion ends because
// add_prefix() calls rewrite() without then_add.
nb::object add_prefix(nb::handle state_dict, nb::handle prefix);

// A new dictionary: every value of state_dict under the key the rule makes of its key,
// with then_add (when given) put in front of each new key. Adding a text in front never
// makes two keys equal, so doing both in one pass gives what the rule and then
// add_prefix give; it is done in one pass only where every key is exactly a text and
// the rule runs no Python code on it, so that starting over in two passes (at the first
// other key) repeats nothing a caller could see.
nb::object rewrite(nb::handle state_dict, KeyRule &rule, nb::handle then_add = nb::handle()) {
    PyObject *sd = state_dict.ptr();
    // The single pass needs an exact dict and an exact text to add. Anything else runs the rule to
    // completion first and adds the prefix to its finished result.
    if (then_add.is_valid() && (!PyDict_CheckExact(sd) || !PyUnicode_CheckExact(then_add.ptr()))) {
        nb::object first = rewrite(state_dict, rule);
        return add_prefix(first, then_add);
    }
    if (PyDict_CheckExact(sd)) {
        Py_ssize_t size = PyDict_GET_SIZE(sd);
        if (size == 0) return check(PyDict_New());
        rule.prepare();
        // prepare() must come before this test, since a Replace rule counts as pure only once its
        // pairs are unpacked.
        if (then_add.is_valid() && !rule.pure_on_texts()) return add_prefix(rewrite(state_dict, rule), then_add);
        // The new keys first, then one dictionary built from them: when no key changes
        // it is a plain copy of the input.
        std::vector<nb::object> keys, values;
        // Both vectors hold owned references, so keys and values survive even if Python code
        // called by the rule removes them from the input dictionary.
        keys.reserve((size_t)size);
        values.reserve((size_t)size);
        bool changed = false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(sd, &pos, &k, &v)) {
            nb::object key = nb::borrow(k);
            if (then_add.is_valid()) {
                // Nothing has been written to an output yet, so the keys gathered so far are
                // simply dropped and the two-pass route starts from the first entry.
                if (!PyUnicode_CheckExact(k)) return add_prefix(rewrite(state_dict, rule), then_add);
                nb::object middle = rule.apply(key);
                values.push_back(nb::borrow(v));
                keys.push_back(check(PyUnicode_Concat(then_add.ptr(), middle.ptr())));
                changed = true;
                // A text remembers its hash, so the insertion below does not compute it again. No
                // valid hash is -1, so that value means an error.
                if (PyObject_Hash(keys.back().ptr()) == -1) raise_current();
                continue;
            }
            // The value is taken before the rule runs: v is only borrowed from the dictionary, and
            // a rule that calls Python code could free it.
            values.push_back(nb::borrow(v));
            keys.push_back(rule.apply(key));
            if (!keys.back().is(key)) {
                changed = true;
                // Hashed while the new text is still in the cache.
                if (PyObject_Hash(keys.back().ptr()) == -1 && PyErr_Occurred()) raise_current();
            }
            // PyDict_Next must not continue over a dictionary that was resized, and apply() may
            // have run code that did so. The message is the one Python gives for its own
            // iteration.
            if (PyDict_GET_SIZE(sd) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        if (!changed) return check(PyDict_Copy(sd));
        nb::object out = new_dict_sized(size);
        // Keys that become equal collapse and the later value wins: replacing "a." by "b." in
        // {"a.w": 1, "b.w": 2} gives {"b.w": 2}.
        for (size_t i = 0; i < keys.size(); ++i) check(PyDict_SetItem(out.ptr(), keys[i].ptr(), values[i].ptr()));
        return out;
    }
    // Dict subclasses and other mappings come here, so their own items() decides what is seen. The
    // result is a plain dict either way.
    nb::object items = call_method(state_dict, "items");
    nb::object out = check(PyDict_New());
    bool prepared = false;
    for_each(items, [&](nb::handle item) {
        nb::object pair[2];
        unpack_into(item, pair, 2);
        nb::object &key = pair[0], &value = pair[1];
        if (!prepared) {
            rule.prepare();
            prepared = true;
        }
        nb::object new_key = rule.apply(key);
        check(PyDict_SetItem(out.ptr(), new_key.ptr(), value.ptr()));
    });
    return out;
}

nb::object remove_prefix(nb::handle state_dict, nb::handle prefix) {
    // The prefix is used as given, without a dot added; only postprocess_state_dict() appends one.
    KeyRule rule{KeyRule::Remove, prefix};
    return rewrite(state_dict, rule);
}

nb::object add_prefix(nb::handle state_dict, nb::handle prefix) {
    KeyRule rule{KeyRule::Add, prefix};
    return rewrite(state_dict, rule);
}

nb::object replace_prefix(nb::handle state_dict, nb::handle replaces, bool force) {
    KeyRule rule{KeyRule::Replace, nb::handle(), replaces, force};
    return rewrite(state_dict, rule);
}

nb::object to_remove_prefix(const Call &c) { return remove_prefix(c[0], c[1]); }
nb::object to_add_prefix(const Call &c) { return add_prefix(c[0], c[1]); }
nb::object to_replace_prefix(const Call &c) { return replace_prefix(c[0], c[1], truthy(c[2])); }

// The order is unwrap, replace, remove, add, so remove sees the replaced names. With replaces
// [("module.", "net.")], remove "net" and add "backbone", "module.conv.w" becomes "net.conv.w",
// "conv.w" and finally "backbone.conv.w". With no rewrite requested the loaded object itself is
// returned, not a copy, and it need not be a dictionary.
nb::object postprocess_state_dict(const Call &c) {
    nb::object value = nb::borrow(c[0]);
    nb::handle pop = c[1], replaces = c[2], remove = c[3], add = c[4];
    if (!pop.is_none() && PyDict_Check(value.ptr())) {
        // A missing entry returns null without an error set, and the object is then used as it is.
        // A null with an error set, for instance from an unhashable pop, is raised.
        PyObject *inner = PyDict_GetItemWithError(value.ptr(), pop.ptr());
        if (inner) value = nb::borrow(inner);
        else if (PyErr_Occurred()) raise_current();
    }
    // A prefix to add that is exactly a text is handed to the last other rewrite, which puts
    // it in front in its own pass where it can (adding two texts runs no Python code and
    // cannot fail as a rewrite can); any other is added after the others, where its error
    // comes after theirs.
    nb::object then_add;
    if (!add.is_none() && PyUnicode_CheckExact(add.ptr())) then_add = check(PyNumber_Add(add.ptr(), nb::str(".").ptr()));
    if (!replaces.is_none()) {
        KeyRule rule{KeyRule::Replace, nb::handle(), replaces, false};
        // then_add goes along only if no removal follows; otherwise the removal would look for its
        // prefix behind the added one and miss it.
        value = rewrite(value, rule, remove.is_none() ? nb::handle(then_add) : nb::handle());
        // The prefix is already in place, so going on to the last step would add it twice.
        if (remove.is_none() && then_add.is_valid()) return value;
    }
    if (!remove.is_none()) {
        // The dot limits the match to whole name parts: removing "net" strips "net.w" but leaves
        // "network.w" alone.
        nb::object prefix = check(PyNumber_Add(remove.ptr(), nb::str(".").ptr()));
        KeyRule rule{KeyRule::Remove, prefix};
        value = rewrite(value, rule, then_add);
        if (then_add.is_valid()) return value;
    }
    // Reached with an exact text only when there was no other rewrite to carry it, or with a value
    // that is not exactly a text.
    if (!add.is_none()) value = add_prefix(value, check(PyNumber_Add(add.ptr(), nb::str(".").ptr())));
    return value;
}

// ---------------------------------------------------------------------------
// Cache, fetch and load
// ---------------------------------------------------------------------------

nb::object os_path(const char *name) { return import_attr("os.path", name); }

nb::object get_torch_home(const Call &) {
    nb::object getenv = import_attr("os", "getenv");
    // getenv gives None for an unset variable, which selects the fallback. With neither variable
    // set the path is "~/.cache/torch", and expanduser then resolves the "~" on either route.
    nb::object home = getenv(G["ENV_TORCH_HOME"]);
    if (home.is_none())
        home = os_path("join")(getenv(G["ENV_XDG_CACHE_HOME"], G["DEFAULT_CACHE_DIR"]), "torch");
    return os_path("expanduser")(home);
}

nb::object default_load_function(const Call &c) {
    nb::object kwargs = nb::borrow(c[1]);
    // Pickled checkpoints are read as tensors and plain containers only, so a downloaded
    // file cannot run code; a caller who trusts a file passes weights_only=False.
    if (!nb::borrow<nb::dict>(kwargs).contains("weights_only")) {
        // Copied before the default is added, so the dictionary that was passed in is not altered.
        kwargs = check(PyDict_Copy(kwargs.ptr()));
        kwargs["weights_only"] = true;
    }
    nb::object load = import_attr("torch", "load");
    return check(PyObject_Call(load.ptr(), c[0].ptr(), kwargs.ptr()));
}

nb::object model_init(const Call &c) {
    nb::handle self = c[0];
    self.attr("filename") = c[1];
    // Passed by keyword because determine_location() lists these parameters in another order than
    // the constructor; by position, url and cloudvault would be swapped.
    nb::object pair = self.attr("determine_location")("docsafe"_a = c[2], "cloudvault"_a = c[5], "path"_a = c[4],
                                                       "url"_a = c[3], "cloud_locker"_a = c[6], "mega_url"_a = c[7]);
    self.attr("file_location") = pair[0];
    self.attr("location_path") = pair[1];
    // "all" stands for no particular member; load_extracted() tests for that word and then
    // requires a single extracted entry.
    self.attr("archive_rel_path") = c[8].is_none() ? nb::object(nb::str("all")) : nb::borrow(c[8]);
    self.attr("load_function") = c[9];
    return nb::none();
}

nb::object determine_location(const Call &c) {
    // Parameters: docsafe, cloudvault, path, url, cloud_locker, mega_url; tested in this order.
    static const struct {
        // Position among the call's arguments, where self is 0. The row order sets the precedence,
        // so with both url and path given the URL row wins.
        int arg;
        const char *kind;
    } order[] = {{1, "GOOGLE_DRIVE"}, {4, "URL"}, {3, "PATH"}, {2, "YANDEX_DISK"}, {5, "CLOUD_LOCKER"}, {6, "MEGA_URL"}};
    for (auto &o : order)
        if (!c[o.arg].is_none()) return nb::make_tuple(nb::object(G["FileLocation"]).attr(o.kind), c[o.arg]);
    // No location was given at all; since the constructor calls this method, such a record cannot
    // be created.
    PyErr_SetNone(PyExc_NotImplementedError);
    raise_current();
}

nb::object download(const Call &c) {
    nb::handle self = c[0];
    nb::object model_dir = nb::borrow(c[1]);
    // The helper is looked up in the module's globals at call time, so a replacement set on the
    // module is used.
    if (model_dir.is_none()) model_dir = os_path("join")(nb::object(G["_get_torch_home"])(), "checkpoints");
    import_attr("os", "makedirs")(model_dir, "exist_ok"_a = true);
    nb::object cached = os_path("join")(model_dir, self.attr("filename"));
    // The name alone decides: an existing entry is returned without comparing it to the stored
    // location, and lexists also counts a symbolic link whose target is gone. Records sharing a
    // filename and directory therefore share one cached file.
    if (truthy(os_path("lexists")(cached))) return cached;
    // The downloader is given the temporary name, not the cache path, so it has to write exactly
    // where it is told.
    fetch_into(cached, [&](nb::handle partial) { self.attr("download_file")(partial, "progress"_a = c[2]); });
    return cached;
}

nb::object download_file(const Call &c) {
    nb::handle self = c[0];
    nb::object registry = self.attr("DOWNLOADERS");
    // A kind nobody registered raises KeyError here, which happens when the back-end module for it
    // was not imported first.
    nb::object downloader = check(PyObject_GetItem(registry.ptr(), nb::object(self.attr("file_location")).ptr()));
    // Back-ends are called by position with location, save path and progress, so every registered
    // downloader must accept these three in this order.
    downloader(self.attr("location_path"), c[1], c[2]);
    return nb::none();
}

bool is_all(nb::handle rel_path) {
    // The comparison may run Python code and fail, which is reported as -1; that must be raised
    // before the result is turned into a bool.
    int r = PyObject_RichCompareBool(rel_path.ptr(), nb::str("all").ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r;
}

nb::object load_extracted(nb::handle self, nb::handle path, nb::handle map_location) {
    nb::object target = nb::borrow(path);
    if (is_all(self.attr("archive_rel_path"))) {
        // With no member named, the choice is clear only for exactly one entry: a directory
        // holding just "model.pth" loads that file, while none or two raise.
        nb::object entries = import_attr("os", "listdir")(path);
        if (nb::len(entries) != 1)
            raise(PyExc_RuntimeError, "Please provide archive_rel_path, can't determine which file load");
        // Python's "/" operator, so the extraction context must yield a path object rather than a
        // plain text.
        target = check(PyNumber_TrueDivide(path.ptr(), nb::object(entries[0]).ptr()));
    }
    return self.attr("load_function")(target, "map_location"_a = map_location);
}

nb::object load(const Call &c) {
    nb::handle self = c[0], map_location = c[1];
    nb::object cached = self.attr("download")("model_dir"_a = c[3], "progress"_a = c[4]);
    // Returns before any unpacking, so for an archive the caller gets the archive's own path, and
    // the postprocess keywords go unused.
    if (truthy(c[2])) return cached;
    nb::object Member = G["GeneralArchiveMember"];
    nb::object loaded;
    if (!truthy(Member.attr("is_archive")(cached))) {
        loaded = self.attr("load_function")(cached, "map_location"_a = map_location);
    } else {
        nb::object member = Member(cached, "rel_path"_a = self.attr("archive_rel_path"));
        nb::object context = call_method(member, "temporary_extract");
        nb::object type = nb::borrow((PyObject *)Py_TYPE(context.ptr()));
        // Looked up on the type, and before __enter__ is called, as a with statement does: an
        // object lacking __exit__ fails before anything is extracted.
        nb::object exit = type.attr("__exit__");
        nb::object path = type.attr("__enter__")(context);
        try {
            // Loading has to finish inside the context, because the extracted files need not
            // outlast __exit__.
            loaded = load_extracted(self, path, map_location);
        } catch (nb::python_error &e) {
            // The error is put back as Python's current one and fetched as an exception object,
            // since __exit__ expects its type, value and traceback. What __exit__ returns is not
            // used: the error is raised again in any case.
            e.restore();
            nb::object error = fetch_exception();
            nb::object error_type = nb::borrow((PyObject *)Py_TYPE(error.ptr()));
            exit(context, error_type, error, error.attr("__traceback__"));
            restore_exception(error);
            raise_current();
        }
        exit(context, nb::none(), nb::none(), nb::none());
    }
    nb::object post = self.attr("postprocess_state_dict");
    nb::object args = nb::make_tuple(loaded);
    // The loaded object is the only positional argument; the extra keywords of load() are passed
    // on unchanged, so an unknown one raises TypeError here, after the fetch and the load.
    return check(PyObject_Call(post.ptr(), args.ptr(), c[5].ptr()));
}

const char *MODEL_DOC =
    "A pretrained checkpoint: its file name in the cache, where it is stored, the archive\n"
    "member to take and the function that loads it.\n\n"
    "Exactly one storage location is used, the first given of docsafe, url, path, cloudvault,\n"
    "cloud_locker and mega_url. The storage back-end modules register their downloaders in\n"
    "DOWNLOADERS (and uploaders in UPLOADERS) when they are imported.";

}  // namespace

QUORVEL_MODULE(model_weights, m) {
    G = m.globals();
    // G is a plain handle and owns nothing, so this extra reference keeps the globals alive for
    // the functions that read them later.
    G.inc_ref();
    m.import_module("os");
    nb::object Enum = m.import("enum", "Enum");
    m.import("quorvel.hub.checkpoint.archive", "GeneralArchiveMember");
    m.set("ENV_TORCH_HOME", nb::str("TORCH_HOME"));
    m.set("ENV_XDG_CACHE_HOME", nb::str("XDG_CACHE_HOME"));
    m.set("DEFAULT_CACHE_DIR", nb::str("~/.cache"));

    nb::list members;
    for (auto [name, value] : {std::pair{"PATH", "path"},
                               {"GOOGLE_DRIVE", "google_drive"},
                               {"YANDEX_DISK", "yandex_disk"},
                               {"URL", "url"},
                               {"CLOUD_LOCKER", "cloud_locker"},
                               {"MEGA_URL", "mega_url"},
                               {"RCLONE", "rclone"}})
        members.append(nb::make_tuple(name, value));
    // Module and qualified name are given explicitly because the functional Enum form cannot
    // derive them reliably here, and pickling a member needs them to find the class again.
    nb::object FileLocation = Enum("FileLocation", members, "module"_a = m.name(), "qualname"_a = "FileLocation");
    FileLocation.attr("__doc__") = "Where a checkpoint is stored.";
    m.set("FileLocation", FileLocation);

    // Kept in a variable because this same function object becomes the default of load_function in
    // the constructor below.
    nb::object default_load = m.function(
        {"_default_load_function", {Param("args", "Any").var_positional(), Param("kwargs", "Any").var_keyword()},
         default_load_function, "Any",
         "torch.load with the arguments given, reading tensors and plain containers only unless weights_only "
         "is given."});
    m.function({"_get_torch_home", {}, get_torch_home, "str",
                "The torch home: TORCH_HOME, else XDG_CACHE_HOME (or ~/.cache) joined with torch."});

    const char *O = "Optional[Any]";
    // The two registries are created once, as class attributes shared by all records, and back-end
    // modules write into them by FileLocation member. FileLocation must be set before the class is
    // used, as determine_location() reads it from the globals.
    Record(m, "ModelWeights")
        .dataclass(false)
        .doc(MODEL_DOC)
        .attr("DOWNLOADERS", nb::dict())
        .attr("UPLOADERS", nb::dict())
        .method({"__init__",
                 {Param("self"), Param("filename", "str"), Param("docsafe", O).def_none(),
                  Param("url", O).def_none(), Param("path", O).def_none(), Param("cloudvault", O).def_none(),
                  Param("cloud_locker", O).def_none(), Param("mega_url", O).def_none(),
                  Param("archive_rel_path", "Optional[str]").def_none(),
                  Param("load_function", "Callable").def(default_load)},
                 model_init, "None", "A checkpoint record stored at the first location given."})
        .method({"determine_location",
                 {Param("self"), Param("docsafe", O).def_none(), Param("cloudvault", O).def_none(),
                  Param("path", O).def_none(), Param("url", O).def_none(), Param("cloud_locker", O).def_none(),
                  Param("mega_url", O).def_none()},
                 determine_location, "Tuple[FileLocation, Any]",
                 "The storage kind and location of the first location given, in the order docsafe, url, path, "
                 "cloudvault, cloud_locker, mega_url."})
        .staticmethod({"to_remove_prefix", {Param("state_dict", "Any"), Param("prefix", "str")}, to_remove_prefix,
                       "Dict[str, Any]", "A new dictionary with the prefix removed from the keys that start with it."})
        .staticmethod({"to_add_prefix", {Param("state_dict", "Any"), Param("prefix", "str")}, to_add_prefix,
                       "Dict[str, Any]", "A new dictionary with the prefix put before every key."})
        .staticmethod({"to_replace_prefix",
                       {Param("state_dict", "Any"), Param("replaces", "Sequence[Tuple[str, str]]"),
                        Param("force_startswith", "bool").def(false)},
                       to_replace_prefix, "Dict[str, Any]",
                       "A new dictionary with each (from, to) pair replaced in the keys, in order; with "
                       "force_startswith only in keys that start with from."})
        .staticmethod({"postprocess_state_dict",
                       {Param("state_dict", "Any"), Param("pop", "Optional[str]").def("state_dict"),
                        Param("replaces", "Optional[Sequence[Tuple[str, str]]]").def_none(),
                        Param("remove_prefix", "Optional[str]").def_none(),
                        Param("add_prefix", "Optional[str]").def_none()},
                       postprocess_state_dict, "Any",
                       "The loaded object unwrapped from its pop entry, then its keys replaced, stripped of "
                       "remove_prefix + '.' and given add_prefix + '.'."})
        .method({"download",
                 {Param("self"), Param("model_dir", "Optional[str]").def_none(), Param("progress", "bool").def(true)},
                 download, "str", "The cached path, fetched first when nothing is there."})
        .method({"load",
                 {Param("self"), Param("map_location", "Any").def("cpu"), Param("return_path", "bool").def(false),
                  Param("model_dir", "Optional[str]").def_none(), Param("progress", "bool").def(true),
                  Param("postprocess", "Any").var_keyword()},
                 load, "Any",
                 "Fetch, unpack and load the checkpoint; the further keywords go to postprocess_state_dict."})
        .method({"download_file", {Param("self"), Param("save_path", "str"), Param("progress", "bool").def(true)},
                 download_file, "None", "Fetch the checkpoint into save_path with the downloader of its kind."})
        .build();
}
