/*
 * Reads a chain's fork configuration from a JSON object, writes it back as JSON, and answers which
 * forks are active at a given block number and time. Parsing is table-driven: member pointers in
 * two key tables map each JSON key to its optional field. Every activation predicate reduces to
 * isBlockForked or isTimestampForked, and rules and revision combine them into a per-block flag
 * set and an EVM revision. CheckConfigForkOrder walks a fixed fork sequence and rejects configs
 * whose heights or times go backwards or skip a mandatory fork.
 */
#include "orvex/core/chain_config.hpp"

#include <array>
#include <string>

#include "orvex/core/json.hpp"

namespace orvex::core {

namespace bj = boost::json;

namespace {

// Active once the height is set and at or below the block number, so height 10 is active at block
// 10 but not at block 9; an absent height never activates. The number is widened to uint256 before
// the comparison.
bool isBlockForked(const std::optional<uint256>& s, std::uint64_t number) {
    return s.has_value() && *s <= uint256{number};
}

// Time counterpart with the same inclusive bound: a time of 1000 activates at block time 1000.
bool isTimestampForked(const std::optional<std::uint64_t>& s, std::uint64_t time) {
    return s.has_value() && *s <= time;
}

// Pairs a JSON key with the uint256 field it fills; chainId and terminalTotalDifficulty use this
// table although they are not heights.
struct BlockKey {
    const char* name;
    std::optional<uint256> ChainConfig::*field;
};

// Only fromJson reads this table, so its order has no effect on output, which toJson orders
// itself.
constexpr std::array kBlockKeys{
    BlockKey{"chainId", &ChainConfig::chainId},
    BlockKey{"homesteadBlock", &ChainConfig::homesteadBlock},
    BlockKey{"daoForkBlock", &ChainConfig::daoForkBlock},
    BlockKey{"eip150Block", &ChainConfig::eip150Block},
    BlockKey{"eip155Block", &ChainConfig::eip155Block},
    BlockKey{"eip158Block", &ChainConfig::eip158Block},
    BlockKey{"byzantiumBlock", &ChainConfig::byzantiumBlock},
    BlockKey{"constantinopleBlock", &ChainConfig::constantinopleBlock},
    BlockKey{"petersburgBlock", &ChainConfig::petersburgBlock},
    BlockKey{"istanbulBlock", &ChainConfig::istanbulBlock},
    BlockKey{"muirGlacierBlock", &ChainConfig::muirGlacierBlock},
    BlockKey{"berlinBlock", &ChainConfig::berlinBlock},
    BlockKey{"londonBlock", &ChainConfig::londonBlock},
    BlockKey{"arrowGlacierBlock", &ChainConfig::arrowGlacierBlock},
    BlockKey{"grayGlacierBlock", &ChainConfig::grayGlacierBlock},
    BlockKey{"mergeNetsplitBlock", &ChainConfig::mergeNetsplitBlock},
    BlockKey{"terminalTotalDifficulty", &ChainConfig::terminalTotalDifficulty},
    BlockKey{"orvexNativeMinterBlock", &ChainConfig::orvexNativeMinterBlock},
    BlockKey{"orvexTxTypeStableGasBlock", &ChainConfig::orvexTxTypeStableGasBlock},
    BlockKey{"orvexStableGasV2Block", &ChainConfig::orvexStableGasV2Block},
    BlockKey{"orvexPrecompileCodeSizeBlock", &ChainConfig::orvexPrecompileCodeSizeBlock},
};

// Same pairing for fields read as unsigned 64-bit times.
struct TimeKey {
    const char* name;
    std::optional<std::uint64_t> ChainConfig::*field;
};

constexpr std::array kTimeKeys{
    TimeKey{"shanghaiTime", &ChainConfig::shanghaiTime},
    TimeKey{"cancunTime", &ChainConfig::cancunTime},
    TimeKey{"pragueTime", &ChainConfig::pragueTime},
    TimeKey{"verkleTime", &ChainConfig::verkleTime},
};

/// One activation point of the fork-order walk.
struct Fork {
    const char* name;
    // Exactly one of block and timestamp points at a field and the other is null, which is why
    // blockSet and timeSet test the pointer before the optional.
    const std::optional<uint256>* block;
    const std::optional<std::uint64_t>* timestamp;
    // When true, an unset entry is skipped by the walk instead of becoming the predecessor of the
    // next entry.
    bool optional;

    bool blockSet() const { return block != nullptr && block->has_value(); }
    bool timeSet() const { return timestamp != nullptr && timestamp->has_value(); }
    bool set() const { return blockSet() || timeSet(); }
};

std::string prefixed(std::string_view key) {
    return "config." + std::string(key);
}

}  // namespace

// Missing keys keep the defaults (absent heights, false flags), and keys not looked up here are
// ignored. The first value that fails conversion aborts the whole parse with its error, so no
// partly filled config is returned.
Result<ChainConfig> ChainConfig::fromJson(const bj::object& obj) {
    ChainConfig c;
    for (const auto& k : kBlockKeys) {
        const bj::value* v = json::find(obj, k.name);
        if (v == nullptr)
            continue;
        auto r = json::toUint256(*v, prefixed(k.name));
        if (!r)
            return fail(std::move(r.error()));
        // Writes through the member pointer into this config's own field.
        c.*(k.field) = *r;
    }
    for (const auto& k : kTimeKeys) {
        const bj::value* v = json::find(obj, k.name);
        if (v == nullptr)
            continue;
        auto r = json::toUint64(*v, prefixed(k.name));
        if (!r)
            return fail(std::move(r.error()));
        c.*(k.field) = *r;
    }
    if (const bj::value* v = json::find(obj, "daoForkSupport")) {
        auto r = json::toBool(*v, "config.daoForkSupport");
        if (!r)
            return fail(std::move(r.error()));
        c.daoForkSupport = *r;
    }
    if (const bj::value* v = json::find(obj, "terminalTotalDifficultyPassed")) {
        auto r = json::toBool(*v, "config.terminalTotalDifficultyPassed");
        if (!r)
            return fail(std::move(r.error()));
        c.terminalTotalDifficultyPassed = *r;
    }
    // Only that the value is an object is checked; its contents are not read.
    if (const bj::value* v = json::find(obj, "ethash")) {
        if (!v->is_object())
            return fail("config.ethash: expected an object");
        c.ethash = true;
    }
    if (const bj::value* v = json::find(obj, "clique")) {
        if (!v->is_object())
            return fail("config.clique: expected an object");
        CliqueConfig cl;
        // period and epoch may each be missing, which yields 0, but a present value that fails
        // conversion is reported under config.clique.
        auto period = json::optUint64(v->get_object(), "period");
        if (!period)
            return fail(period.error().wrap("config.clique"));
        auto epoch = json::optUint64(v->get_object(), "epoch");
        if (!epoch)
            return fail(epoch.error().wrap("config.clique"));
        cl.period = period->value_or(0);
        cl.epoch = epoch->value_or(0);
        c.clique = cl;
    }
    return c;
}

Result<ChainConfig> ChainConfig::parse(std::string_view text) {
    // A failure here is returned as is and fromJson never runs.
    auto obj = json::parseObject(text);
    if (!obj)
        return fail(std::move(obj.error()));
    return fromJson(*obj);
}

// The key order is fixed here, apart from kBlockKeys, with the chain's own four heights last and
// stable-gas V2 before precompile code size. The two flags are written only when true, so false
// flags and absent heights read back to the same defaults.
std::string ChainConfig::toJson() const {
    std::string out = "{\"chainId\":";
    // chainId is always first; every later entry brings its own leading comma, so the object stays
    // well formed whichever entries are omitted.
    out += chainId ? toDecimal(*chainId) : "null";
    auto block = [&](const char* key, const std::optional<uint256>& v) {
        if (v)
            out.append(",\"").append(key).append("\":").append(toDecimal(*v));
    };
    auto time = [&](const char* key, const std::optional<std::uint64_t>& v) {
        if (v)
            out.append(",\"").append(key).append("\":").append(std::to_string(*v));
    };
    block("homesteadBlock", homesteadBlock);
    block("daoForkBlock", daoForkBlock);
    if (daoForkSupport)
        out += ",\"daoForkSupport\":true";
    block("eip150Block", eip150Block);
    block("eip155Block", eip155Block);
    block("eip158Block", eip158Block);
    block("byzantiumBlock", byzantiumBlock);
    block("constantinopleBlock", constantinopleBlock);
    block("petersburgBlock", petersburgBlock);
    block("istanbulBlock", istanbulBlock);
    block("muirGlacierBlock", muirGlacierBlock);
    block("berlinBlock", berlinBlock);
    block("londonBlock", londonBlock);
    block("arrowGlacierBlock", arrowGlacierBlock);
    block("grayGlacierBlock", grayGlacierBlock);
    block("mergeNetsplitBlock", mergeNetsplitBlock);
    time("shanghaiTime", shanghaiTime);
    time("cancunTime", cancunTime);
    time("pragueTime", pragueTime);
    time("verkleTime", verkleTime);
    block("terminalTotalDifficulty", terminalTotalDifficulty);
    if (terminalTotalDifficultyPassed)
        out += ",\"terminalTotalDifficultyPassed\":true";
    if (ethash)
        out += ",\"ethash\":{}";
    // Both clique fields are always written, including zeros that came from missing input.
    if (clique)
        out += ",\"clique\":{\"period\":" + std::to_string(clique->period) +
               ",\"epoch\":" + std::to_string(clique->epoch) + "}";
    block("orvexNativeMinterBlock", orvexNativeMinterBlock);
    block("orvexTxTypeStableGasBlock", orvexTxTypeStableGasBlock);
    block("orvexStableGasV2Block", orvexStableGasV2Block);
    block("orvexPrecompileCodeSizeBlock", orvexPrecompileCodeSizeBlock);
    out += "}";
    return out;
}

bool ChainConfig::IsHomestead(std::uint64_t n) const {
    return isBlockForked(homesteadBlock, n);
}
bool ChainConfig::IsDAOFork(std::uint64_t n) const {
    return isBlockForked(daoForkBlock, n);
}
bool ChainConfig::IsEIP150(std::uint64_t n) const {
    return isBlockForked(eip150Block, n);
}
bool ChainConfig::IsEIP155(std::uint64_t n) const {
    return isBlockForked(eip155Block, n);
}
bool ChainConfig::IsEIP158(std::uint64_t n) const {
    return isBlockForked(eip158Block, n);
}
bool ChainConfig::IsByzantium(std::uint64_t n) const {
    return isBlockForked(byzantiumBlock, n);
}
bool ChainConfig::IsConstantinople(std::uint64_t n) const {
    return isBlockForked(constantinopleBlock, n);
}
bool ChainConfig::IsPetersburg(std::uint64_t n) const {
    // When petersburgBlock is absent, Constantinople's height stands in: with constantinople at 5
    // and no petersburg key, block 5 is Petersburg. A set petersburgBlock is used alone.
    return isBlockForked(petersburgBlock, n) ||
           (!petersburgBlock.has_value() && isBlockForked(constantinopleBlock, n));
}
bool ChainConfig::IsIstanbul(std::uint64_t n) const {
    return isBlockForked(istanbulBlock, n);
}
bool ChainConfig::IsMuirGlacier(std::uint64_t n) const {
    return isBlockForked(muirGlacierBlock, n);
}
bool ChainConfig::IsBerlin(std::uint64_t n) const {
    return isBlockForked(berlinBlock, n);
}
bool ChainConfig::IsLondon(std::uint64_t n) const {
    return isBlockForked(londonBlock, n);
}
bool ChainConfig::IsArrowGlacier(std::uint64_t n) const {
    return isBlockForked(arrowGlacierBlock, n);
}
bool ChainConfig::IsGrayGlacier(std::uint64_t n) const {
    return isBlockForked(grayGlacierBlock, n);
}
bool ChainConfig::IsShanghai(std::uint64_t n, std::uint64_t t) const {
    // Needs London at this block as well as the time threshold, so with no London height a time
    // fork never activates whatever the time.
    return IsLondon(n) && isTimestampForked(shanghaiTime, t);
}
bool ChainConfig::IsCancun(std::uint64_t n, std::uint64_t t) const {
    return IsLondon(n) && isTimestampForked(cancunTime, t);
}
bool ChainConfig::IsPrague(std::uint64_t n, std::uint64_t t) const {
    return IsLondon(n) && isTimestampForked(pragueTime, t);
}
bool ChainConfig::IsVerkle(std::uint64_t n, std::uint64_t t) const {
    return IsLondon(n) && isTimestampForked(verkleTime, t);
}
bool ChainConfig::IsOrvexNativeMinter(std::uint64_t n) const {
    return isBlockForked(orvexNativeMinterBlock, n);
}
bool ChainConfig::IsOrvexTxTypeStableGas(std::uint64_t n) const {
    return isBlockForked(orvexTxTypeStableGasBlock, n);
}
bool ChainConfig::IsOrvexStableGasV2(std::uint64_t n) const {
    return isBlockForked(orvexStableGasV2Block, n);
}
bool ChainConfig::IsOrvexPrecompileCodeSize(std::uint64_t n) const {
    return isBlockForked(orvexPrecompileCodeSizeBlock, n);
}

Status ChainConfig::CheckConfigForkOrder() const {
    const Fork forks[] = {
        {"homesteadBlock", &homesteadBlock, nullptr, false},
        {"daoForkBlock", &daoForkBlock, nullptr, true},
        {"eip150Block", &eip150Block, nullptr, false},
        {"eip155Block", &eip155Block, nullptr, false},
        {"eip158Block", &eip158Block, nullptr, false},
        {"byzantiumBlock", &byzantiumBlock, nullptr, false},
        {"constantinopleBlock", &constantinopleBlock, nullptr, false},
        {"petersburgBlock", &petersburgBlock, nullptr, false},
        {"istanbulBlock", &istanbulBlock, nullptr, false},
        {"muirGlacierBlock", &muirGlacierBlock, nullptr, true},
        {"berlinBlock", &berlinBlock, nullptr, false},
        {"londonBlock", &londonBlock, nullptr, false},
        {"arrowGlacierBlock", &arrowGlacierBlock, nullptr, true},
        {"grayGlacierBlock", &grayGlacierBlock, nullptr, true},
        {"mergeNetsplitBlock", &mergeNetsplitBlock, nullptr, true},
        // The chain's own heights; precompile code size precedes stable-gas V2 here.
        {"orvexNativeMinterBlock", &orvexNativeMinterBlock, nullptr, true},
        {"orvexTxTypeStableGasBlock", &orvexTxTypeStableGasBlock, nullptr, true},
        {"orvexPrecompileCodeSizeBlock", &orvexPrecompileCodeSizeBlock, nullptr, true},
        {"orvexStableGasV2Block", &orvexStableGasV2Block, nullptr, true},
        {"shanghaiTime", nullptr, &shanghaiTime, false},
        {"cancunTime", nullptr, &cancunTime, true},
        {"pragueTime", nullptr, &pragueTime, true},
        {"verkleTime", nullptr, &verkleTime, true},
    };
    // last is the latest entry that is mandatory or set. Example: with london at 10 and only
    // orvexStableGasV2Block at 9, the unset chain entries between them are skipped, last is still
    // london, and 10 > 9 fails.
    const Fork* last = nullptr;
    for (const Fork& cur : forks) {
        if (last != nullptr) {
            // An unset optional entry never becomes last, so an unset last is a mandatory fork,
            // and any set entry after it fails.
            if (!last->set() && cur.set()) {
                // A mandatory fork left out cannot be followed by an enabled one.
                if (cur.blockSet())
                    return fail(std::string("unsupported fork ordering: ") + last->name +
                                " not enabled, but " + cur.name + " enabled at block " +
                                toDecimal(**cur.block));
                return fail(std::string("unsupported fork ordering: ") + last->name +
                            " not enabled, but " + cur.name + " enabled at timestamp " +
                            std::to_string(**cur.timestamp));
            }
            // Heights are compared only between two block entries and times only between two time
            // entries, so the step from the last block fork to shanghaiTime is never compared. The
            // test is strict, so equal heights pass.
            if (last->blockSet() && cur.blockSet() && **last->block > **cur.block)
                return fail(std::string("unsupported fork ordering: ") + last->name +
                            " enabled at block " + toDecimal(**last->block) + ", but " + cur.name +
                            " enabled at block " + toDecimal(**cur.block));
            if (last->timeSet() && cur.timeSet() && **last->timestamp > **cur.timestamp)
                return fail(std::string("unsupported fork ordering: ") + last->name +
                            " enabled at timestamp " + std::to_string(**last->timestamp) +
                            ", but " + cur.name + " enabled at timestamp " +
                            std::to_string(**cur.timestamp));
        }
        // An optional fork left out is skipped.
        if (!cur.optional || cur.set())
            last = &cur;
    }
    return ok();
}

// merge needs London at this block, and the four time-fork flags also need merge, so with isMerge
// false they stay off even after their times. The glacier, DAO, stable-gas V2 and precompile code
// size heights do not feed Rules.
Rules ChainConfig::rules(std::uint64_t n, bool isMerge, std::uint64_t t) const {
    Rules r;
    r.chainId = chainIdOrZero();
    const bool merge = isMerge && IsLondon(n);
    r.IsHomestead = IsHomestead(n);
    r.IsEIP150 = IsEIP150(n);
    r.IsEIP155 = IsEIP155(n);
    r.IsEIP158 = IsEIP158(n);
    r.IsByzantium = IsByzantium(n);
    r.IsConstantinople = IsConstantinople(n);
    r.IsPetersburg = IsPetersburg(n);
    r.IsIstanbul = IsIstanbul(n);
    r.IsBerlin = IsBerlin(n);
    r.IsLondon = IsLondon(n);
    r.IsMerge = merge;
    r.IsShanghai = merge && IsShanghai(n, t);
    r.IsCancun = merge && IsCancun(n, t);
    r.IsPrague = merge && IsPrague(n, t);
    r.IsVerkle = merge && IsVerkle(n, t);
    r.IsOrvexNativeMinter = IsOrvexNativeMinter(n);
    r.IsOrvexTxTypeStableGas = IsOrvexTxTypeStableGas(n);
    return r;
}

// Checks from the newest block fork down and returns the first active one, so time forks are
// ignored and London is the ceiling. Example: with berlinBlock 0 and londonBlock 10, block 9 gives
// Berlin and block 10 London.
evm::Revision ChainConfig::revision(std::uint64_t n, std::uint64_t /*time*/) const {
    using evm::Revision;
    if (IsLondon(n))
        return Revision::London;
    if (IsBerlin(n))
        return Revision::Berlin;
    if (IsIstanbul(n))
        return Revision::Istanbul;
    // Because IsPetersburg falls back to Constantinople's height, the Constantinople branch below
    // is reached only when petersburgBlock is set above the block.
    if (IsPetersburg(n))
        return Revision::Petersburg;
    if (IsConstantinople(n))
        return Revision::Constantinople;
    if (IsByzantium(n))
        return Revision::Byzantium;
    if (IsEIP158(n))
        return Revision::SpuriousDragon;
    if (IsEIP150(n))
        return Revision::TangerineWhistle;
    if (IsHomestead(n))
        return Revision::Homestead;
    return Revision::Frontier;
}

}  // namespace orvex::core
