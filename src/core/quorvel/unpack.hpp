// `a, b, ... = value` as the host unpacks it.
#pragma once

#include <quorvel/core.hpp>

namespace quorvel {

// Exactly `n` values of `value` into `out`, with the host's errors ("cannot unpack
// non-iterable ... object", "not enough values to unpack (expected n, got k)", "too many
// values to unpack (expected n)").
void unpack_into(nb::handle value, nb::object *out, size_t n);

inline std::vector<nb::object> unpack(nb::handle value, size_t n) {
    std::vector<nb::object> out(n);
    unpack_into(value, out.data(), n);
    return out;
}

}  // namespace quorvel
