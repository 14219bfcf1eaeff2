// LinkDialogCard: a modal dialog whose content the frontend picks by a key in the page address.
#include <quorvel/shapes.hpp>

using namespace quorvel;

static const char *const LINK_DIALOG_DOC = R"(
    A modal dialog whose content is picked by a key in the page address.

    The frontend reads the query parameter named by `target_key` (or takes `force_key`),
    finds that key in `content_map` and shows its card in a modal dialog. The card only
    passes the settings on; it makes no choice itself. Every mapped card's output is
    sent, and lookup by name reaches the dialog and what the mapped cards list.

    Fields:
        name (str): the dialog's name; its events carry it.
        target_key (str): the query parameter of the page address that names the entry.
        content_map (Dict[str, Card], default empty): the dialogs, by key.
        force_key (Optional[str], default None): a key to show whatever the address says.
        use_socketio_support, use_centrifuge_support, use_mitt_support (bool, default False),
        centrifuge_channel (Optional[str]): the realtime settings.

    Events:
        create_open_modal_event(modal_name) opens the dialog of that key ("openModal");
        create_close_modal_event() closes it ("closeModal").
    )";

// Registers a dialog that holds all its possible contents at once. Generating the output also
// generates each card in content_map, so the cost and size of the output grow with the map, even
// though the frontend shows the card of one key.
QUORVEL_MODULE(link_dialog, m) {
    nb::object Card = m.import("quorvel.fields.card", "Card");
    m.import("quorvel.hookwire", "SocketIOEvent");
    Record dialog(m, "LinkDialogCard");
    // The name and target_key have no default and must be given. The default for content_map is
    // the dict type and not a dict object, so each dialog starts with a map of its own and entries
    // added to one do not show up in another.
    dialog.bases({Card})
        .doc(LINK_DIALOG_DOC)
        .add(field("name", "str"))
        .add(field("target_key", "str"))
        .add(field_factory("content_map", "Dict[str, Card]", (PyObject *)&PyDict_Type))
        .add(field_none("force_key", "Optional[str]"));
    // The last name list of event_of gives the keys sent, in parameter order:
    // create_open_modal_event("terms") carries "terms" under modalName. The close event takes no
    // parameter and needs no key. Lookup walks the values of content_map, so its keys are not card
    // names.
    realtime_fields(dialog)
        .method(Output("LinkDialogCard")
                    .data(with_realtime({"name", {"targetKey", "target_key"}, {"forceKey", "force_key"},
                                         {"contentMap", "content_map", Conv::GenerateMap}}))
                    .generate("The output: the settings and every mapped card's output under its key."))
        .method(children_of(Self::Always, {{"content_map", Holds::MapValues}},
                            "The dialog itself, then what each mapped card lists, in map order."))
        .method(event_of("create_open_modal_event", "openModal", {Param("modal_name", "str", Check::Str)},
                         {"modalName"}, "Open the dialog of the key modal_name."))
        .method(event_of("create_close_modal_event", "closeModal", {}, {}, "Close the open dialog."))
        .build();
}
