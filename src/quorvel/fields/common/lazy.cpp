// LazyCard: a wrapper that the frontend loads lazily and updates through events.
#include <quorvel/fresh.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// This text is attached to the class through doc(), so the defaults it promises have to follow the
// field declarations below.
static const char *const LAZY_DOC = R"(
    A wrapper around one card that the frontend loads lazily and updates in place.

    The card always has a name (a new random identifier unless one is given) and its mitt
    channel is on by default, so it can send its "update" event from the start. Lookup by
    name lists the wrapper first, then what its child lists.

    Fields:
        child (Card): the wrapped card.
        name (str, default a new 32-digit hexadecimal identifier): the wrapper's name.
        default_loading (bool, default False): show the loading state at first.
        use_socketio_support, use_centrifuge_support (bool, default False),
        use_mitt_support (bool, default True), centrifuge_channel (Optional[str]): the
            realtime settings.

    Events:
        create_update_event(data) hands a data dictionary to the wrapper ("update").
    )";

// Builds a wrapper whose own settings go into the data part of the output, while the child's
// output becomes the content part.
QUORVEL_MODULE(lazy, m) {
    nb::object Card = m.import("quorvel.fields.card", "Card");
    m.import("quorvel.hookwire", "SocketIOEvent");
    Record lazy(m, "LazyCard");
    // The child has no default and must be given. The name is generated when left out, which is
    // why the lookup below can use Self::Always and needs no case for an unnamed wrapper.
    lazy.bases({Card}).doc(LAZY_DOC).add(field("child", "Card")).add(field_new_id("name", "str"))
        .add(field("default_loading", "bool", Py_False));
    // The extra true sets this card apart from those that call realtime_fields with the record
    // alone; it goes with the documented default of True for use_mitt_support.
    realtime_fields(lazy, true)
        .method(Output("LazyCard")
                    .data(with_realtime({"name", {"defaultLoading", "default_loading"}}))
                    .content("child")
                    .generate("The output: the wrapper's settings, then the child's output."))
        .method(children_of(Self::Always, {"child"}, "The wrapper itself, then what its child lists."))
        .method(supported_events({"update"}))
        .method(event_of("create_update_event", "update", {Param("data", "Dict[str, Any]", Check::Dict)}))
        .build();
}
