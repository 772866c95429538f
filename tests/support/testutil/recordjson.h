// Test helpers for records: write a record in the compact or the indented
// form, read one from a text, make a time from its RFC 3339 text. A failure
// is reported as a test failure where it happens.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "keelkit/json/json.h"
#include "keelkit/utils/time.h"

namespace testutil {

template <class T>
std::string Compact(const T& v) {
    auto r = keelkit::json::Marshal(v);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

template <class T>
std::string Indented(const T& v) {
    auto r = keelkit::json::WriteByteStream(v);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
}

template <class T>
T Read(std::string_view text) {
    T v{};
    keelkit::Error err = keelkit::json::ReadString(&v, text);
    EXPECT_FALSE(err) << err.Text();
    return v;
}

inline keelkit::utils::Time At(std::string_view rfc3339) {
    auto r = keelkit::utils::Time::ParseRFC3339(rfc3339);
    EXPECT_FALSE(r.err) << rfc3339;
    return r.value;
}

}  // namespace testutil
