// The card runner: fills a card type through its agent, and the sub-tasks of its output
// through the agents of the catalogue cards they name, concurrently and to a bounded depth.
#include "types.hpp"

#include <quorvel/agent.hpp>

namespace quorvel::types_module {

namespace {

nb::object print_line(nb::handle value) { return import_attr("builtins", "print")(value); }

// How deep sub-tasks nest: the run of the card a caller asked for is level 1, each
// sub-task one level below the run that expands it.
PyObject *depth_var() {
    static PyObject *var = nullptr;  // leaked on purpose: lives as long as the process
    if (!var) {
        nb::object zero = nb::int_(0);
        var = PyContextVar_New("quorvel_agent_depth", zero.ptr());
        if (!var) raise_current();
    }
    return var;
}

// Enters one level of nesting for a run: refused past MAX_SUBTASK_DEPTH, else the level
// is set in the running context until leave().
nb::object enter_level() {
    PyObject *current = nullptr;
    if (PyContextVar_Get(depth_var(), nullptr, &current) < 0) raise_current();
    nb::object depth = nb::steal(current);
    long level = PyLong_AsLong(depth.ptr()) + 1;
    if (level == 0 && PyErr_Occurred()) raise_current();
    nb::object limit = global("MAX_SUBTASK_DEPTH");
    long max = PyLong_AsLong(limit.ptr());
    if (max == -1 && PyErr_Occurred()) raise_current();
    if (level > max)
        raise(PyExc_RecursionError, "Sub-tasks nested deeper than %ld levels (MAX_SUBTASK_DEPTH)", max);
    nb::object lv = nb::int_(level);
    return check(PyContextVar_Set(depth_var(), lv.ptr()));
}

void leave_level(nb::handle token) {
    if (PyContextVar_Reset(depth_var(), token.ptr()) < 0) raise_current();
}

// sub_task.propagate(**kwargs)
nb::object propagate_of(nb::handle sub_task, nb::handle kwargs) {
    nb::object propagate = sub_task.attr("propagate");
    return check(PyObject_Call(propagate.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

// Runs each sub-task of a list field together; results in element order, errors in
// place of the cards that failed.
nb::object gather_sub_tasks(nb::handle value, nb::handle kwargs) {
    nb::list coros;
    try {
        for_each(value, [&](nb::handle sub_task) { coros.append(propagate_of(sub_task, kwargs)); });
    } catch (...) {
        // The coroutines made before the failure never run.
        for (nb::handle coro : coros) call_method(coro, "close");
        throw;
    }
    nb::dict kw;
    kw["return_exceptions"] = true;
    nb::object gather = import_attr("asyncio", "gather");
    return check(PyObject_Call(gather.ptr(), nb::tuple(coros).ptr(), kw.ptr()));
}

// The cards of a list field: ordinary errors are reported and dropped, and so is a
// sub-task that was cancelled on its own (the run itself was not, or gather would have
// raised); anything else ends the run.
nb::object kept_results(nb::handle results) {
    nb::object cancelled = import_attr("asyncio", "CancelledError");
    nb::list cards;
    for_each(results, [&](nb::handle r) {
        if (PyObject_IsInstance(r.ptr(), PyExc_Exception) == 1) {
            print_line(r);
            return;
        }
        if (PyObject_IsInstance(r.ptr(), cancelled.ptr()) == 1) {
            print_line(check(PyObject_Repr(r.ptr())));
            return;
        }
        if (PyExceptionInstance_Check(r.ptr())) {
            restore_exception(r);
            raise_current();
        }
        cards.append(r);
    });
    return cards;
}

// The awaitables of a run are made outside the coroutine bodies: what a body holds across
// an await must be among its roots, where the cycle collector sees it.

// Runner.run(starting_card.as_agent(**kwargs), input=input)
nb::object agent_run(nb::handle starting_card, nb::handle input, nb::handle kwargs) {
    nb::object as_agent = starting_card.attr("as_agent");
    nb::object agent = check(PyObject_Call(as_agent.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    nb::dict kw;
    kw["input"] = input;
    nb::object run = global("Runner").attr("run");
    return check(PyObject_Call(run.ptr(), nb::make_tuple(agent).ptr(), kw.ptr()));
}

// Whether an agent's output is a derived record that holds sub-tasks.
bool holds_sub_tasks(nb::handle output) {
    nb::object type_name = nb::handle((PyObject *)Py_TYPE(output.ptr())).attr("__name__");
    return truthy(type_name.attr("endswith")("WithTasks"));
}

// The card type built from the output's dictionary with the filled cards put in.
nb::object rebuilt(nb::handle starting_card, nb::handle output, nb::handle propagated) {
    nb::object data = record_to_dict(output);
    check(PyDict_Update(data.ptr(), propagated.ptr()));
    nb::dict kw;
    kw["infer_missing"] = true;
    return starting_card.attr("from_dict")(data, **kw);
}

// roots: (starting_card, input, kwargs, kept)
Coro run_body(nb::handle starting_card, nb::handle input, nb::handle kwargs, nb::handle kept) {
    nb::handle token = keep(kept, enter_level());
    try {
        nb::handle output = keep(kept, (co_await await(agent_run(starting_card, input, kwargs))).attr("final_output"));
        if (!holds_sub_tasks(output)) {
            leave_level(token);
            co_return nb::borrow(output);
        }
        nb::handle propagated = keep(kept, nb::dict());
        nb::handle fields = keep(kept, agent_fields(starting_card));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.ptr()); ++i) {
            nb::handle entry = PyList_GET_ITEM(fields.ptr(), i);
            CardSlot slot = card_slot(PyTuple_GET_ITEM(entry.ptr(), 1));
            if (slot != CardSlot::One && slot != CardSlot::List) continue;
            nb::handle name = keep(kept, nb::object(nb::handle(PyTuple_GET_ITEM(entry.ptr(), 0)).attr("name")));
            nb::handle value = keep(kept, check(PyObject_GetAttr(output.ptr(), name.ptr())));
            print_line(value);
            if (slot == CardSlot::One) {
                bool failed = false;
                try {
                    nb::object card = co_await await(propagate_of(value, kwargs));
                    check(PyDict_SetItem(propagated.ptr(), name.ptr(), card.ptr()));
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    failed = true;
                }
                // A failed sub-task leaves an empty card in its place.
                if (failed) check(PyDict_SetItem(propagated.ptr(), name.ptr(), global("EmptyCard")().ptr()));
            } else {
                nb::object results = co_await await(gather_sub_tasks(value, kwargs));
                check(PyDict_SetItem(propagated.ptr(), name.ptr(), kept_results(results).ptr()));
            }
        }
        nb::object card = rebuilt(starting_card, output, propagated);
        leave_level(token);
        co_return card;
    } catch (...) {
        // Leave the level in the run's own context, keeping the error in flight.
        if (PyContextVar_Reset(depth_var(), token.ptr()) < 0) PyErr_Clear();
        throw;
    }
}

}  // namespace

nb::object run(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[1], c[2], c[3], nb::list());
    return make_coroutine(run_body(roots[0], roots[1], roots[2], roots[3]), "run", "CardRunner.run", roots);
}

namespace {

// CardRunner.run(starting_card=<the catalogue card the sub-task names>, input=..., **kwargs)
nb::object nested_run(nb::handle sub_task, nb::handle kwargs) {
    nb::dict by_name;
    for_each(global("get_available_cards")(), [&](nb::handle card) { by_name[card.attr("__name__")] = card; });
    nb::object name = sub_task.attr("card");
    PyObject *card = PyDict_GetItemWithError(by_name.ptr(), name.ptr());
    if (!card) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
        raise_current();
    }
    nb::dict kw;
    kw["starting_card"] = nb::handle(card);
    kw["input"] = sub_task.attr("input");
    check(PyDict_Update(kw.ptr(), kwargs.ptr()));
    nb::object run = global("CardRunner").attr("run");
    return check(PyObject_Call(run.ptr(), nb::tuple().ptr(), kw.ptr()));
}

// roots: (sub-task, kwargs)
Coro propagate_body(nb::handle self, nb::handle kwargs) { co_return co_await await(nested_run(self, kwargs)); }

}  // namespace

nb::object propagate(const Call &c) {
    nb::tuple roots = nb::make_tuple(c[0], c[1]);
    return make_coroutine(propagate_body(roots[0], roots[1]), "propagate", "AgentSubTask.propagate", roots);
}

}  // namespace quorvel::types_module
