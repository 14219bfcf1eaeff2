// The web command: load an application and, on request, lint its pages.
#include <quorvel/core.hpp>
#include <quorvel/loading.hpp>

using namespace quorvel;

namespace {

// Loading comes first in both modes, so a bad import path fails before any lint output appears.
nb::object handle_web(const Call &c) {
    nb::handle args = c[0];
    nb::object app = load_attribute(args.attr("web"), false);
    // web_command is None without a subcommand, which compares unequal and leads to the plain load
    // report.
    int lint = PyObject_RichCompareBool(nb::object(args.attr("web_command")).ptr(), nb::str("lint").ptr(), Py_EQ);
    if (lint < 0) raise_current();
    if (!lint) {
        nb::print(nb::str("Web application loaded: ") + text_of(app));
        return nb::none();
    }
    nb::print("Linting web application...");
    for (nb::handle page : nb::object(nb::object(app.attr("pages")).attr("values")())) {
        // Tests presence alone: a page with fields set to None passes here, although handle_build
        // skips it.
        if (!get_optional_attr(page, "fields").is_valid()) {
            nb::print(nb::str("Error: Page ") + text_of(page) + nb::str(" has no fields attribute"));
            // sys.exit raises SystemExit, so linting ends at the first failing page and the
            // success lines are not printed.
            import_attr("sys", "exit")(1);
        }
    }
    nb::print("All pages have fields attribute");
    nb::print("Lint completed successfully");
    return nb::none();
}

}  // namespace

QUORVEL_MODULE(web, m) {
    m.import_module("argparse");
    m.function({"handle_web", {Param("args", "argparse.Namespace")}, handle_web, "None",
                "Load the application that args.web names; with args.web_command \"lint\", check that every "
                "page has a fields attribute (status 1 otherwise)."});
}
