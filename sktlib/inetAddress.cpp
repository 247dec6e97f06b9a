// IPv4 address objects and host-name look-ups over the platform resolver.
#include "inetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

InetAddress inetAddressCreate(void) {
    return static_cast<InetAddress>(std::calloc(1, sizeof(InetAddressStruct)));
}

void inetAddressDestroy(InetAddress address) {
    std::free(address);
}

// The four bytes of one resolver entry, copied as they are.
static void copyEntry(InetAddress address, const char* entry) {
    std::memcpy(&address->value, entry, sizeof address->value);
}

// Resolves `name` into a new object holding the first address of the result.
static InetAddress lookUpFirst(const char* name) {
    InetAddress address = inetAddressCreate();
    if (address == nullptr) {
        return nullptr;
    }
    // The result lives in the resolver's own storage, which a later look-up may overwrite, so the
    // address is copied out before returning and host is not freed.
    const hostent* host = gethostbyname(name);
    // The tests run left to right: null first, then family and length, so that copyEntry reads
    // exactly four bytes, and last that a first entry exists.
    if (host == nullptr || host->h_addrtype != AF_INET ||
        host->h_length != static_cast<int>(sizeof address->value) ||
        host->h_addr_list[0] == nullptr) {
        inetAddressDestroy(address);
        return nullptr;
    }
    copyEntry(address, host->h_addr_list[0]);
    return address;
}

InetAddress inetAddressGetLocalHost(void) {
    return lookUpFirst("127.0.0.1");
}

InetAddress inetAddressGetByName(const char* nameString) {
    return lookUpFirst(nameString);
}

InetAddress inetAddressGetByString(const char* addressString) {
    return lookUpFirst(addressString);
}

InetAddress* inetAddressGetListByName(const char* nameString) {
    const hostent* host = gethostbyname(nameString);
    if (host == nullptr || host->h_addrtype != AF_INET ||
        host->h_length != static_cast<int>(sizeof(uint32_t))) {
        // No object has been made yet, so there is nothing to release here.
        return nullptr;
    }
    size_t count = 0;
    while (host->h_addr_list[count] != nullptr) {
        ++count;
    }
    // The extra slot holds the closing null: three addresses take four slots. With no addresses
    // the result is a list of one null entry, not null.
    InetAddress* list = static_cast<InetAddress*>(std::calloc(count + 1, sizeof(InetAddress)));
    if (list == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        list[i] = inetAddressCreate();
        // Entries 0 to i - 1 exist at this point and entry i is null, so just the earlier ones are
        // released before the list itself.
        if (list[i] == nullptr) {
            for (size_t j = 0; j < i; ++j) {
                inetAddressDestroy(list[j]);
            }
            std::free(list);
            return nullptr;
        }
        copyEntry(list[i], host->h_addr_list[i]);
    }
    list[count] = nullptr;
    return list;
}

// The address as the platform's address record, bytes unchanged.
static in_addr toInAddr(InetAddress address) {
    in_addr in;
    std::memcpy(&in.s_addr, &address->value, sizeof in.s_addr);
    return in;
}

int32_t inetAddressToString(InetAddress address, char* string) {
    // The longest text, "255.255.255.255", needs 16 bytes with its terminator.
    return std::snprintf(string, 16, "%s", inet_ntoa(toInAddr(address)));
}

void inetAddressToBuffer(InetAddress address, char* string, int32_t length) {
    if (length <= 0) {
        return;
    }
    in_addr in = toInAddr(address);
    if (inet_ntop(AF_INET, &in, string, static_cast<socklen_t>(length)) == nullptr) {
        string[0] = '\0';
    }
}
