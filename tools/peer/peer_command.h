// The commands of the peer's prompt and of its --send: "up", "unknown 7",
// "raw 30 01 00 00", read into a record the peer then carries out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "eli_codec.h"

namespace peer {

// One command of the peer's prompt or of --send, read but not yet done.
struct Command {
    enum class Kind { Nothing, Quit, Help, Up, Down, Request, Unknown, Pull, Big, Raw, Lp };
    Kind kind = Kind::Nothing;
    uint32_t number = 0;      // the EUID of unknown and pull, the platform of lp
    size_t padding = 0;       // big
    support::Bytes datagram;  // raw
};

// Reads one command line ("unknown 7", "raw 30 01 00 00"). An empty line is
// Nothing. Null, with `error` set to one sentence naming what is wrong and
// what is accepted, for an unknown command, a missing, extra or bad argument.
std::optional<Command> parseCommand(const std::string& line, std::string& error);

// "0a ec 02" or "0aec02" into bytes; null on anything that is not hex pairs.
std::optional<support::Bytes> parseHex(const std::string& text);

}  // namespace peer
