// Checkpoints published at an HTTP(S) address: a streamed download into a temporary
// file beside the destination, moved into place only when the whole body arrived (and,
// when asked, its SHA-256 digest begins as expected).
//
// The address is printed without the user name and password it may carry; the transfer
// itself is the core's download_to.
#include <quorvel/core.hpp>
#include <quorvel/download.hpp>

using namespace quorvel;
using namespace nb::literals;

namespace {

nb::handle G;  // the module's globals

nb::object download_file(const Call &c) {
    nb::print(nb::str("Downloading {} -> {}").format(shown_url(c[0]), text_of(c[1])));
    nb::object download = G["download_url_to_file"];
    download(c[0], c[1], "progress"_a = c[2]);
    return nb::none();
}

}  // namespace

QUORVEL_MODULE(url, m) {
    G = m.globals();
    G.inc_ref();
    m.import_module("requests");
    m.import("tqdm", "tqdm");
    nb::object FileLocation = m.import("quorvel.hub.checkpoint.model_weights", "FileLocation");
    nb::object ModelWeights = m.import("quorvel.hub.checkpoint.model_weights", "ModelWeights");
    declare_download_url_to_file(m);
    m.function({"download_file",
                {Param("url", "str"), Param("cached_path", "str"), Param("progress", "bool").def(true)}, download_file,
                "None", "Download a checkpoint address into the cache path."});
    nb::object(ModelWeights.attr("DOWNLOADERS"))[FileLocation.attr("URL")] = G["download_file"];
}
