// The PF-manager peer's view of the ELI protocol: the fragment header, the
// ELI header and the platform messages, decoded into readable lines, built
// for sending, and joined again when a message spans several datagrams.
// Written independently of the lock's own codec, so that a fault in either
// shows up against the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peer {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFragmentHeaderSize = 4;
constexpr size_t kEliHeaderSize = 20;
constexpr size_t kSlice = 65503;  // largest ELI slice in one datagram
constexpr uint32_t kDeploymentId = 0x0BB986B3;
constexpr uint32_t kAllVersionedData = 0xFFFFFFFF;

enum class Part : uint8_t { Begin = 0x00, Middle = 0x10, End = 0x20, BeginEnd = 0x30 };

enum PlatformId : uint32_t {
    kPlatformStatus = 1,
    kStatusRequest = 2,
    kUnknownOperation = 3,
    kVersionedDataPull = 4,
};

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

// "0a ec 02" or "0aec02" into bytes; null on anything that is not hex pairs.
std::optional<Bytes> parseHex(const std::string& text);
std::string toHex(const Bytes& data, size_t limit = 64);

// The largest padding of `big`: the padded status request is then the largest
// message the lock takes, five full datagrams.
constexpr size_t kMaxPadding = 5 * kSlice - kEliHeaderSize;
// The most one UDP datagram over IPv4 carries.
constexpr size_t kMaxDatagram = 65507;

// One command of the peer's prompt or of --send, read but not yet done.
struct Command {
    enum class Kind { Nothing, Quit, Help, Up, Down, Request, Unknown, Pull, Big, Raw, Lp };
    Kind kind = Kind::Nothing;
    uint32_t number = 0;  // the EUID of unknown and pull, the platform of lp
    size_t padding = 0;   // big
    Bytes datagram;       // raw
};

// Reads one command line ("unknown 7", "raw 30 01 00 00"). An empty line is
// Nothing. Null, with `error` set to one sentence naming what is wrong and
// what is accepted, for an unknown command, a missing, extra or bad argument.
std::optional<Command> parseCommand(const std::string& line, std::string& error);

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

}  // namespace peer
