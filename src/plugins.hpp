// Framework plugins: the entries the companion package supplies as data, loaded
// into processors filed by the code name they watch.
#pragma once

#include "filters.hpp"
#include "utils.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pemu {

struct PluginProcessor {
    Finder path_fragment;                           // must occur in the code's file name
    std::string call_type;                          // record "type" of a call event
    std::string return_type;                        // record "type" of a return event
    std::optional<std::string> subtype;             // copied into records when present
    Ref call;                                       // filter callback, or empty
    Ref process;                                    // callback completing the record, or empty
    std::optional<std::vector<std::string>> events; // event names reacted to; all when empty
    Ref context;                                    // dict shared by the processors of one entry
    std::unordered_map<uintptr_t, std::string> plugin_frame_ids;  // frame address -> call id
};

using PluginMap = std::unordered_map<std::string, std::vector<PluginProcessor>>;

// Fetches pemu.plugins.load_plugin_data(config) and turns its entries into
// processors grouped by code name, in load order. Throws PyErrOccurred for a
// fault in the data and InternalError when the companion breaks its contract.
PluginMap load_plugins(PyObject* config);

// Calls `visit` on every Python object the processors hold (for the cycle GC).
int traverse_plugins(const PluginMap& plugins, visitproc visit, void* arg);

}  // namespace pemu
