// MotionViewCard: a Lottie animation, with plottie to make a ready card.
#include <quorvel/core.hpp>
#include <quorvel/inputs.hpp>
#include <quorvel/shapes.hpp>

using namespace quorvel;

// plottie(src, sx=None); state: MotionViewCard
static nb::object plottie(const Call &c) {
    // The source and style go by keyword, so the call does not depend on where those fields stand
    // in the class.
    nb::dict kw;
    kw["src"] = c[0];
    // The shortcut's sx may be None while the card's field is declared as a dict, so the value
    // goes through style_or_new first.
    kw["sx"] = style_or_new(c[1]);
    // The name field comes first and has no default, so None is passed in its place and the card
    // made here is unnamed.
    return c.state()(nb::none(), **kw);
}

QUORVEL_MODULE(motion_view, m) {
    m.import("dataclasses", "dataclass");
    m.import("dataclasses", "field");
    nb::object Card = m.import("quorvel.fields.card", "Card");
    m.import("quorvel.hookwire", "SocketIOEvent");

    Record card(m, "MotionViewCard");
    // The defaults play the animation from 0, in a loop and without a set end, as end_time is
    // None.
    card.bases({Card})
        .add(field("name", "str"))
        .add(field("src", "str"))
        .add(field_factory("sx", "Dict[str, str]", (PyObject *)&PyDict_Type))
        .add(field("autoplay", "bool", Py_True))
        .add(field("loop", "bool", Py_True))
        .add(field("start_time", "int", nb::int_(0)))
        .add(field_none("end_time", "Optional[int]"));
    // The segment event has defaults of its own and does not read the card's fields. For example,
    // create_set_playing_segment_event(30, 90) carries startTime 30, endTime 90 and loop True,
    // even for a card whose loop is False.
    nb::object MotionViewCard =
        realtime_fields(card)
            .method(Output("MotionViewCard")
                        .data(with_realtime({"name", "src", "sx", "autoplay", "loop", {"startTime", "start_time"},
                                             {"endTime", "end_time"}}))
                        .generate())
            .method(event_of("create_set_playing_segment_event", "setPlayingSegment",
                             {Param("start_time", "int", Check::Int).def(0L),
                              Param("end_time", "Optional[int]", Check::Int).def_none(),
                              Param("loop", "bool", Check::Bool).def(true)},
                             {"startTime", "endTime", "loop"}))
            .method(supported_events({"setPlayingSegment"}))
            .build();

    FnDef lottie{"plottie", {Param("src", "str"), Param("sx", "Optional[Dict[str, str]]").def_none()}, plottie,
                 "MotionViewCard", nullptr};
    // The class has to be attached before registration, because plottie calls its state to create
    // the card.
    lottie.state = MotionViewCard;
    m.function(lottie);
}
