// Checkpoints kept on Google Drive: downloaded by file id (or share link) with gdown or
// googledrivedownloader, uploaded into a Drive folder with PyDrive.
//
// The download goes through a temporary name beside the cache path and is moved into
// place only when the client returned with a file, so a failed download leaves nothing
// that would be taken for the checkpoint. The clients are loaded when they are used.
#include <quorvel/core.hpp>
#include <quorvel/fetch.hpp>

using namespace quorvel;
using namespace nb::literals;

namespace {

nb::handle G;  // the module's globals

// `ident` with everything after `prefix` taken when it starts with it.
nb::object after_prefix(nb::handle ident, nb::handle original, const char *path) {
    nb::object prefix = nb::str("https://{}{}").format(G["DRIVE_HOST"], path);
    if (!truthy(call_method(ident, "startswith", prefix))) return nb::borrow(ident);
    nb::object found = nb::object(G["parse"])(prefix + nb::str("{}"), ident);
    if (found.is_none()) raise(PyExc_ValueError, "No Google Drive file id in %R", original.ptr());
    return nb::object(found.attr("fixed"))[0];
}

nb::object file_id(nb::handle docsafe) {
    nb::object ident = after_prefix(docsafe, docsafe, "/open?id=");
    return after_prefix(ident, docsafe, "/file/d/");
}

nb::object drive_downloader() {
    try {
        return import_attr("google_drive_downloader", "GoogleDriveDownloader").attr("download_file_from_google_drive");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return import_attr("googledrivedownloader", "download_file_from_google_drive");
}

nb::object download_file(const Call &c) {
    nb::handle cached_path = c[1], version = c[3];
    nb::object ident = file_id(c[0]);
    bool progress = truthy(c[2]);
    bool made;
    if (nb::borrow<nb::object>(version).equal(nb::str("gdown"))) {
        nb::object download = import_attr("gdown", "download");
        made = fetch_into(cached_path, [&](nb::handle partial) {
            download("id"_a = ident, "output"_a = partial, "quiet"_a = !progress);
        });
    } else if (nb::borrow<nb::object>(version).equal(nb::str("google_drive_downloader"))) {
        nb::object download = drive_downloader();
        made = fetch_into(cached_path, [&](nb::handle partial) {
            download("file_id"_a = ident, "dest_path"_a = partial, "showsize"_a = c[2]);
        });
    } else {
        PyErr_SetNone(PyExc_NotImplementedError);
        raise_current();
    }
    if (!made) raise(PyExc_RuntimeError, "Google Drive gave no file for %R", ident.ptr());
    return nb::none();
}

nb::object host_file(const Call &c) {
    nb::object GoogleAuth = import_attr("pydrive.auth", "GoogleAuth");
    nb::object GoogleDrive = import_attr("pydrive.drive", "GoogleDrive");
    nb::object drive = GoogleDrive(GoogleAuth());
    nb::dict parent;
    parent["id"] = c[1];
    nb::list parents;
    parents.append(parent);
    nb::dict metadata;
    metadata["parents"] = parents;
    nb::object file = drive.attr("CreateFile")(metadata);
    file.attr("SetContentFile")(c[0]);
    call_method(file, "Upload");
    nb::object ident = file.attr("metadata").attr("get")("id");
    if (!truthy(ident)) ident = file.attr("get")("id");
    return ident;
}

}  // namespace

QUORVEL_MODULE(docsafe, m) {
    G = m.globals();
    G.inc_ref();
    m.import("parse", "parse");
    nb::object FileLocation = m.import("quorvel.hub.checkpoint.model_weights", "FileLocation");
    nb::object ModelWeights = m.import("quorvel.hub.checkpoint.model_weights", "ModelWeights");
    // The host of Google Drive share links ("https://" + host + "/open?id=" or "/file/d/").
    m.set("DRIVE_HOST", nb::str("drive.google.com"));
    nb::object download = m.function(
        {"download_file",
         {Param("docsafe", "str"), Param("cached_path", "str"), Param("progress", "bool").def(true),
          Param("version", "str").def("gdown")},
         download_file, "None",
         "Fetch a Google Drive file (an id or a share link) into the cache path with gdown, or with "
         "googledrivedownloader when version is \"google_drive_downloader\"."});
    nb::object host = m.function(
        {"host_file",
         {Param("cached_path", "str"), Param("folder_id", "str", Check::Str), Param("overwrite", "bool").def(false)},
         host_file, "str", "Upload the local file into the Drive folder with PyDrive; the new file's id."});
    nb::object(ModelWeights.attr("DOWNLOADERS"))[FileLocation.attr("GOOGLE_DRIVE")] = download;
    nb::object(ModelWeights.attr("UPLOADERS"))[FileLocation.attr("GOOGLE_DRIVE")] = host;
}
