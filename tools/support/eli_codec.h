// The tools' ELI codec: the fragment header, the ELI header and the platform
// messages, decoded into readable lines, built for sending, cut into
// datagrams and joined again when a message spans several. The peer, the
// flood, the benchmarks and the tests all speak ELI through it. Written
// independently of the lock's own codec, so that a fault in either shows up
// against the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFragmentHeaderSize = 4;
constexpr size_t kEliHeaderSize = 20;
constexpr size_t kSlice = 65503;  // largest ELI slice in one datagram
// The largest message the lock sends or takes: five full datagrams.
constexpr size_t kLargestMessage = 5 * kSlice;
// The most one UDP datagram over IPv4 carries: a fragment header and a slice.
constexpr size_t kMaxDatagram = kFragmentHeaderSize + kSlice;
static_assert(kMaxDatagram == 65507);
constexpr uint32_t kDeploymentId = 0x0BB986B3;
constexpr uint32_t kAllVersionedData = 0xFFFFFFFF;

enum class Part : uint8_t { Begin = 0x00, Middle = 0x10, End = 0x20, BeginEnd = 0x30 };

enum PlatformId : uint32_t {
    kPlatformStatus = 1,
    kStatusRequest = 2,
    kUnknownOperation = 3,
    kVersionedDataPull = 4,
};

// The first byte of a fragment header: the sender's platform in the low
// four bits, the part above them.
constexpr uint8_t fragmentLead(uint8_t plid, Part part) {
    return static_cast<uint8_t>((plid & 0x0F) | static_cast<uint8_t>(part));
}

struct FragmentHeader {
    uint8_t plid = 0;
    Part part = Part::BeginEnd;
    uint8_t chid = 0;
    uint16_t counter = 0;
};

struct EliHeader {
    uint16_t mark = 0xEC0A;
    uint8_t version = 2;
    uint8_t domain = 2;
    uint32_t logicalPlatform = 0;
    uint32_t id = 0;
    uint32_t payloadSize = 0;
    uint32_t sequenceNumber = 0;
};

// Little-endian fields, byte by byte.
uint32_t getU32(const uint8_t* at);
void putU32(uint8_t* at, uint32_t v);

// Null when the datagram is shorter than a fragment header.
std::optional<FragmentHeader> parseFragmentHeader(const Bytes& datagram);
// Null when the message is shorter than an ELI header.
std::optional<EliHeader> parseEliHeader(const Bytes& message);

const char* partName(Part part);

// One line for an ELI message (header, then the platform message by ID with
// its fields). Never reads past the message.
std::string describeMessage(const Bytes& message);

// An ELI message: header followed by `payload`.
Bytes buildMessage(uint32_t logicalPlatform, uint32_t id, const Bytes& payload, uint8_t domain = 2);
Bytes platformStatus(uint32_t logicalPlatform, uint32_t status);
Bytes statusRequest(uint32_t logicalPlatform, size_t padding = 0);
Bytes unknownOperation(uint32_t logicalPlatform, uint32_t euid);
Bytes versionedDataPull(uint32_t logicalPlatform, uint32_t euid);

// Cuts a message into datagrams behind fragment headers stamped with `plid`,
// `chid` and consecutive values of `counter` (advanced once per datagram).
std::vector<Bytes> fragmentMessage(const Bytes& message, uint8_t plid, uint8_t chid,
                                   uint16_t& counter);

// "0A EC 02", the first `limit` bytes, then " ..." when there are more.
std::string toHex(const Bytes& data, size_t limit = 64);

// The largest padding of a status request: the padded request is then the
// largest message the lock takes.
constexpr size_t kMaxPadding = kLargestMessage - kEliHeaderSize;

// Joins fragments per sender platform and channel. Each datagram gives a
// note for the line printed about it and, when it completed one, the message.
class Reassembler {
  public:
    struct Result {
        std::string note;
        std::optional<Bytes> message;
    };
    Result add(const Bytes& datagram);

  private:
    struct Slot {
        Bytes data;
        size_t expected = 0;
    };
    std::map<std::pair<uint8_t, uint8_t>, Slot> slots_;
};

}  // namespace support
