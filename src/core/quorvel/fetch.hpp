// Files fetched from outside into a path, and outside commands run for their status.
#pragma once

#include <quorvel/core.hpp>

#include <functional>

namespace quorvel {

// `dst` (text or path) followed by ".", 32 random lower-case hexadecimal digits and
// ".partial": a name beside `dst` that no one else uses.
nb::object partial_name(nb::handle dst);

// Remove the file, link or folder at `path`, if there is one.
void discard_path(nb::handle path);

// Fetch into `dst` through a temporary name beside it: `fetch` receives that name and
// writes the file there; when it returns, the file is moved onto `dst` in one step. When
// `fetch` fails (or is interrupted) whatever it left is removed and the error goes on, so
// `dst` is never left half written. Returns false when `fetch` returned without making a
// file (nothing is moved then).
bool fetch_into(nb::handle dst, const std::function<void(nb::handle)> &fetch);

// Run `argv` (a list of texts) as a child process, never through a shell, with the
// caller's streams (`input`, when given, is written to its standard input, which is then
// closed) and wait for it. Returns its exit status, or -1 when it cannot be started.
int run_command(nb::handle argv, nb::handle input = nb::handle());

// `argv` as above with its standard output captured; `status` receives the exit status
// (-1 when it cannot be started, and the result is then none).
nb::object run_captured(nb::handle argv, int &status);

// The address as it may be shown: a user name and password in it become "***".
nb::object shown_url(nb::handle url);

// Download `url` into `dst` ("~" expanded) with requests: a GET sending "User-Agent:
// torch.hub", streamed into a new file beside `dst` (`dst`, ".", 32 hexadecimal digits,
// ".partial") that is moved onto `dst` only when the whole body arrived and, with a
// `hash_prefix` (text or none), its SHA-256 digest begins with it. A response that reports
// an error is refused before any file is made (requests' HTTPError, the address shown
// without credentials), a body shorter than its Content-Length fails, and the temporary
// file is removed whatever happens. `progress` shows a tqdm bar in bytes; `timeout` is
// requests' (connect, read) time-out.
void download_to(nb::handle url, nb::handle dst, nb::handle hash_prefix, bool progress, nb::handle timeout);

}  // namespace quorvel
