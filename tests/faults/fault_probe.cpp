// Makes one kind of call a number of times and prints how each went, for
// the tests of the fault-injection library: "fault_probe <call> <count>"
// prints one character per call ('.' served, 'x' failed), then the error of
// the last failure as the call reports it.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const std::string call = argv[1];
    const int count = std::atoi(argv[2]);
    const int null = open("/dev/null", O_WRONLY);
    std::string marks;
    int error = 0;
    for (int i = 0; i < count; ++i) {
        int failed = 0;
        if (call == "write") {
            failed = write(null, "x", 1) < 0 ? errno : 0;
        } else if (call == "pthread_attr_init") {
            pthread_attr_t attr;
            failed = pthread_attr_init(&attr);
            if (failed == 0) {
                pthread_attr_destroy(&attr);
            }
        } else if (call == "getaddrinfo") {
            addrinfo* found = nullptr;
            int result = getaddrinfo("127.0.0.1", nullptr, nullptr, &found);
            failed = result == EAI_SYSTEM ? errno : result;
            if (result == 0) {
                freeaddrinfo(found);
            }
        } else {
            return 2;
        }
        marks += failed != 0 ? 'x' : '.';
        error = failed != 0 ? failed : error;
    }
    std::printf("%s %d\n", marks.c_str(), error);
    return 0;
}
