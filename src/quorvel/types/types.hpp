// What the sources of quorvel.types share: its globals, and what each source gives the
// registration in types.cpp.
#pragma once
#include <quorvel/core.hpp>

namespace quorvel::types_module {

// The module's globals (a handle: the module lives as long as the process).
extern nb::handle G;
inline nb::object global(const char *name) { return G[name]; }

// The card runner (runner.cpp): CardRunner.run and AgentSubTask.propagate.
nb::object run(const Call &c);
nb::object propagate(const Call &c);

// Markers and the signature of request-handler parameters (handlers.cpp).
void declare_handler_markers(Module &m);

}  // namespace quorvel::types_module
