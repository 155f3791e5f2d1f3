/*
 * Reads the call-object parameter of an RPC request into a CallArg. decodeCallArg accepts null as
 * an empty object. Otherwise it re-reads the parameter through the JSON parser, decodes each
 * string member with the shared decoders, and prefixes any error with the member's name. The
 * access list comes last, through decodeAccessList. decodeCallGas accepts either a 0x quantity or
 * plain decimal text.
 */
#include "orvex/rpc/call_object.hpp"

#include <limits>
#include <string>

#include <boost/json/value.hpp>

namespace orvex::rpc {

Decoded<std::uint64_t> decodeCallGas(std::string_view s) {
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return decodeQuantity("0x" + std::string(s.substr(2)));
    if (s.empty())
        return std::unexpected("empty gas");
    std::uint64_t v = 0;
    for (char c : s) {
        // Decimal text must be digits only: no sign, no spaces and no prefix.
        if (c < '0' || c > '9')
            return std::unexpected("want a hex or a decimal number");
        const auto d = static_cast<std::uint64_t>(c - '0');
        // v*10+d fits exactly when v <= (max-d)/10. For "18446744073709551616" (2^64), the last
        // step has v = 1844674407370955161 and d = 6, while the limit is 1844674407370955160, so
        // the text is refused. The same text ending in 5 passes.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::unexpected("number > 64 bits");
        v = v * 10 + d;
    }
    return v;
}

namespace {

/// An EIP-2930 list as clients write it: [{"address", "storageKeys": [slot, ...]}].
Decoded<core::AccessList> decodeAccessList(const boost::json::value& v) {
    if (!v.is_array())
        return std::unexpected("want a list");
    core::AccessList list;
    for (const auto& e : v.get_array()) {
        const auto* entry = e.if_object();
        // A non-object entry and an entry with a missing or non-string address both give the same
        // message.
        const auto* address = entry != nullptr ? entry->if_contains("address") : nullptr;
        if (address == nullptr || !address->is_string())
            return std::unexpected("each entry needs an address");
        core::AccessTuple t;
        auto a = decodeAddress(address->get_string());
        if (!a)
            return std::unexpected(a.error());
        t.address = *a;
        // storageKeys that is absent or null leaves the tuple with no keys.
        if (const auto* keys = entry->if_contains("storageKeys");
            keys != nullptr && !keys->is_null()) {
            if (!keys->is_array())
                return std::unexpected("storageKeys: want a list");
            for (const auto& k : keys->get_array()) {
                if (!k.is_string())
                    return std::unexpected("storageKeys: want strings");
                auto key = decodeHash(k.get_string());
                if (!key)
                    return std::unexpected("storageKeys: " + key.error());
                t.storageKeys.push_back(*key);
            }
        }
        list.push_back(std::move(t));
    }
    return list;
}

}  // namespace

ParamResult<CallArg> decodeCallArg(const RpcParams& p, std::size_t i) {
    CallArg c;
    // A null parameter returns a CallArg with every member left unset.
    if (p.isNull(i))
        return c;
    if (!p.isObject(i))
        return std::unexpected(invalidArgument(
            i, "cannot read a " + std::string(jsonTypeName(p.raw(i))) + " as call object"));
    // The transport accepts any bytes inside strings; the JSON reader refuses malformed UTF-8.
    const boost::json::value v = p.json(i);
    // If the re-parse does not produce an object, the error is reported as kMalformedText.
    if (!v.is_object())
        return std::unexpected(invalidArgument(i, kMalformedText));
    const auto& o = v.get_object();
    std::string why;
    // The text of a string member; nullopt when absent or null, or (with `why` set) not a string.
    auto member = [&o, &why](std::string_view key) -> std::optional<std::string_view> {
        const auto* m = o.if_contains(key);
        if (m == nullptr || m->is_null())
            return std::nullopt;
        if (!m->is_string()) {
            // Only the first type error is kept. A non-string member is skipped rather than
            // failing at once, so a decode error in a later member is returned before it.
            if (why.empty())
                why = std::string(key) + ": not a string";
            return std::nullopt;
        }
        return std::string_view(m->get_string().data(), m->get_string().size());
    };
    auto fail = [i](std::string_view key, const std::string& reason) {
        return std::unexpected(invalidArgument(i, std::string(key) + ": " + reason));
    };
    if (const auto t = member("from")) {
        auto a = decodeAddress(*t);
        if (!a)
            return fail("from", a.error());
        c.from = *a;
    }
    if (const auto t = member("to")) {
        auto a = decodeAddress(*t);
        if (!a)
            return fail("to", a.error());
        c.to = *a;
    }
    // "data" wins over "input" when it holds anything.
    for (const char* key : {"input", "data"}) {
        if (const auto t = member(key)) {
            auto d = decodeData(*t);
            if (!d)
                return fail(key, d.error());
            if (!d->empty())
                c.data = std::move(*d);
        }
    }
    if (const auto t = member("gas")) {
        auto g = decodeCallGas(*t);
        if (!g)
            return fail("gas", g.error());
        c.gas = *g;
    }
    if (const auto t = member("value")) {
        auto val = decodeBigQuantity(*t);
        if (!val)
            return fail("value", val.error());
        c.value = std::move(*val);
    }
    if (!why.empty())
        return std::unexpected(invalidArgument(i, why));
    // Runs only after the string members have passed their type check, so a member that is not a
    // string is reported ahead of any access-list error.
    if (const auto* list = o.if_contains("accessList"); list != nullptr && !list->is_null()) {
        auto l = decodeAccessList(*list);
        if (!l)
            return fail("accessList", l.error());
        c.accessList = std::move(*l);
    }
    return c;
}

}  // namespace orvex::rpc
