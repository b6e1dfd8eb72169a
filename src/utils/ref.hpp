// Owned references: the only place in the code base that touches reference counts.
#pragma once

#include "compat.hpp"

#include <utility>

namespace pemu {

// A Ref owns one strong reference (or nothing). It is made only through a named
// factory: Ref::steal for a new reference returned by the C API, Ref::borrow to
// take a fresh strong reference to a borrowed pointer. It is move-only; its
// destructor releases the reference, and release() hands the pointer back out.
// This is the only place in the code base that touches reference counts.
class Ref {
  public:
    Ref() noexcept = default;
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    Ref(Ref&& other) noexcept : obj_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    PyObject* get() const noexcept { return obj_; }
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    Ref copy() const noexcept { return borrow(obj_); }
    void reset(PyObject* obj = nullptr) noexcept {
        PyObject* old = std::exchange(obj_, obj);
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

  private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace pemu
