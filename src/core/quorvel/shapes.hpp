// Declarative shapes of card records beyond containers: the realtime settings of
// event-capable cards, fields filled from another field after construction, fields
// reset by clear(), event builders and methods that call another.
#pragma once

#include <quorvel/core.hpp>

#include <vector>

namespace quorvel {

// Add the realtime settings, in this order: use_socketio_support, use_centrifuge_support,
// use_mitt_support (booleans; false by default, the mitt flag as given) and
// centrifuge_channel (optional text, none by default). Returns the record to go on with.
Record &realtime_fields(Record &r, bool mitt_default = false);

// Output entries followed by the four realtime settings under their camelCase keys
// ("useSocketioSupport", "useCentrifugeSupport", "useMittSupport", "centrifugeChannel").
std::vector<Entry> with_realtime(std::initializer_list<Entry> entries);

// get_supported_events(): a new list of these event names at every call; `doc` is its
// documentation (none with nullptr).
FnDef supported_events(std::initializer_list<const char *> names,
                       const char *doc = "The names of the events the card announces.");

// What a method passed on to the card held in a field gives back.
enum class Gives : uint8_t { None, Result };

// `method(self, *params)` that calls the same method of the card held in `field` with the
// same arguments, unchanged, and gives none or that card's result (the same object).
FnDef pass_on(const char *method, const char *field, std::initializer_list<Param> params = {},
              Gives gives = Gives::None, const char *returns = "None", const char *doc = nullptr);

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

// How an argument becomes a payload value.
enum class Pay : uint8_t {
    Arg,         // the argument itself (the same object)
    DictIfNone,  // the argument, or a new empty dictionary (one per call) when it is none
    JsonText,    // the JSON text of the argument, as json.dumps writes it by default
};

// One payload entry of an event builder: the key and the parameter whose argument it
// holds (one name for both), made as `pay` says.
struct Slot {
    const char *key;
    const char *param;
    Pay pay = Pay::Arg;
    Slot(const char *key_and_param) : key(key_and_param), param(key_and_param) {}
    Slot(const char *key, const char *param, Pay pay = Pay::Arg) : key(key), param(param), pay(pay) {}
};

// An event builder whose payload entries follow `payload`, in its order, rather than the
// order of the parameters: event_of_slots(..., {Param("prompt"), Param("key")},
// {{"token", "key"}, {"prompt", "prompt"}}) sends {"token": key, "prompt": prompt}.
FnDef event_of_slots(const char *method, const char *event, std::initializer_list<Param> params,
                     std::initializer_list<Slot> payload, const char *doc = nullptr);

// An event builder whose payload is its one argument itself, neither wrapped nor copied
// (create_event checks it).
FnDef event_passing(const char *method, const char *event, Param param, const char *doc = nullptr);

// `method(self, *params)` that returns self.target(*arguments), looked up on the card so
// that an override in a subclass is used; the arguments go by keyword with `by_keyword`.
struct Forward {
    const char *target;
    bool by_keyword = false;
    const char *returns = "SocketIOEvent";
};
FnDef forward_of(const char *method, Forward to, std::initializer_list<Param> params, const char *doc = nullptr);

// A deprecated method `method(self, *params)`: writes `line` and a line end to the standard
// error stream that the module's `sys` holds at the time of the call, through the `print`
// in force then (the module's own, else the builtin one), then returns
// self.target(*arguments), so an override of the target in a subclass is used (annotated
// as giving a SocketIOEvent). Imports `sys` into the module's globals.
FnDef deprecated_of(Module &m, const char *method, const char *target, std::initializer_list<Param> params,
                    const char *line = "DEPRECATED");

}  // namespace quorvel
