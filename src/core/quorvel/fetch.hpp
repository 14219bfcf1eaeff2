// Files fetched from outside into a path, and outside commands run for their status.
#pragma once

#include <quorvel/core.hpp>

#include <functional>

namespace quorvel {

// `dst` (text, bytes or path; bytes decoded as os.fsdecode does) followed by ".", 32 random lower-case hexadecimal digits and
// ".partial": a name beside `dst` that no one else uses.
nb::object partial_name(nb::handle dst);

// Remove the file, link or folder at `path`, if there is one.
void discard_path(nb::handle path);

// Fetch into `dst` through a temporary name beside it: `fetch` receives that name and
// writes the file there; when it returns, the file is moved onto `dst` in one step. When
// `fetch` fails (or is interrupted) whatever it left is removed (also files a client made
// beside that name under longer names that begin with it) and the error goes on, so `dst`
// is never left half written. Returns false when `fetch` returned without making a
// file (nothing is moved then).
bool fetch_into(nb::handle dst, const std::function<void(nb::handle)> &fetch);

// A local path (text, bytes or path object; bytes decoded as os.fsdecode does) as the text
// to hand an outside command: one that begins with "-" gets "./" in front, so that the
// command cannot take it for an option.
nb::object path_argument(nb::handle path);

// Run `argv` (a list of texts) as a child process, never through a shell, with the
// caller's streams (`input`, when given, is written to its standard input, which is then
// closed) and wait for it. Returns its exit status, or -1 when it cannot be started.
int run_command(nb::handle argv, nb::handle input = nb::handle());

// `argv` as above with its standard output captured; `status` receives the exit status
// (-1 when it cannot be started, and the result is then none).
nb::object run_captured(nb::handle argv, int &status);

}  // namespace quorvel
