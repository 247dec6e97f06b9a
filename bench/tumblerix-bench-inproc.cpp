// The in-process benchmarks: the runtime's hot paths, each beside the floor
// that the platform sets for the same work. With TUMBLERIX_BENCH_RESULTS set,
// every benchmark also writes one "name value" line to that file: the real
// time of one operation in nanoseconds, or for the allocation figures the
// count per operation. The ELI and log benchmarks bind the fixed ports 60000,
// 60001 and 60421: run this inside a network namespace of its own.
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
#include <thread>
#include <vector>

#include "alloc_counter.h"

#if __has_include("message_queue.h") && \
                  __has_include("Tumblerix_Tumblerix_modMain_Inst_Controller.h")
#define HAVE_QUEUE 1
#include "Tumblerix_Tumblerix_modMain_Inst_Controller.h"
#include "message_queue.h"
#endif
#if __has_include("reassemble.h")
#define HAVE_REASSEMBLE 1
#include "fragment.h"
#include "reassemble.h"
#endif
#if __has_include("ecoaLog.h") && __has_include("posix_apos_binding.h")
#define HAVE_APOS 1
#include "ecoaLog.h"
#include "osl004_apos.h"
#include "posix_apos_binding.h"
#endif

namespace {

// ---- Ping-pong between two threads -----------------------------------------

void semaphore_pingpong(benchmark::State& state) {
    sem_t ping, pong;
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    bool stop = false;
    std::thread echo([&] {
        for (;;) {
            sem_wait(&ping);
            bool last = stop;
            sem_post(&pong);
            if (last) {
                return;
            }
        }
    });
    for (auto _ : state) {
        sem_post(&ping);
        sem_wait(&pong);
    }
    stop = true;  // seen by the echo after its next wait: the post orders it
    sem_post(&ping);
    sem_wait(&pong);
    echo.join();
    sem_destroy(&ping);
    sem_destroy(&pong);
}
BENCHMARK(semaphore_pingpong)->UseRealTime();

#ifdef HAVE_QUEUE
// The module's operation FIFO holds 25 ILI_Message slots; queues live for
// the whole process, so the two are made once.
constexpr int kQueueLength = 25;

Message_Queue_ID_Type makeQueue() {
    Message_Queue_ID_Type q = nullptr;
    Create_Message_Queue_Status_Type status;
    Create_Message_Queue(kQueueLength, sizeof(ILI_Message), &q, &status);
    if (status != Create_Message_Queue_OK) {
        std::fprintf(stderr, "cannot create a message queue\n");
        std::exit(1);
    }
    return q;
}

void queue_pingpong(benchmark::State& state) {
    static Message_Queue_ID_Type ping = makeQueue();
    static Message_Queue_ID_Type pong = makeQueue();
    std::thread echo([] {
        ILI_Message m;
        Send_Message_Queue_Status_Type sent;
        Receive_Message_Queue_Status_Type received;
        do {
            Receive_Message_Queue(ping, &m, sizeof m, &received);
            Send_Message_Queue(pong, &m, sizeof m, &sent);
        } while (m.messageID >= 0);
    });
    ILI_Message m{};
    m.messageID = 4;
    m.isActivating = 1;
    Send_Message_Queue_Status_Type sent;
    Receive_Message_Queue_Status_Type received;
    for (auto _ : state) {
        Send_Message_Queue(ping, &m, sizeof m, &sent);
        Receive_Message_Queue(pong, &m, sizeof m, &received);
    }
    m.messageID = -1;
    Send_Message_Queue(ping, &m, sizeof m, &sent);
    Receive_Message_Queue(pong, &m, sizeof m, &received);
    echo.join();
}
BENCHMARK(queue_pingpong)->UseRealTime();

// One send and one receive on one thread: what each costs in heap blocks.
void allocs_queue(benchmark::State& state) {
    static Message_Queue_ID_Type q = makeQueue();
    ILI_Message m{};
    Send_Message_Queue_Status_Type sent;
    Receive_Message_Queue_Status_Type received;
    uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        Send_Message_Queue(q, &m, sizeof m, &sent);
        Receive_Message_Queue(q, &m, sizeof m, &received);
    }
    state.counters["per_op"] = static_cast<double>(bench::allocationCount() - before) /
                               static_cast<double>(state.iterations());
}
BENCHMARK(allocs_queue);
#endif

#ifdef HAVE_REASSEMBLE
// ---- Reassembly -------------------------------------------------------------

// The largest message the send path carries: five fragments' worth.
constexpr uint32_t kMessageSize = 5 * PAYLOAD_SIZE;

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

struct Fragments {
    std::array<fragmentObj_t, 5> objs{};
    uint32_t count = 0;
    explicit Fragments(uint32_t size) {
        std::vector<unsigned char> m = eliMessage(size);
        uint16_t counter = 0;
        count = fragment(1, 1, &counter, m.data(), size, objs.data());
    }
};

void reassemble_five(benchmark::State& state) {
    static Fragments f(kMessageSize);
    for (auto _ : state) {
        unsigned char* out = nullptr;
        uint32_t size = 0;
        for (uint32_t i = 0; i < f.count; ++i) {
            reassemble(f.objs[i].fragment, f.objs[i].sizeOfFragment, &out, &size);
        }
        if (out == nullptr || size != kMessageSize) {
            state.SkipWithError("the message did not come out whole");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
}
BENCHMARK(reassemble_five);

void memcpy_five(benchmark::State& state) {
    static Fragments f(kMessageSize);
    static std::vector<unsigned char> whole(kMessageSize);
    for (auto _ : state) {
        size_t at = 0;
        for (uint32_t i = 0; i < f.count; ++i) {
            size_t n = f.objs[i].sizeOfFragment - FRAGMENT_HEADER_SIZE;
            std::memcpy(whole.data() + at, f.objs[i].fragment + FRAGMENT_HEADER_SIZE, n);
            at += n;
        }
        benchmark::DoNotOptimize(whole.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(memcpy_five);

// A platform status message (28 bytes) in one BEGIN-END fragment.
void allocs_begin_end(benchmark::State& state) {
    static Fragments f(28);
    uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        unsigned char* out = nullptr;
        uint32_t size = 0;
        reassemble(f.objs[0].fragment, f.objs[0].sizeOfFragment, &out, &size);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.counters["per_op"] = static_cast<double>(bench::allocationCount() - before) /
                               static_cast<double>(state.iterations());
}
BENCHMARK(allocs_begin_end);
#endif

#ifdef HAVE_APOS
// ---- Datagrams on the loopback ---------------------------------------------

// A socket bound to 127.0.0.1:`port` that holds a whole message's datagrams
// (the peer's end of a channel), or -1.
int boundSocket(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int bytes = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bench: bind");
        std::exit(1);
    }
    return fd;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return to;
}

// A transmit socket as the channel binding makes it.
int txSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int bytes = APOS_SOCKET_BUFFER_BYTES;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    return fd;
}

#ifdef HAVE_REASSEMBLE
constexpr uint16_t kPfManagerPort = 60001;

int pfManagerSocket() {
    static int fd = boundSocket(kPfManagerPort);
    return fd;
}

// fragment, send each datagram on VC 1 and release it, as the send path does;
// receive each at the peer's end and reassemble it.
void eli_message(benchmark::State& state) {
    static std::vector<unsigned char> message = eliMessage(kMessageSize);
    static std::vector<unsigned char> datagram(FRAGMENT_SIZE);
    int rx = pfManagerSocket();
    uint16_t counter = 0;
    for (auto _ : state) {
        std::array<fragmentObj_t, 5> objs;
        uint32_t n = fragment(1, 1, &counter, message.data(), kMessageSize, objs.data());
        for (uint32_t i = 0; i < n; ++i) {
            SMNB_Status_Type status;
            Send_Message_Non_Blocking(APOS_VC_PF_MANAGER_TX, objs[i].fragment,
                                      static_cast<int>(objs[i].sizeOfFragment), &status);
            std::free(objs[i].fragment);
        }
        unsigned char* out = nullptr;
        uint32_t size = 0;
        for (uint32_t i = 0; i < n; ++i) {
            ssize_t got = recv(rx, datagram.data(), datagram.size(), 0);
            reassemble(datagram.data(), static_cast<uint32_t>(got), &out, &size);
        }
        if (out == nullptr || size != kMessageSize) {
            state.SkipWithError("the message did not come out whole");
            break;
        }
        std::free(out);
    }
}
BENCHMARK(eli_message);

// The same five datagrams, made once, sent and received as they are.
void eli_message_raw(benchmark::State& state) {
    static Fragments f(kMessageSize);
    static std::vector<unsigned char> datagram(FRAGMENT_SIZE);
    static int tx = txSocket();
    int rx = pfManagerSocket();
    sockaddr_in to = loopback(kPfManagerPort);
    for (auto _ : state) {
        for (uint32_t i = 0; i < f.count; ++i) {
            sendto(tx, f.objs[i].fragment, f.objs[i].sizeOfFragment, 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        size_t total = 0;
        for (uint32_t i = 0; i < f.count; ++i) {
            total += static_cast<size_t>(recv(rx, datagram.data(), datagram.size(), 0));
        }
        if (total != kMessageSize + 5 * FRAGMENT_HEADER_SIZE) {
            state.SkipWithError("datagrams were lost");
            break;
        }
    }
}
BENCHMARK(eli_message_raw);
#endif

// ---- Log lines ---------------------------------------------------------------

// A container-level message as the platform logs one.
const char kLogMessage[] = "reassemble ERROR - END received before BEGIN\n";

// The monitoring endpoint: takes every line, so none is refused.
void startMonitoringEndpoint() {
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    int fd = boundSocket(APOS_MONITORING_PORT);
    std::thread([fd] {
        char line[512];
        for (;;) {
            recv(fd, line, sizeof line, 0);
        }
    }).detach();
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

  private:
    int saved_;
};

void log_line(benchmark::State& state) {
    startMonitoringEndpoint();
    ConsoleToNull console;
    for (auto _ : state) {
        logGenericContainerLevelMessage(kLogMessage, sizeof kLogMessage - 1,
                                        LOG_LEVEL_CONTAINER_LEVEL_1);
    }
}
BENCHMARK(log_line);

// The least that the same line needs: the clock, one formatting, one
// datagram; with `console`, also one write of it to the console.
void logFloor(benchmark::State& state, bool console) {
    startMonitoringEndpoint();
    ConsoleToNull quiet;
    static int tx = txSocket();
    sockaddr_in to = loopback(APOS_MONITORING_PORT);
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        char line[sizeof kLogMessage + 50];
        int n =
            std::snprintf(line, sizeof line, "$4_GENERIC~%s/%d %d:%s", "Level1",
                          static_cast<int>(now.tv_sec), static_cast<int>(now.tv_nsec), kLogMessage);
        sendto(tx, line, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (console) {
            benchmark::DoNotOptimize(write(STDOUT_FILENO, line, static_cast<size_t>(n)));
        }
    }
}
void log_line_floor(benchmark::State& state) {
    logFloor(state, false);
}
void log_line_floor_console(benchmark::State& state) {
    logFloor(state, true);
}
BENCHMARK(log_line_floor);
BENCHMARK(log_line_floor_console);
#endif

// ---- Results file -------------------------------------------------------------

// The console report as usual, and one line per benchmark for the driver.
class ResultsReporter : public benchmark::ConsoleReporter {
  public:
    explicit ResultsReporter(FILE* out) : out_(out) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (out_ == nullptr || run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find('/'));
            auto perOp = run.counters.find("per_op");
            double value =
                perOp != run.counters.end() ? perOp->second.value : run.GetAdjustedRealTime();
            std::fprintf(out_, "%s %.6g\n", name.c_str(), value);
        }
        if (out_ != nullptr) {
            std::fflush(out_);
        }
    }

  private:
    FILE* out_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef HAVE_APOS
    // The channel sockets and the timer thread, before any other thread, as
    // the program's start-up makes them.
    posix_apos_binding__Initialise();
#endif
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
