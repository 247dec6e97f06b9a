// The flood tool's traffic: each case builds the datagrams of one valid or
// hostile situation for reassembly and the dispatch behind it.
#include "flood_traffic.h"

#include <algorithm>
#include <array>

#include "pf_peer_protocol.h"

namespace flood {

namespace {

constexpr uint32_t kSlice = 65503;                       // ELI bytes in a full fragment
constexpr uint32_t kHeader = 4;                          // fragment header
constexpr uint32_t kEli = 20;                            // ELI header
// 327,515 bytes, ELI header included. The size field leaves the header out, so the largest
// announcement within the limit is 327,495.
constexpr uint32_t kLargest = 5 * kSlice;                // largest message the platform sends
constexpr uint32_t kLargestDatagram = kHeader + kSlice;  // largest UDP payload over IPv4
// The type sits in bits 4 and 5 of byte 0, above the four-bit platform number, so OR joins them:
// platform 3 with kEnd gives 0x23. kBeginEnd is a value of its own, since kBegin | kEnd is just
// kEnd.
constexpr uint8_t kBegin = 0x00, kMiddle = 0x10, kEnd = 0x20, kBeginEnd = 0x30;

// A weight is a share of the table's sum, not a percentage. The sum is 84, so a weight of 14 is
// drawn about once in six calls.
struct Weighted {
    Kind kind;
    uint32_t weight;
};

// Small cases dominate, so the flood is fast; every full-size case still
// comes tens of thousands of times in a million datagrams.
constexpr std::array<Weighted, static_cast<size_t>(Kind::Count)> kWeights{{
    {Kind::ValidSingle, 14},     {Kind::ValidMulti, 1},
    {Kind::OpenBegin, 1},        {Kind::BeginNoMark, 2},
    {Kind::BeginNotFull, 3},     {Kind::BeginTooLarge, 1},
    {Kind::BeginBelowFull, 1},   {Kind::MiddleBeforeBegin, 1},
    {Kind::MiddleNotFull, 1},    {Kind::MiddleOverrun, 1},
    {Kind::EndBeforeBegin, 4},   {Kind::EndWrongTotal, 1},
    {Kind::SecondBegin, 1},      {Kind::BeginEndNoMark, 6},
    {Kind::BeginEndTooLarge, 6}, {Kind::BeginEndSizeMismatch, 6},
    {Kind::BeginEndNoHeader, 6}, {Kind::Runt, 4},
    {Kind::HighBits, 4},         {Kind::HostileSize, 6},
    {Kind::RandomBytes, 14},
}};

// Indexed by the value of Kind, so the order must follow the enum. An entry left out would shift
// the names after it and leave a null pointer at the end.
constexpr std::array<const char*, static_cast<size_t>(Kind::Count)> kNames{{
    "valid single",
    "valid multi-fragment",
    "BEGIN left open",
    "BEGIN without mark",
    "BEGIN not of full size",
    "BEGIN announcing too much",
    "BEGIN announcing less than it holds",
    "MIDDLE before BEGIN",
    "MIDDLE not of full size",
    "MIDDLE past the announced size",
    "END before BEGIN",
    "END of the wrong total",
    "second BEGIN",
    "BEGIN-END without mark",
    "BEGIN-END announcing too much",
    "BEGIN-END of the wrong size",
    "BEGIN-END without ELI header",
    "runt (under 4 bytes)",
    "bits 6-7 set",
    "hostile size",
    "random bytes",
}};

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
// Nothing checks the range, so b must hold at least at + 4 bytes.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

// Kind::Count is no valid argument, as it would index one past the table.
const char* kindName(Kind kind) {
    return kNames[static_cast<size_t>(kind)];
}

// big_ is the stock from which the large cases copy their content. It must hold at least kLargest
// bytes, because message() may take that many from its front.
Traffic::Traffic(uint64_t seed) : rng_(seed), big_(peer::statusRequest(0, kLargest - kEli)) {}

// Gives 0 to n - 1; n must not be 0, since the modulo would divide by it. The draws share one
// generator, so adding or removing one changes the traffic that follows for the same seed.
uint32_t Traffic::below(uint32_t n) {
    return static_cast<uint32_t>(rng_() % n);
}

// Draws again when it hits the probe's slot, which leaves 4,095 of the 4,096 slots. Flood
// fragments there could break up the probe's own messages and make a healthy lock look silent.
void Traffic::slot(uint8_t& plid, uint8_t& chid) {
    do {
        plid = static_cast<uint8_t>(below(16));
        chid = static_cast<uint8_t>(below(256));
    } while (plid == kProbePlatform && chid == kProbeChannel);
}

// A status request from PD 0 padded to `size` bytes: whole, it is answered.
Bytes Traffic::message(uint32_t size) {
    // size must lie between kEli and the length of big_; below 20 the subtraction on the next line
    // would wrap. A message of 65,504 bytes announces 65,484.
    Bytes m(big_.begin(), big_.begin() + size);
    put32(m, 12, size - kEli);
    return m;
}

// The BEGIN of such a message, cut to `n` bytes of content.
Bytes Traffic::begin(uint8_t plid, uint8_t chid, uint32_t size, size_t n) {
    Bytes d = datagram(plid | kBegin, chid, big_, 0, n);
    // The size field fills content bytes 12 to 15. A shorter cut does not contain it whole, and
    // writing it would run past the end of the datagram.
    if (n >= 16) {
        put32(d, kHeader + 12, size - kEli);
    }
    return d;
}

// One whole platform (or other domain) message, of every sort the dispatch
// sees: the ones it answers, logs, ignores, and the too short.
Bytes Traffic::single() {
    // Each of the ten sorts is equally likely; the default stands for the value 9.
    switch (below(10)) {
        case 0:
            return peer::platformStatus(0, below(3));  // down, up, and a stranger value
        case 1:
            return peer::statusRequest(0, below(3) == 0 ? below(64) : 0);
        case 2:
            return peer::statusRequest(1 + below(999));  // no channel to that PD
        case 3:
            return peer::unknownOperation(0, static_cast<uint32_t>(rng_()));
        case 4:
            return peer::versionedDataPull(0,
                                           below(2) ? 0xFFFFFFFF : static_cast<uint32_t>(rng_()));
        case 5:
            return peer::buildMessage(0, 5 + below(1000), Bytes(below(16)));  // unhandled ID
        case 6:
            // The last argument is 1 or 3 to 255, never 2.
            return peer::buildMessage(0, 1 + below(4), Bytes(4),
                                      static_cast<uint8_t>(below(2) ? 1 : 3 + below(253)));
        case 7:  // platform messages too short for the field their ID reads
            return peer::buildMessage(0, below(2) ? 1 : 4, Bytes(below(4)));
        case 8: {  // any version and sequence number
            Bytes m = peer::platformStatus(0, 1);
            m[2] = static_cast<uint8_t>(rng_());
            put32(m, 16, static_cast<uint32_t>(rng_()));
            return m;
        }
        default:
            return peer::platformStatus(static_cast<uint32_t>(rng_()), 1);  // unknown PD
    }
}

// Puts the four-byte header before n bytes of content starting at from; from + n must not pass the
// end of content. The counter goes low byte first and advances once per datagram, whatever the
// slot. With n = 0 the header stands alone.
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

// Appends to out without clearing it, so a caller can line up several messages. Fragments made
// here and in datagram() draw on the same counter_.
void Traffic::cut(const Bytes& msg, uint8_t plid, uint8_t chid, std::vector<Bytes>& out) {
    for (auto& d : peer::fragmentMessage(msg, plid, chid, counter_)) {
        out.push_back(std::move(d));
    }
}

// Draws a kind by weight, then a slot, then appends the datagrams of that one situation to out, in
// the order they must be sent. The kind drawn is returned, so the caller can tally it.
Kind Traffic::next(std::vector<Bytes>& out) {
    uint32_t total = 0;
    for (const auto& w : kWeights) {
        total += w.weight;
    }
    // The walk takes off each weight until pick falls inside one. A pick of 16 drops to 2, 1 and 0
    // past the first three entries and lands on BeginNoMark.
    uint32_t pick = below(total);
    Kind kind = Kind::RandomBytes;
    for (const auto& w : kWeights) {
        if (pick < w.weight) {
            kind = w.kind;
            break;
        }
        pick -= w.weight;
    }

    uint8_t plid = 0, chid = 0;
    slot(plid, chid);
    // From 65,504 bytes, one more than a single fragment holds, to exactly kLargest. It is drawn
    // for every kind, used or not.
    const uint32_t multiSize = kSlice + 1 + below(kLargest - kSlice);  // 2 to 5 fragments
    switch (kind) {
        case Kind::ValidSingle:
            cut(single(), plid, chid, out);
            break;
        case Kind::ValidMulti: {
            std::vector<Bytes> parts;
            cut(message(multiSize), plid, chid, parts);
            uint8_t p2 = 0, c2 = 0;
            slot(p2, c2);
            out.push_back(std::move(parts[0]));
            // On the same slot the extra message would break into the one being assembled, which
            // is the SecondBegin case and no longer valid traffic.
            if (p2 != plid || c2 != chid) {
                cut(single(), p2, c2, out);  // another slot between BEGIN and the rest
            }
            for (size_t i = 1; i < parts.size(); ++i) {
                out.push_back(std::move(parts[i]));
            }
            break;
        }
        case Kind::OpenBegin:
            out.push_back(begin(plid, chid, multiSize, kSlice));
            break;
        case Kind::BeginNoMark: {
            Bytes d = begin(plid, chid, multiSize, kSlice);
            // XOR with 1 to 255 always changes the byte; a plain random value would leave the mark
            // intact once in 256 times.
            d[kHeader + below(2)] ^= static_cast<uint8_t>(1 + below(255));
            out.push_back(std::move(d));
            break;
        }
        case Kind::BeginNotFull:
            // Holds 0 to 65,502 bytes, so it is at least one byte short of full.
            out.push_back(begin(plid, chid, multiSize, below(kSlice)));
            break;
        case Kind::BeginTooLarge: {
            // Past the largest message, up to sizes that wrap when 20 is added.
            const std::array<uint32_t, 4> sizes{kLargest - kEli + 1 + below(1000),
                                                0xFFFFFFEC + below(20), 0xFFFFFFFF,
                                                kLargest + static_cast<uint32_t>(rng_() >> 40)};
            Bytes d = begin(plid, chid, multiSize, kSlice);
            // Overwrites the valid size that begin() wrote. 0xFFFFFFEC plus the 20 header bytes is
            // 0 in 32 bits, so a limit check made after the addition would let it through.
            put32(d, kHeader + 12, sizes[below(sizes.size())]);
            out.push_back(std::move(d));
            break;
        }
        case Kind::BeginBelowFull: {
            Bytes d = begin(plid, chid, multiSize, kSlice);
            // At most 65,482, which with the header makes 65,502: one byte less than this BEGIN
            // already carries.
            put32(d, kHeader + 12, below(kSlice - kEli));
            out.push_back(std::move(d));
            // Half the time an END follows and meets whatever state the bad BEGIN left in the
            // slot.
            if (below(2)) {
                out.push_back(datagram(plid | kEnd, chid, big_, kSlice, 1 + below(64)));
            }
            break;
        }
        case Kind::MiddleBeforeBegin:
        case Kind::EndBeforeBegin: {
            // On an idle slot this is refused; on one a BEGIN left open it
            // meets an assembling message, which is just as hostile.
            const bool middle = kind == Kind::MiddleBeforeBegin;
            // A MIDDLE is full and an END holds 1 to 65,503 bytes, so the length is right for the
            // type and only the place is wrong.
            out.push_back(datagram(plid | (middle ? kMiddle : kEnd), chid, big_, kSlice,
                                   middle ? kSlice : 1 + below(kSlice)));
            break;
        }
        case Kind::MiddleNotFull:
        case Kind::MiddleOverrun:
        case Kind::EndWrongTotal: {
            // The BEGIN announces one to two fragments more; what follows
            // breaks the announced size by a little or by a lot.
            const uint32_t announced = kind == Kind::MiddleOverrun ? kSlice + 1 + below(kSlice)
                                                                   : kSlice + 1 + below(3 * kSlice);
            out.push_back(begin(plid, chid, announced, kSlice));
            if (kind == Kind::MiddleNotFull) {
                out.push_back(datagram(plid | kMiddle, chid, big_, kSlice, below(kSlice)));
            } else if (kind == Kind::MiddleOverrun) {
                // The BEGIN and one full MIDDLE make 131,006 bytes, the most that can be announced
                // here. The first MIDDLE therefore reaches or passes the size, and the next
                // fragment surely passes it.
                for (uint32_t i = 0, n = 1 + below(3); i < n; ++i) {
                    out.push_back(datagram(plid | kMiddle, chid, big_, kSlice, kSlice));
                }
                out.push_back(datagram(plid | kEnd, chid, big_, kSlice, 1 + below(kSlice)));
            } else {
                // rest is what a correct last fragment would hold. Announcing 65,603 gives 100, so
                // the END carries 99 or 101 to 200 bytes. The test for rest > 1 keeps the shorter
                // END from being empty, and min() keeps the longer one within a datagram. When
                // more than two fragments are announced, the missing MIDDLEs widen the gap.
                const uint32_t rest = (announced - kSlice) % kSlice;
                const uint32_t wrong = below(2) && rest > 1 ? rest - 1 : rest + 1 + below(100);
                out.push_back(datagram(plid | kEnd, chid, big_, kSlice, std::min(wrong, kSlice)));
            }
            break;
        }
        case Kind::SecondBegin:
            out.push_back(begin(plid, chid, multiSize, kSlice));
            // Same slot on purpose: a new message starts while the first still waits for its
            // remaining fragments.
            cut(single(), plid, chid, out);
            break;
        case Kind::BeginEndNoMark:
        case Kind::BeginEndTooLarge:
        case Kind::BeginEndSizeMismatch: {
            Bytes m = single();
            if (kind == Kind::BeginEndNoMark) {
                m[below(2)] ^= static_cast<uint8_t>(1 + below(255));
            } else if (kind == Kind::BeginEndTooLarge) {
                // Either 65,503 to 65,602, which no single fragment can hold, or one of the top 40
                // values, half of which wrap once 20 is added.
                put32(m, 12, below(2) ? kSlice + below(100) : 0xFFFFFFFF - below(40));
            } else {
                const uint32_t size = static_cast<uint32_t>(m.size()) - kEli;
                // For a size of 4 this announces 0 to 3, or 5 to 103, never the true 4. The size >
                // 0 test also keeps below() from dividing by zero.
                put32(m, 12, below(2) && size > 0 ? size - 1 - below(size) : size + 1 + below(99));
            }
            out.push_back(datagram(plid | kBeginEnd, chid, m, 0, m.size()));
            break;
        }
        case Kind::BeginEndNoHeader: {
            Bytes m = single();
            // Keeps 0 to 19 bytes, so the ELI header is always cut short.
            out.push_back(datagram(plid | kBeginEnd, chid, m, 0, below(kEli)));
            break;
        }
        case Kind::Runt: {
            Bytes d(1 + below(3));
            for (auto& b : d) {
                b = static_cast<uint8_t>(rng_());
            }
            out.push_back(std::move(d));
            break;
        }
        case Kind::HighBits: {
            std::vector<Bytes> parts;
            cut(single(), plid, chid, parts);
            // ORs in 0x40, 0x80 or 0xC0, so at least one of the two bits is set while type and
            // platform stay as they were.
            parts[0][0] |= static_cast<uint8_t>((1 + below(3)) << 6);
            out.push_back(std::move(parts[0]));
            break;
        }
        case Kind::HostileSize: {
            constexpr std::array<uint32_t, 17> sizes{
                1, 2, 3, 4, 5, 19, 20, 23, 24, 25, 64, 65502, 65503, 65504, 65505, 65506, 65507};
            const uint32_t size = sizes[below(sizes.size())];
            // The sizes count the whole datagram. For 1 to 4 this builds a bare header, which the
            // resize then trims; for larger ones the resize changes nothing. All four fragment
            // types occur.
            Bytes d = datagram(static_cast<uint8_t>(plid | (below(4) << 4)), chid, big_, 0,
                               size > kHeader ? size - kHeader : 0);
            d.resize(size);
            if (below(2) && size > kHeader + 16) {
                put32(d, kHeader + 12, static_cast<uint32_t>(rng_()));  // a random announcement
            }
            out.push_back(std::move(d));
            break;
        }
        case Kind::RandomBytes:
        case Kind::Count: {
            // One in sixteen may reach 65,507 bytes; the others stop at 512, which keeps the flood
            // quick.
            Bytes d(below(16) == 0 ? 1 + below(kLargestDatagram) : 1 + below(512));
            for (auto& b : d) {
                b = static_cast<uint8_t>(rng_());
            }
            // These bytes do not go through slot(), so the probe's slot is ruled out here. A
            // single byte names no channel and needs no check.
            if (d.size() > 1 && (d[0] & 0x0F) == kProbePlatform && d[1] == kProbeChannel) {
                d[1] = 0;
            }
            out.push_back(std::move(d));
            break;
        }
    }
    return kind;
}

// Sends four of five full fragments, 262,012 of the 327,515 bytes announced, and no END, so the
// message stays incomplete.
void Traffic::fill(uint8_t plid, uint8_t chid, std::vector<Bytes>& out) {
    out.push_back(begin(plid, chid, kLargest, kSlice));
    for (uint32_t i = 1; i < 4; ++i) {
        out.push_back(datagram(plid | kMiddle, chid, big_, i * kSlice, kSlice));
    }
}

Bytes Traffic::release(uint8_t plid, uint8_t chid) {
    std::vector<Bytes> out;
    cut(peer::unknownOperation(0, 0), plid, chid, out);
    // Only the first datagram is returned, so the message must fit in one fragment.
    return out[0];
}

// Length 0 to 8, so an empty datagram comes about once in nine. Bytes after the first stay random
// even behind a real key.
Bytes Traffic::key() {
    static constexpr char kKeys[] = "0123456789lLrR";
    Bytes d(below(9));
    for (auto& b : d) {
        b = static_cast<uint8_t>(rng_());
    }
    if (!d.empty() && below(4) != 0) {
        // The - 1 leaves out the string's closing NUL.
        d[0] = static_cast<uint8_t>(kKeys[below(sizeof kKeys - 1)]);  // mostly real keys
    }
    return d;
}

}  // namespace flood
