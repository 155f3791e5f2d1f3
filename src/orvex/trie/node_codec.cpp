/*
 * Encodes trie nodes as RLP and decodes RLP back into nodes taken from a NodePool. Encoding sums
 * each list's payload size with the size helpers first, so the header is written before the items
 * and nothing is patched afterwards; children appear through their cached ref. Decoding reads
 * canonical items with readItem, tells a two-item leaf or extension from a seventeen-item branch,
 * turns hashed children into HashNode stubs, decodes embedded children recursively and records the
 * node's own ref with setRef.
 */
#include "orvex/trie/node_codec.hpp"

#include <cstring>

namespace orvex::trie::detail {
namespace {

// Counts the big-endian bytes needed for n: 0 gives 0, 255 gives 1, 300 gives 2.
std::size_t lengthOfLength(std::size_t n) {
    std::size_t k = 0;
    while (n != 0) {
        ++k;
        n >>= 8;
    }
    return k;
}

/// Size of the RLP header for a payload of `len` bytes (strings longer than one byte or
/// lists).
std::size_t headerSize(std::size_t len) {
    // For example 55 takes 1 header byte and 300 takes 1 + 2 = 3.
    return len < 56 ? 1 : 1 + lengthOfLength(len);
}

void putHeader(Bytes& out, std::size_t len, std::uint8_t shortBase, std::uint8_t longBase) {
    if (len < 56) {
        // Short form: base plus length in one byte, so a 20-byte string starts with 0x94.
        out.push_back(static_cast<std::uint8_t>(shortBase + len));
        return;
    }
    const std::size_t k = lengthOfLength(len);
    // Long form: base plus the length-of-length, then the length big-endian; a 300-byte list
    // starts 0xf9 0x01 0x2c.
    out.push_back(static_cast<std::uint8_t>(longBase + k));
    for (std::size_t i = k; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
}

std::size_t stringSize(BytesView s) {
    // A single byte below 0x80 is its own encoding, with no header.
    if (s.size() == 1 && s[0] < 0x80)
        return 1;
    return headerSize(s.size()) + s.size();
}

void putString(Bytes& out, BytesView s) {
    if (s.size() == 1 && s[0] < 0x80) {
        out.push_back(s[0]);
        return;
    }
    putHeader(out, s.size(), 0x80, 0xb7);
    out.insert(out.end(), s.begin(), s.end());
}

/// Hex-prefixed path as an RLP string.
std::size_t pathSize(const Nibbles& path) {
    const std::size_t n = hexPrefixSize(path.size());
    if (n == 1)
        return 1;  // the flag byte is below 0x80, so it encodes as itself
    // For 5 nibbles: hexPrefixSize gives 3 bytes, plus a 1-byte header, so 4.
    return headerSize(n) + n;
}

void putPath(Bytes& out, const Nibbles& path, bool leaf) {
    const std::size_t n = hexPrefixSize(path.size());
    // Matches pathSize: a one-byte hex prefix is written without a header.
    if (n > 1)
        putHeader(out, n, 0x80, 0xb7);
    const std::size_t at = out.size();
    out.resize(at + n);
    // Writes the hex-prefix bytes straight after the header, with no temporary buffer.
    hexPrefixWrite(path, leaf, out.data() + at);
}

std::size_t refSize(const Node* c) {
    if (c == nullptr)
        return 1;
    // A hash costs 32 bytes plus its 0xa0 header; an embedded node's ref is already its complete
    // RLP, so it costs its own length.
    return c->refLen == 32 ? 33 : c->refLen;
}

void putRef(Bytes& out, const Node* c) {
    if (c == nullptr) {
        // An absent child is the empty string.
        out.push_back(0x80);
    } else if (c->refLen == 32) {
        out.push_back(0xa0);
        out.insert(out.end(), c->ref, c->ref + 32);
    } else {
        out.insert(out.end(), c->ref, c->ref + c->refLen);  // embedded node: its own RLP
    }
}

struct Item {
    bool list = false;
    BytesView payload;
    BytesView whole;
};

/// Reads one canonical RLP item from the front of `in`.
bool readItem(BytesView& in, Item& it) {
    // Sets `payload` to the content and `whole` to header plus content, and advances `in` only
    // when the item is accepted.
    if (in.empty())
        return false;
    const std::uint8_t b = in[0];
    std::size_t hdr = 1;
    std::size_t len;
    if (b < 0x80) {
        it = {false, in.subspan(0, 1), in.subspan(0, 1)};
        in = in.subspan(1);
        return true;
    }
    // Short string (0x80 to 0xb7) or short list (0xc0 to 0xf7): the length is in the first byte.
    if (b <= 0xb7 || (b >= 0xc0 && b <= 0xf7)) {
        len = b - (b <= 0xb7 ? 0x80u : 0xc0u);
    } else {
        const std::size_t k = b - (b <= 0xbf ? 0xb7u : 0xf7u);
        // Long form: at most 4 length bytes, all present, with no leading zero, which would be a
        // non-canonical length.
        if (k > 4 || in.size() < 1 + k || in[1] == 0)
            return false;
        len = 0;
        for (std::size_t i = 0; i < k; ++i)
            len = (len << 8) | in[1 + i];
        // A length under 56 must use the short form.
        if (len < 56)
            return false;
        hdr += k;
    }
    // The payload must fit in what remains of the input.
    if (in.size() - hdr < len)
        return false;
    it.list = b >= 0xc0;
    it.payload = in.subspan(hdr, len);
    it.whole = in.subspan(0, hdr + len);
    if (!it.list && len == 1 && it.payload[0] < 0x80)
        return false;  // a single small byte must encode as itself
    in = in.subspan(hdr + len);
    return true;
}

std::unexpected<Error> invalid(const char* what) {
    return fail(std::string("trie: invalid node: ") + what);
}

void setRef(Node* n, BytesView enc, const Hash* hash) {
    n->hashValid = true;
    n->stored = true;
    // Mirrors how a parent refers to this node: short encodings are kept whole, longer ones by the
    // hash that decodeNode required for them.
    if (enc.size() < 32) {
        n->refLen = static_cast<std::uint8_t>(enc.size());
        std::memcpy(n->ref, enc.data(), enc.size());
    } else {
        n->refLen = 32;
        std::memcpy(n->ref, hash->data(), 32);
    }
}

/// Reads a branch child: almost always an empty string or a 32-byte hash, so those two are
/// recognised from their first byte before the general item reader runs.
Result<Node*> readChild(BytesView& in, NodePool& pool);

Result<Node*> decodeChild(const Item& it, NodePool& pool) {
    // A list item is an embedded node, which must be under 32 bytes; its encoding is its ref, so
    // it is decoded without a hash.
    if (it.list) {
        if (it.whole.size() >= 32)
            return invalid("embedded node of 32 bytes or more");
        return decodeNode(it.whole, nullptr, pool);
    }
    // An empty string means no child.
    if (it.payload.empty())
        return nullptr;
    if (it.payload.size() != 32)
        return invalid("child reference is neither a hash nor a node");
    auto* h = pool.make<HashNode>();
    // The HashNode constructor already set refLen and the flags; only the hash bytes are copied.
    std::memcpy(h->ref, it.payload.data(), 32);
    return h;
}

Result<Node*> readChild(BytesView& in, NodePool& pool) {
    if (!in.empty() && in[0] == 0x80) {
        in = in.subspan(1);
        return nullptr;
    }
    // 0xa0 heads a 32-byte string, so the whole reference is 33 bytes.
    if (in.size() >= 33 && in[0] == 0xa0) {
        auto* h = pool.make<HashNode>();
        std::memcpy(h->ref, in.data() + 1, 32);
        in = in.subspan(33);
        return h;
    }
    Item it;
    if (!readItem(in, it))
        return invalid("bad item list");
    return decodeChild(it, pool);
}

}  // namespace

void encodeNode(const Node* n, Bytes& out) {
    switch (n->kind) {
        case Kind::Leaf: {
            const auto* l = static_cast<const LeafNode*>(n);
            // The payload size is known before any item is written, so putHeader can run first.
            const std::size_t payload = pathSize(l->path) + stringSize(l->value);
            putHeader(out, payload, 0xc0, 0xf7);
            putPath(out, l->path, true);
            putString(out, l->value);
            break;
        }
        case Kind::Extension: {
            const auto* e = static_cast<const ExtensionNode*>(n);
            const std::size_t payload = pathSize(e->path) + refSize(e->child);
            putHeader(out, payload, 0xc0, 0xf7);
            putPath(out, e->path, false);
            putRef(out, e->child);
            break;
        }
        case Kind::Branch: {
            const auto* br = static_cast<const BranchNode*>(n);
            std::size_t payload = stringSize(br->value);
            // An empty branch adds sixteen 0x80 refs to a 1-byte empty value: payload 17, header
            // 0xd1.
            for (const Node* c : br->children)
                payload += refSize(c);
            putHeader(out, payload, 0xc0, 0xf7);
            for (const Node* c : br->children)
                putRef(out, c);
            putString(out, br->value);
            break;
        }
        case Kind::Hash:
            // A hash stub is only ever encoded as a reference inside its parent.
            out.push_back(0xa0);
            out.insert(out.end(), n->ref, n->ref + 32);
            break;
    }
}

Result<Node*> decodeNode(BytesView enc, const Hash* hash, NodePool& pool) {
    // Encodings of 32 bytes or more are referenced by hash, so setRef needs it.
    if (enc.size() >= 32 && hash == nullptr)
        return invalid("missing hash");
    BytesView in = enc;
    Item outer;
    // The input must be exactly one list with nothing after it.
    if (!readItem(in, outer) || !outer.list || !in.empty())
        return invalid("not a single RLP list");
    BytesView p = outer.payload;
    Item first;
    if (!readItem(p, first))
        return invalid("bad item list");
    Item second;
    if (!readItem(p, second))
        return invalid("bad item list");
    // Two items make a leaf or extension, told apart by the hex-prefix flag; anything longer is
    // read as a branch.
    if (p.empty()) {
        if (first.list)
            return invalid("path is a list");
        auto hp = hexPrefixDecode(first.payload);
        if (!hp)
            return invalid(hp.error().message.c_str());
        if (hp->leaf) {
            if (second.list)
                return invalid("leaf value is a list");
            auto* l = pool.make<LeafNode>();
            l->path = std::move(hp->path);
            l->value.assign(second.payload.begin(), second.payload.end());
            setRef(l, enc, hash);
            return l;
        }
        if (hp->path.empty())
            return invalid("extension with an empty path");
        auto child = decodeChild(second, pool);
        if (!child)
            return child;
        // An empty string in the child position decodes to null, which an extension cannot have.
        if (*child == nullptr)
            return invalid("extension without child");
        auto* e = pool.make<ExtensionNode>();
        e->path = std::move(hp->path);
        e->child = *child;
        setRef(e, enc, hash);
        return e;
    }
    // A branch: sixteen children and a value.
    auto* br = pool.make<BranchNode>();
    // On any failure frees the branch and the children attached so far; unfilled slots are still
    // null and destroyTree skips them.
    auto bad = [&](Result<Node*> r) {
        pool.destroyTree(br);
        return r;
    };
    // The first two items were already read while counting, so they go through decodeChild rather
    // than readChild.
    for (std::size_t i = 0; i < 2; ++i) {
        auto child = decodeChild(i == 0 ? first : second, pool);
        if (!child)
            return bad(child);
        br->children[i] = *child;
    }
    // The other fourteen children use readChild's fast path for empty and hashed references.
    for (std::size_t i = 2; i < 16; ++i) {
        auto child = readChild(p, pool);
        if (!child)
            return bad(child);
        br->children[i] = *child;
    }
    Item value;
    if (!readItem(p, value) || value.list)
        return bad(invalid("bad branch value"));
    // More than seventeen items fail here; fewer already failed while reading a child or the
    // value.
    if (!p.empty())
        return bad(invalid("wrong number of items"));
    br->value.assign(value.payload.begin(), value.payload.end());
    setRef(br, enc, hash);
    return br;
}

}  // namespace orvex::trie::detail
