// The in-process benchmarks: the runtime's hot paths, each beside the floor
// that the platform sets for the same work. Every benchmark runs the figure
// and its floor alternately, one operation each per iteration, timing each
// side on its own, so both meet the same machine load; it reports each side
// as a counter (nanoseconds per operation, or heap blocks per operation for
// the allocation counts). With TUMBLERIX_BENCH_RESULTS set, every counter is
// also written to that file as one "name value" line for the driver.
//
// The ELI and log benchmarks bind the fixed ports 60000, 60001 and 60421: run
// this inside a network namespace of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "Tumblerix_Tumblerix_modMain_Inst_Controller.h"
#include "bench_clock.h"
#include "datagram_recorder.h"
#include "udp_endpoint.h"
#include "malloc_watch.h"
#include "ecoaLog.h"
#include "fragment.h"
#include "message_queue.h"
#include "osl004_apos.h"
#include "pdTumblerix_ELI_Support.h"
#include "pdTumblerix_PD_Manager.h"
#include "posix_apos_binding.h"
#include "reassemble.h"
#include "wire_facts.h"

namespace {

using bench::nowNs;

// The time that one side of a benchmark takes, summed over the iterations.
class Side {
  public:
    explicit Side(const char* name) : name_(name) {}
    template <typename Work>
    void time(Work&& work) {
        int64_t start = nowNs();
        work();
        ns_ += nowNs() - start;
    }
    // Nanoseconds per iteration, as the counter of this side.
    void report(benchmark::State& state) const {
        state.counters[name_] = static_cast<double>(ns_) / static_cast<double>(state.iterations());
    }

  private:
    const char* name_;
    int64_t ns_ = 0;
};

// ---- Ping-pong between two threads -------------------------------------------

// The module's operation FIFO holds 25 ILI_Message slots. Queues live for the
// whole process, so the two are made once.
Message_Queue_ID_Type makeQueue() {
    Message_Queue_ID_Type q = nullptr;
    Create_Message_Queue_Status_Type status;
    Create_Message_Queue(25, sizeof(ILI_Message), &q, &status);
    if (status != Create_Message_Queue_OK) {
        std::fprintf(stderr, "cannot create a message queue\n");
        std::exit(1);
    }
    return q;
}

// A bare semaphore pair standing for one queue, taken in the queue's own
// order: a sender takes the access semaphore, posts the count while still
// holding it, then releases it; a receiver takes the count, then the access
// semaphore, then releases it. No message is copied.
struct LockedPair {
    sem_t access;
    sem_t count;
    LockedPair() {
        sem_init(&access, 0, 1);
        sem_init(&count, 0, 0);
    }
    void send() {
        sem_wait(&access);
        sem_post(&count);
        sem_post(&access);
    }
    void receive() {
        sem_wait(&count);
        sem_wait(&access);
        sem_post(&access);
    }
};

// One ILI_Message there and back between two threads through two queues;
// then one wake-up there and back through two bare semaphores; then the same
// through two bare semaphore pairs taken in the queue's order.
void pingpong(benchmark::State& state) {
    static Message_Queue_ID_Type ping = makeQueue();
    static Message_Queue_ID_Type pong = makeQueue();
    static sem_t semPing, semPong;
    static LockedPair lockedPing, lockedPong;
    sem_init(&semPing, 0, 0);
    sem_init(&semPong, 0, 0);
    std::thread echo([] {
        ILI_Message m;
        Send_Message_Queue_Status_Type sent;
        Receive_Message_Queue_Status_Type received;
        do {
            Receive_Message_Queue(ping, &m, sizeof m, &received);
            Send_Message_Queue(pong, &m, sizeof m, &sent);
            sem_wait(&semPing);
            sem_post(&semPong);
            lockedPing.receive();
            lockedPong.send();
        } while (m.messageID >= 0);
    });
    ILI_Message m{};
    m.messageID = 4;
    m.isActivating = 1;
    Send_Message_Queue_Status_Type sent;
    Receive_Message_Queue_Status_Type received;
    Side queue("queue_pingpong");
    Side semaphores("semaphore_pingpong");
    Side locked("semaphore_pingpong_queue_order");
    auto roundTrips = [&] {
        queue.time([&] {
            Send_Message_Queue(ping, &m, sizeof m, &sent);
            Receive_Message_Queue(pong, &m, sizeof m, &received);
        });
        semaphores.time([&] {
            sem_post(&semPing);
            sem_wait(&semPong);
        });
        locked.time([&] {
            lockedPing.send();
            lockedPong.receive();
        });
    };
    for (auto _ : state) {
        roundTrips();
    }
    m.messageID = -1;  // the echo's last round
    roundTrips();
    echo.join();
    sem_destroy(&semPing);
    sem_destroy(&semPong);
    queue.report(state);
    semaphores.report(state);
    locked.report(state);
}
BENCHMARK(pingpong)->UseRealTime();

// One send and one receive on one thread: what they cost in heap blocks.
void allocs_queue(benchmark::State& state) {
    static Message_Queue_ID_Type q = makeQueue();
    ILI_Message m{};
    Send_Message_Queue_Status_Type sent;
    Receive_Message_Queue_Status_Type received;
    uint64_t before = support::allocationCount();
    for (auto _ : state) {
        Send_Message_Queue(q, &m, sizeof m, &sent);
        Receive_Message_Queue(q, &m, sizeof m, &received);
    }
    state.counters["allocs_queue"] = static_cast<double>(support::allocationCount() - before) /
                                     static_cast<double>(state.iterations());
}
BENCHMARK(allocs_queue);

// ---- Reassembly ----------------------------------------------------------------

// The largest message the send path carries: five fragments' worth.
constexpr uint32_t kMessageSize = 5 * PAYLOAD_SIZE;

// Every datagram from one sender, as from the peer's one socket.
constexpr ELI_sender kSender{{127, 0, 0, 1}, support::kPeerPort};

// An ELI message of `size` bytes: the ECOA mark and payloadSize of its
// header, a pattern behind.
std::vector<unsigned char> eliMessage(uint32_t size) {
    std::vector<unsigned char> m(size);
    for (uint32_t i = 0; i < size; ++i) {
        m[i] = static_cast<unsigned char>(i * 7);
    }
    uint32_t payload = size - REASSEMBLE_ELI_HEADER_SIZE;
    m[0] = 0x0A;
    m[1] = 0xEC;
    for (int b = 0; b < 4; ++b) {
        m[12 + b] = static_cast<unsigned char>(payload >> (8 * b));
    }
    return m;
}

// The fragments of one message of `size` bytes, made once.
struct Fragments {
    std::array<fragmentObj_t, 5> objs{};
    uint32_t count = 0;
    explicit Fragments(uint32_t size) {
        std::vector<unsigned char> m = eliMessage(size);
        uint16_t counter = 0;
        count = fragment(1, 1, &counter, m.data(), size, objs.data());
    }
};

// The five fragments of the largest message through reassemble, and the same
// bytes copied into one buffer with memcpy.
void reassembly(benchmark::State& state) {
    static Fragments f(kMessageSize);
    static std::vector<unsigned char> whole(kMessageSize);
    Side joined("reassemble_five");
    Side copied("memcpy_five");
    for (auto _ : state) {
        unsigned char* out = nullptr;
        uint32_t size = 0;
        joined.time([&] {
            for (uint32_t i = 0; i < f.count; ++i) {
                reassemble(kSender, f.objs[i].fragment, f.objs[i].sizeOfFragment, &out, &size);
            }
            benchmark::DoNotOptimize(out);
            std::free(out);
        });
        if (out == nullptr || size != kMessageSize) {
            state.SkipWithError("the message did not come out whole");
            break;
        }
        copied.time([&] {
            size_t at = 0;
            for (uint32_t i = 0; i < f.count; ++i) {
                size_t n = f.objs[i].sizeOfFragment - FRAGMENT_HEADER_SIZE;
                std::memcpy(whole.data() + at, f.objs[i].fragment + FRAGMENT_HEADER_SIZE, n);
                at += n;
            }
            benchmark::DoNotOptimize(whole.data());
            benchmark::ClobberMemory();
        });
    }
    joined.report(state);
    copied.report(state);
}
BENCHMARK(reassembly);

// A platform status message (28 bytes) in one BEGIN-END fragment.
void allocs_begin_end(benchmark::State& state) {
    static Fragments f(28);
    uint64_t before = support::allocationCount();
    for (auto _ : state) {
        unsigned char* out = nullptr;
        uint32_t size = 0;
        reassemble(kSender, f.objs[0].fragment, f.objs[0].sizeOfFragment, &out, &size);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.counters["allocs_begin_end"] = static_cast<double>(support::allocationCount() - before) /
                                         static_cast<double>(state.iterations());
}
BENCHMARK(allocs_begin_end);

// ---- Datagrams on the loopback ---------------------------------------------------

sockaddr_in loopback(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return to;
}

// The receive buffer of the peer's end of a channel: a whole message's
// datagrams.
constexpr int kPeerEndBuffer = 8 << 20;

// The descriptor of a bound endpoint; ends the run when its port was taken.
int boundOrExit(const support::UdpEndpoint& endpoint) {
    if (!endpoint.ok()) {
        std::perror("tumblerix-bench-inproc: bind");
        std::exit(1);
    }
    return endpoint.fd();
}

// A transmit socket as the channel binding makes it.
int txSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int bytes = APOS_SOCKET_BUFFER_BYTES;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    return fd;
}

// The largest message through the runtime: the ELI send path to PD 0 (its
// semaphore, fragmentation, each datagram sent on VC 1 and released);
// receive each datagram at the PF manager's port and reassemble. Beside it the same five datagrams,
// made once, sent and received as they are; and those datagrams with the one copy of the message on
// each side that the fragment and reassembly units make by their contract (each datagram is a
// buffer of its own, each reassembled message too).
void eli_message(benchmark::State& state) {
    // A platform status message (ID 1), which the send path sends to PD 0
    // even while that PD is down.
    static std::vector<unsigned char> message = [] {
        std::vector<unsigned char> m = eliMessage(kMessageSize);
        m[8] = 1;
        m[9] = m[10] = m[11] = 0;
        return m;
    }();
    static Fragments raw(kMessageSize);
    static std::vector<unsigned char> datagram(FRAGMENT_SIZE);
    static const support::UdpEndpoint peerEnd(static_cast<uint16_t>(BASE_PORT + 1), kPeerEndBuffer);
    static int rx = boundOrExit(peerEnd);
    static int tx = txSocket();
    const sockaddr_in to = loopback(static_cast<uint16_t>(BASE_PORT + 1));
    Side runtime("eli_message");
    Side floor("eli_message_raw");
    Side floorCopies("eli_message_raw_copies");
    static std::vector<unsigned char> whole(kMessageSize);
    for (auto _ : state) {
        unsigned char* out = nullptr;
        uint32_t size = 0;
        runtime.time([&] {
            pdTumblerix_ELI_Support__SendPDELIMessage(message.data(), kMessageSize, 0);
            for (uint32_t i = 0; i < raw.count; ++i) {
                ssize_t got = recv(rx, datagram.data(), datagram.size(), 0);
                reassemble(kSender, datagram.data(), static_cast<uint32_t>(got), &out, &size);
            }
            std::free(out);
        });
        size_t total = 0;
        floor.time([&] {
            for (uint32_t i = 0; i < raw.count; ++i) {
                sendto(tx, raw.objs[i].fragment, raw.objs[i].sizeOfFragment, 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            for (uint32_t i = 0; i < raw.count; ++i) {
                total += static_cast<size_t>(recv(rx, datagram.data(), datagram.size(), 0));
            }
        });
        floorCopies.time([&] {
            for (uint32_t i = 0; i < raw.count; ++i) {
                size_t n = raw.objs[i].sizeOfFragment - FRAGMENT_HEADER_SIZE;
                std::memcpy(raw.objs[i].fragment + FRAGMENT_HEADER_SIZE,
                            message.data() + i * PAYLOAD_SIZE, n);
                sendto(tx, raw.objs[i].fragment, raw.objs[i].sizeOfFragment, 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            for (uint32_t i = 0; i < raw.count; ++i) {
                ssize_t got = recv(rx, datagram.data(), datagram.size(), 0);
                std::memcpy(whole.data() + i * PAYLOAD_SIZE, datagram.data() + FRAGMENT_HEADER_SIZE,
                            static_cast<size_t>(got) - FRAGMENT_HEADER_SIZE);
            }
            benchmark::DoNotOptimize(whole.data());
            benchmark::ClobberMemory();
        });
        if (out == nullptr || size != kMessageSize ||
            total != kMessageSize + raw.count * FRAGMENT_HEADER_SIZE) {
            state.SkipWithError("datagrams were lost");
            break;
        }
    }
    runtime.report(state);
    floor.report(state);
    floorCopies.report(state);
}
BENCHMARK(eli_message);

// ---- Log lines -------------------------------------------------------------------

// A container-level message as the platform logs one.
const char kLogMessage[] = "reassemble ERROR - END received before BEGIN\n";

// The monitoring endpoint: takes every line, so none is refused, and keeps
// only their count.
void startMonitoringEndpoint() {
    support::RecorderOptions countOnly;
    countOnly.countOnly = true;
    countOnly.receiveBufferBytes = kPeerEndBuffer;
    static support::DatagramRecorder monitoring(APOS_MONITORING_PORT, countOnly);
    if (!monitoring.ok()) {
        std::perror("tumblerix-bench-inproc: monitoring port");
        std::exit(1);
    }
}

// The console copy of each line goes to /dev/null while a benchmark runs.
class ConsoleToNull {
  public:
    ConsoleToNull() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~ConsoleToNull() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    ConsoleToNull(const ConsoleToNull&) = delete;
    ConsoleToNull& operator=(const ConsoleToNull&) = delete;

  private:
    int saved_;
};

// The least that the same line needs: the clock, one formatting, one
// datagram to monitoring; with `console`, also its one write to the console.
void logFloor(int tx, const sockaddr_in& to, bool console) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[sizeof kLogMessage + 50];
    int n = std::snprintf(line, sizeof line, "$4_GENERIC~%s/%d %d:%s", "Level1",
                          static_cast<int>(now.tv_sec), static_cast<int>(now.tv_nsec), kLogMessage);
    sendto(tx, line, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (console) {
        benchmark::DoNotOptimize(write(STDOUT_FILENO, line, static_cast<size_t>(n)));
    }
}

void log_line(benchmark::State& state) {
    startMonitoringEndpoint();
    ConsoleToNull console;
    static int tx = txSocket();
    const sockaddr_in to = loopback(APOS_MONITORING_PORT);
    Side logged("log_line");
    Side floor("log_line_floor");
    Side floorConsole("log_line_floor_console");
    for (auto _ : state) {
        logged.time([] {
            logGenericContainerLevelMessage(kLogMessage, sizeof kLogMessage - 1,
                                            LOG_LEVEL_CONTAINER_LEVEL_1);
        });
        floor.time([&] { logFloor(tx, to, false); });
        floorConsole.time([&] { logFloor(tx, to, true); });
    }
    logged.report(state);
    floor.report(state);
    floorConsole.report(state);
}
BENCHMARK(log_line);

// ---- Results file ----------------------------------------------------------------

// The console report as usual, and every counter of every benchmark as one
// line for the driver.
class ResultsReporter : public benchmark::ConsoleReporter {
  public:
    explicit ResultsReporter(FILE* out) : ConsoleReporter(OO_Tabular), out_(out) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        if (out_ == nullptr) {
            return;
        }
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            for (const auto& counter : run.counters) {
                std::fprintf(out_, "%s %.6g\n", counter.first.c_str(), counter.second.value);
            }
        }
        std::fflush(out_);
    }

  private:
    FILE* out_;
};

}  // namespace

int main(int argc, char** argv) {
    // The channel sockets and the timer thread, before any other thread, as
    // the program's start-up makes them.
    posix_apos_binding__Initialise();
    // The send path's semaphore and counters, and the PDs' statuses (both
    // down), as the PD controller sets them up.
    pdTumblerix_PD_Manager__Initialise();
    pdTumblerix_ELI_Support__Initialise();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    const char* path = std::getenv("TUMBLERIX_BENCH_RESULTS");
    FILE* out = path != nullptr ? std::fopen(path, "w") : nullptr;
    ResultsReporter reporter(out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (out != nullptr) {
        std::fclose(out);
    }
    return 0;
}
