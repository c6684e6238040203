// Tables of schema cases for the format tests: each input is either cleaned to
// the expected value or rejected whole, and the check in place gives the same verdict.
#pragma once

#include "schema/schema.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <initializer_list>

namespace quorvel::formats::cases {

struct Case {
    const char* name;
    const char* input;
    const char* expect;  // cleaned value, or nullptr when the whole payload is dropped
};

inline void check(const schema::Schema& schema, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = boost::json::parse(c.input);
        auto got = schema.parse(input);
        EXPECT_EQ(schema.check(input), c.expect != nullptr);
        if (!c.expect) {
            EXPECT_FALSE(got.has_value()) << boost::json::serialize(*got);
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, boost::json::parse(c.expect));
        }
    }
}

}  // namespace quorvel::formats::cases
