// Reassembly of ELI messages from fragments, in a fixed table of the
// messages under assembly, each found by its sender, platform and channel.
#include "reassemble.h"

#include <cstdlib>
#include <cstring>

#include "ecoaConsole.h"
#include "ecoaLog.h"
#include "ecoaLogLimit.h"

namespace {

constexpr uint32_t PAYLOAD_SIZE_OFFSET = 12;
constexpr uint32_t ECOA_MARK_SIZE = 2;

// What a message under assembly is found by.
struct Key {
    ELI_sender sender;
    uint8_t platform;
    uint8_t channel;
};

struct Entry {
    Key key;
    ELI_payload payload;
};

// The messages under assembly, oldest BEGIN first: entries [0, used). Every
// sender has 4096 platform and channel slots, too many to index; at most
// REASSEMBLE_MAX_UNDER_ASSEMBLY of them hold a message at once, so a
// fragment's message is found by a linear search of at most 32 keys of eight
// bytes, a few hundred instructions beside the receive that brought the
// fragment and the copy of up to 65503 bytes it costs. An entry leaves by
// moving those behind it up one (at most 31 entries, some 700 bytes), which
// keeps the order of age for makeRoom. The table takes 32 entries of 24 bytes
// (20 on a 32-bit target), where a slot per platform and channel would take
// 4096.
Entry table[REASSEMBLE_MAX_UNDER_ASSEMBLY];
uint32_t used = 0;
uint32_t heldBytes = 0;

// What a rejection says. Each goes out with its exact length.
constexpr char SECOND_MESSAGE[] =
    "reassemble ERROR - received a 2nd message from same sender without completing 1st!\n";
constexpr char BEGIN_NO_MARK[] =
    "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)\n";
constexpr char BEGIN_NOT_FULL[] =
    "reassemble ERROR - received a BEGIN message not of full size (65503)\n";
constexpr char MIDDLE_BEFORE_BEGIN[] = "reassemble ERROR - MIDDLE received before BEGIN\n";
constexpr char MIDDLE_NOT_FULL[] =
    "reassemble ERROR - received a MIDDLE message not of full size (65503)\n";
constexpr char END_BEFORE_BEGIN[] = "reassemble ERROR - END received before BEGIN\n";
constexpr char SIZE_MISMATCH[] =
    "reassemble ERROR - Total assembled size does not match expected payload size\n";
constexpr char BEGIN_END_NO_MARK[] =
    "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n";
constexpr char BEGIN_END_TOO_LARGE[] =
    "reassemble ERROR -  received a BEGIN-END message with payload size > 65503\n";
constexpr char BEGIN_END_SIZE_MISMATCH[] =
    "reassemble ERROR -  message size received is not the same as ELI Header payload size\n";
// Malformed datagrams that the rules above do not catch.
constexpr char DATAGRAM_TOO_SHORT[] =
    "reassemble ERROR - datagram shorter than the 4-byte fragment header\n";
constexpr char BEGIN_END_TOO_SHORT[] =
    "reassemble ERROR - BEGIN-END message shorter than the 20-byte ELI header\n";
constexpr char BEGIN_TOO_LARGE[] =
    "reassemble ERROR - BEGIN message announces more than 327515 bytes\n";
constexpr char BEGIN_TOO_SMALL[] =
    "reassemble ERROR - BEGIN message announces fewer bytes than it carries\n";
constexpr char MIDDLE_PAST_SIZE[] =
    "reassemble ERROR - MIDDLE message goes past the announced size\n";
constexpr char OLDEST_DROPPED[] =
    "reassemble ERROR - dropped the oldest message under assembly to make room\n";

static_assert(sizeof SECOND_MESSAGE - 1 == 83 && sizeof BEGIN_NO_MARK - 1 == 73 &&
                  sizeof BEGIN_NOT_FULL - 1 == 69 && sizeof MIDDLE_BEFORE_BEGIN - 1 == 48 &&
                  sizeof MIDDLE_NOT_FULL - 1 == 70 && sizeof END_BEFORE_BEGIN - 1 == 45 &&
                  sizeof SIZE_MISMATCH - 1 == 77 && sizeof BEGIN_END_NO_MARK - 1 == 74 &&
                  sizeof BEGIN_END_TOO_LARGE - 1 == 75 && sizeof BEGIN_END_SIZE_MISMATCH - 1 == 85,
              "the peer and the monitoring side know these texts by their exact length");

// Any sender can make these lines as fast as it sends, so each kind of line
// is rate-limited (by the kind its call site declares); those that go out
// are unchanged.
template <size_t N>
void logError(const char (&text)[N], ecoaLogLimit_Kind& limit) {
    if (ecoaLogLimit__Admit(&limit)) {
        logGenericContainerLevelMessage(text, static_cast<int>(N - 1), LOG_LEVEL_CONTAINER_LEVEL_1);
    }
}

unsigned char* allocateOrExit(uint32_t size) {
    auto* storage = static_cast<unsigned char*>(malloc(size));
    if (storage == nullptr) {
        ecoaConsole__End("pdTumblerix: malloc failed: out of memory for an ELI message\n");
    }
    return storage;
}

bool operator==(const Key& a, const Key& b) {
    // The address as the bytes it is, in network order on any host.
    return a.platform == b.platform && a.channel == b.channel && a.sender.port == b.sender.port &&
           memcmp(a.sender.address, b.sender.address, sizeof a.sender.address) == 0;
}

// The message under assembly for `key`, or null when there is none.
Entry* find(const Key& key) {
    for (uint32_t i = 0; i < used; ++i) {
        if (table[i].key == key) {
            return &table[i];
        }
    }
    return nullptr;
}

// Takes the entry out of the table; its storage is the caller's to release
// or hand over. The entry pointer is not valid afterwards.
void remove(Entry* entry) {
    const auto at = static_cast<uint32_t>(entry - table);
    heldBytes -= entry->payload.expectedELISize;
    memmove(&table[at], &table[at + 1], (used - at - 1) * sizeof table[0]);
    --used;
}

void dropMessage(Entry* entry) {
    unsigned char* message = entry->payload.message;
    remove(entry);
    free(message);
}

// Drops the oldest messages under assembly until one of `size` bytes fits
// both the budget and the count.
void makeRoom(uint32_t size) {
    while (used > 0 &&
           (used == REASSEMBLE_MAX_UNDER_ASSEMBLY || heldBytes > REASSEMBLE_MEMORY_BUDGET - size)) {
        dropMessage(&table[0]);
        logError(OLDEST_DROPPED,
                 ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: oldest message dropped"));
    }
}

// A new message from a sender on a platform and channel where it is still
// assembling one ends the old one.
void dropUnfinished(const Key& key) {
    if (Entry* unfinished = find(key)) {
        dropMessage(unfinished);
        logError(SECOND_MESSAGE, ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: 2nd message"));
    }
}

// The caller has checked that `content` holds the bytes read here.
bool hasEcoaMark(const unsigned char* content) {
    return content[0] == 0x0A && content[1] == 0xEC;
}

uint32_t payloadSizeOf(const unsigned char* content) {
    const unsigned char* p = content + PAYLOAD_SIZE_OFFSET;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void onBegin(const Key& key, const unsigned char* content, uint32_t contentSize) {
    dropUnfinished(key);
    if (contentSize >= ECOA_MARK_SIZE && !hasEcoaMark(content)) {
        logError(BEGIN_NO_MARK,
                 ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: BEGIN without ECOA mark"));
        return;
    }
    if (contentSize != PAYLOAD_SIZE) {
        logError(BEGIN_NOT_FULL,
                 ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: BEGIN not of full size"));
        return;
    }
    const uint64_t expected = uint64_t{payloadSizeOf(content)} + REASSEMBLE_ELI_HEADER_SIZE;
    if (expected > REASSEMBLE_MAX_MESSAGE_SIZE) {
        logError(BEGIN_TOO_LARGE, ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: BEGIN too large"));
        return;
    }
    if (expected < PAYLOAD_SIZE) {
        logError(BEGIN_TOO_SMALL, ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: BEGIN too small"));
        return;
    }
    const auto size = static_cast<uint32_t>(expected);
    makeRoom(size);
    unsigned char* message = allocateOrExit(size);
    memcpy(message, content, PAYLOAD_SIZE);
    table[used++] = Entry{key, ELI_payload{message, PAYLOAD_SIZE, size}};
    heldBytes += size;
}

void onMiddle(const Key& key, const unsigned char* content, uint32_t contentSize) {
    Entry* entry = find(key);
    if (entry == nullptr) {
        logError(MIDDLE_BEFORE_BEGIN,
                 ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: MIDDLE before BEGIN"));
        return;
    }
    if (contentSize != PAYLOAD_SIZE) {
        logError(MIDDLE_NOT_FULL,
                 ECOA_LOG_LIMIT_KIND(
                     "GENERIC",
                     "reassemble: MIDDLE not of full size"));  // the message stays under assembly
        return;
    }
    ELI_payload& payload = entry->payload;
    if (uint64_t{payload.currentMessageSize} + PAYLOAD_SIZE > payload.expectedELISize) {
        dropMessage(entry);
        logError(MIDDLE_PAST_SIZE, ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: MIDDLE past size"));
        return;
    }
    memcpy(payload.message + payload.currentMessageSize, content, PAYLOAD_SIZE);
    payload.currentMessageSize += PAYLOAD_SIZE;
}

void onEnd(const Key& key, const unsigned char* content, uint32_t contentSize,
           unsigned char** assembled, uint32_t* assembledSize) {
    Entry* entry = find(key);
    if (entry == nullptr) {
        logError(END_BEFORE_BEGIN, ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: END before BEGIN"));
        return;
    }
    const ELI_payload& payload = entry->payload;
    if (uint64_t{payload.currentMessageSize} + contentSize != payload.expectedELISize) {
        dropMessage(entry);
        logError(SIZE_MISMATCH, ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: total size mismatch"));
        return;
    }
    memcpy(payload.message + payload.currentMessageSize, content, contentSize);
    *assembled = payload.message;
    *assembledSize = payload.currentMessageSize + contentSize;
    remove(entry);  // the message now belongs to the caller
}

void onBeginEnd(const Key& key, const unsigned char* content, uint32_t contentSize,
                unsigned char** assembled, uint32_t* assembledSize) {
    dropUnfinished(key);
    if (contentSize < REASSEMBLE_ELI_HEADER_SIZE) {
        logError(BEGIN_END_TOO_SHORT,
                 ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: BEGIN-END too short"));
        return;
    }
    if (!hasEcoaMark(content)) {
        logError(BEGIN_END_NO_MARK,
                 ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: BEGIN-END without ECOA mark"));
        return;
    }
    const uint32_t payloadSize = payloadSizeOf(content);
    if (payloadSize >= PAYLOAD_SIZE) {
        logError(BEGIN_END_TOO_LARGE,
                 ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: BEGIN-END too large"));
        return;
    }
    if (contentSize - REASSEMBLE_ELI_HEADER_SIZE != payloadSize) {
        logError(BEGIN_END_SIZE_MISMATCH,
                 ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: BEGIN-END size mismatch"));
        return;
    }
    unsigned char* copy = allocateOrExit(contentSize);
    memcpy(copy, content, contentSize);
    *assembled = copy;
    *assembledSize = contentSize;
}

}  // namespace

void reassemble(ELI_sender sender, const unsigned char* fragment, uint32_t rxMessageSize,
                unsigned char** assembled_message, uint32_t* assembled_message_size) {
    *assembled_message = nullptr;
    *assembled_message_size = 0;
    if (rxMessageSize < FRAGMENT_HEADER_SIZE) {
        logError(DATAGRAM_TOO_SHORT,
                 ECOA_LOG_LIMIT_KIND("GENERIC", "reassemble: datagram too short"));
        return;
    }
    const uint8_t part = fragment[0] & FRAGMENT_PART_MASK;
    const Key key{sender, static_cast<uint8_t>(fragment[0] & FRAGMENT_PLID_MASK), fragment[1]};
    const unsigned char* content = fragment + FRAGMENT_HEADER_SIZE;
    const uint32_t contentSize = rxMessageSize - FRAGMENT_HEADER_SIZE;
    switch (part) {
        case FRAGMENT_BEGIN:
            onBegin(key, content, contentSize);
            break;
        case FRAGMENT_MIDDLE:
            onMiddle(key, content, contentSize);
            break;
        case FRAGMENT_END:
            onEnd(key, content, contentSize, assembled_message, assembled_message_size);
            break;
        default:  // FRAGMENT_BEGIN_END: the two bits allow no other value
            onBeginEnd(key, content, contentSize, assembled_message, assembled_message_size);
            break;
    }
}

void reassemble__Initialise(void) {
    while (used > 0) {
        dropMessage(&table[used - 1]);
    }
}

uint32_t reassemble__Held_Bytes(void) {
    return heldBytes;
}

uint32_t reassemble__Messages_Under_Assembly(void) {
    return used;
}
