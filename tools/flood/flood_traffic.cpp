// The flood tool's traffic: each case builds the datagrams of one valid or
// hostile situation for reassembly and the dispatch behind it.
#include "flood_traffic.h"

#include <algorithm>
#include <array>

#include "eli_codec.h"

namespace flood {

namespace {

// The codec's sizes, as the 32-bit quantities of this traffic's arithmetic.
constexpr auto kSlice = static_cast<uint32_t>(support::kSlice);
constexpr auto kHeader = static_cast<uint32_t>(support::kFragmentHeaderSize);
constexpr auto kEli = static_cast<uint32_t>(support::kEliHeaderSize);
constexpr auto kLargest = static_cast<uint32_t>(support::kLargestMessage);
constexpr auto kLargestDatagram = static_cast<uint32_t>(support::kMaxDatagram);

using support::Part;

uint8_t lead(uint8_t plid, Part part) {
    return support::fragmentLead(plid, part);
}

void put32(Bytes& b, size_t at, uint32_t v) {
    support::putU32(&b[at], v);
}

}  // namespace

using Out = std::vector<Bytes>;

// The generators capture nothing and so convert to a plain function pointer; the random state and
// the drawn case reach them through t and c.
struct Traffic::Row {
    Kind kind;
    const char* name;
    uint32_t weight;  // how often, against the others
    void (*generate)(Traffic& t, const Case& c, Out& out);
};

// The kinds, a row each, in the order of Kind. Small cases dominate, so the
// flood is fast; every full-size case still comes tens of thousands of times
// in a million datagrams.
const Traffic::Row& Traffic::row(Kind kind) {
    // On an idle slot this is refused; on one a BEGIN left open it meets an
    // assembling message, which is just as hostile.
    constexpr auto beforeBegin = [](Traffic& t, const Case& c, Out& out) {
        const bool middle = c.kind == Kind::MiddleBeforeBegin;
        out.push_back(t.datagram(lead(c.plid, middle ? Part::Middle : Part::End), c.chid, t.big_,
                                 kSlice, middle ? kSlice : 1 + t.below(kSlice)));
    };
    // The BEGIN announces one to two fragments more; what follows breaks the
    // announced size by a little or by a lot.
    constexpr auto pastBegin = [](Traffic& t, const Case& c, Out& out) {
        const uint32_t announced = c.kind == Kind::MiddleOverrun ? kSlice + 1 + t.below(kSlice)
                                                                 : kSlice + 1 + t.below(3 * kSlice);
        out.push_back(t.begin(c.plid, c.chid, announced, kSlice));
        if (c.kind == Kind::MiddleNotFull) {
            out.push_back(
                t.datagram(lead(c.plid, Part::Middle), c.chid, t.big_, kSlice, t.below(kSlice)));
        } else if (c.kind == Kind::MiddleOverrun) {
            for (uint32_t i = 0, n = 1 + t.below(3); i < n; ++i) {
                out.push_back(
                    t.datagram(lead(c.plid, Part::Middle), c.chid, t.big_, kSlice, kSlice));
            }
            out.push_back(
                t.datagram(lead(c.plid, Part::End), c.chid, t.big_, kSlice, 1 + t.below(kSlice)));
        } else {
            const uint32_t rest = (announced - kSlice) % kSlice;
            const uint32_t wrong = t.below(2) && rest > 1 ? rest - 1 : rest + 1 + t.below(100);
            out.push_back(t.datagram(lead(c.plid, Part::End), c.chid, t.big_, kSlice,
                                     std::min(wrong, kSlice)));
        }
    };
    // A whole message in one BEGIN-END whose ELI header is broken.
    constexpr auto brokenBeginEnd = [](Traffic& t, const Case& c, Out& out) {
        Bytes m = t.single();
        if (c.kind == Kind::BeginEndNoMark) {
            m[t.below(2)] ^= static_cast<uint8_t>(1 + t.below(255));
        } else if (c.kind == Kind::BeginEndTooLarge) {
            put32(m, 12, t.below(2) ? kSlice + t.below(100) : 0xFFFFFFFF - t.below(40));
        } else {
            const uint32_t size = static_cast<uint32_t>(m.size()) - kEli;
            put32(m, 12,
                  t.below(2) && size > 0 ? size - 1 - t.below(size) : size + 1 + t.below(99));
        }
        out.push_back(t.datagram(lead(c.plid, Part::BeginEnd), c.chid, m, 0, m.size()));
    };

    static constexpr std::array<Row, static_cast<size_t>(Kind::Count)> kRows{{
        {Kind::ValidSingle, "valid single", 14,
         [](Traffic& t, const Case& c, Out& out) { t.cut(t.single(), c.plid, c.chid, out); }},
        {Kind::ValidMulti, "valid multi-fragment", 1,
         [](Traffic& t, const Case& c, Out& out) {
             Out parts;
             t.cut(t.message(c.multiSize), c.plid, c.chid, parts);
             uint8_t p2 = 0, c2 = 0;
             t.slot(p2, c2);
             out.push_back(std::move(parts[0]));
             if (p2 != c.plid || c2 != c.chid) {
                 t.cut(t.single(), p2, c2, out);  // another slot between BEGIN and the rest
             }
             for (size_t i = 1; i < parts.size(); ++i) {
                 out.push_back(std::move(parts[i]));
             }
         }},
        {Kind::OpenBegin, "BEGIN left open", 1,
         [](Traffic& t, const Case& c, Out& out) {
             out.push_back(t.begin(c.plid, c.chid, c.multiSize, kSlice));
         }},
        {Kind::BeginNoMark, "BEGIN without mark", 2,
         [](Traffic& t, const Case& c, Out& out) {
             Bytes d = t.begin(c.plid, c.chid, c.multiSize, kSlice);
             d[kHeader + t.below(2)] ^= static_cast<uint8_t>(1 + t.below(255));
             out.push_back(std::move(d));
         }},
        {Kind::BeginNotFull, "BEGIN not of full size", 3,
         [](Traffic& t, const Case& c, Out& out) {
             out.push_back(t.begin(c.plid, c.chid, c.multiSize, t.below(kSlice)));
         }},
        {Kind::BeginTooLarge, "BEGIN announcing too much", 1,
         [](Traffic& t, const Case& c, Out& out) {
             // Past the largest message, up to sizes that wrap when 20 is added.
             const std::array<uint32_t, 4> sizes{kLargest - kEli + 1 + t.below(1000),
                                                 0xFFFFFFEC + t.below(20), 0xFFFFFFFF,
                                                 kLargest + static_cast<uint32_t>(t.rng_() >> 40)};
             Bytes d = t.begin(c.plid, c.chid, c.multiSize, kSlice);
             put32(d, kHeader + 12, sizes[t.below(sizes.size())]);
             out.push_back(std::move(d));
         }},
        {Kind::BeginBelowFull, "BEGIN announcing less than it holds", 1,
         [](Traffic& t, const Case& c, Out& out) {
             Bytes d = t.begin(c.plid, c.chid, c.multiSize, kSlice);
             put32(d, kHeader + 12, t.below(kSlice - kEli));
             out.push_back(std::move(d));
             if (t.below(2)) {
                 out.push_back(
                     t.datagram(lead(c.plid, Part::End), c.chid, t.big_, kSlice, 1 + t.below(64)));
             }
         }},
        {Kind::MiddleBeforeBegin, "MIDDLE before BEGIN", 1, beforeBegin},
        {Kind::MiddleNotFull, "MIDDLE not of full size", 1, pastBegin},
        {Kind::MiddleOverrun, "MIDDLE past the announced size", 1, pastBegin},
        {Kind::EndBeforeBegin, "END before BEGIN", 4, beforeBegin},
        {Kind::EndWrongTotal, "END of the wrong total", 1, pastBegin},
        {Kind::SecondBegin, "second BEGIN", 1,
         [](Traffic& t, const Case& c, Out& out) {
             out.push_back(t.begin(c.plid, c.chid, c.multiSize, kSlice));
             t.cut(t.single(), c.plid, c.chid, out);
         }},
        {Kind::BeginEndNoMark, "BEGIN-END without mark", 6, brokenBeginEnd},
        {Kind::BeginEndTooLarge, "BEGIN-END announcing too much", 6, brokenBeginEnd},
        {Kind::BeginEndSizeMismatch, "BEGIN-END of the wrong size", 6, brokenBeginEnd},
        {Kind::BeginEndNoHeader, "BEGIN-END without ELI header", 6,
         [](Traffic& t, const Case& c, Out& out) {
             Bytes m = t.single();
             out.push_back(t.datagram(lead(c.plid, Part::BeginEnd), c.chid, m, 0, t.below(kEli)));
         }},
        {Kind::Runt, "runt (under 4 bytes)", 4,
         [](Traffic& t, const Case&, Out& out) {
             Bytes d(1 + t.below(3));
             for (auto& b : d) {
                 b = static_cast<uint8_t>(t.rng_());
             }
             out.push_back(std::move(d));
         }},
        {Kind::HighBits, "bits 6-7 set", 4,
         [](Traffic& t, const Case& c, Out& out) {
             Out parts;
             t.cut(t.single(), c.plid, c.chid, parts);
             parts[0][0] |= static_cast<uint8_t>((1 + t.below(3)) << 6);
             out.push_back(std::move(parts[0]));
         }},
        {Kind::HostileSize, "hostile size", 6,
         [](Traffic& t, const Case& c, Out& out) {
             constexpr std::array<uint32_t, 17> sizes{
                 1, 2, 3, 4, 5, 19, 20, 23, 24, 25, 64, 65502, 65503, 65504, 65505, 65506, 65507};
             const uint32_t size = sizes[t.below(sizes.size())];
             Bytes d = t.datagram(static_cast<uint8_t>(c.plid | (t.below(4) << 4)), c.chid, t.big_,
                                  0, size > kHeader ? size - kHeader : 0);
             d.resize(size);
             if (t.below(2) && size > kHeader + 16) {
                 put32(d, kHeader + 12, static_cast<uint32_t>(t.rng_()));  // a random announcement
             }
             out.push_back(std::move(d));
         }},
        {Kind::RandomBytes, "random bytes", 14,
         [](Traffic& t, const Case&, Out& out) {
             Bytes d(t.below(16) == 0 ? 1 + t.below(kLargestDatagram) : 1 + t.below(512));
             for (auto& b : d) {
                 b = static_cast<uint8_t>(t.rng_());
             }
             if (d.size() > 1 && (d[0] & 0x0F) == kProbePlatform && d[1] == kProbeChannel) {
                 d[1] = 0;
             }
             out.push_back(std::move(d));
         }},
    }};
    static_assert(
        [] {
            for (size_t i = 0; i < kRows.size(); ++i) {
                if (kRows[i].kind != static_cast<Kind>(i) || kRows[i].weight == 0) {
                    return false;
                }
            }
            return true;
        }(),
        "one row per kind, in the order of Kind, each with a weight");
    return kRows[static_cast<size_t>(kind)];
}

const char* kindName(Kind kind) {
    return Traffic::row(kind).name;
}

Traffic::Traffic(uint64_t seed) : rng_(seed), big_(support::statusRequest(0, kLargest - kEli)) {}

// Returns 0 to n - 1; n must not be 0, as it is the divisor.
uint32_t Traffic::below(uint32_t n) {
    return static_cast<uint32_t>(rng_() % n);
}

// Draws again until the pair is not the probe's. That slot must stay free of traffic, since
// probe() relies on it; the other 4095 remain possible.
void Traffic::slot(uint8_t& plid, uint8_t& chid) {
    do {
        plid = static_cast<uint8_t>(below(16));
        chid = static_cast<uint8_t>(below(256));
    } while (plid == kProbePlatform && chid == kProbeChannel);
}

// A status request from PD 0 padded to `size` bytes: whole, it is answered.
Bytes Traffic::message(uint32_t size) {
    // size must be at least 20 and at most the length of big_. The copied header still announces
    // the largest message, so the field is rewritten: message(100000) announces 99980.
    Bytes m(big_.begin(), big_.begin() + size);
    put32(m, 12, size - kEli);
    return m;
}

// The BEGIN of such a message, cut to `n` bytes of content.
Bytes Traffic::begin(uint8_t plid, uint8_t chid, uint32_t size, size_t n) {
    Bytes d = datagram(lead(plid, Part::Begin), chid, big_, 0, n);
    if (n >= 16) {
        put32(d, kHeader + 12, size - kEli);
    }
    return d;
}

// One whole platform (or other domain) message, of every sort the dispatch
// sees: the ones it answers, logs, ignores, and the too short.
Bytes Traffic::single() {
    switch (below(10)) {
        case 0:
            return support::platformStatus(0, below(3));  // down, up, and a stranger value
        case 1:
            return support::statusRequest(0, below(3) == 0 ? below(64) : 0);
        case 2:
            return support::statusRequest(1 + below(999));  // no channel to that PD
        case 3:
            return support::unknownOperation(0, static_cast<uint32_t>(rng_()));
        case 4:
            return support::versionedDataPull(
                0, below(2) ? 0xFFFFFFFF : static_cast<uint32_t>(rng_()));
        case 5:
            return support::buildMessage(0, 5 + below(1000), Bytes(below(16)));  // unhandled ID
        case 6:
            return support::buildMessage(0, 1 + below(4), Bytes(4),
                                         static_cast<uint8_t>(below(2) ? 1 : 3 + below(253)));
        case 7:  // platform messages too short for the field their ID reads
            return support::buildMessage(0, below(2) ? 1 : 4, Bytes(below(4)));
        case 8: {  // any version and sequence number
            Bytes m = support::platformStatus(0, 1);
            m[2] = static_cast<uint8_t>(rng_());
            put32(m, 16, static_cast<uint32_t>(rng_()));
            return m;
        }
        default:
            return support::platformStatus(static_cast<uint32_t>(rng_()), 1);  // unknown PD
    }
}

// Copies n bytes of content starting at `from`, which must lie within it; n may be 0, leaving just
// the header. The counter is stored low byte first and advances once for each datagram built.
Bytes Traffic::datagram(uint8_t byte0, uint8_t chid, const Bytes& content, size_t from, size_t n) {
    Bytes d(kHeader + n);
    d[0] = byte0;
    d[1] = chid;
    d[2] = static_cast<uint8_t>(counter_);
    d[3] = static_cast<uint8_t>(counter_ >> 8);
    ++counter_;
    std::copy(content.begin() + static_cast<long>(from),
              content.begin() + static_cast<long>(from + n), d.begin() + kHeader);
    return d;
}

void Traffic::cut(const Bytes& msg, uint8_t plid, uint8_t chid, std::vector<Bytes>& out) {
    for (auto& d : support::fragmentMessage(msg, plid, chid, counter_)) {
        out.push_back(std::move(d));
    }
}

Kind Traffic::next(std::vector<Bytes>& out) {
    constexpr size_t kKinds = static_cast<size_t>(Kind::Count);
    uint32_t total = 0;
    for (size_t i = 0; i < kKinds; ++i) {
        total += row(static_cast<Kind>(i)).weight;
    }
    // Each row takes a stretch of the range as wide as its weight. A pick of 15 loses 14 at the
    // first row and 1 at the second, and the remaining 0 falls to the third, "BEGIN left open". As
    // pick is below the total, a row is always found and the initial value of kind is replaced.
    uint32_t pick = below(total);
    Kind kind = Kind::RandomBytes;
    for (size_t i = 0; i < kKinds; ++i) {
        const Row& r = row(static_cast<Kind>(i));
        if (pick < r.weight) {
            kind = r.kind;
            break;
        }
        pick -= r.weight;
    }

    Case c{kind, 0, 0, 0};
    slot(c.plid, c.chid);
    // Ranges from 65504 to 327515 bytes. Slot and size are drawn for every kind, including those
    // that use neither.
    c.multiSize = kSlice + 1 + below(kLargest - kSlice);  // 2 to 5 fragments
    row(kind).generate(*this, c, out);
    return kind;
}

void Traffic::fill(uint8_t plid, uint8_t chid, std::vector<Bytes>& out) {
    out.push_back(begin(plid, chid, kLargest, kSlice));
    for (uint32_t i = 1; i < 4; ++i) {
        out.push_back(datagram(lead(plid, Part::Middle), chid, big_, i * kSlice, kSlice));
    }
}

Bytes Traffic::release(uint8_t plid, uint8_t chid) {
    std::vector<Bytes> out;
    cut(support::unknownOperation(0, 0), plid, chid, out);
    return out[0];
}

Bytes Traffic::key() {
    static constexpr char kKeys[] = "0123456789lLrR";
    // Zero to eight bytes, so empty key datagrams occur as well.
    Bytes d(below(9));
    for (auto& b : d) {
        b = static_cast<uint8_t>(rng_());
    }
    if (!d.empty() && below(4) != 0) {
        // The array's size includes the terminating zero, hence the minus one: the index covers
        // the 14 characters. Three in four of the datagrams that are not empty take this path.
        d[0] = static_cast<uint8_t>(kKeys[below(sizeof kKeys - 1)]);  // mostly real keys
    }
    return d;
}

}  // namespace flood
