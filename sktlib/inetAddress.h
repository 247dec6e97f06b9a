// IPv4 addresses for the datagram socket library: one open record holding an
// address in network byte order, and the host-name look-ups that make them.
//
// Every function that returns an address object (or a list of them) hands it
// to the caller, who releases each object with inetAddressDestroy and a list
// with free(). The look-ups and inetAddressToString use resolver and
// conversion functions that keep their results in storage of their own: call
// them from one thread at a time.
#pragma once

#include <stdint.h>

typedef struct InetAddressStruct {
    // The four octets of the address in network byte order (first octet in
    // the lowest-addressed byte), as in a socket address; copied as bytes,
    // never converted.
    uint32_t value;
} InetAddressStruct;

typedef InetAddressStruct* InetAddress;

// A new address object whose value is undefined until set; null when out of
// memory.
InetAddress inetAddressCreate(void);

// Releases an address object; null is accepted and ignored.
void inetAddressDestroy(InetAddress address);

// A new address object holding the loopback address 127.0.0.1 (resolved from
// that literal text); null when the look-up or the allocation fails.
InetAddress inetAddressGetLocalHost(void);

// Resolves a host name or a dotted-decimal text and returns a new address
// object holding the first address found; null (nothing allocated) when the
// name does not resolve or memory runs out.
InetAddress inetAddressGetByName(const char* nameString);

// The same look-up as inetAddressGetByName, named for dotted-decimal texts.
InetAddress inetAddressGetByString(const char* addressString);

// Resolves a host name and returns every address found, each in a new
// address object, in the resolver's order, followed by one null entry. Null
// (nothing allocated) when the name does not resolve or memory runs out. The
// caller releases each address with inetAddressDestroy and the list with
// free().
InetAddress* inetAddressGetListByName(const char* nameString);

// Writes the dotted-decimal text of `address` into `string`, which must hold
// at least 16 bytes, and returns the number of characters written without the
// terminating zero.
int32_t inetAddressToString(InetAddress address, char* string);

// Writes the dotted-decimal text of `address` into `string`, never more than
// `length` bytes including the terminating zero. When the text does not fit,
// `string` receives an empty text (when `length` is at least 1); nothing else
// is reported.
void inetAddressToBuffer(InetAddress address, char* string, int32_t length);
