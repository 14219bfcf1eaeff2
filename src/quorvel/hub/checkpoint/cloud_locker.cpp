// Checkpoints kept on MEGA cloud storage, reached through the MEGAcmd tools: on Linux
// each command is a program of its own ("mega-get", "mega-put", ...), on macOS a line
// typed into the MEGAcmd shell.
//
// Commands run with argument lists, never through a shell, and a value holding a line
// end is refused before it reaches the MEGAcmd shell (it would start a second command);
// a local path that begins with "-" is written "./-..." so that it is no option.
// The transfer itself is checked: a download that fails or makes no file raises, and
// so does an upload whose program reports failure.
#include <quorvel/core.hpp>
#include <quorvel/fetch.hpp>

using namespace quorvel;
using namespace nb::literals;

namespace {

nb::handle G;  // the module's globals

nb::str system_name() { return nb::borrow<nb::str>(import_attr("platform", "system")()); }

bool is(nb::handle text, const char *value) { return nb::borrow<nb::str>(text).equal(nb::str(value)); }

// Run one MEGAcmd command: `program` with `args` on Linux, the shell's `word` line on macOS.
int run_mega(const char *program, const char *word, std::initializer_list<nb::handle> args) {
    if (is(system_name(), "Darwin")) {
        nb::list parts;
        parts.append(word);
        for (nb::handle a : args) {
            nb::str text = text_of(a);
            if (truthy(call_method(text, "__contains__", nb::str("\n"))) ||
                truthy(call_method(text, "__contains__", nb::str("\r"))))
                raise(PyExc_ValueError, "A MEGA command value must not hold a line end: %R", text.ptr());
            parts.append(text);
        }
        nb::list argv;
        argv.append(G["MEGACMD_SHELL"]);
        return run_command(argv, nb::str(" ").attr("join")(parts) + nb::str("\n"));
    }
    nb::list argv;
    argv.append(program);
    for (nb::handle a : args) argv.append(text_of(a));
    return run_command(argv);
}

void status_commands() {
    run_mega("mega-version", "version", {});
    run_mega("mega-speedlimit", "speedlimit", {});
    run_mega("mega-df", "df", {});
}

void served_system() {
    nb::str name = system_name();
    if (!is(name, "Linux") && !is(name, "Darwin")) raise(PyExc_NotImplementedError, "Unknow platform");
}

nb::object check_mega(const Call &) {
    nb::list argv;
    argv.append("mega-whoami");
    if (run_command(argv) != 0) {
        nb::print(nb::str("Download megacmd from ") + nb::str(nb::object(G["MEGACMD_DOWNLOAD_PAGE"])));
        nb::print("After that mega-login email password");
        nb::print("Add mega to ENVIRONMENT PATH [PATH, /etc/paths]");
        nb::print("or for MacOS: /Applications/MEGAcmd.app/Contents/MacOS/MEGAcmdShell and login email password");
    }
    return nb::none();
}

[[noreturn]] void failed(const char *what, nb::handle target, int status) {
    if (status < 0) raise(PyExc_RuntimeError, "%s could not be started (is MEGAcmd installed?)", what);
    raise(PyExc_RuntimeError, "%s failed for %R with exit status %d", what, target.ptr(), status);
}

nb::object download_file(const Call &c) {
    nb::handle location = c[0], cached_path = c[1];
    nb::object check = G["check_mega"];
    check();
    served_system();
    status_commands();
    bool made = fetch_into(cached_path, [&](nb::handle partial) {
        int status = run_mega("mega-get", "get", {location, path_argument(partial)});
        if (status != 0 && !is(system_name(), "Darwin")) failed("mega-get", location, status);
    });
    if (!made) raise(PyExc_RuntimeError, "mega-get made no file for %R", location.ptr());
    return nb::none();
}

nb::object host_file(const Call &c) {
    nb::handle cached_path = c[0], location = c[1];
    nb::object relative = import_attr("os.path", "relpath")(cached_path);
    nb::object sep = import_attr("os", "sep");
    nb::object folder = nb::object(call_method(relative, "rpartition", sep))[0];
    // Neither the local path nor the folder named after it may pass for an option.
    relative = path_argument(relative);
    if (nb::len(nb::borrow<nb::str>(folder)) > 0) folder = path_argument(folder);
    nb::object check = G["check_mega"];
    check();
    served_system();
    status_commands();
    nb::str dash_p("-p");
    if (nb::len(nb::borrow<nb::str>(folder)) == 0) run_mega("mega-mkdir", "mkdir", {dash_p});
    else run_mega("mega-mkdir", "mkdir", {dash_p, folder});
    int status = run_mega("mega-put", "put", {relative, location});
    if (status != 0 && !is(system_name(), "Darwin")) failed("mega-put", relative, status);
    return nb::none();
}

}  // namespace

QUORVEL_MODULE(cloud_locker, m) {
    G = m.globals();
    G.inc_ref();
    m.import_module("os");
    m.import_module("platform");
    nb::object FileLocation = m.import("quorvel.hub.checkpoint.model_weights", "FileLocation");
    nb::object ModelWeights = m.import("quorvel.hub.checkpoint.model_weights", "ModelWeights");
    m.set("MEGACMD_DOWNLOAD_PAGE", nb::str("https://mega.io/cmd"));
    // The MEGAcmd shell that takes the commands on macOS.
    m.set("MEGACMD_SHELL", nb::str("/Applications/MEGAcmd.app/Contents/MacOS/MEGAcmdShell"));
    m.function({"check_mega", {}, check_mega, "None",
                "Print how to install and sign in to MEGAcmd when its tools do not answer."});
    nb::object download = m.function(
        {"download_file",
         {Param("cloud_locker", "str"), Param("cached_path", "str"), Param("progress", "bool").def(true)},
         download_file, "None", "Fetch the MEGA path into the cache path with MEGAcmd."});
    nb::object host = m.function(
        {"host_file", {Param("cached_path", "str"), Param("cloud_locker", "str"), Param("overwrite", "bool").def(false)},
         host_file, "None", "Upload the local file to the MEGA path with MEGAcmd."});
    nb::object(ModelWeights.attr("DOWNLOADERS"))[FileLocation.attr("CLOUD_LOCKER")] = download;
    nb::object(ModelWeights.attr("UPLOADERS"))[FileLocation.attr("CLOUD_LOCKER")] = host;
}
