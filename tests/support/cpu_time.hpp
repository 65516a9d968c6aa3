#pragma once
// CPU time of the calling thread, for checks that a piece of work stopped
// soon enough: unlike wall time it does not grow while a loaded machine
// keeps the thread waiting.

#include <chrono>
#include <ctime>

namespace testsupport {

class CpuTimer {
public:
    CpuTimer() : start_(now()) {}
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_);
    }

private:
    static std::chrono::nanoseconds now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }
    std::chrono::nanoseconds start_;
};

}  // namespace testsupport
