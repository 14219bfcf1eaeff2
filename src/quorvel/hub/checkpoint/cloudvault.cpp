// Checkpoints shared by a public Yandex Disk link: the link is resolved to a direct
// address, which is then downloaded into the cache path.
//
// The download is the streamed one of the HTTP back-end (status checked, a cut body
// refused, moved into place only when complete), so a failed transfer never leaves a
// file that would be taken for the checkpoint; it needs no PyTorch.
#include <quorvel/core.hpp>
#include <quorvel/download.hpp>

using namespace quorvel;
using namespace nb::literals;

namespace {

nb::handle G;  // the module's globals

nb::object download_file(const Call &c) {
    nb::object resolve = G["get_real_direct_link"], download = G["download_url_to_file"];
    nb::object direct = resolve(c[0]);
    download(direct, c[1], "progress"_a = c[2]);
    return nb::none();
}

}  // namespace

QUORVEL_MODULE(cloudvault, m) {
    G = m.globals();
    G.inc_ref();
    m.import("quorvel.hub.yandex_links", "get_real_direct_link");
    nb::object FileLocation = m.import("quorvel.hub.checkpoint.model_weights", "FileLocation");
    nb::object ModelWeights = m.import("quorvel.hub.checkpoint.model_weights", "ModelWeights");
    declare_download_url_to_file(m);
    nb::object download = m.function(
        {"download_file",
         {Param("cloudvault", "str"), Param("cached_path", "str"), Param("progress", "bool").def(true)},
         download_file, "None", "Fetch the file behind a public Yandex Disk link into the cache path."});
    nb::object(ModelWeights.attr("DOWNLOADERS"))[FileLocation.attr("YANDEX_DISK")] = download;
}
