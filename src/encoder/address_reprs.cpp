#include "encoder/address_reprs.hpp"

namespace pemu::encoder {

void AddressReprs::remember(const Key& key, std::string_view prefix, bool secret,
                            const Settings& settings) {
    // One settings' answers at a time: profilers of other settings take turns.
    if (settings_.get() != &settings) {
        clear();
        settings_ = settings.shared_from_this();
    }
    // Two ways a set, the newest first: the generators of a pipeline were
    // seen to share a set and to push each other out on every value.
    Set& set = sets_[slot(key)];
    if (!(set.ways[0].key == key)) set.ways[1] = std::move(set.ways[0]);
    Entry& entry = set.ways[0];
    entry.key = key;
    entry.held_name = Ref::borrow(key.name);
    entry.prefix.assign(prefix);
    entry.secret = secret;
}

void AddressReprs::clear() {
    for (Set& set : sets_) {
        for (Entry& entry : set.ways) entry = Entry{};
    }
    settings_.reset();
}

const PyGetSetDef* AddressReprs::find_getset(PyTypeObject* type) {
    for (const PyGetSetDef* def = type->tp_getset; def != nullptr && def->name != nullptr; ++def) {
        if (std::strcmp(def->name, "__qualname__") == 0 && def->get != nullptr) return def;
    }
    return nullptr;
}

}  // namespace pemu::encoder
