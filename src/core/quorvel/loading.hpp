// Loading an object of an application by its import path "module:attribute".
#pragma once

#include <quorvel/core.hpp>

namespace quorvel {

// Split `path` (text) at its colons into exactly a module name and an attribute name,
// import the module by its absolute name and return that attribute of it. With
// `cwd_first` the current working directory is put first on the module search path
// before the import (always, even when it is there already).
// A path that does not split into two parts raises ValueError ("too many values to
// unpack (expected 2)", "need more than 1 value to unpack"); import and attribute
// errors pass through.
nb::object load_attribute(nb::handle path, bool cwd_first);

}  // namespace quorvel
