// Reading of every ECOA basic type from its ELI wire form (little-endian,
// floating-point values as IEEE 754 bit patterns, texts length-prefixed).
//
// Every function reads a value where *bufferptr points into *data and moves
// *bufferptr on by the bytes the value takes on the wire. The caller provides
// a buffer that holds them.
#pragma once

#include "ECOA.h"

void deserialise_ECOA__boolean8(unsigned char** bufferptr, ECOA__boolean8* data);
void deserialise_ECOA__int8(unsigned char** bufferptr, ECOA__int8* data);
void deserialise_ECOA__char8(unsigned char** bufferptr, ECOA__char8* data);
void deserialise_ECOA__byte(unsigned char** bufferptr, ECOA__byte* data);
void deserialise_ECOA__int16(unsigned char** bufferptr, ECOA__int16* data);
void deserialise_ECOA__int32(unsigned char** bufferptr, ECOA__int32* data);
void deserialise_ECOA__int64(unsigned char** bufferptr, ECOA__int64* data);
void deserialise_ECOA__uint8(unsigned char** bufferptr, ECOA__uint8* data);
void deserialise_ECOA__uint16(unsigned char** bufferptr, ECOA__uint16* data);
void deserialise_ECOA__uint32(unsigned char** bufferptr, ECOA__uint32* data);
void deserialise_ECOA__uint64(unsigned char** bufferptr, ECOA__uint64* data);
void deserialise_ECOA__float32(unsigned char** bufferptr, ECOA__float32* data);
void deserialise_ECOA__double64(unsigned char** bufferptr, ECOA__double64* data);

// The types defined as ECOA__uint32: four bytes each.
void deserialise_ECOA__return_status(unsigned char** bufferptr, ECOA__return_status* data);
void deserialise_ECOA__error_id(unsigned char** bufferptr, ECOA__error_id* data);
void deserialise_ECOA__error_type(unsigned char** bufferptr, ECOA__error_type* data);
void deserialise_ECOA__asset_id(unsigned char** bufferptr, ECOA__asset_id* data);
void deserialise_ECOA__asset_type(unsigned char** bufferptr, ECOA__asset_type* data);
void deserialise_ECOA__recovery_action_type(unsigned char** bufferptr,
                                            ECOA__recovery_action_type* data);
void deserialise_ECOA__seek_whence_type(unsigned char** bufferptr, ECOA__seek_whence_type* data);

// Time records: seconds, then nanoseconds.
void deserialise_ECOA__hr_time(unsigned char** bufferptr, ECOA__hr_time* data);
void deserialise_ECOA__global_time(unsigned char** bufferptr, ECOA__global_time* data);
void deserialise_ECOA__duration(unsigned char** bufferptr, ECOA__duration* data);

// Texts: the wire's length, then that many characters into the start of
// data; the rest of data is left as it was. A length above 256 fills data's
// 256 characters and sets current_size to 256; the cursor still moves past
// every character the wire announced, so the next value is read where its
// sender put it.
void deserialise_ECOA__log(unsigned char** bufferptr, ECOA__log* data);
void deserialise_ECOA__pinfo_filename(unsigned char** bufferptr, ECOA__pinfo_filename* data);
