// The quorvel program: argument parsing, dispatch to the command handlers, help topics.
#include <quorvel/core.hpp>

using namespace quorvel;
using namespace nb::literals;

namespace {

// Borrowed pointer to the globals dictionary, filled in by the module body below before a function
// here can run. Functions go through it at call time, so they see the current value of a global
// and not the one from import.
nb::handle G;  // the module's globals

const char *const DESCRIPTION = "Quorvel - Framework for building interactive web applications";

// The line breaks and column alignment survive because parse_args picks
// RawDescriptionHelpFormatter; argparse's default formatter would rewrap this into one paragraph.
const char *const EPILOG =
    "examples:\n"
    "  quorvel web myapp:app          Load and inspect a web application\n"
    "  quorvel web myapp:app lint     Lint all pages for missing fields\n"
    "  quorvel gen schema.json        Generate card component from JSON schema\n"
    "  quorvel gen schema.json --force\n"
    "                                 Overwrite existing generated files\n"
    "  quorvel build myapp:app        Export all pages to build.json\n"
    "  quorvel page myapp:page        Run a single page in debug mode\n"
    "  quorvel page myapp:page view   Show fields and AJAX endpoints\n"
    "  quorvel help cards             List all available card types";

// The help topics; each text is printed as one print() (its lines end where it says).
const char *const HELP_WEB =
    "quorvel web <module:attribute> [lint]\n\n"
    "Load a Web application by its Python import path.\n"
    "The argument must be in module:attribute format, e.g. myapp:app\n\n"
    "Subcommands:\n"
    "  lint    Validate that all pages have a fields attribute";

const char *const HELP_GEN =
    "quorvel gen <schema_file> [--output-dir DIR] [--force]\n\n"
    "Generate Python dataclass card components from a JSON schema.\n"
    "Uses datamodel-codegen under the hood.\n\n"
    "The schema_file can be:\n"
    "  - A local file path (e.g. schema.json)\n"
    "  - A URL (e.g. https://example.com/schema.json)\n"
    "  - '-' to read from stdin";

const char *const HELP_BUILD =
    "quorvel build <module:attribute> [--output FILE]\n\n"
    "Export all pages of a Web application to a static JSON file.\n"
    "Each page's fields are serialized via .generate().\n\n"
    "Options:\n"
    "  --output FILE   Output file path (default: build.json)";

const char *const HELP_PAGE =
    "quorvel page <module:attribute> [view]\n\n"
    "Load a single AsyncPage by its Python import path.\n"
    "The argument must be in module:attribute format, e.g. myapp:page\n\n"
    "Subcommands:\n"
    "  (none)  Start a local debug server at http://localhost:8008\n"
    "  view    Show page fields and AJAX endpoints in table format";

// Starts with a blank line because handle_help puts the name and version in front of it at run
// time. The topic list in the last line is typed by hand and has to be kept in step with TOPICS.
const char *const HELP_OVERVIEW_TAIL =
    "\n\n"
    "A framework for building interactive web applications\n"
    "using composable card-based UI components.\n\n"
    "Commands:\n"
    "  web     Load or lint a web application\n"
    "  gen     Generate card components from JSON schema\n"
    "  build   Export pages to static JSON\n"
    "  page    Run a single page in debug mode\n\n"
    "Run 'quorvel help <topic>' for detailed help.\n"
    "Topics: overview, cards, web, gen, build, page";

// The values argparse accepts for the help topic. A name added here also needs a branch in
// handle_help, or it falls through to the overview text.
const char *const TOPICS[] = {"overview", "cards", "web", "gen", "build", "page"};

// Builds the parser afresh on each call and applies it to the process's command line. It returns
// the pair (parser, namespace), since main_ needs the parser again to print the usage. Bad
// arguments, --help and --version do not return: argparse ends them with SystemExit.
nb::object parse_args(const Call &) {
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")(
        "prog"_a = "quorvel", "description"_a = DESCRIPTION, "epilog"_a = EPILOG,
        "formatter_class"_a = argparse.attr("RawDescriptionHelpFormatter"));
    // argparse replaces %(prog)s with the prog given above, so the output is "quorvel " followed
    // by the version.
    parser.attr("add_argument")("-v", "--version", "action"_a = "version",
                                "version"_a = nb::str("%(prog)s ") + text_of(G["__version__"]));
    // Subcommands are optional in argparse unless marked required, so a bare "quorvel" parses well
    // and leaves command as None. main_ relies on that to show the usage.
    nb::object commands = parser.attr("add_subparsers")("dest"_a = "command", "help"_a = "Available commands");
    nb::object add = commands.attr("add_parser");

    nb::object web = add("web", "help"_a = "Run or lint a web application",
                         "description"_a = "Load a Web application and optionally lint it.");
    web.attr("add_argument")("web", "help"_a = "Web in format module:attribute, e.g. some:app");
    // A separate dest keeps the nested choice from overwriting command. It is None for "web
    // myapp:app" and "lint" for "web myapp:app lint", which is what handle_web tests.
    web.attr("add_subparsers")("dest"_a = "web_command")
        .attr("add_parser")("lint", "help"_a = "Lint the web application");

    nb::object gen = add("gen", "help"_a = "Generate a card component from JSON schema",
                         "description"_a = "Generate Python dataclass card components from a JSON schema file.");
    gen.attr("add_argument")("schema_file", "help"_a = "Path to JSON schema file, URL, or '-' for stdin");
    // argparse turns the inner dash into an underscore, so the value is read as args.output_dir.
    gen.attr("add_argument")("--output-dir", "default"_a = "./components",
                             "help"_a = "Directory for generated files (default: ./components)");
    gen.attr("add_argument")("--force", "action"_a = "store_true", "help"_a = "Overwrite existing files");

    nb::object build = add("build", "help"_a = "Build static JSON from a Web application",
                           "description"_a = "Export all pages of a Web application to a static JSON file.");
    build.attr("add_argument")("web", "help"_a = "Web in format module:attribute, e.g. main:web");
    build.attr("add_argument")("--output", "default"_a = "build.json",
                               "help"_a = "Output file path (default: build.json)");

    nb::object page = add("page", "help"_a = "Run or inspect a single page",
                          "description"_a = "Load an AsyncPage and run or inspect it.");
    page.attr("add_argument")("page", "help"_a = "Page in format module:attribute, e.g. some:page");
    // page_command is None, "view" or "add"; with "add", the next level stores its own choice in
    // add_type.
    nb::object page_commands = page.attr("add_subparsers")("dest"_a = "page_command");
    page_commands.attr("add_parser")("view", "help"_a = "Show page fields and AJAX endpoints");
    nb::object page_add = page_commands.attr("add_parser")("add", "help"_a = "Add a handler to the page");
    nb::object ajax =
        page_add.attr("add_subparsers")("dest"_a = "add_type").attr("add_parser")("ajax", "help"_a = "Add an AJAX endpoint");
    ajax.attr("add_argument")("name", "help"_a = "Handler method name, e.g. on_search_ajax");
    // Both flags write to the same dest, so the group makes "--post --get" a usage error instead
    // of letting the last one win.
    nb::object methods = ajax.attr("add_mutually_exclusive_group")();
    methods.attr("add_argument")("--post", "dest"_a = "method", "action"_a = "store_const", "const"_a = "POST",
                                 "help"_a = "Register as POST (default)");
    methods.attr("add_argument")("--get", "dest"_a = "method", "action"_a = "store_const", "const"_a = "GET",
                                 "help"_a = "Register as GET");
    // With neither flag, a store_const argument would leave None; this makes method "POST" in that
    // case.
    ajax.attr("set_defaults")("method"_a = "POST");

    nb::object help = add("help", "help"_a = "Show detailed help on a topic",
                          "description"_a = "Show detailed help on Quorvel topics.");
    nb::list topics;
    for (const char *t : TOPICS) topics.append(t);
    // nargs "?" makes the topic optional: "quorvel help" gives "overview", while a word outside
    // TOPICS is refused by argparse before handle_help runs.
    help.attr("add_argument")("topic", "nargs"_a = "?", "default"_a = "overview", "choices"_a = topics,
                              "help"_a = "Help topic (default: overview)");

    return nb::make_tuple(parser, parser.attr("parse_args")());
}

// Compares by Python's == rules, so value may be None, as command is when no subcommand was given,
// and simply counts as unequal. An exception raised by the comparison is passed on and not taken
// for false.
bool equals(nb::handle value, const char *text) {
    int eq = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (eq < 0) raise_current();
    return eq;
}

// Prints one topic. "cards" is worked out at run time from the registered types, the overview
// needs the current version, and the others are fixed texts.
nb::object handle_help(const Call &c) {
    nb::handle topic = c[0];
    if (equals(topic, "cards")) {
        nb::object cards = import_attr("quorvel.types", "get_available_cards")();
        nb::list names;
        for (nb::handle card : cards) names.append(card.attr("__name__"));
        // Sorted by class name so the listing does not depend on the order in which
        // get_available_cards yields the types.
        names.sort();
        nb::print(nb::str("Available card types ({}):\n").format(nb::len(names)));
        for (nb::handle name : names) nb::print(nb::str("  ") + nb::borrow<nb::str>(name));
    } else if (equals(topic, "web")) {
        nb::print(HELP_WEB);
    } else if (equals(topic, "gen")) {
        nb::print(HELP_GEN);
    } else if (equals(topic, "build")) {
        nb::print(HELP_BUILD);
    } else if (equals(topic, "page")) {
        nb::print(HELP_PAGE);
    } else {
        // Serves "overview" and also a topic that matches no branch, which a direct caller can
        // pass because the choices check belongs to argparse.
        nb::print(nb::str("Quorvel v") + text_of(G["__version__"]) + nb::str(HELP_OVERVIEW_TAIL));
    }
    return nb::none();
}

// Parses, then runs the first handler whose command matches and returns None; the handler's own
// result is dropped and its exceptions pass through. Help stands outside the table because it
// takes the topic alone and not the whole namespace.
nb::object main_(const Call &) {
    // Looked up at the call, so a replaced parse_args or handler is the one used.
    nb::object parsed = nb::object(G["parse_args"])();
    nb::object parser = parsed[0], args = parsed[1];
    // Pairs a subcommand with the name of a global. The left side must match a name given to add
    // in parse_args, the right side a name imported in the module body.
    static const char *const handlers[][2] = {
        {"web", "handle_web"}, {"gen", "handle_gen"}, {"build", "handle_build"}, {"page", "handle_page"}};
    for (auto &h : handlers)
        if (equals(args.attr("command"), h[0])) {
            // Holds its own reference, so the handler stays alive during the call even if the
            // global is replaced meanwhile.
            nb::object handler = G[h[1]];
            handler(args);
            return nb::none();
        }
    if (equals(args.attr("command"), "help")) {
        nb::object help = G["handle_help"];
        help(args.attr("topic"));
    } else
        parser.attr("print_help")();
    return nb::none();
}

}  // namespace

// A new command needs its handler imported here, a row in the table in main_ and a subparser in
// parse_args. The names parse_args and handle_help must stay as registered, since main_ looks them
// up by those strings.
QUORVEL_MODULE(__main__, m) {
    G = m.globals();
    // A handle owns nothing, so this reference, which is not given back, keeps the dictionary
    // alive for the functions that use G later.
    G.inc_ref();
    m.import_module("argparse");
    m.import("quorvel", "__version__");
    for (const char *h : {"handle_build", "handle_gen", "handle_page", "handle_web"}) m.import("quorvel.code", h);
    m.function({"parse_args", {}, parse_args, "Tuple[argparse.ArgumentParser, argparse.Namespace]",
                "Parse the program's arguments; return the parser and the parse result."});
    m.function({"handle_help", {Param("topic", "str")}, handle_help, "None", "Print the help topic."});
    m.function({"main", {}, main_, "None", "Run the quorvel program."});
}
