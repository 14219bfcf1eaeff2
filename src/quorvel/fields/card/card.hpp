// What the sources of the card module share: its globals, and the functions each source
// gives the registration in card.cpp.
#pragma once
#include <quorvel/core.hpp>

namespace quorvel::card_module {

// The module's globals (a handle: the module lives as long as the process).
extern nb::handle G;
inline nb::object global(const char *name) { return G[name]; }

// Libraries loaded on first use (libraries.cpp).
nb::object lazy_global(const char *name);
nb::object module_getattr(const Call &c);
nb::object lazy_retort(Module &m);
void require_library(const char *name);

// Card agents and event tools (agents.cpp).
nb::object as_agent(const Call &c);
nb::object as_event_tools(const Call &c);

}  // namespace quorvel::card_module
