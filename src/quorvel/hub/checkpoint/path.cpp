// Checkpoints kept in the local file system (a local disk or a mounted share): copied
// into the cache, and copied out to a storage path.
//
// Both copies go through a temporary name beside the destination and are moved into
// place once complete, so a copy that fails leaves no part of a file behind.
#include <quorvel/core.hpp>
#include <quorvel/fetch.hpp>

using namespace quorvel;

namespace {

void copy_content(nb::handle source, nb::handle destination) {
    nb::object os_path = nb::module_::import_("os.path");
    if (truthy(os_path.attr("exists")(source)) && truthy(os_path.attr("exists")(destination)) &&
        truthy(os_path.attr("samefile")(source, destination))) {
        nb::object SameFileError = import_attr("shutil", "SameFileError");
        nb::object message = nb::str("{!r} and {!r} are the same file").format(source, destination);
        PyErr_SetObject(SameFileError.ptr(), message.ptr());
        raise_current();
    }
    nb::object copyfile = import_attr("shutil", "copyfile");
    fetch_into(destination, [&](nb::handle partial) { copyfile(source, partial); });
}

nb::object download_file(const Call &c) {
    copy_content(c[0], c[1]);
    return nb::none();
}

nb::object host_file(const Call &c) {
    copy_content(c[0], c[1]);
    return nb::borrow(c[1]);
}

}  // namespace

QUORVEL_MODULE(path, m) {
    m.import_module("shutil");
    nb::object FileLocation = m.import("quorvel.hub.checkpoint.model_weights", "FileLocation");
    nb::object ModelWeights = m.import("quorvel.hub.checkpoint.model_weights", "ModelWeights");
    nb::object download = m.function({"download_file",
                                      {Param("path", "str"), Param("cached_path", "str"),
                                       Param("progress", "bool").def(true)},
                                      download_file, "None", "Copy the stored file at path into the cache path."});
    nb::object host = m.function({"host_file",
                                  {Param("cached_path", "str"), Param("path", "str"), Param("progress", "bool").def(true)},
                                  host_file, "str",
                                  "Copy the cached file to the storage path; the path, to fetch it again with."});
    nb::object(ModelWeights.attr("DOWNLOADERS"))[FileLocation.attr("PATH")] = download;
    nb::object(ModelWeights.attr("UPLOADERS"))[FileLocation.attr("PATH")] = host;
}
