// Inputs on the input-field base (quorvel.fields.inputs.base.InputField) and output cards
// on the output-field base (quorvel.fields.outputs.base.OutputField): plain classes that
// write their own constructor and output.
#pragma once

#include <quorvel/core.hpp>

namespace quorvel {

// Whether an optional input was left out: the card is optional (by truth value) and the
// submitted value carries an attribute `disabled` equal to "on". `disabled` is not looked
// at when the card is not optional.
bool left_out(nb::handle card, nb::handle data);

// The base constructor as `super().__init__` in a method of `owner` reaches it for `self`
// (the next class after `owner` in the card's class order, so a mixin placed between the
// input and its base takes part).
nb::object base_init(nb::handle owner, nb::handle self);

// `sx` itself, or a new empty dictionary when it is none (the style of a new input).
nb::object style_or_new(nb::handle sx);

}  // namespace quorvel
