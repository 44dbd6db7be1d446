// One comparison of two JSON values for the tests of both JSON readers.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

namespace teste_json {

// Equal values of equal types all the way down; floats bit for bit, so
// that -0.0 and 0.0 differ.
inline ::testing::AssertionResult identicos(const nlohmann::json& a, const nlohmann::json& b,
                                            const std::string& onde = "/") {
    using nlohmann::json;
    // Types are compared first because nlohmann's operator== treats an integer and a float of the
    // same value as equal, and number_integer and number_unsigned are separate types; here 1 and
    // 1.0, or -0.0 and 0.0, must fail.
    if (a.type() != b.type())
        return ::testing::AssertionFailure() << onde << ": " << a.type_name() << " " << a.dump() << " vs "
                                             << b.type_name() << " " << b.dump();
    switch (a.type()) {
        case json::value_t::object: {
            if (a.size() != b.size()) return ::testing::AssertionFailure() << onde << ": sizes";
            // Objects are walked in step; nlohmann::json keeps object keys sorted, so equal sizes
            // plus equal keys at each step mean the same key set.
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
                if (i.key() != j.key()) return ::testing::AssertionFailure() << onde << ": key " << i.key();
                // The path grows by one level per call, e.g. "/" then "/a/" then "/a/0/", so a
                // failure names where it happened.
                if (auto r = identicos(i.value(), j.value(), onde + i.key() + "/"); !r) return r;
            }
            return ::testing::AssertionSuccess();
        }
        case json::value_t::array: {
            if (a.size() != b.size()) return ::testing::AssertionFailure() << onde << ": sizes";
            for (std::size_t i = 0; i < a.size(); ++i)
                if (auto r = identicos(a[i], b[i], onde + std::to_string(i) + "/"); !r) return r;
            return ::testing::AssertionSuccess();
        }
        case json::value_t::number_float: {
            const double x = a.get<double>(), y = b.get<double>();
            // Bytes are compared rather than using ==: -0.0 == 0.0 is true but their bits differ,
            // and a NaN matches a NaN with the same bits although NaN != NaN.
            if (std::memcmp(&x, &y, sizeof x) != 0)
                return ::testing::AssertionFailure() << onde << ": " << x << " vs " << y;
            return ::testing::AssertionSuccess();
        }
        default:
            if (a != b) return ::testing::AssertionFailure() << onde << ": " << a.dump() << " vs " << b.dump();
            return ::testing::AssertionSuccess();
    }
}

}  // namespace teste_json
