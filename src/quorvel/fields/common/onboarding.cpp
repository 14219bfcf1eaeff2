// OnboardingCard: a guided tour of a page, step by step.
#include <quorvel/core.hpp>

using namespace quorvel;

// The fields are described under their Python names; several leave under other keys, such as sxMap
// as styles, which the Output of the step below decides.
static const char *const STEP_DOC = R"(
    One step of a guided tour: what to show, and where on the page.

    Fields:
        target (str): the element of the page the step points at (resolved by the frontend).
        content (Union[Card, str]): a text, or a card whose output is shown.
        href (Optional[str], default None): a link offered with the step.
        show_progress (bool, default True): show the tour's progress.
        show_skip_button (bool, default True): offer to skip the tour.
        placement (default "auto"): where the tooltip stands relative to the target.
        title (Optional[str], default None): the step's title.
        sxMap (default empty): styles of the tooltip's parts ("tooltip", "options",
            "buttonNext", "buttonSkip", "buttonClose", "buttonBack").
    )";

static const char *const ONBOARDING_DOC = R"(
    A guided tour of the page: the frontend shows its steps one after another.

    Fields:
        name (str): the tour's name.
        steps (List[OnboardingStep]): the steps, in order.
        continuous (bool, default True): go on to the next step without a pause.
        run_now (bool, default True): start the tour as soon as the page is shown.

    Output:
        {"card": "OnboardingCard", "data": {"name", "steps": [each step's to_dict()],
         "continuous", "runNow"}}
    )";

// Registers the step record and then the tour that holds a list of steps. Generating the tour
// calls each step's to_dict, which in turn generates the step's content when that is a card, so
// one call on the tour produces the whole nested output.
QUORVEL_MODULE(onboarding, m) {
    nb::object Card = m.import("quorvel.fields.card", "Card");
    nb::object Mixin = m.import("dataclasses_json", "DataClassJsonMixin");
    // Only target and content have to be given. The placement annotation is split over two
    // adjacent literals that the compiler joins into one, so the comma and space at the end of the
    // first part must stay. In the output, href goes into a nested data part while the other
    // values stand at the top level. A text content such as "Click here" is sent as it is, and a
    // card is replaced by its output.
    Record(m, "OnboardingStep")
        .bases({Mixin})
        .doc(STEP_DOC)
        .add(field("target", "str"))
        .add(field("content", "Union[Card, str]"))
        .add(field_none("href", "Optional[str]"))
        .add(field("show_progress", "bool", Py_True))
        .add(field("show_skip_button", "bool", Py_True))
        .add(field("placement",
                   R"(Literal["top", "top-start", "top-end", "bottom", "bottom-start", "bottom-end", "left", )"
                   R"("left-start", "left-end", "right", "right-start", "right-end", "auto", "center"])",
                   nb::str("auto")))
        .add(field_none("title", "Optional[str]"))
        .add(field_factory("sxMap",
                           R"(Dict[Literal["tooltip", "options", "buttonNext", "buttonSkip", "buttonClose", )"
                           R"("buttonBack"], Dict[str, str]])",
                           (PyObject *)&PyDict_Type))
        .method(Output(nullptr)
                    .entry("target")
                    .entry({"content", "content", Conv::TextOrGenerate})
                    .entry({"showProgress", "show_progress"})
                    .entry({"showSkipButton", "show_skip_button"})
                    .entry("placement")
                    .entry("title")
                    .entry({"styles", "sxMap"})
                    .data({"href"})
                    .to_dict("The step as the frontend reads it; a card content as its output."))
        .build();

    // The steps have no default, so a tour without any needs an explicit empty list. Their list
    // order is the display order and is kept in the output. Conv::ToDictEach relies on each item
    // having a to_dict, so plain cards do not fit in this list; a card belongs in the content of a
    // step. The field run_now leaves as runNow, while continuous keeps its name.
    Record(m, "OnboardingCard")
        .bases({Card})
        .doc(ONBOARDING_DOC)
        .add(field("name", "str"))
        .add(field("steps", "List[OnboardingStep]"))
        .add(field("continuous", "bool", Py_True))
        .add(field("run_now", "bool", Py_True))
        .method(Output("OnboardingCard")
                    .data({"name", {"steps", "steps", Conv::ToDictEach}, "continuous", {"runNow", "run_now"}})
                    .generate("The output: the tour's settings and every step's dictionary."))
        .build();
}
