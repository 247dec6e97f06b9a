// The hostile traffic of the flood tool: datagrams for the lock's ELI port
// that mix valid messages, every kind of malformed fragment, hostile sizes
// and random bytes, spread over the reassembly slots of every platform and
// channel; and random datagrams for the panel's key port. Deterministic for
// a given seed, so a run that finds a fault can be repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace flood {

using Bytes = std::vector<uint8_t>;

// What one case of traffic is; a case is one or more datagrams. Each kind
// has one row in the table of flood_traffic.cpp: its name, its weight and
// the generator of its datagrams.
enum class Kind {
    ValidSingle,           // a whole message in one datagram: status, request, ...
    ValidMulti,            // a whole message in 2 to 5 datagrams, another slot in between
    OpenBegin,             // a valid BEGIN left open: its slot stays assembling
    BeginNoMark,           // BEGIN whose ELI header lacks the mark
    BeginNotFull,          // BEGIN shorter than a full fragment
    BeginTooLarge,         // BEGIN announcing more than the largest message
    BeginBelowFull,        // BEGIN announcing less than its own content
    MiddleBeforeBegin,     // MIDDLE on an idle slot
    MiddleNotFull,         // MIDDLE shorter than a full fragment, after a BEGIN
    MiddleOverrun,         // MIDDLEs carrying a message past its announced size
    EndBeforeBegin,        // END on an idle slot
    EndWrongTotal,         // END one byte short of, or past, the announced size
    SecondBegin,           // BEGIN, then BEGIN-END on the same slot
    BeginEndNoMark,        // BEGIN-END whose ELI header lacks the mark
    BeginEndTooLarge,      // BEGIN-END announcing a payload of 65503 bytes or more
    BeginEndSizeMismatch,  // BEGIN-END whose content is not the announced size
    BeginEndNoHeader,      // BEGIN-END with less than an ELI header
    Runt,                  // 1 to 3 bytes: less than a fragment header
    HighBits,              // a valid message with bits 6-7 of byte 0 set
    HostileSize,           // pattern bytes at the sizes around every limit
    RandomBytes,           // random bytes, random length
    Count
};

const char* kindName(Kind kind);

// The slot that the flood leaves alone: probes of the tool use it, so a
// probe never meets a message that the flood left under assembly.
constexpr uint8_t kProbePlatform = 15;
constexpr uint8_t kProbeChannel = 255;

class Traffic {
  public:
    explicit Traffic(uint64_t seed);

    // Appends the datagrams of the next case, chosen by weight, to `out` and
    // says which kind it was.
    Kind next(std::vector<Bytes>& out);

    // One random datagram for the key port: 0 to 8 bytes, a key or not.
    Bytes key();

    // The worst case for memory: the largest message left under assembly on
    // slot (`plid`, `chid`), as a BEGIN and three full MIDDLEs (the END never
    // comes). Then `release` for the same slot: a whole message in one
    // datagram, which makes the lock drop the one under assembly.
    void fill(uint8_t plid, uint8_t chid, std::vector<Bytes>& out);
    Bytes release(uint8_t plid, uint8_t chid);

  private:
    // What a kind's generator is given: the kind, the slot drawn for the
    // case, and the size of a message of 2 to 5 fragments (drawn for every
    // case, so that each kind sees the same sequence of numbers).
    struct Case {
        Kind kind;
        uint8_t plid;
        uint8_t chid;
        uint32_t multiSize;
    };
    struct Row;  // a kind's name, weight and generator
    static const Row& row(Kind kind);
    friend const char* kindName(Kind kind);

    uint32_t below(uint32_t n);  // 0 .. n-1
    void slot(uint8_t& plid, uint8_t& chid);
    Bytes message(uint32_t size);
    Bytes begin(uint8_t plid, uint8_t chid, uint32_t size, size_t n);
    Bytes single();
    Bytes datagram(uint8_t byte0, uint8_t chid, const Bytes& content, size_t from, size_t n);
    void cut(const Bytes& msg, uint8_t plid, uint8_t chid, std::vector<Bytes>& out);

    std::mt19937_64 rng_;
    uint16_t counter_ = 0;
    Bytes big_;  // the largest message, every case's content is cut from it
};

}  // namespace flood
