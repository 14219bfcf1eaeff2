// Link records of navigation bars, and the operations that the bar cards holding them
// share: a bar card holds its content card in `fields` and its entries in `links`.
#pragma once

#include <quorvel/core.hpp>

namespace quorvel {

// Declare DropDownOptions and DropDown in the module: records on the library's mixin,
// written under camelCase keys. The module must have imported DataClassJsonMixin.
void dropdown_records(Module &m);

// The fields of a Link, in order: id, href, active (false), align (annotated as given,
// "center" by default), title, image_url, alt_image_url, count, dropdown (none by
// default), and the __post_init__ that gives a link built without a title its id.
Record &link_fields(Record &r, const char *align_annotation);

// The operations of a bar card, in this order: the read-only property `link` (entry id
// to entry), `generate` and `children` as given, clear() and set_output(data) passed on
// to the content card, the text form "<repr_name>([entries]); <content card>", and
// add_link(link).
Record &link_bar(Record &r, const char *repr_name, FnDef generate, FnDef children);

}  // namespace quorvel
