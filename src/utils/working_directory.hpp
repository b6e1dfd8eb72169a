// The working directory, kept between records, and paths relative to it.
#pragma once

#include "compat.hpp"

#include <atomic>
#include <string>
#include <string_view>

namespace pemu {

// The file part of a record's "path": the file name relative to the working
// directory `cwd` when the directory leads it (whole components; redundant
// separators do not count), else the file name as it is. An empty `cwd` means
// unknown.
std::string relative_file(std::string_view cwd, std::string_view filename);

// Reading the working directory takes a system call, a quarter of the cost of a
// record, so it is kept between records. The interpreter announces every change
// it makes (os.chdir, os.fchdir) with an audit event before the change happens;
// the kept directory is read again after each one. A change is in flight from
// its announcement until the announcing thread's next profile event, and the
// directory is read afresh at every record meanwhile. Changes the interpreter
// never sees (C code calling chdir itself, ctypes included; the directory or a
// parent renamed) are picked up when the kept value expires, within 10 ms.
namespace working_directory {

// Starts watching the announcements, once per process; until it succeeds every
// read is a fresh one. Needs the interpreter lock.
void watch() noexcept;
// The directory as getcwd gives it; empty when it cannot be read (deleted, too
// long). Valid until the next call. `serial` changes exactly when the text does,
// so that what is made from one text can be told valid by comparing a number.
// Needs the interpreter lock.
struct Reading {
    std::string_view path;
    uint64_t serial;
};
Reading read();
// Whether a change is in flight, and the profile hook's report that `thread`
// goes on (so any change it announced is done).
extern std::atomic<bool> g_changes_in_flight;
void settle(PyThreadState* thread) noexcept;
inline void on_event() noexcept {
    if (g_changes_in_flight.load(std::memory_order_relaxed)) settle(PyThreadState_Get());
}

}  // namespace working_directory

}  // namespace pemu
