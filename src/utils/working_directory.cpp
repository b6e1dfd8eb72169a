#include "utils/working_directory.hpp"

#include "utils/errors.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

namespace pemu {

namespace {

// Splits a path into its components, skipping empty ones (redundant
// separators) and "." ones, so that "/srv//app/./x" and "/srv/app/x" compare equal.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::string relative_file(std::string_view cwd, std::string_view filename) {
    // Only an absolute file name can lie under the (absolute) working directory.
    if (!cwd.empty() && !filename.empty() && filename[0] == '/' && cwd[0] == '/') {
        std::vector<std::string_view> dir = path_components(cwd);
        std::vector<std::string_view> file = path_components(filename);
        if (dir.size() <= file.size() && std::equal(dir.begin(), dir.end(), file.begin())) {
            std::string path;
            for (size_t i = dir.size(); i < file.size(); ++i) {
                if (i > dir.size()) path += '/';
                path += file[i];
            }
            return path;
        }
    }
    return std::string(filename);
}

// The kept value is read and written only by the profile hook, under the
// interpreter lock. The announcements can also come from a subinterpreter with
// a lock of its own (the working directory is the whole process's), so what
// they touch is atomic or under its own mutex.

namespace working_directory {

std::atomic<bool> g_changes_in_flight{false};

namespace {

constexpr int64_t kExpiryNs = 10'000'000;

std::atomic<bool> g_watching{false};
std::atomic<uint64_t> g_generation{0};  // bumped by every announced or settled change
std::mutex g_announcers_mutex;
std::vector<PyThreadState*> g_announcers;

// The last text read, in whichever way, and its serial (0: none read yet).
struct Current {
    std::string value;
    uint64_t serial = 0;
};
Current g_current;

// When the kept text was read, for reads that may reuse it.
struct Kept {
    uint64_t generation = 0;
    int64_t read_at = 0;
    bool valid = false;
};
Kept g_kept;

int64_t coarse_now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void announce(PyThreadState* thread) {
    std::lock_guard<std::mutex> lock(g_announcers_mutex);
    // Once per thread: a thread that is not traced never settles, and its
    // changes must not pile up.
    if (std::find(g_announcers.begin(), g_announcers.end(), thread) == g_announcers.end()) {
        g_announcers.push_back(thread);
    }
    g_generation.fetch_add(1);
    g_changes_in_flight.store(true);
}

int audit_hook(const char* event, PyObject*, void*) noexcept {
    std::string_view name(event);
    if (name == "pemu.watch_working_directory") {
        g_watching.store(true);
    } else if (name == "os.chdir") {  // os.fchdir announces itself so too
        try {
            announce(PyThreadState_Get());
        } catch (...) {
            // No memory to note the thread: nothing may be kept from now on.
            g_watching.store(false);
        }
    }
    return 0;
}

void read_fresh() {
    char buffer[PATH_MAX];
    std::string_view now = getcwd(buffer, sizeof buffer) == nullptr ? "" : buffer;
    if (g_current.serial != 0 && now == g_current.value) return;
    g_current.value.assign(now);
    ++g_current.serial;
}

}  // namespace

void watch() noexcept {
    assert_interpreter_lock();
    static bool tried = false;
    if (tried) return;
    tried = true;
    // Another audit hook may veto ours silently: the hook proves it is in place
    // by seeing an event of its own.
    if (PySys_AddAuditHook(audit_hook, nullptr) != 0 ||
        PySys_Audit("pemu.watch_working_directory", nullptr) != 0) {
        PyErr_Clear();
    }
}

void settle(PyThreadState* thread) noexcept {
    std::lock_guard<std::mutex> lock(g_announcers_mutex);
    auto found = std::find(g_announcers.begin(), g_announcers.end(), thread);
    if (found == g_announcers.end()) return;
    g_announcers.erase(found);
    g_generation.fetch_add(1);
    g_changes_in_flight.store(!g_announcers.empty());
}

Reading read() {
    assert_interpreter_lock();
    if (!g_watching.load() || g_changes_in_flight.load()) {
        read_fresh();
        g_kept.valid = false;
    } else {
        uint64_t generation = g_generation.load();
        int64_t now = coarse_now();
        if (!g_kept.valid || g_kept.generation != generation || now - g_kept.read_at >= kExpiryNs) {
            read_fresh();
            g_kept.generation = generation;
            g_kept.read_at = now;
            g_kept.valid = true;
        }
    }
    return {g_current.value, g_current.serial};
}

}  // namespace working_directory

}  // namespace pemu
