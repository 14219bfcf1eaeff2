// Tar members written into files: every member in archive order, or one member by name,
// with hard links resolved as the tar reader resolves them.
#include "archive.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::archive_module {

namespace {

// The name as the host's os.path.normpath gives it (POSIX).
std::string normpath(std::string_view path) {
    // A name of no empty, "." or ".." part is its own.
    bool plain = !path.empty();
    for (size_t i = 0; plain && i <= path.size();) {
        size_t j = std::min(path.find('/', i), path.size());
        std::string_view part = path.substr(i, j - i);
        plain = !part.empty() && part != "." && part != "..";
        i = j + 1;
    }
    if (plain) return std::string(path);
    if (path.empty()) return ".";
    // One or two leading slashes are kept, three or more are one.
    size_t lead = std::min(path.find_first_not_of('/'), path.size());
    size_t slashes = lead == 2 ? 2 : lead > 0 ? 1 : 0;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = std::min(path.find('/', i), path.size());
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part != ".." || (!slashes && parts.empty()) || (!parts.empty() && parts.back() == ".."))
            parts.push_back(part);
        else if (!parts.empty())
            parts.pop_back();
    }
    std::string out(slashes, '/');
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out.append(parts[k]);
    }
    return out.empty() ? "." : out;
}

// The members walked so far, for the tar reader's hard-link lookup: the last member before
// the link whose normalised name is the link's normalised target, followed to a non-link.
// The names are indexed when a link first asks.
class TarIndex {
public:
    static constexpr size_t NONE = (size_t)-1;

    // Keeps the member's name (taken from `m`); `source`: of a hard link, where known.
    void add(TarMember &m, size_t source = NONE) {
        members_.push_back(
            {m.type, m.sparse, m.type == '1' ? m.linkname : std::string(), std::move(m.name), NONE, source});
    }
    // The member before `limit` whose data a hard link to `linkname` gives; none where a
    // linkname on the way names no member before its link (`missing`: that linkname).
    std::optional<size_t> source(size_t limit, std::string linkname, std::string &missing) {
        for (; indexed_ < members_.size(); ++indexed_) {
            auto [last, fresh] = last_.try_emplace(normpath(members_[indexed_].name), indexed_);
            members_[indexed_].earlier = fresh ? NONE : last->second;
            last->second = indexed_;
        }
        while (true) {
            poll_signals();
            auto last = last_.find(normpath(linkname));
            size_t k = last == last_.end() ? NONE : last->second;
            while (k != NONE && k >= limit) k = members_[k].earlier;
            if (k == NONE) break;
            if (members_[k].type != '1') return k;
            if (members_[k].source != NONE) return members_[k].source;
            limit = k;
            linkname = members_[k].linkname;
        }
        missing = linkname;
        return std::nullopt;
    }
    char type(size_t i) const { return members_[i].type; }
    bool sparse(size_t i) const { return members_[i].sparse; }

private:
    struct Seen {
        char type;
        bool sparse;
        std::string linkname;  // of a hard link
        std::string name;
        size_t earlier;  // the member of the same normalised name before, or NONE
        size_t source;   // of a hard link: the member it was found to give, or NONE
    };
    std::vector<Seen> members_;
    std::unordered_map<std::string, size_t> last_;  // by normalised name: the last member indexed
    size_t indexed_ = 0;
};

// Why a member is not extracted (its own data or, for a hard link, its source's), or null.
const char *unextractable(char type, bool sparse) {
    if (sparse && has_data(type)) return "is a sparse file, which is not extracted";
    if (type == '2') return "is a symbolic link, which is not extracted";
    if (type == '3' || type == '4' || type == '6') return "is a special file, which is not extracted";
    return nullptr;
}

mode_t file_mode(const TarMember &m) { return (m.mode & 0111) ? 0777 : 0666; }

}  // namespace

nb::list tar_names(const std::string &archive) {
    std::vector<std::string> found;
    without_lock([&] {
        TarReader r(archive);
        TarMember m;
        while (r.next(m)) found.push_back(m.name);
    });
    nb::list names;
    for (auto &name : found) names.append(fs_decode(name));
    return names;
}

// Whether a hard link's source is a member written as a file.
static bool file_source(const TarIndex &index, size_t k) {
    return index.type(k) != '5' && !unextractable(index.type(k), index.sparse(k));
}

// Every member written into `target`, in archive order (a later one of a name replacing
// the earlier); a hard link is made to the file its source was written to.
void tar_extract_all(const std::string &archive, DiskTarget &target) {
    constexpr size_t NONE = TarIndex::NONE;
    TarReader r(archive);
    TarIndex index;
    std::vector<std::string> rels;  // by member: where it was written
    std::vector<size_t> data_of;    // by member: the member whose data it wrote (NONE: a folder)
    std::unordered_map<std::string, size_t> holder;  // by file: the member whose data it holds,
    size_t held = 0;                                 // for the members before this one
    TarMember m;
    for (size_t i = 0; r.next(m); ++i) {
        if (const char *why = unextractable(m.type, m.sparse)) refuse_entry(m.name, why);
        std::string rel = clean_name(m.name);
        size_t data = i;
        if (m.type == '5') {
            target.dir(rel);
            data = NONE;
        } else if (m.type == '1') {
            std::string lost;
            std::optional<size_t> k = index.source(i, m.linkname, lost);
            if (!k) refuse_entry(m.name, "is a hard link to no entry before it");
            if (!file_source(index, *k)) refuse_entry(m.name, "is a hard link to an entry not extracted as a file");
            for (; held < i; ++held) {
                if (data_of[held] == NONE) holder.erase(rels[held]);
                else holder[rels[held]] = data_of[held];
            }
            auto file = holder.find(rels[*k]);
            if (file == holder.end() || file->second != *k)
                refuse_entry(m.name, "is a hard link to a file that a later entry replaced");
            if (rels[*k] != rel) target.link(rels[*k], rel);
            data = *k;
        } else {
            if (rel.empty()) refuse_entry(m.name, "has no file name");
            Fd out = target.create(rel, file_mode(m));
            r.copy_data(m, out.get(), target.full(rel));
        }
        rels.push_back(std::move(rel));
        data_of.push_back(data);
        index.add(m, m.type == '1' ? data : NONE);
    }
}

// One member (the last of that name, as the tar reader finds it) written into `target`;
// a hard link is written as a copy of the file it names. Returns the cleaned name.
std::string tar_extract_one(const std::string &archive, const std::string &wanted, DiskTarget &target) {
    std::string key = wanted;
    while (!key.empty() && key.back() == '/') key.pop_back();
    std::string rel;
    std::optional<size_t> last;
    TarMember member;                      // the last of the name
    bool written = false, wrote = false;  // the last / an earlier member of the name is the file at rel
    TarIndex index;
    {
        TarReader r(archive);
        TarMember m;
        for (size_t i = 0; r.next(m); ++i) {
            // Each hard link's source, found as it comes (the chains after it are then short).
            std::string lost;
            size_t source = TarIndex::NONE;
            if (m.type == '1') source = index.source(i, m.linkname, lost).value_or(TarIndex::NONE);
            if (m.name == key) {
                if (!last) rel = clean_name(key);
                last = i;
                member = m;
                written = m.type != '5' && m.type != '1' && !unextractable(m.type, m.sparse) && !rel.empty() && fits(m);
                if (written) {
                    Fd out = target.create(rel, file_mode(m));
                    r.copy_data(m, out.get(), target.full(rel));
                    wrote = true;
                }
            }
            index.add(m, source);
        }
    }
    if (!last) missing("filename %R not found", wanted);
    if (written) return rel;
    if (wrote) target.remove(rel);
    if (member.type == '5') {
        target.dir(rel);
        return rel;
    }
    size_t source = *last;
    if (member.type == '1') {
        std::string lost;
        std::optional<size_t> k = index.source(*last, member.linkname, lost);
        if (!k) missing("linkname %R not found", lost);
        if (!file_source(index, *k)) refuse_entry(member.name, "is a hard link to an entry not extracted as a file");
        source = *k;
    } else if (const char *why = unextractable(member.type, member.sparse)) {
        refuse_entry(member.name, why);
    }
    if (rel.empty()) refuse_entry(member.name, "has no file name");
    if (source == *last) tar_error("invalid header (the member's data runs into the next header)");
    // The source's data, from a second walk.
    TarReader r(archive);
    TarMember m;
    for (size_t i = 0; r.next(m); ++i) {
        if (i != source) continue;
        Fd out = target.create(rel, file_mode(m));
        r.copy_data(m, out.get(), target.full(rel));
        break;
    }
    return rel;
}

}  // namespace quorvel::archive_module
