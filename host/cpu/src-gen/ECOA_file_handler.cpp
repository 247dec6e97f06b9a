// Context files and file services on the C library's buffered streams.
#include "ECOA_file_handler.h"

#include <limits>
#include <memory>
#include <new>

namespace {

// Writes `size` bytes to a fresh `filename`; the number of bytes written.
size_t writeWhole(const char* filename, const void* bytes, unsigned int size) {
    FILE* file = std::fopen(filename, "wb");
    if (file == nullptr) {
        return 0;
    }
    size_t written = size > 0 ? std::fwrite(bytes, 1, size, file) : 0;
    std::fclose(file);
    return written;
}

}  // namespace

ECOA__return_status ECOA_write_zeroed_context(const char* filename, unsigned int contextSize) {
    // One byte more than the context, so that a size of 0 still makes a
    // buffer; the largest size would wrap that count to 0 and cannot be
    // allocated.
    if (contextSize == std::numeric_limits<unsigned int>::max()) {
        return ECOA_FILE_FAILED;
    }
    std::unique_ptr<unsigned char[]> zeros(new (std::nothrow) unsigned char[contextSize + 1u]());
    if (zeros == nullptr) {
        return ECOA_FILE_FAILED;
    }
    return writeWhole(filename, zeros.get(), contextSize) > 0 ? 0 : ECOA_FILE_FAILED;
}

ECOA__return_status ECOA_write_context(const char* filename, const void* warm_context,
                                       unsigned int contextSize) {
    return writeWhole(filename, warm_context, contextSize) > 0 ? 0 : ECOA_FILE_FAILED;
}

ECOA__return_status ECOA_get_context(const char* filename, void* warm_context,
                                     unsigned int contextSize) {
    FILE* file = std::fopen(filename, "rb");
    if (file == nullptr) {
        return ECOA_FILE_FAILED;
    }
    size_t read = contextSize > 0 ? std::fread(warm_context, 1, contextSize, file) : 0;
    std::fclose(file);
    return read > 0 ? 0 : ECOA_FILE_FAILED;
}

ECOA__return_status ECOA_read_file(FILE* file, ECOA__byte* memory_address, ECOA__uint32 in_size,
                                   ECOA__uint32* out_size, ECOA__uint32* index) {
    *out_size = 0;
    if (file != nullptr && in_size > 0) {
        *out_size = static_cast<ECOA__uint32>(std::fread(memory_address, 1, in_size, file));
    }
    if (*out_size == 0) {
        return ECOA_FILE_NO_DATA;
    }
    // The index follows the stream: a short read at the end of the file moves
    // it by what was read, so a later seek from the current position is right.
    *index += *out_size;
    return 0;
}

ECOA__return_status ECOA_seek_file(FILE* file, ECOA__int32 offset, ECOA__seek_whence_type whence,
                                   ECOA__uint32* index, const ECOA__uint32* current_file_size) {
    if (file == nullptr) {
        return ECOA_FILE_NO_DATA;
    }
    const ECOA__uint32 size = *current_file_size;
    const ECOA__uint32 delta = static_cast<ECOA__uint32>(offset);  // wraps when negative
    ECOA__uint32 target;
    int origin;
    switch (whence) {
        case ECOA__seek_whence_type_SEEK_SET:
            if (offset < 0 || delta > size) {
                return ECOA_FILE_OUT_OF_RANGE;
            }
            target = delta;
            origin = SEEK_SET;
            break;
        case ECOA__seek_whence_type_SEEK_CUR:
            target = *index + delta;
            origin = SEEK_CUR;
            break;
        case ECOA__seek_whence_type_SEEK_END:
            target = size + delta;
            origin = SEEK_END;
            break;
        default:
            return ECOA_FILE_NO_DATA;
    }
    if (target > size) {
        return ECOA_FILE_OUT_OF_RANGE;
    }
    if (std::fseek(file, static_cast<long>(offset), origin) != 0) {
        return ECOA_FILE_NO_DATA;
    }
    *index = target;
    return 0;
}
