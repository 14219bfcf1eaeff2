// Streamed HTTP downloads into a file (modules that use them link OpenSSL's crypto library).
#pragma once

#include <quorvel/core.hpp>

namespace quorvel {

// The address as it may be shown: a user name and password in it become "***".
nb::object shown_url(nb::handle url);

// Download `url` into `dst` ("~" expanded) with requests: a GET sending "User-Agent:
// torch.hub", streamed into a new file beside `dst` (`dst`, ".", 32 hexadecimal digits,
// ".partial") that is moved onto `dst` only when the whole body arrived and, with a
// `hash_prefix` (text or none), its SHA-256 digest begins with it. A response that reports
// an error is refused before any file is made (requests' HTTPError, the address shown
// without credentials), and the temporary file is removed whatever happens. `progress`
// shows a tqdm bar in bytes received; `timeout` is requests' (connect, read) time-out.
//
// Whole means: as many bytes as Content-Length says, read as urllib3 reads it (a negative
// or malformed value is no length, equal values given twice are one; a body of another
// length fails with requests' ChunkedEncodingError), and a body with a content coding
// decoded to the end of its stream (else requests' ContentDecodingError). Codings are
// those urllib3 undoes, with its leniencies (several gzip members, bytes after the last).
//
// The body is received on the calling thread while helper threads write it and hash it,
// or decode, write and hash it (each piece once all are done with it); they end before the
// call returns. The calling thread waits for them without the interpreter lock, looking
// for signals meanwhile.
void download_to(nb::handle url, nb::handle dst, nb::handle hash_prefix, bool progress, nb::handle timeout);

// Declare the module function download_url_to_file(url, dst, hash_prefix=None,
// progress=True) over download_to, and the module setting TIMEOUT it reads at each call.
nb::object declare_download_url_to_file(Module &m);

}  // namespace quorvel
