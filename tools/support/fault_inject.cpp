// Makes the platform calls of the program it is loaded into fail on demand,
// for the tests and the fault matrix: a preload library (LD_PRELOAD), never
// linked into a program. One library for every call, with one rule string:
// the general fault-injection libraries cover sockets, memory and writes,
// not the threads, semaphores, timers and clocks the runtime stands on.
//
//   export LD_PRELOAD=.../libtumblerix_fault_inject.so
//   export TUMBLERIX_FAULTS='sem_post=EOVERFLOW,at=1500ms; poll=EINTR,from=#10,until=3s'
//   export TUMBLERIX_FAULTS_LOG=/tmp/faults.log
//   pdTumblerix
//
// TUMBLERIX_FAULTS is a list of rules separated by ';'. A rule is
//
//   <call>=<error>[,<option>]...
//
// <error> is a name (EINTR, EAGAIN, ENOBUFS, ENOMEM, ENOSPC, EIO, EOVERFLOW
// and the rest of errno's names; EAI_AGAIN and the other EAI_ names for
// getaddrinfo; HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA for
// gethostbyname) or a number. The options choose which calls fail:
//
//   (none)        every call, from the first
//   always        the same, said explicitly
//   once          only the first call that the other options allow
//   nth=N         the Nth call only (from=#N,once)
//   at=T          the first call at or after T since the program started
//                 (from=T,once)
//   from=P        calls from P on: #N is the Nth call, T a time
//   until=P       calls before P only: #N (the Nth call is served), T a time
//   random=R      each call allowed by the others fails with probability R
//                 (0 to 1, a decimal); which ones is fixed by the seed and
//                 the call's number, so a run is repeated exactly
//   seed=S        the seed of random (default 1)
//   times=K       at most K failures in all
//
// T is a number with the unit ms or s: 1500ms, 2s. Calls are counted per
// function from the program's start, 1 for the first, every thread's
// together. Several rules may name the same call; the first that matches
// decides. A rule that cannot be read ends the program at once with status
// 125 and one line on standard error naming what was not understood, so a
// test never runs without the failures it asked for.
//
// How each call fails is how the system reports that error: -1 and errno
// for most; the error as the result for the pthread_ functions; an EAI_
// result for getaddrinfo (an errno name gives EAI_SYSTEM with that errno);
// a null pointer and h_errno for gethostbyname; a null pointer and errno for
// malloc, calloc and fopen; 0 and errno for isatty, fread and fwrite; EOF
// for fflush and fclose; SIG_ERR for signal; the whole request unslept for
// sleep; the rest of the request in *rem for nanosleep. close and fclose
// really close before they report the failure (Linux frees the descriptor
// whatever close returns); every other failed call leaves its arguments and
// the system untouched (clock_gettime leaves *tp as it was).
//
// TUMBLERIX_FAULTS_LOG, when set, names a file that gets one line per
// failure made, "<call> <error> call <n> at <ms> ms", written with one
// write(2) each: the harness reads from it which sites were reached.
//
// Safe in a multi-threaded real-time process: the real functions are found
// with dlsym(RTLD_NEXT) once, when the library is loaded; the rules are read
// then too, into static storage. The path of an interposed call takes no
// lock and allocates nothing: atomic counters, the monotonic clock and, for
// a failure that is logged, one write(2), all async-signal-safe. malloc and
// calloc are served by the C library's __libc_malloc and __libc_calloc
// (dlsym itself may allocate). Not for a sanitizer build: the sanitizers
// interpose the same functions and must come first.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);

namespace {

// Every call that can be made to fail, in the order of docs/porting.md's
// table of the runtime's platform calls, then the C library's memory and the
// calls of the stop signals.
// clang-format off
#define FAULT_CALLS(X)                                                                             \
    X(pthread_create) X(pthread_attr_init) X(pthread_attr_setstacksize)                            \
    X(pthread_attr_setschedpolicy) X(pthread_attr_setschedparam) X(pthread_attr_setinheritsched)   \
    X(pthread_attr_destroy) X(pthread_setschedparam) X(pthread_detach) X(pthread_sigmask)          \
    X(pthread_mutex_lock)                                                                          \
    X(sched_get_priority_min) X(sched_get_priority_max) X(sched_yield)                             \
    X(sem_init) X(sem_destroy) X(sem_wait) X(sem_trywait) X(sem_timedwait) X(sem_clockwait)        \
    X(sem_post)                                                                                    \
    X(clock_gettime) X(clock_getres) X(nanosleep) X(sleep)                                         \
    X(timer_create) X(timer_settime) X(timer_delete) X(sigemptyset) X(sigaddset) X(sigwaitinfo)    \
    X(signal) X(sigaction)                                                                         \
    X(socket) X(bind) X(sendto) X(recvfrom) X(recv) X(getsockname) X(setsockopt) X(close) X(poll)  \
    X(select)                                                                                      \
    X(getaddrinfo) X(gethostbyname) X(inet_aton) X(inet_ntop)                                      \
    X(write) X(isatty) X(setvbuf) X(fopen) X(fread) X(fwrite) X(fflush) X(fclose)                  \
    X(malloc) X(calloc)                                                                            \
    X(sigwait) X(raise) X(pipe) X(fcntl)
// clang-format on

enum Call : int {
#define FAULT_ENUM(name) k_##name,
    FAULT_CALLS(FAULT_ENUM)
#undef FAULT_ENUM
        kCalls
};

const char* const kCallNames[kCalls] = {
#define FAULT_NAME(name) #name,
    FAULT_CALLS(FAULT_NAME)
#undef FAULT_NAME
};

struct ErrorName {
    const char* name;
    int value;
};

#define E(x) \
    { #x, x }
const ErrorName kErrors[] = {
    E(EPERM),         E(ENOENT),          E(ESRCH),          E(EINTR),        E(EIO),
    E(ENXIO),         E(E2BIG),           E(EBADF),          E(EAGAIN),       E(ENOMEM),
    E(EACCES),        E(EFAULT),          E(EBUSY),          E(EEXIST),       E(ENODEV),
    E(ENOTDIR),       E(EISDIR),          E(EINVAL),         E(ENFILE),       E(EMFILE),
    E(ENOTTY),        E(EFBIG),           E(ENOSPC),         E(ESPIPE),       E(EROFS),
    E(EPIPE),         E(EDEADLK),         E(ENAMETOOLONG),   E(ENOSYS),       E(EOVERFLOW),
    E(ETIMEDOUT),     E(ENOTSOCK),        E(EDESTADDRREQ),   E(EMSGSIZE),     E(EPROTOTYPE),
    E(ENOPROTOOPT),   E(EPROTONOSUPPORT), E(EOPNOTSUPP),     E(EAFNOSUPPORT), E(EADDRINUSE),
    E(EADDRNOTAVAIL), E(ENETDOWN),        E(ENETUNREACH),    E(ECONNRESET),   E(ENOBUFS),
    E(EISCONN),       E(ENOTCONN),        E(ECONNREFUSED),   E(EHOSTUNREACH), E(EDQUOT),
    E(ENOTSUP),       E(EWOULDBLOCK),     E(EAI_AGAIN),      E(EAI_BADFLAGS), E(EAI_FAIL),
    E(EAI_FAMILY),    E(EAI_MEMORY),      E(EAI_NONAME),     E(EAI_SERVICE),  E(EAI_SOCKTYPE),
    E(EAI_SYSTEM),    E(EAI_OVERFLOW),    E(HOST_NOT_FOUND), E(TRY_AGAIN),    E(NO_RECOVERY),
    E(NO_DATA),
};
#undef E

// A position in the run: a call's number or a time since the start.
struct Point {
    bool set = false;
    bool isTime = false;
    uint64_t value = 0;  // the call's number, or milliseconds
};

// Every member has its initial value so that the table is filled in at
// compile time, never by a static constructor that could run after load().
struct Rule {
    Call call = kCalls;
    int error = 0;
    const char* errorName = nullptr;  // points into kErrors, or null for a number
    Point from, until;
    uint64_t threshold = UINT64_MAX;  // random: fails when hash < threshold
    bool random = false;
    uint64_t seed = 1;
    uint64_t times = 0;  // 0: no limit
    std::atomic<uint64_t> made{0};
};

constexpr int kMaxRules = 64;
Rule rules[kMaxRules];
int ruleCount = 0;
bool armed[kCalls];  // any rule names this call
bool anyTime = false;
std::atomic<uint64_t> calls[kCalls];
int logFd = -1;
int64_t startNs = 0;

// The real functions, each found once.
#define FAULT_REAL(name) decltype(&::name) real_##name = nullptr;
FAULT_CALLS(FAULT_REAL)
#undef FAULT_REAL

int64_t nowNs() {
    struct timespec t {};
    if (real_clock_gettime != nullptr) {
        real_clock_gettime(CLOCK_MONOTONIC, &t);
    }
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// splitmix64: a good spread from a seed and a call's number, no state.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Async-signal-safe text building for the log line.
struct Line {
    char text[160];
    size_t length = 0;
    void add(const char* s) {
        while (*s != '\0' && length < sizeof text) {
            text[length++] = *s++;
        }
    }
    void add(uint64_t n) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        while (count > 0 && length < sizeof text) {
            text[length++] = digits[--count];
        }
    }
};

void logFailure(const Rule& r, uint64_t number, int64_t ns) {
    if (logFd < 0) {
        return;
    }
    Line line;
    line.add(kCallNames[r.call]);
    line.add(" ");
    if (r.errorName != nullptr) {
        line.add(r.errorName);
    } else {
        line.add(static_cast<uint64_t>(r.error));
    }
    line.add(" call ");
    line.add(number);
    line.add(" at ");
    line.add(static_cast<uint64_t>((ns - startNs) / 1000000));
    line.add(" ms\n");
    int saved = errno;
    (void)!syscall(SYS_write, logFd, line.text, line.length);
    errno = saved;
}

bool reached(const Point& p, uint64_t number, uint64_t ms) {
    return p.isTime ? ms >= p.value : number >= p.value;
}

// The error to make this call fail with, or 0 to serve it.
int fault(Call c) {
    uint64_t number = calls[c].fetch_add(1, std::memory_order_relaxed) + 1;
    if (!armed[c]) {
        return 0;
    }
    int64_t ns = anyTime || logFd >= 0 ? nowNs() : 0;
    uint64_t ms = ns > startNs ? static_cast<uint64_t>((ns - startNs) / 1000000) : 0;
    for (int i = 0; i < ruleCount; ++i) {
        Rule& r = rules[i];
        if (r.call != c || (r.from.set && !reached(r.from, number, ms)) ||
            (r.until.set && reached(r.until, number, ms))) {
            continue;
        }
        if (r.random && mix(r.seed ^ mix(number)) >= r.threshold) {
            continue;
        }
        if (r.times != 0 && r.made.fetch_add(1, std::memory_order_relaxed) >= r.times) {
            continue;
        }
        logFailure(r, number, ns);
        return r.error;
    }
    return 0;
}

// --- reading the rules, once, at load ---

[[noreturn]] void refuse(const char* what, const char* at) {
    Line line;
    line.add("fault injection: cannot read TUMBLERIX_FAULTS: ");
    line.add(what);
    line.add(" at \"");
    line.add(at);
    line.add("\"\n");
    (void)!syscall(SYS_write, 2, line.text, line.length);
    _exit(125);
}

bool startsWith(const char* s, const char* prefix, const char* end) {
    size_t n = strlen(prefix);
    return static_cast<size_t>(end - s) >= n && strncmp(s, prefix, n) == 0;
}

uint64_t number(const char*& s, const char* end, const char* whole) {
    if (s >= end || *s < '0' || *s > '9') {
        refuse("a number expected", whole);
    }
    uint64_t n = 0;
    while (s < end && *s >= '0' && *s <= '9') {
        n = n * 10 + static_cast<uint64_t>(*s++ - '0');
    }
    return n;
}

Point point(const char* s, const char* end, const char* whole) {
    Point p;
    p.set = true;
    if (s < end && *s == '#') {
        ++s;
        p.value = number(s, end, whole);
        return p;
    }
    p.isTime = true;
    p.value = number(s, end, whole);
    if (end - s == 2 && strncmp(s, "ms", 2) == 0) {
        return p;
    }
    if (end - s == 1 && *s == 's') {
        p.value *= 1000;
        return p;
    }
    refuse("#N, or a time in ms or s, expected", whole);
}

const char* trimStart(const char* s, const char* end) {
    while (s < end && (*s == ' ' || *s == '\t' || *s == '\n')) {
        ++s;
    }
    return s;
}

const char* trimEnd(const char* s, const char* end) {
    while (end > s && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n')) {
        --end;
    }
    return end;
}

void readOption(Rule& r, const char* s, const char* end, const char* whole) {
    if (end - s == 4 && strncmp(s, "once", 4) == 0) {
        r.times = 1;
    } else if (end - s == 6 && strncmp(s, "always", 6) == 0) {
    } else if (startsWith(s, "nth=", end)) {
        s += 4;
        r.from.set = true;
        r.from.isTime = false;
        r.from.value = number(s, end, whole);
        r.times = 1;
    } else if (startsWith(s, "at=", end)) {
        r.from = point(s + 3, end, whole);
        if (!r.from.isTime) {
            refuse("at= takes a time", whole);
        }
        r.times = 1;
    } else if (startsWith(s, "from=", end)) {
        r.from = point(s + 5, end, whole);
    } else if (startsWith(s, "until=", end)) {
        r.until = point(s + 6, end, whole);
    } else if (startsWith(s, "seed=", end)) {
        s += 5;
        r.seed = number(s, end, whole);
    } else if (startsWith(s, "times=", end)) {
        s += 6;
        r.times = number(s, end, whole);
    } else if (startsWith(s, "random=", end)) {
        s += 7;
        // A decimal from 0 to 1, read without the C library's locale.
        uint64_t whole_part = number(s, end, whole);
        double p = static_cast<double>(whole_part);
        if (s < end && *s == '.') {
            ++s;
            double scale = 0.1;
            while (s < end && *s >= '0' && *s <= '9') {
                p += (*s++ - '0') * scale;
                scale /= 10;
            }
        }
        if (s != end || p > 1.0) {
            refuse("random= takes a probability from 0 to 1", whole);
        }
        r.random = true;
        r.threshold = p >= 1.0 ? UINT64_MAX : static_cast<uint64_t>(p * 18446744073709551616.0);
    } else {
        refuse("unknown option", whole);
    }
    if (r.from.set && r.from.isTime) {
        anyTime = true;
    }
    if (r.until.set && r.until.isTime) {
        anyTime = true;
    }
}

void readRule(const char* s, const char* end) {
    const char* whole = s;
    if (ruleCount == kMaxRules) {
        refuse("too many rules", whole);
    }
    Rule& r = rules[ruleCount];
    const char* eq = s;
    while (eq < end && *eq != '=') {
        ++eq;
    }
    const char* nameEnd = trimEnd(s, eq);
    int call = -1;
    for (int i = 0; i < kCalls; ++i) {
        if (strlen(kCallNames[i]) == static_cast<size_t>(nameEnd - s) &&
            strncmp(kCallNames[i], s, static_cast<size_t>(nameEnd - s)) == 0) {
            call = i;
        }
    }
    if (call < 0 || eq == end) {
        refuse("<call>=<error> expected, with one of the calls named in fault_inject.cpp", whole);
    }
    r.call = static_cast<Call>(call);
    const char* e = trimStart(eq + 1, end);
    const char* eEnd = e;
    while (eEnd < end && *eEnd != ',') {
        ++eEnd;
    }
    const char* errorEnd = trimEnd(e, eEnd);
    r.errorName = nullptr;
    if (e < errorEnd && *e >= '0' && *e <= '9') {
        const char* p = e;
        r.error = static_cast<int>(number(p, errorEnd, whole));
        if (p != errorEnd) {
            refuse("an error name or number expected", whole);
        }
    } else {
        bool found = false;
        for (const auto& known : kErrors) {
            if (strlen(known.name) == static_cast<size_t>(errorEnd - e) &&
                strncmp(known.name, e, static_cast<size_t>(errorEnd - e)) == 0) {
                r.error = known.value;
                r.errorName = known.name;
                found = true;
                break;
            }
        }
        if (!found) {
            refuse("unknown error name", whole);
        }
    }
    for (const char* o = eEnd; o < end;) {
        const char* oStart = trimStart(o + 1, end);
        const char* oEnd = oStart;
        while (oEnd < end && *oEnd != ',') {
            ++oEnd;
        }
        readOption(r, oStart, trimEnd(oStart, oEnd), whole);
        o = oEnd;
    }
    armed[r.call] = true;
    ++ruleCount;
}

__attribute__((constructor)) void load() {
#define FAULT_RESOLVE(name) \
    real_##name = reinterpret_cast<decltype(real_##name)>(dlsym(RTLD_NEXT, #name));
    FAULT_CALLS(FAULT_RESOLVE)
#undef FAULT_RESOLVE
    startNs = nowNs();
    if (const char* path = getenv("TUMBLERIX_FAULTS_LOG"); path != nullptr && *path != '\0') {
        logFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    const char* rules = getenv("TUMBLERIX_FAULTS");
    if (rules == nullptr) {
        return;
    }
    const char* end = rules + strlen(rules);
    for (const char* s = rules; s < end;) {
        const char* ruleEnd = s;
        while (ruleEnd < end && *ruleEnd != ';') {
            ++ruleEnd;
        }
        const char* start = trimStart(s, ruleEnd);
        if (start < ruleEnd) {
            readRule(start, trimEnd(start, ruleEnd));
        }
        s = ruleEnd < end ? ruleEnd + 1 : end;
    }
}

// A real function that a call made before load() still finds.
template <typename F>
F resolved(F& real, const char* name) {
    if (real == nullptr) {
        real = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    }
    return real;
}

#define REAL(name) resolved(real_##name, #name)

// The usual way: -1 and errno.
#define FAIL_ERRNO(name, failed)       \
    if (int error = fault(k_##name)) { \
        errno = error;                 \
        return failed;                 \
    }

// The pthread_ way: the error is the result.
#define FAIL_RESULT(name)              \
    if (int error = fault(k_##name)) { \
        return error;                  \
    }

}  // namespace

extern "C" {

// --- threads ---

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) noexcept {
    FAIL_RESULT(pthread_create)
    return REAL(pthread_create)(thread, attr, start, arg);
}
int pthread_attr_init(pthread_attr_t* attr) noexcept {
    FAIL_RESULT(pthread_attr_init)
    return REAL(pthread_attr_init)(attr);
}
int pthread_attr_setstacksize(pthread_attr_t* attr, size_t size) noexcept {
    FAIL_RESULT(pthread_attr_setstacksize)
    return REAL(pthread_attr_setstacksize)(attr, size);
}
int pthread_attr_setschedpolicy(pthread_attr_t* attr, int policy) noexcept {
    FAIL_RESULT(pthread_attr_setschedpolicy)
    return REAL(pthread_attr_setschedpolicy)(attr, policy);
}
int pthread_attr_setschedparam(pthread_attr_t* attr, const struct sched_param* param) noexcept {
    FAIL_RESULT(pthread_attr_setschedparam)
    return REAL(pthread_attr_setschedparam)(attr, param);
}
int pthread_attr_setinheritsched(pthread_attr_t* attr, int inherit) noexcept {
    FAIL_RESULT(pthread_attr_setinheritsched)
    return REAL(pthread_attr_setinheritsched)(attr, inherit);
}
int pthread_attr_destroy(pthread_attr_t* attr) noexcept {
    FAIL_RESULT(pthread_attr_destroy)
    return REAL(pthread_attr_destroy)(attr);
}
int pthread_setschedparam(pthread_t thread, int policy, const struct sched_param* param) noexcept {
    FAIL_RESULT(pthread_setschedparam)
    return REAL(pthread_setschedparam)(thread, policy, param);
}
int pthread_detach(pthread_t thread) noexcept {
    FAIL_RESULT(pthread_detach)
    return REAL(pthread_detach)(thread);
}
int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) noexcept {
    FAIL_RESULT(pthread_sigmask)
    return REAL(pthread_sigmask)(how, set, old);
}
int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    FAIL_RESULT(pthread_mutex_lock)
    return REAL(pthread_mutex_lock)(mutex);
}

// --- scheduling ---

int sched_get_priority_min(int policy) noexcept {
    FAIL_ERRNO(sched_get_priority_min, -1)
    return REAL(sched_get_priority_min)(policy);
}
int sched_get_priority_max(int policy) noexcept {
    FAIL_ERRNO(sched_get_priority_max, -1)
    return REAL(sched_get_priority_max)(policy);
}
int sched_yield() noexcept {
    FAIL_ERRNO(sched_yield, -1)
    return REAL(sched_yield)();
}

// --- semaphores ---

int sem_init(sem_t* sem, int shared, unsigned value) noexcept {
    FAIL_ERRNO(sem_init, -1)
    return REAL(sem_init)(sem, shared, value);
}
int sem_destroy(sem_t* sem) noexcept {
    FAIL_ERRNO(sem_destroy, -1)
    return REAL(sem_destroy)(sem);
}
int sem_wait(sem_t* sem) {
    FAIL_ERRNO(sem_wait, -1)
    return REAL(sem_wait)(sem);
}
int sem_trywait(sem_t* sem) noexcept {
    FAIL_ERRNO(sem_trywait, -1)
    return REAL(sem_trywait)(sem);
}
int sem_timedwait(sem_t* sem, const struct timespec* deadline) {
    FAIL_ERRNO(sem_timedwait, -1)
    return REAL(sem_timedwait)(sem, deadline);
}
int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* deadline) {
    FAIL_ERRNO(sem_clockwait, -1)
    return REAL(sem_clockwait)(sem, clock, deadline);
}
int sem_post(sem_t* sem) noexcept {
    FAIL_ERRNO(sem_post, -1)
    return REAL(sem_post)(sem);
}

// --- clocks and sleep ---

int clock_gettime(clockid_t clock, struct timespec* tp) noexcept {
    FAIL_ERRNO(clock_gettime, -1)
    return REAL(clock_gettime)(clock, tp);
}
int clock_getres(clockid_t clock, struct timespec* res) noexcept {
    FAIL_ERRNO(clock_getres, -1)
    return REAL(clock_getres)(clock, res);
}
int nanosleep(const struct timespec* request, struct timespec* rem) {
    if (int error = fault(k_nanosleep)) {
        if (error == EINTR && rem != nullptr && request != nullptr) {
            *rem = *request;
        }
        errno = error;
        return -1;
    }
    return REAL(nanosleep)(request, rem);
}
unsigned sleep(unsigned seconds) {
    if (int error = fault(k_sleep)) {
        errno = error;
        return seconds;
    }
    return REAL(sleep)(seconds);
}

// --- timers and signals ---

int timer_create(clockid_t clock, struct sigevent* event, timer_t* timer) noexcept {
    FAIL_ERRNO(timer_create, -1)
    return REAL(timer_create)(clock, event, timer);
}
int timer_settime(timer_t timer, int flags, const struct itimerspec* value,
                  struct itimerspec* old) noexcept {
    FAIL_ERRNO(timer_settime, -1)
    return REAL(timer_settime)(timer, flags, value, old);
}
int timer_delete(timer_t timer) noexcept {
    FAIL_ERRNO(timer_delete, -1)
    return REAL(timer_delete)(timer);
}
int sigemptyset(sigset_t* set) noexcept {
    FAIL_ERRNO(sigemptyset, -1)
    return REAL(sigemptyset)(set);
}
int sigaddset(sigset_t* set, int signo) noexcept {
    FAIL_ERRNO(sigaddset, -1)
    return REAL(sigaddset)(set, signo);
}
int sigwaitinfo(const sigset_t* set, siginfo_t* info) {
    FAIL_ERRNO(sigwaitinfo, -1)
    return REAL(sigwaitinfo)(set, info);
}
sighandler_t signal(int signo, sighandler_t handler) noexcept {
    FAIL_ERRNO(signal, SIG_ERR)
    return REAL(signal)(signo, handler);
}
int sigaction(int signo, const struct sigaction* action, struct sigaction* old) noexcept {
    FAIL_ERRNO(sigaction, -1)
    return REAL(sigaction)(signo, action, old);
}

// --- sockets ---

int socket(int domain, int type, int protocol) noexcept {
    FAIL_ERRNO(socket, -1)
    return REAL(socket)(domain, type, protocol);
}
int bind(int fd, const struct sockaddr* address, socklen_t length) noexcept {
    FAIL_ERRNO(bind, -1)
    return REAL(bind)(fd, address, length);
}
ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const struct sockaddr* to,
               socklen_t toLength) {
    FAIL_ERRNO(sendto, -1)
    return REAL(sendto)(fd, buffer, length, flags, to, toLength);
}
ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, struct sockaddr* from,
                 socklen_t* fromLength) {
    FAIL_ERRNO(recvfrom, -1)
    return REAL(recvfrom)(fd, buffer, length, flags, from, fromLength);
}
ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    FAIL_ERRNO(recv, -1)
    return REAL(recv)(fd, buffer, length, flags);
}
int getsockname(int fd, struct sockaddr* address, socklen_t* length) noexcept {
    FAIL_ERRNO(getsockname, -1)
    return REAL(getsockname)(fd, address, length);
}
int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept {
    FAIL_ERRNO(setsockopt, -1)
    return REAL(setsockopt)(fd, level, name, value, length);
}
int close(int fd) {
    if (int error = fault(k_close)) {
        REAL(close)(fd);
        errno = error;
        return -1;
    }
    return REAL(close)(fd);
}
int poll(struct pollfd* fds, nfds_t count, int timeout) {
    FAIL_ERRNO(poll, -1)
    return REAL(poll)(fds, count, timeout);
}
int select(int count, fd_set* read, fd_set* write, fd_set* except, struct timeval* timeout) {
    FAIL_ERRNO(select, -1)
    return REAL(select)(count, read, write, except, timeout);
}

// --- addresses ---

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
    if (int error = fault(k_getaddrinfo)) {
        if (error > 0) {  // an errno: the system failed under the resolver
            errno = error;
            return EAI_SYSTEM;
        }
        return error;
    }
    return REAL(getaddrinfo)(node, service, hints, result);
}
struct hostent* gethostbyname(const char* name) {
    if (int error = fault(k_gethostbyname)) {
        h_errno = error;
        return nullptr;
    }
    return REAL(gethostbyname)(name);
}
int inet_aton(const char* text, struct in_addr* address) noexcept {
    if (fault(k_inet_aton) != 0) {
        return 0;
    }
    return REAL(inet_aton)(text, address);
}
const char* inet_ntop(int family, const void* address, char* text, socklen_t size) noexcept {
    FAIL_ERRNO(inet_ntop, nullptr)
    return REAL(inet_ntop)(family, address, text, size);
}

// --- console and files ---

ssize_t write(int fd, const void* buffer, size_t length) {
    FAIL_ERRNO(write, -1)
    return REAL(write)(fd, buffer, length);
}
int isatty(int fd) noexcept {
    FAIL_ERRNO(isatty, 0)
    return REAL(isatty)(fd);
}
int setvbuf(FILE* stream, char* buffer, int mode, size_t size) noexcept {
    FAIL_ERRNO(setvbuf, EOF)
    return REAL(setvbuf)(stream, buffer, mode, size);
}
FILE* fopen(const char* path, const char* mode) {
    FAIL_ERRNO(fopen, nullptr)
    return REAL(fopen)(path, mode);
}
size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
    FAIL_ERRNO(fread, 0)
    return REAL(fread)(buffer, size, count, stream);
}
size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    FAIL_ERRNO(fwrite, 0)
    return REAL(fwrite)(buffer, size, count, stream);
}
int fflush(FILE* stream) {
    FAIL_ERRNO(fflush, EOF)
    return REAL(fflush)(stream);
}
int fclose(FILE* stream) {
    if (int error = fault(k_fclose)) {
        REAL(fclose)(stream);
        errno = error;
        return EOF;
    }
    return REAL(fclose)(stream);
}

// --- stop signals ---

int sigwait(const sigset_t* set, int* signo) {
    FAIL_RESULT(sigwait)
    return REAL(sigwait)(set, signo);
}
int raise(int signo) noexcept {
    FAIL_ERRNO(raise, -1)
    return REAL(raise)(signo);
}
int pipe(int fds[2]) noexcept {
    FAIL_ERRNO(pipe, -1)
    return REAL(pipe)(fds);
}
int fcntl(int fd, int command, ...) {
    FAIL_ERRNO(fcntl, -1)
    va_list rest;
    va_start(rest, command);
    void* argument = va_arg(rest, void*);  // an int or a pointer: passed on as it came
    va_end(rest);
    return REAL(fcntl)(fd, command, argument);
}

// --- memory ---

void* malloc(size_t size) noexcept {
    if (fault(k_malloc) != 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    if (fault(k_calloc) != 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

}  // extern "C"
