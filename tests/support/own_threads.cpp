/*
 * Inspects this process's threads through /proc/self/task. own_threads lists each thread with its
 * comm name. The other functions count threads by that name, poll until the count reaches a
 * target, or add up one thread's context-switch counters.
 */
#include "support/own_threads.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

namespace vc::test {

std::vector<OwnThread> own_threads() {
    std::vector<OwnThread> threads;
    // Throws when /proc cannot be read: no thread at all would pass every check for none.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        // A thread that exits between the listing and the read yields no line and is left out.
        if (std::getline(comm, name)) threads.push_back({entry.path(), std::move(name)});
    }
    return threads;
}

long threads_named(const std::string& name) {
    const auto threads = own_threads();
    // Names must match exactly. Linux cuts comm to 15 characters, so a longer name is never
    // counted.
    return std::ranges::count(threads, name, &OwnThread::name);
}

bool threads_named_come_to(const std::string& name, long count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every millisecond. It returns true as soon as the count matches once, even if the
    // count changes again right after.
    while (threads_named(name) != count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

long long context_switches(const OwnThread& thread, Switches which) {
    std::ifstream status(thread.task / "status");
    // The total stays 0 when the status file cannot be read, for example once the thread has
    // exited.
    long long total = 0;
    const char* counted = which == Switches::all ? "ctxt_switches:" : "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.find(counted) != std::string::npos) total += std::stoll(line.substr(line.find(':') + 1));
    return total;
}

}  // namespace vc::test
