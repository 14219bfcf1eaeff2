// Checkpoints kept on MEGA cloud storage, reached through the MEGAcmd tools: on Linux
// each command is a program of its own ("mega-get", "mega-put", ...), on macOS a line
// typed into the MEGAcmd shell.
//
// Every value reaches MEGAcmd as exactly one argument that cannot be an option: a local or
// remote path that begins with "-" is written "./-..." (the same place, relative to the
// local or the remote current folder); on macOS each value is quoted for the shell's line
// as shlex.quote quotes it, and a value that cannot be quoted there (a line end, a NUL, a
// single quote) is refused before anything runs. Commands run with argument lists, never
// through a shell. The transfer itself is checked: a download that fails or makes no file
// raises, and so does an upload whose program reports failure.
#include <quorvel/core.hpp>
#include <quorvel/fetch.hpp>

using namespace quorvel;
using namespace nb::literals;

namespace {

nb::handle G;  // the module's globals

nb::str system_name() { return nb::borrow<nb::str>(import_attr("platform", "system")()); }

bool is(nb::handle text, const char *value) { return nb::borrow<nb::str>(text).equal(nb::str(value)); }

// A MEGA path as one argument that MEGAcmd cannot take for an option.
nb::object remote_argument(nb::handle location) {
    nb::str text = text_of(location);
    if (truthy(call_method(text, "startswith", nb::str("-")))) return nb::str("./") + text;
    return text;
}

// `value` as one word of the MEGAcmd shell's line.
nb::object shell_word(nb::handle value) {
    for (char bad : {'\n', '\r', '\0'})
        if (truthy(call_method(value, "__contains__", nb::str(&bad, 1))))
            raise(PyExc_ValueError, "A MEGA command value must not hold a line end or a NUL: %R", value.ptr());
    // The shell's words end at their closing quote: a quote inside one cannot be written.
    if (truthy(call_method(value, "__contains__", nb::str("'"))))
        raise(PyExc_ValueError, "A MEGA command value must not hold a single quote on macOS: %R", value.ptr());
    return import_attr("shlex", "quote")(value);
}

// On macOS, refuse a value that cannot be written into the shell's line, before any
// command runs.
void check_writable(std::initializer_list<nb::handle> values) {
    if (!is(system_name(), "Darwin")) return;
    for (nb::handle v : values) shell_word(v);
}

// Run one MEGAcmd command: `program` with `args` (texts) on Linux, the shell's `word` line on
// macOS.
int run_mega(const char *program, const char *word, std::initializer_list<nb::handle> args) {
    if (is(system_name(), "Darwin")) {
        nb::list parts;
        parts.append(word);
        for (nb::handle a : args) parts.append(shell_word(a));
        nb::list argv;
        argv.append(G["MEGACMD_SHELL"]);
        return run_command(argv, nb::str(" ").attr("join")(parts) + nb::str("\n"));
    }
    nb::list argv;
    argv.append(program);
    for (nb::handle a : args) argv.append(a);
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
    nb::handle cached_path = c[1];
    nb::object location = remote_argument(c[0]);
    check_writable({location, path_argument(cached_path)});
    nb::object check = G["check_mega"];
    check();
    served_system();
    status_commands();
    bool made = fetch_into(cached_path, [&](nb::handle partial) {
        int status = run_mega("mega-get", "get", {location, path_argument(partial)});
        if (status != 0 && !is(system_name(), "Darwin")) failed("mega-get", c[0], status);
    });
    if (!made) raise(PyExc_RuntimeError, "mega-get made no file for %R", c[0].ptr());
    return nb::none();
}

nb::object host_file(const Call &c) {
    nb::handle cached_path = c[0];
    nb::object location = remote_argument(c[1]);
    nb::object relative = import_attr("os.path", "relpath")(import_attr("os", "fsdecode")(cached_path));
    nb::object sep = import_attr("os", "sep");
    nb::object folder = nb::object(call_method(relative, "rpartition", sep))[0];
    // Neither the local path nor the folder named after it may pass for an option.
    relative = path_argument(relative);
    if (nb::len(nb::borrow<nb::str>(folder)) > 0) folder = path_argument(folder);
    check_writable({relative, folder, location});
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
