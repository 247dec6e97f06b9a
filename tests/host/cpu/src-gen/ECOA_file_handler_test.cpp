// Context files and the read and seek file services.
#include "ECOA_file_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "udp_endpoint.h"

namespace {

// Each test gets a fresh directory of its own, so files left by one test can't affect another, and
// a path no test step has written is sure to be missing.
class ContextFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/context_files_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array,
        // and dir_ is copied from it only after the call succeeds.
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // Returns -1 when stat fails, which keeps a missing file distinct from an empty one, whose
    // size is 0.
    static long sizeOf(const std::string& file) {
        struct stat st {};
        return stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    // The byte at offset i holds i + 1, so a value read back tells where it came from: 61 is
    // offset 60. Values repeat past 255 bytes; the tests stay at 100 or fewer.
    void writeBytes(const std::string& file, size_t n) {
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (size_t i = 0; i < n; ++i) {
            std::fputc(static_cast<int>(i + 1), f);
        }
        std::fclose(f);
    }

    std::string dir_;
};

TEST_F(ContextFiles, ZeroedContextReadsBackAsZeros) {
    const std::string file = path("ctx");
    EXPECT_EQ(ECOA_write_zeroed_context(file.c_str(), 24), 0u);
    EXPECT_EQ(sizeOf(file), 24);
    std::array<unsigned char, 24> context;
    // A non-zero fill, so the zeros checked below can only have come from the file.
    context.fill(0xAA);
    EXPECT_EQ(ECOA_get_context(file.c_str(), context.data(), 24), 0u);
    for (unsigned char b : context) {
        EXPECT_EQ(b, 0);
    }
}

// The largest size wraps the buffer's count to 0: refused, and nothing is
// read past the buffer into a file.
TEST_F(ContextFiles, ZeroedContextTooLargeToAllocateIsRefused) {
    const std::string file = path("huge");
    EXPECT_EQ(ECOA_write_zeroed_context(file.c_str(), std::numeric_limits<unsigned int>::max()),
              1u);
    // Accepts both outcomes of a refusal: no file at all (-1) or one created but left empty (0).
    EXPECT_LE(sizeOf(file), 0);
}

TEST_F(ContextFiles, ContextRoundTripsByteForByteAndRewritesTheFile) {
    const std::string file = path("ctx");
    // The old content is longer than the new context; without truncation the size would stay 100
    // instead of 6.
    writeBytes(file, 100);
    // The zero byte before the last one would cut the data short if it were handled as a C string.
    const unsigned char warm[6] = {0x12, 0x34, 0x56, 0x78, 0x00, 0xFF};
    EXPECT_EQ(ECOA_write_context(file.c_str(), warm, sizeof warm), 0u);
    EXPECT_EQ(sizeOf(file), 6) << "truncated, not overwritten in place";
    unsigned char back[6] = {};
    EXPECT_EQ(ECOA_get_context(file.c_str(), back, sizeof back), 0u);
    EXPECT_EQ(std::memcmp(back, warm, sizeof warm), 0);
}

TEST_F(ContextFiles, ZeroSizeFailsYetCreatesOrEmptiesTheFile) {
    const std::string zeroed = path("zeroed"), written = path("written");
    // One path does not exist and the other holds 10 bytes, so the two zero sizes below show
    // creation and emptying separately, although both calls return 1.
    writeBytes(written, 10);
    unsigned char byte = 7;
    EXPECT_EQ(ECOA_write_zeroed_context(zeroed.c_str(), 0), 1u);
    EXPECT_EQ(ECOA_write_context(written.c_str(), &byte, 0), 1u);
    EXPECT_EQ(sizeOf(zeroed), 0);
    EXPECT_EQ(sizeOf(written), 0);
    EXPECT_EQ(ECOA_get_context(written.c_str(), &byte, 0), 1u);
    EXPECT_EQ(byte, 7);
}

TEST_F(ContextFiles, MissingEmptyAndShortFiles) {
    std::array<unsigned char, 24> context;
    context.fill(0xAA);
    // A missing file fails without touching the caller's buffer.
    EXPECT_EQ(ECOA_get_context(path("missing").c_str(), context.data(), 24), 1u);
    EXPECT_EQ(context[0], 0xAA);

    writeBytes(path("empty"), 0);
    EXPECT_EQ(ECOA_get_context(path("empty").c_str(), context.data(), 24), 1u);

    writeBytes(path("short"), 10);
    // A short file counts as success: 10 of the 24 bytes asked for arrive, the result is 0, and
    // the rest of the buffer keeps its old content. Only a file that yields nothing, like the
    // empty one above, returns 1.
    EXPECT_EQ(ECOA_get_context(path("short").c_str(), context.data(), 24), 0u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(context[i], i + 1);
    }
    EXPECT_EQ(context[10], 0xAA);
}

TEST_F(ContextFiles, UnwritablePathFailsAndLeavesNoDescriptorOpen) {
    // Two failing and two succeeding calls run between the counts, so a descriptor kept on either
    // path would show as a difference.
    int before = support::openDescriptorCount();
    unsigned char byte = 1;
    EXPECT_EQ(ECOA_write_context(path("no/such/dir").c_str(), &byte, 1), 1u);
    EXPECT_EQ(ECOA_write_zeroed_context(path("no/such/dir").c_str(), 4), 1u);
    EXPECT_EQ(ECOA_write_context(path("ok").c_str(), &byte, 1), 0u);
    EXPECT_EQ(ECOA_get_context(path("ok").c_str(), &byte, 1), 0u);
    EXPECT_EQ(support::openDescriptorCount(), before);
}

TEST_F(ContextFiles, ReadFileMovesIndexByTheBytesRead) {
    writeBytes(path("data"), 100);
    FILE* f = std::fopen(path("data").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ECOA__byte buffer[100];
    ECOA__uint32 got = 99, index = 0;
    EXPECT_EQ(ECOA_read_file(f, buffer, 60, &got, &index), 0u);
    EXPECT_EQ(got, 60u);
    EXPECT_EQ(index, 60u);
    EXPECT_EQ(buffer[0], 1);
    // Asks for 100 with 40 left: a partial read is still a success, and index grows by what was
    // read, 60 + 40 = 100, not by what was asked.
    EXPECT_EQ(ECOA_read_file(f, buffer, 100, &got, &index), 0u);
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(index, 100u);
    EXPECT_EQ(buffer[0], 61);
    // At the end of the file nothing can be read, which gives 8, sets the count to 0 and leaves
    // index alone.
    EXPECT_EQ(ECOA_read_file(f, buffer, 10, &got, &index), 8u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(index, 100u);
    // The index still names the stream's position: back 40 from here is byte 61.
    ECOA__uint32 size = 100;
    EXPECT_EQ(ECOA_seek_file(f, -40, 1, &index, &size), 0u);
    EXPECT_EQ(index, 60u);
    EXPECT_EQ(ECOA_read_file(f, buffer, 1, &got, &index), 0u);
    EXPECT_EQ(buffer[0], 61);
    std::fclose(f);

    got = 5;
    // Without a stream the count is still reset, from 5 to 0, while index keeps the 61 left by the
    // one-byte read above.
    EXPECT_EQ(ECOA_read_file(nullptr, buffer, 10, &got, &index), 8u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(index, 61u);
}

TEST_F(ContextFiles, SeekChecksTheTargetAgainstTheFileSize) {
    writeBytes(path("data"), 100);
    FILE* f = std::fopen(path("data").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const ECOA__uint32 size = 100;
    // Whence 0 counts from the start of the file, 1 from the current index and 2 from the file
    // size.
    struct Case {
        ECOA__uint32 whence, from;
        ECOA__int32 offset;
        ECOA__return_status result;
        ECOA__uint32 index;
    };
    // A target is accepted from 0 up to and including the size: from 30, an offset of 70 reaches
    // 100 and passes, while 71 gives 101 and -31 gives -1, both refused with 10. An unknown whence
    // gives 8. Every refusal leaves index as it was.
    const Case cases[] = {
        {0, 7, 100, 0, 100},  {0, 7, 101, 10, 7},       {0, 7, -1, 10, 7},   {0, 7, 0, 0, 0},
        {1, 30, -31, 10, 30}, {1, 30, -30, 0, 0},       {1, 30, 70, 0, 100}, {1, 30, 71, 10, 30},
        {2, 7, 0, 0, 100},    {2, 7, 1, 10, 7},         {2, 7, -100, 0, 0},  {2, 7, -101, 10, 7},
        {3, 7, 0, 8, 7},      {0xFFFFFFFF, 7, 0, 8, 7},
    };
    for (const Case& c : cases) {
        // Put the stream where the index says it is.
        ASSERT_EQ(std::fseek(f, static_cast<long>(c.from), SEEK_SET), 0);
        ECOA__uint32 index = c.from;
        EXPECT_EQ(ECOA_seek_file(f, c.offset, c.whence, &index, &size), c.result)
            << "whence " << c.whence << " from " << c.from << " offset " << c.offset;
        EXPECT_EQ(index, c.index) << "whence " << c.whence << " offset " << c.offset;
        // After a refusal the stream must still stand at its starting point, or later reads would
        // no longer match the index.
        long expectedPosition =
            c.result == 0 ? static_cast<long>(c.index) : static_cast<long>(c.from);
        EXPECT_EQ(std::ftell(f), expectedPosition) << "the stream moves with the index";
    }
    std::fclose(f);
    ECOA__uint32 index = 5;
    EXPECT_EQ(ECOA_seek_file(nullptr, 0, 0, &index, &size), 8u);
    EXPECT_EQ(index, 5u);
}

}  // namespace
