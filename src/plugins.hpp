// Framework plugins: the entries the companion package supplies as data, loaded
// into processors filed by the code name they watch.
#pragma once

#include "event.hpp"
#include "filters.hpp"
#include "serializer_bridge.hpp"
#include "utils/utils.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pemu {

struct PluginProcessor {
    Finder path_fragment;                // must occur in the code's file name
    std::string call_type;               // record "type" of a call event
    std::string return_type;             // record "type" of a return event
    std::optional<std::string> subtype;  // copied into records when present
    Ref call;                            // filter callback, or empty
    Ref process;                         // callback completing the record, or empty
    bool on_call = true;                 // reacts to calls ("events" names "call", or has no list)
    bool on_return = true;               // reacts to returns
    Ref context;                         // dict shared by the processors of one entry
    // Frame address -> identifier of this processor's record of the frame's call.
    // Like the frame records' identifiers, an entry holds its frame (so the
    // address cannot pass to another frame) and ends at the frame's return.
    std::unordered_map<uintptr_t, CallFrame> plugin_frame_ids;
};

// Looked up by a code name viewed in place: no text is built per event.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};
using PluginMap =
    std::unordered_map<std::string, std::vector<PluginProcessor>, NameHash, std::equal_to<>>;

// A record produced by a processor: its type and its encoded data dict.
struct PluginRecord {
    std::string type;
    Bytes bytes;
};

// Applies one processor to an event filed under its code name: nothing when it
// does not apply, else its record. The event's thread state is set; its call
// frames are the recorded calls before this event. Throws PyErrOccurred when a
// callback or the serializer fails. `ids_mutex` guards the processor's
// identifier map (native data only under it). The record is written under the
// profiler's `settings` (null: the encoder's defaults).
std::optional<PluginRecord> apply_processor(PluginProcessor& processor, std::mutex& ids_mutex,
                                            const Event& event, bool lightweight_repr,
                                            const SerializerSettings& settings);

// Fetches pemu.plugins.load_plugin_data(config) and turns its entries into
// processors grouped by code name, in load order. Throws PyErrOccurred for a
// fault in the data and InternalError when the companion breaks its contract.
PluginMap load_plugins(PyObject* config);

// Calls `visit` on every Python object the processors hold (for the cycle GC).
int traverse_plugins(const PluginMap& plugins, visitproc visit, void* arg);

}  // namespace pemu
