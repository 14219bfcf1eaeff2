// Checkpoints published on Google Drive through the rclone tool and its remote
// "docsafe:"; the result is the Drive id of the uploaded file.
//
// rclone runs with argument lists, never through a shell, and the local file reaches it as
// that file: a relative path that begins with "-" (an option) or holds ":" (rclone reads
// "name:..." as a remote) gets "./" in front. A copy that rclone reports as failed raises:
// the link asked for next could otherwise name an older file.
#include <quorvel/core.hpp>
#include <quorvel/fetch.hpp>

using namespace quorvel;
using namespace nb::literals;

namespace {

nb::handle G;  // the module's globals

nb::object install_text() {
    nb::str pad24("                        ");
    nb::list lines;
    lines.append("Install rclone: ");
    lines.append(pad24 + nb::str("curl {} | sudo bash").format(G["RCLONE_INSTALL_SCRIPT"]));
    lines.append(pad24 + nb::str("rclone config"));
    lines.append(nb::str("                    "));
    return nb::str("\n").attr("join")(lines);
}

nb::list argv_of(std::initializer_list<nb::handle> args) {
    nb::list argv;
    argv.append("rclone");
    for (nb::handle a : args) argv.append(a);
    return argv;
}

// The local file as rclone's argument.
nb::object local_argument(nb::handle path) {
    nb::object text = path_argument(path);
    if (!truthy(call_method(text, "startswith", nb::str("./"))) && !truthy(import_attr("os.path", "isabs")(text)) &&
        truthy(call_method(text, "__contains__", nb::str(":"))))
        return nb::str("./") + nb::borrow<nb::str>(text);
    return text;
}

nb::object host_file(const Call &c) {
    nb::handle cached_path = c[0], folder_name = c[1];
    int status;
    nb::object listed = run_captured(argv_of({nb::str("listremotes")}), status);
    nb::object remotes;
    if (status == 0) {
        try {
            remotes = call_method(call_method(listed, "decode", nb::str("utf-8")), "strip");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        }
    }
    if (!remotes.is_valid()) {
        PyErr_SetObject(PyExc_RuntimeError, install_text().ptr());
        raise_current();
    }
    if (!truthy(call_method(remotes, "__contains__", nb::str("docsafe:"))))
        raise(PyExc_RuntimeError, "Configurate rclone:rclone config");
    nb::object path = import_attr("os", "fsdecode")(cached_path);
    nb::object name = nb::object(call_method(path, "rpartition", import_attr("os", "sep")))[2];
    nb::object folder = nb::str("docsafe:") + nb::borrow<nb::str>(folder_name);
    int copied = run_command(argv_of({nb::str("copy"), nb::str("-P"), local_argument(path), folder}));
    if (copied != 0)
        raise(PyExc_RuntimeError, "rclone copy of %R to %R failed with exit status %d", path.ptr(), folder.ptr(),
              copied);
    nb::object result = import_attr("subprocess", "run")(
        argv_of({nb::str("link"), folder + nb::str("/") + nb::borrow<nb::str>(name)}),
        "stdout"_a = import_attr("subprocess", "PIPE"), "check"_a = true);
    nb::object link = call_method(call_method(result.attr("stdout"), "decode", nb::str("utf-8")), "strip");
    nb::object pattern = nb::str("https://{}/open?id=").format(G["DRIVE_HOST"]) + nb::str("{}");
    nb::object found;
    try {
        found = nb::object(G["parse"])(pattern, link);
        if (!found.is_none()) return nb::object(found.attr("fixed"))[0];
    } catch (nb::python_error &) {
    }
    nb::object message = nb::str("url has bad format: ") + nb::borrow<nb::str>(link);
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    raise_current();
}

const char *HOST_DOC =
    "Upload the local file into folder_name of the rclone remote \"docsafe:\" (Google Drive); the\n"
    "Drive id of the uploaded file.\n\n"
    "Setup: install rclone (curl https://rclone.org/install.sh | sudo bash), then run\n"
    "\"rclone config\" and make a Google Drive remote named \"docsafe\".";

}  // namespace

QUORVEL_MODULE(rclone, m) {
    G = m.globals();
    G.inc_ref();
    m.import_module("os");
    m.import_module("subprocess");
    m.import("parse", "parse");
    nb::object FileLocation = m.import("quorvel.hub.checkpoint.model_weights", "FileLocation");
    nb::object ModelWeights = m.import("quorvel.hub.checkpoint.model_weights", "ModelWeights");
    m.set("RCLONE_INSTALL_SCRIPT", nb::str("https://rclone.org/install.sh"));
    m.set("DRIVE_HOST", nb::str("drive.google.com"));
    nb::object host = m.function({"host_file",
                                  {Param("cached_path", "Union[str, os.PathLike]"),
                                   Param("folder_name", "str", Check::Str).def("host_models")},
                                  host_file, "str", HOST_DOC});
    nb::object(ModelWeights.attr("UPLOADERS"))[FileLocation.attr("RCLONE")] = host;
}
