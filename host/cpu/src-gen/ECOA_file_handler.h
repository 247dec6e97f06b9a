// A module's warm context kept in a file (the raw bytes of the context record,
// no header: read back by the same build), and the container's two file
// services, reading a block and moving the read position. Nothing is logged;
// the result is the only report, and every file opened here is closed before
// the call returns.
#pragma once

#include <cstdio>

#include "ECOA.h"

constexpr ECOA__return_status ECOA_FILE_FAILED =
    ECOA__return_status_FAILED;  // context not written or read
constexpr ECOA__return_status ECOA_FILE_NO_DATA =
    ECOA__return_status_NO_DATA;  // nothing read, or seek refused
constexpr ECOA__return_status ECOA_FILE_OUT_OF_RANGE =
    ECOA__return_status_INVALID_PARAMETER;  // seek target outside the file

// Creates or empties `filename` and writes contextSize zero bytes: 0 when at
// least one byte was written, else 1. A size whose buffer cannot be
// allocated (UINT_MAX among them) gives 1 and touches no file.
ECOA__return_status ECOA_write_zeroed_context(const char* filename, unsigned int contextSize);

// The same with the caller's context as the bytes.
ECOA__return_status ECOA_write_context(const char* filename, const void* warm_context,
                                       unsigned int contextSize);

// Reads up to contextSize bytes of `filename` into warm_context: 0 when at
// least one byte was read (a short file fills only the start), else 1; a file
// that cannot be opened leaves warm_context untouched.
ECOA__return_status ECOA_get_context(const char* filename, void* warm_context,
                                     unsigned int contextSize);

// Reads up to in_size bytes into memory_address; *out_size is the count read.
// None read (null file, end of file, error): 8 and *index unchanged.
// Otherwise 0 and *index moves on by *out_size, the bytes actually read.
ECOA__return_status ECOA_read_file(FILE* file, ECOA__byte* memory_address, ECOA__uint32 in_size,
                                   ECOA__uint32* out_size, ECOA__uint32* index);

// Moves the stream and *index to offset from the start (whence 0), from
// *index (1) or from the end (2). A target beyond *current_file_size, or
// before the start (which wraps to a large unsigned number), gives 10 and
// nothing moves; a refused seek, a null stream or another whence gives 8.
// The end of the file itself is a valid target.
ECOA__return_status ECOA_seek_file(FILE* file, ECOA__int32 offset, ECOA__seek_whence_type whence,
                                   ECOA__uint32* index, const ECOA__uint32* current_file_size);
