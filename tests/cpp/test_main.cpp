// Test entry point: the helpers under test call the C API, so every test runs
// inside one embedded interpreter, set up before the first test and finalised
// after the last.
#include "utils/utils.hpp"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Py_Initialize();
    // The helpers read interned names that the extension module creates on import.
    if (!pemu::init_names()) {
        PyErr_Print();
        std::fprintf(stderr, "pemu::init_names() failed\n");
        return 2;
    }
    int status = RUN_ALL_TESTS();
    if (Py_FinalizeEx() < 0 && status == 0) status = 3;
    return status;
}
