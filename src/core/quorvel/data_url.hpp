// Data URLs: bytes as Base64 text behind a media-type prefix.
#pragma once

#include <quorvel/core.hpp>

namespace quorvel {

// `prefix` (ASCII) followed by the standard Base64 text (RFC 4648 alphabet, "=" padding,
// no line breaks) of the bytes that `data` exposes through the buffer protocol. The text
// is written straight into the new string object: no encoded copy is made on the way.
nb::str data_url(const char *prefix, nb::handle data);

}  // namespace quorvel
