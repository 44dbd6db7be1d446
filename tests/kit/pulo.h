// A test that cannot run on this machine says why and is skipped; under
// CI (the variable CI set and not "false" or "0") it fails instead, since
// the CI machine is set up for the whole suite and a skip there would
// hide what the test guards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kit {

inline bool sob_ci() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr || *ci == '\0') return false;
    const std::string v = ci;
    return v != "false" && v != "0";
}

}  // namespace kit

// Skips the running test with the reason given (a stream), or fails it
// under CI. Use it in the test body, as GTEST_SKIP.
#define ZFW_PULA_FORA_DE_CI(motivo)                                               \
    do {                                                                          \
        if (::kit::sob_ci()) GTEST_FAIL() << "cannot run under CI: " << motivo; \
        GTEST_SKIP() << motivo;                                                   \
    } while (false)
