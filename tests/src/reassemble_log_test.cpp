// Where reassembly's lines go: each refusal is one container-level line on
// the console and one datagram of exactly its length on the monitoring
// channel (UDP port 60421).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "posix_apos_binding.h"
#include "reassemble.h"
#include "stdout_capture.h"
#include "udp_endpoint.h"
#include "wire_facts.h"

namespace {

using namespace std::chrono_literals;

// Accepts one optional minus followed by at least one digit. For both "" and "-" the index already
// equals the size, so they are refused.
bool isNumber(const std::string& s) {
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (i == s.size()) {
        return false;
    }
    for (; i < s.size(); ++i) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // may hold.
        if (!isdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// "$4_GENERIC~Level1/<seconds> <nanoseconds>:<text>"
bool isContainerLine(const std::string& line, const std::string& text) {
    const std::string prefix = "$4_GENERIC~Level1/";
    // The prefix has neither a space nor a colon, so the first of each ends the seconds and the
    // nanoseconds; later ones belong to the text. In "$4_GENERIC~Level1/12 34:x" the prefix is 18
    // long, the space is at 20 and the colon at 23.
    const size_t space = line.find(' ');
    const size_t colon = line.find(':');
    // The order counts: the prefix and position checks come before the substr calls, whose lengths
    // would wrap around if the colon came before the space.
    return line.compare(0, prefix.size(), prefix) == 0 && space != std::string::npos &&
           colon != std::string::npos && space < colon &&
           isNumber(line.substr(prefix.size(), space - prefix.size())) &&
           isNumber(line.substr(space + 1, colon - space - 1)) && line.substr(colon + 1) == text;
}

TEST(ReassembleLog, RefusalGoesToMonitoringAndConsole) {
    support::UdpEndpoint monitoring(support::kMonitoringPort);
    ASSERT_TRUE(monitoring.ok());
    create_tx_socket();
    setup_tx_addr(&txAddr_monitoring, "localhost", support::kMonitoringPort);

    // Written out here, unlike in the table test below, so a change of wording in the source fails
    // this test.
    const std::string text = "reassemble ERROR - END received before BEGIN\n";
    // 0x21 is an END fragment (0x20) on platform 1, then channel 0 and two more header bytes; the
    // last two bytes are content. No BEGIN came before it, so it must be refused.
    const unsigned char end[] = {0x21, 0x00, 0x00, 0x00, 0x01, 0x02};
    unsigned char* message = nullptr;
    uint32_t size = 0;
    support::StdoutCapture console;
    reassemble(ELI_sender{{127, 0, 0, 1}, support::kPeerPort}, end, sizeof end, &message, &size);
    const std::string printed = console.stop();
    EXPECT_EQ(message, nullptr);

    // The long limit is for a datagram that must come; the shorter one below is spent showing that
    // no second one follows.
    const auto datagram = monitoring.receive(2000ms);
    ASSERT_TRUE(datagram);
    const std::string sent = datagram->text();
    EXPECT_TRUE(isContainerLine(sent, text)) << sent;
    EXPECT_EQ(printed, sent);
    EXPECT_FALSE(monitoring.receive(200ms)) << "one line, one datagram";
}

using Bytes = std::vector<unsigned char>;

// The refusal texts as reassembly's source names them (NAME -> text), read
// from the source itself, so that the test checks the bytes the product
// means to send rather than a copy of them: each `constexpr char NAME[] =`
// followed by string literals up to its semicolon.
std::map<std::string, std::string> refusalTextsOfTheSource() {
    // A file that cannot be opened gives empty code and so an empty map, which the caller's check
    // on the number of texts catches.
    std::ifstream in(REASSEMBLE_SOURCE);
    std::stringstream source;
    source << in.rdbuf();
    const std::string code = source.str();
    const std::string definition = "constexpr char ";
    std::map<std::string, std::string> texts;
    for (size_t at = code.find(definition); at != std::string::npos;
         at = code.find(definition, at + 1)) {
        const size_t nameStart = at + definition.size();
        const size_t nameEnd = code.find("[] =", nameStart);
        // The first semicolon is taken as the end of the definition, so a refusal text must not
        // contain one.
        const size_t end = code.find(';', nameStart);
        // Skips a definition that is not written as an array with an initialiser; without the last
        // comparison it would take the "[] =" of a later one.
        if (nameEnd == std::string::npos || end == std::string::npos || nameEnd > end) {
            continue;
        }
        std::string text;
        bool inLiteral = false;
        // Only characters between quotes are kept, so adjacent literals split over several lines
        // join into one text, as they do for the compiler.
        for (size_t i = nameEnd; i < end; ++i) {
            char c = code[i];
            if (c == '"') {
                inLiteral = !inLiteral;
            } else if (inLiteral) {
                // Turns \n into a newline and any other escape into the character itself, so an
                // escaped quote does not end the literal.
                if (c == '\\' && i + 1 < end) {
                    c = code[++i] == 'n' ? '\n' : code[i];
                }
                text += c;
            }
        }
        // The 17 characters compared are the start shared by the refusals; other character arrays
        // in the source are left out.
        if (text.compare(0, 17, "reassemble ERROR ") == 0) {
            texts[code.substr(nameStart, nameEnd - nameStart)] = text;
        }
    }
    return texts;
}

// A datagram on platform 0 and `channel`: the fragment header, then `content`.
Bytes datagram(uint8_t part, uint8_t channel, const Bytes& content) {
    // The part code alone in byte 0 means platform 0, and the two header bytes not set below stay
    // zero.
    Bytes d(FRAGMENT_HEADER_SIZE + content.size(), 0x00);
    d[0] = part;
    d[1] = channel;
    std::copy(content.begin(), content.end(), d.begin() + FRAGMENT_HEADER_SIZE);
    return d;
}

// An ELI header announcing `payloadSize` bytes (with or without its mark),
// padded with zeros to `contentSize` bytes.
Bytes eli(uint32_t payloadSize, size_t contentSize, bool mark = true) {
    // At least 20 bytes are reserved so that the mark and the size field can be written even when
    // the result is to be shorter; the resize below then cuts it.
    Bytes content(contentSize < 20 ? 20 : contentSize, 0x00);
    content[0] = mark ? 0x0A : 0x00;
    content[1] = mark ? 0xEC : 0x00;
    // The size goes into bytes 12 to 15, lowest byte first: 65583 is stored as 2F 00 01 00.
    for (int i = 0; i < 4; ++i) {
        content[12 + i] = static_cast<unsigned char>(payloadSize >> (8 * i));
    }
    content.resize(contentSize);
    return content;
}

// 0x55 is neither byte of the mark, so this content cannot pass for an ELI header.
Bytes filler(size_t size) {
    return Bytes(size, 0x55);
}

// Every refusal, each caused once from an empty table, reaches the console
// and monitoring as one container line ending in exactly its text, newline
// included.
TEST(ReassembleLog, EachRefusalIsItsExactTextOnceOnTheConsoleAndOnMonitoring) {
    const std::map<std::string, std::string> texts = refusalTextsOfTheSource();
    // One for each entry in the table of cases; fewer means that the parsing above no longer fits
    // the source.
    ASSERT_GE(texts.size(), 16u) << "the texts were not found in " << REASSEMBLE_SOURCE;

    constexpr uint32_t kFull = PAYLOAD_SIZE;
    // With its 20-byte header the message is kFull + 100 bytes long. The BEGIN carries kFull of
    // them, so an END of 99 bytes falls short and another full MIDDLE goes past the end.
    const Bytes begin = datagram(FRAGMENT_BEGIN, 1, eli(kFull + 100 - 20, kFull));  // 2 parts
    std::vector<Bytes> fullTable;
    // One BEGIN more than the table may hold, each on its own channel, so the last pushes out the
    // first. The limit must stay below 255, or this 8-bit counter would wrap and the loop never
    // end.
    for (uint8_t channel = 0; channel <= REASSEMBLE_MAX_UNDER_ASSEMBLY; ++channel) {
        fullTable.push_back(datagram(FRAGMENT_BEGIN, channel, eli(kFull + 100 - 20, kFull)));
    }
    struct Case {
        const char* name;
        std::vector<Bytes> datagrams;  // only the last one is refused
    };
    // Each entry goes wrong in the way its name says. BEGIN_TOO_LARGE announces the maximum minus
    // 19, which the 20-byte header lifts to one byte over; BEGIN_TOO_SMALL announces 20 bytes in
    // all but carries kFull.
    const std::vector<Case> cases = {
        {"DATAGRAM_TOO_SHORT", {{0x30, 0x01}}},
        {"BEGIN_END_TOO_SHORT", {datagram(FRAGMENT_BEGIN_END, 1, filler(10))}},
        {"BEGIN_END_NO_MARK", {datagram(FRAGMENT_BEGIN_END, 1, eli(0, 20, false))}},
        {"BEGIN_END_TOO_LARGE", {datagram(FRAGMENT_BEGIN_END, 1, eli(kFull, 20))}},
        {"BEGIN_END_SIZE_MISMATCH", {datagram(FRAGMENT_BEGIN_END, 1, eli(5, 20))}},
        {"BEGIN_NO_MARK", {datagram(FRAGMENT_BEGIN, 1, eli(kFull, kFull, false))}},
        {"BEGIN_NOT_FULL", {datagram(FRAGMENT_BEGIN, 1, eli(kFull, 20))}},
        {"BEGIN_TOO_LARGE",
         {datagram(FRAGMENT_BEGIN, 1, eli(REASSEMBLE_MAX_MESSAGE_SIZE - 19, kFull))}},
        {"BEGIN_TOO_SMALL", {datagram(FRAGMENT_BEGIN, 1, eli(0, kFull))}},
        {"SECOND_MESSAGE", {begin, begin}},
        {"MIDDLE_BEFORE_BEGIN", {datagram(FRAGMENT_MIDDLE, 1, filler(kFull))}},
        {"MIDDLE_NOT_FULL", {begin, datagram(FRAGMENT_MIDDLE, 1, filler(10))}},
        {"MIDDLE_PAST_SIZE", {begin, datagram(FRAGMENT_MIDDLE, 1, filler(kFull))}},
        {"END_BEFORE_BEGIN", {datagram(FRAGMENT_END, 1, filler(10))}},
        {"SIZE_MISMATCH", {begin, datagram(FRAGMENT_END, 1, filler(99))}},
        {"OLDEST_DROPPED", fullTable},
    };

    support::UdpEndpoint monitoring(support::kMonitoringPort);
    ASSERT_TRUE(monitoring.ok());
    create_tx_socket();
    setup_tx_addr(&txAddr_monitoring, "localhost", support::kMonitoringPort);
    std::map<std::string, bool> caused;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = texts.find(c.name);
        ASSERT_NE(text, texts.end()) << "no such text in the source";
        caused[c.name] = true;
        const std::string& want = text->second;
        EXPECT_EQ(want.find('\n'), want.size() - 1) << "one line, ended by its newline";
        // Cases share channel 1, and some leave a message under assembly: after SECOND_MESSAGE,
        // the next case's MIDDLE would otherwise find a BEGIN to join.
        reassemble__Initialise();
        support::StdoutCapture console;
        for (const Bytes& d : c.datagrams) {
            unsigned char* message = nullptr;
            uint32_t size = 0;
            reassemble(ELI_sender{{127, 0, 0, 1}, support::kPeerPort}, d.data(),
                       static_cast<uint32_t>(d.size()), &message, &size);
            // Holds for the accepted fragments too, as no case completes a message.
            EXPECT_EQ(message, nullptr);
        }
        const std::string printed = console.stop();
        const auto sent = monitoring.receive(2000ms);
        ASSERT_TRUE(sent);
        EXPECT_TRUE(isContainerLine(sent->text(), text->second)) << sent->text();
        // Because the capture spans all datagrams of the case, this also shows that those before
        // the refused one logged nothing.
        EXPECT_EQ(printed, sent->text()) << "the same line on the console, and nothing else";
        EXPECT_FALSE(monitoring.receive(100ms)) << "one line, one datagram";
    }
    // Leaves no half-built message behind for a later test in the same process.
    reassemble__Initialise();
    // The reverse check: a refusal text added to the source without a case in the table fails
    // here.
    for (const auto& [name, text] : texts) {
        EXPECT_TRUE(caused.count(name)) << name << " is never caused here: \"" << text << "\"";
    }
}

}  // namespace
