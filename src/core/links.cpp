// Link records of navigation bars and the operations of the bar cards that hold them.
#include "quorvel/links.hpp"

#include "quorvel/list_container.hpp"
#include "quorvel/shapes.hpp"

#include <string>

namespace quorvel {

void dropdown_records(Module &m) {
    // The mixin has to be in the module's globals before this runs, since both records take it as
    // their base.
    nb::object mixin = m.get("DataClassJsonMixin");
    Record(m, "DropDownOptions")
        .bases({mixin})
        .camel_case()
        .doc("Placement of a drop-down panel: its shift along both axes and whether it follows the cursor.")
        .add(field("shift_x", "str"))
        .add(field("shift_y", "str"))
        .add(field("follow_cursor", "bool"))
        .build();
    // Built after DropDownOptions because annotations are evaluated in the module's globals when
    // the class is made; in the other order that name would stay a forward reference.
    Record(m, "DropDown")
        .bases({mixin})
        .camel_case()
        .doc("A drop-down panel of a link: its placement and its content, passed to the frontend as given.")
        .add(field("options", "DropDownOptions"))
        .add(field("content", "Dict[str, Any]"))
        .build();
}

Record &link_fields(Record &r, const char *align_annotation) {
    // The two required fields come first, as a dataclass refuses a field without a default after
    // one that has one. For the same reason, a record must not add defaulted fields before calling
    // this.
    return r.add(field("id", "str"))
        .add(field("href", "str"))
        .add(field("active", "bool", Py_False))
        .add(field("align", align_annotation, nb::str("center")))
        .add(field_none("title", "Optional[str]"))
        .add(field_none("image_url", "Optional[str]"))
        .add(field_none("alt_image_url", "Optional[str]"))
        .add(field_none("count", "Optional[int]"))
        .add(field_none("dropdown", "Optional[DropDown]"))
        .method(fill_from("id", {"title"}));
}

Record &link_bar(Record &r, const char *repr_name, FnDef generate, FnDef children) {
    // A repr_name of "Bar" gives "Bar(%s); %s": the first slot takes the repr of links, the second
    // that of fields. The text may be a local because repr_of copies its pieces.
    std::string format = std::string(repr_name) + "(%s); %s";
    // The dictionary is built anew at each read, so changing it does not change the bar; entries
    // are added through the links list.
    return r.property(keyed_by("link", "links", "id", "Dict[str, Union[Link, ContentLink]]",
                               "The entries by their id (the later of two entries with one id wins)."))
        .method(std::move(generate))
        .method(std::move(children))
        .method(pass_on("clear", "fields", {}, Gives::None, "None", "Clear the content card; the entries stay."))
        .method(repr_of(format.c_str(), {"links", "fields"}))
        .method(pass_on("set_output", "fields", {Param("data", "Any")}, Gives::None, "None",
                        "Hand the output to the content card."))
        .method(list_append("add_link", "links", Param("link", "Union[Link, ContentLink]"),
                            "Add an entry at the end of the bar."));
}

}  // namespace quorvel
