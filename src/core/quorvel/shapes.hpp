// Declarative shapes of card records beyond containers: the realtime settings of
// event-capable cards, fields filled from another field after construction, fields
// reset by clear(), and event builders.
#pragma once

#include <quorvel/core.hpp>

namespace quorvel {

// Add the realtime settings, in this order: use_socketio_support, use_centrifuge_support,
// use_mitt_support (booleans; false by default, the mitt flag as given) and
// centrifuge_channel (optional text, none by default). Returns the record to go on with.
Record &realtime_fields(Record &r, bool mitt_default = false);

// __post_init__: in the order given, each target field that is none (an identity test)
// takes the value of `source`.
FnDef fill_from(const char *source, std::initializer_list<const char *> targets);

// clear(): set each field to none.
FnDef reset_of(std::initializer_list<const char *> fields, const char *doc = nullptr);

// An event builder `method(self, *params)` that returns
// self.create_event(event, {key: argument, ...}): the payload holds each (checked and
// converted) argument under its key, the parameter's name unless `keys` names others
// (one key per parameter, in order). The return annotation names SocketIOEvent: the
// module imports it into its globals (from quorvel.hookwire).
FnDef event_of(const char *method, const char *event, std::initializer_list<Param> params,
               std::initializer_list<const char *> keys = {}, const char *doc = nullptr);

}  // namespace quorvel
