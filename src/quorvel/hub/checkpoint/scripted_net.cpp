// TorchScript checkpoints: the checkpoint record with PyTorch's TorchScript loader.
#include <quorvel/core.hpp>

using namespace quorvel;

namespace {

// Registers ScriptedNet, a ModelWeights subclass whose constructor only forwards. It hands the
// file name and the seven location arguments to the base constructor by keyword and adds
// torch.jit.load as load_function, so storing and loading stay with ModelWeights.
nb::handle G;  // the module's globals

const char *const LOCATIONS[] = {"docsafe", "url", "path", "cloudvault", "cloud_locker", "mega_url", "archive_rel_path"};

nb::object scripted_init(const Call &c) {
    nb::object jit_load = import_attr("torch.jit", "load");
    nb::dict kwargs;
    kwargs["filename"] = c[1];
    // Arguments arrive in declared order, self at 0 and filename at 1, so docsafe is c[2] and
    // archive_rel_path c[8]. LOCATIONS must keep the order of the parameters registered below.
    for (size_t i = 0; i < std::size(LOCATIONS); ++i) kwargs[LOCATIONS[i]] = c[2 + i];
    kwargs["load_function"] = jit_load;
    // Taken from the class, __init__ is unbound, so self goes in as the single positional
    // argument.
    nb::object init = nb::object(G["ModelWeights"]).attr("__init__");
    nb::object args = nb::make_tuple(c[0]);
    check(PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr()));
    return nb::none();
}

}  // namespace

QUORVEL_MODULE(scripted_net, m) {
    G = m.globals();
    G.inc_ref();
    nb::object ModelWeights = m.import("quorvel.hub.checkpoint.model_weights", "ModelWeights");
    const char *O = "Optional[Any]";
    Record(m, "ScriptedNet")
        .bases({ModelWeights})
        .dataclass(false)
        .doc("A checkpoint saved as a TorchScript module, loaded with torch.jit.load.")
        .method({"__init__",
                 {Param("self"), Param("filename", "str"), Param("docsafe", O).def_none(),
                  Param("url", O).def_none(), Param("path", O).def_none(), Param("cloudvault", O).def_none(),
                  Param("cloud_locker", O).def_none(), Param("mega_url", O).def_none(),
                  Param("archive_rel_path", "Optional[str]").def_none()},
                 scripted_init, "None", "A TorchScript checkpoint record stored at the first location given."})
        .build();
}
