// Writing of every ECOA basic type in its ELI wire form: little-endian, least
// significant byte first whatever the processor, floating-point values as
// their IEEE 754 bit patterns, no padding, texts as a 32-bit length followed
// by exactly that many characters.
//
// Every function writes `data` where *bufferptr points and moves *bufferptr
// on by the bytes written. The caller provides the room: 1, 2, 4 or 8 bytes
// by the type's width, 8 for a time record, 4 + current_size for a text
// (current_size taken as at most 256).
#pragma once

#include "ECOA.h"

void serialise_ECOA__boolean8(ECOA__boolean8 data, unsigned char** bufferptr);
void serialise_ECOA__int8(ECOA__int8 data, unsigned char** bufferptr);
void serialise_ECOA__char8(ECOA__char8 data, unsigned char** bufferptr);
void serialise_ECOA__byte(ECOA__byte data, unsigned char** bufferptr);
void serialise_ECOA__int16(ECOA__int16 data, unsigned char** bufferptr);
void serialise_ECOA__int32(ECOA__int32 data, unsigned char** bufferptr);
void serialise_ECOA__int64(ECOA__int64 data, unsigned char** bufferptr);
void serialise_ECOA__uint8(ECOA__uint8 data, unsigned char** bufferptr);
void serialise_ECOA__uint16(ECOA__uint16 data, unsigned char** bufferptr);
void serialise_ECOA__uint32(ECOA__uint32 data, unsigned char** bufferptr);
void serialise_ECOA__uint64(ECOA__uint64 data, unsigned char** bufferptr);
void serialise_ECOA__float32(ECOA__float32 data, unsigned char** bufferptr);
void serialise_ECOA__double64(ECOA__double64 data, unsigned char** bufferptr);

// The types defined as ECOA__uint32: four bytes each.
void serialise_ECOA__return_status(ECOA__return_status data, unsigned char** bufferptr);
void serialise_ECOA__error_id(ECOA__error_id data, unsigned char** bufferptr);
void serialise_ECOA__error_type(ECOA__error_type data, unsigned char** bufferptr);
void serialise_ECOA__asset_id(ECOA__asset_id data, unsigned char** bufferptr);
void serialise_ECOA__asset_type(ECOA__asset_type data, unsigned char** bufferptr);
void serialise_ECOA__recovery_action_type(ECOA__recovery_action_type data,
                                          unsigned char** bufferptr);
void serialise_ECOA__seek_whence_type(ECOA__seek_whence_type data, unsigned char** bufferptr);

// Time records: seconds, then nanoseconds, as ECOA__uint32 each.
void serialise_ECOA__hr_time(ECOA__hr_time data, unsigned char** bufferptr);
void serialise_ECOA__global_time(ECOA__global_time data, unsigned char** bufferptr);
void serialise_ECOA__duration(ECOA__duration data, unsigned char** bufferptr);

// Texts: current_size as ECOA__uint32, then that many characters of data.
// A current_size above 256 is written as 256, with the 256 characters data
// holds, so the bytes written always describe themselves.
void serialise_ECOA__log(ECOA__log data, unsigned char** bufferptr);
void serialise_ECOA__pinfo_filename(ECOA__pinfo_filename data, unsigned char** bufferptr);
