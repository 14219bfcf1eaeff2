// The storage of XML documents read (quorvel/xmltree.hpp): each thread keeps the storage of
// the last document it dropped, when small, for the next document it reads into.
#include "quorvel/xmltree.hpp"

namespace quorvel::xmltree {

namespace {

// The storage of the last document this thread dropped, for the next one.
struct Spare {
    bool held = false;
    std::vector<Node> nodes;
    std::vector<Attr> attrs;
    std::vector<std::string> uris;
    std::string arena;
};
thread_local Spare spare;

// Swaps the document's storage with the spare one.
void trade(Document &d) {
    d.nodes.swap(spare.nodes);
    d.attrs.swap(spare.attrs);
    d.uris.swap(spare.uris);
    d.arena.swap(spare.arena);
    spare.held = !spare.held;
}

}  // namespace

Document::Document() {
    if (spare.held) trade(*this);
}

Document::~Document() {
    size_t bytes = nodes.capacity() * sizeof(Node) + attrs.capacity() * sizeof(Attr) +
                   uris.capacity() * sizeof(std::string) + arena.capacity();
    if (spare.held || bytes > KEPT_BYTES) return;
    reset();
    trade(*this);
}

void Document::reset() {
    nodes.clear();
    attrs.clear();
    uris.clear();
    arena.clear();
}

const Attr *Document::find(const Node &n, std::string_view local) const {
    for (uint32_t i = n.attrs; i < n.attrs + n.n_attrs; ++i)
        if (attrs[i].name.is(local)) return &attrs[i];
    return nullptr;
}

}  // namespace quorvel::xmltree
