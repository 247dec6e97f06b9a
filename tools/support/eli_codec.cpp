// The tools' ELI codec: decoding for logs, building for sends, and joining
// multi-datagram messages.
#include "eli_codec.h"

#include <algorithm>
#include <cstdio>

namespace support {

namespace {

// Converts ELI messages between bytes, readable lines and datagrams. Builders lay a payload behind
// an ELI header, and fragmentMessage cuts the result into slices, each behind a fragment header.
// In the other direction, Reassembler::add collects the slices per platform and channel until the
// announced size is reached, and describeMessage renders a message as text. Multi-byte fields are
// little-endian throughout. The only state kept between calls is the reassembler's slots and the
// counter that the caller of fragmentMessage owns.
std::string format(const char* fmt, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0) {
    char line[160];
    // Arguments the format doesn't use are ignored; each one used must be read as an unsigned long
    // (%lu, %lX). Longer text is cut at 159 characters.
    std::snprintf(line, sizeof line, fmt, a, b, c);
    return line;
}

const char* statusName(uint32_t status) {
    switch (status) {
        case 0:
            return "down";
        case 1:
            return "up";
        default:
            return "not a status";
    }
}

// `have` is the number of payload bytes that may be read, so each case that reads fields compares
// it with its need first.
std::string describePlatform(const EliHeader& h, const uint8_t* payload, size_t have) {
    auto shortPayload = [&](const char* name, size_t need) {
        return std::string(name) + format(" (payload of %lu bytes, %lu needed)", have, need);
    };
    switch (h.id) {
        case kPlatformStatus:
            if (have < 8) {
                return shortPayload("platform status", 8);
            }
            return format("platform status: status %lu (", getU32(payload)) +
                   statusName(getU32(payload)) +
                   format("), deploymentID 0x%08lX", getU32(payload + 4));
        // The payload is not looked at, as a status request may carry padding of any length.
        case kStatusRequest:
            return "status request";
        case kUnknownOperation:
            if (have < 4) {
                return shortPayload("unknown operation", 4);
            }
            return format("unknown operation: euid 0x%08lX", getU32(payload));
        case kVersionedDataPull:
            if (have < 4) {
                return shortPayload("versioned data pull", 4);
            }
            return format("versioned data pull: euid 0x%08lX", getU32(payload)) +
                   (getU32(payload) == kAllVersionedData ? " (all)" : "");
        default:
            return format("platform message with unhandled ID %lu", h.id);
    }
}

}  // namespace

uint32_t getU32(const uint8_t* at) {
    // The casts come before the shifts because a uint8_t would be promoted to int, where a top
    // byte of 0x80 or more reaches the sign bit. Bytes B3 86 B9 0B give 0x0BB986B3.
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void putU32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

std::optional<FragmentHeader> parseFragmentHeader(const Bytes& datagram) {
    if (datagram.size() < kFragmentHeaderSize) {
        return std::nullopt;
    }
    FragmentHeader f;
    f.plid = datagram[0] & 0x0F;
    // The mask leaves exactly the four values of Part, so any byte gives a named part; the top two
    // bits are ignored. A first byte of 0x13 is platform 3, Middle.
    f.part = static_cast<Part>(datagram[0] & 0x30);
    f.chid = datagram[1];
    f.counter = static_cast<uint16_t>(datagram[2] | datagram[3] << 8);
    return f;
}

// Checks the length only. Mark, version, domain and announced payload size are returned as they
// came, for the caller to judge.
std::optional<EliHeader> parseEliHeader(const Bytes& message) {
    if (message.size() < kEliHeaderSize) {
        return std::nullopt;
    }
    const uint8_t* m = message.data();
    EliHeader h;
    h.mark = static_cast<uint16_t>(m[0] | m[1] << 8);
    h.version = m[2];
    h.domain = m[3];
    h.logicalPlatform = getU32(m + 4);
    h.id = getU32(m + 8);
    h.payloadSize = getU32(m + 12);
    h.sequenceNumber = getU32(m + 16);
    return h;
}

const char* partName(Part part) {
    switch (part) {
        case Part::Begin:
            return "BEGIN";
        case Part::Middle:
            return "MIDDLE";
        case Part::End:
            return "END";
        default:
            return "BEGIN-END";
    }
}

std::string describeMessage(const Bytes& message) {
    auto h = parseEliHeader(message);
    if (!h) {
        return format("too short for an ELI header (%lu bytes)", message.size());
    }
    std::string line;
    // A wrong mark is noted and decoding goes on, so the line still shows the other fields.
    if (h->mark != 0xEC0A) {
        line = format("no ECOA mark (0x%04lX) ", h->mark);
    }
    line += format("ELI v%lu lp %lu ", h->version, h->logicalPlatform);
    line += format("seq %lu payload %lu: ", h->sequenceNumber, h->payloadSize);
    const uint8_t* payload = message.data() + kEliHeaderSize;
    size_t have = message.size() - kEliHeaderSize;
    // An announced size above what is there leaves `have` at the real count. A 28-byte message
    // announcing 4 gets have = 4, so a platform status is reported as too short.
    if (h->payloadSize < have) {
        have = h->payloadSize;  // bytes beyond the announced payload are not the message's
    }
    switch (h->domain) {
        case 1:
            return line + format("service operation UID %lu", h->id);
        case 2:
            return line + describePlatform(*h, payload, have);
        default:
            return line + format("domain %lu, ID %lu", h->domain, h->id);
    }
}

Bytes buildMessage(uint32_t logicalPlatform, uint32_t id, const Bytes& payload, uint8_t domain) {
    Bytes m(kEliHeaderSize + payload.size());
    m[0] = 0x0A;
    m[1] = 0xEC;
    m[2] = 2;
    m[3] = domain;
    putU32(&m[4], logicalPlatform);
    putU32(&m[8], id);
    putU32(&m[12], static_cast<uint32_t>(payload.size()));
    // The sequence number is always sent as 0.
    putU32(&m[16], 0);
    std::copy(payload.begin(), payload.end(), m.begin() + kEliHeaderSize);
    return m;
}

Bytes platformStatus(uint32_t logicalPlatform, uint32_t status) {
    Bytes payload(8);
    putU32(&payload[0], status);
    putU32(&payload[4], kDeploymentId);
    return buildMessage(logicalPlatform, kPlatformStatus, payload);
}

Bytes statusRequest(uint32_t logicalPlatform, size_t padding) {
    Bytes payload(padding);
    for (size_t i = 0; i < padding; ++i) {
        // Gives 1, 8, 15 and so on, wrapping at a byte: i = 36 gives 253, i = 37 gives 4. The
        // pattern repeats only after 256 bytes.
        payload[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return buildMessage(logicalPlatform, kStatusRequest, payload);
}

Bytes unknownOperation(uint32_t logicalPlatform, uint32_t euid) {
    Bytes payload(4);
    putU32(&payload[0], euid);
    return buildMessage(logicalPlatform, kUnknownOperation, payload);
}

Bytes versionedDataPull(uint32_t logicalPlatform, uint32_t euid) {
    Bytes payload(4);
    putU32(&payload[0], euid);
    return buildMessage(logicalPlatform, kVersionedDataPull, payload);
}

std::vector<Bytes> fragmentMessage(const Bytes& message, uint8_t plid, uint8_t chid,
                                   uint16_t& counter) {
    std::vector<Bytes> out;
    size_t pos = 0;
    // The body runs at least once, so an empty message still yields one BeginEnd datagram with no
    // content.
    do {
        size_t left = message.size() - pos;
        size_t take = left > kSlice ? kSlice : left;
        Part part;
        if (pos == 0) {
            // The comparison is strict, so an exact multiple of the slice leaves no empty last
            // datagram: 131006 bytes give Begin and End, 65503 give a single BeginEnd.
            part = left > kSlice ? Part::Begin : Part::BeginEnd;
        } else {
            part = left > kSlice ? Part::Middle : Part::End;
        }
        Bytes d(kFragmentHeaderSize + take);
        d[0] = fragmentLead(plid, part);
        d[1] = chid;
        d[2] = static_cast<uint8_t>(counter);
        d[3] = static_cast<uint8_t>(counter >> 8);
        // The caller's counter carries on from message to message and wraps from 65535 to 0.
        ++counter;
        std::copy(message.begin() + static_cast<long>(pos),
                  message.begin() + static_cast<long>(pos + take), d.begin() + 4);
        out.push_back(std::move(d));
        pos += take;
    } while (pos < message.size());
    return out;
}

std::string toHex(const Bytes& data, size_t limit) {
    std::string s;
    // Room for a space, two digits and the terminating null.
    char b[4];
    for (size_t i = 0; i < data.size() && i < limit; ++i) {
        std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", data[i]);
        s += b;
    }
    if (data.size() > limit) {
        s += " ...";
    }
    return s;
}

Reassembler::Result Reassembler::add(const Bytes& datagram) {
    auto f = parseFragmentHeader(datagram);
    if (!f) {
        return {format("runt datagram of %lu bytes", datagram.size()), std::nullopt};
    }
    Bytes content(datagram.begin() + kFragmentHeaderSize, datagram.end());
    // Creates an idle slot for a pair not met before; expected == 0 is what marks a slot as idle.
    Slot& slot = slots_[{f->plid, f->chid}];
    std::string dropped;
    // A new start on the same platform and channel abandons what was being assembled, and the note
    // says so.
    if ((f->part == Part::Begin || f->part == Part::BeginEnd) && slot.expected != 0) {
        dropped = format("(dropped an unfinished message of %lu bytes) ", slot.data.size());
        slot = Slot{};
    }
    switch (f->part) {
        case Part::BeginEnd:
            // A message in one datagram never enters the slot, and its ELI header is not checked
            // here.
            return {dropped, std::move(content)};
        case Part::Begin: {
            auto h = parseEliHeader(content);
            // A Begin must fill its slice, since only a message too long for one datagram is
            // split. When refused, the slot stays idle, so the fragments after it report a missing
            // BEGIN.
            if (!h || content.size() != kSlice || h->payloadSize > kLargestMessage) {
                return {dropped + "bad BEGIN fragment", std::nullopt};
            }
            // Counts the header too, so it is never 0 while a message is being assembled. An
            // announced payload of 65503 gives 65523: 65503 bytes from Begin and 20 from End.
            slot.expected = size_t{h->payloadSize} + kEliHeaderSize;
            slot.data = std::move(content);
            return {
                dropped + format("assembling %lu of %lu bytes", slot.data.size(), slot.expected),
                std::nullopt};
        }
        default: {
            if (slot.expected == 0) {
                return {std::string(partName(f->part)) + " without BEGIN", std::nullopt};
            }
            slot.data.insert(slot.data.end(), content.begin(), content.end());
            // Assembly goes on only after a full Middle that leaves bytes outstanding. A short
            // Middle, or one that reaches the expected size, falls through and the message is
            // dropped.
            if (f->part == Part::Middle && content.size() == kSlice &&
                slot.data.size() < slot.expected) {
                return {format("assembling %lu of %lu bytes", slot.data.size(), slot.expected),
                        std::nullopt};
            }
            Slot done = std::move(slot);
            // Moving from the slot leaves its expected size in place, so it is reset here, before
            // the outcome is judged; success and failure both leave it idle.
            slot = Slot{};
            if (f->part == Part::End && done.data.size() == done.expected) {
                // Braced initialisers are evaluated left to right, so the note reads the size
                // before the data is moved out.
                return {format("reassembled %lu bytes", done.data.size()), std::move(done.data)};
            }
            return {format("fragments do not add up (%lu of %lu bytes), dropped", done.data.size(),
                           done.expected),
                    std::nullopt};
        }
    }
}

}  // namespace support
