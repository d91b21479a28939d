/*
 * Exercises the dynamic library wrapper against the system maths library: one handle is opened,
 * asked for a function and a data symbol, then closed, while unknown names and null arguments must
 * give null. Two further cases capture the log around a failed open, because a missing file must
 * leave a warning and a null path must leave nothing.
 */
#include "engine/platform/dynlib.h"

#include "support/test_support.h"
#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <string>

TEST(Dynlib, LoadsALibraryAndFindsItsSymbols) {
    dynlib_t *libm = dynlib_open("libm.so.6");
    ASSERT_NE(libm, nullptr);

    // The lookup gives an untyped function pointer, so the cast has to match the C signature of
    // cos.
    auto cosine = reinterpret_cast<double (*)(double)>(dynlib_function_get(libm, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

    // signgam is a data symbol of the maths library.
    EXPECT_NE(dynlib_symbol_get(libm, "signgam"), nullptr);

    EXPECT_EQ(dynlib_function_get(libm, "holmgar_no_such_function"), nullptr);
    EXPECT_EQ(dynlib_symbol_get(libm, "holmgar_no_such_symbol"), nullptr);
    EXPECT_EQ(dynlib_function_get(libm, nullptr), nullptr);
    EXPECT_EQ(dynlib_function_get(nullptr, "cos"), nullptr);
    EXPECT_EQ(dynlib_symbol_get(nullptr, "signgam"), nullptr);

    dynlib_close(libm);
    dynlib_close(nullptr);
}

TEST(Dynlib, LoadFailureIsLoggedWithTheErrorNumber) {
    log_capture_begin();
    dynlib_t *missing = dynlib_open("/nonexistent/holmgar/libmissing.so");
    std::string log = log_capture_end();
    EXPECT_EQ(missing, nullptr);
    // 2: the file does not exist.
    EXPECT_THAT(
        log, testing::HasSubstr("[W][Dynlib] Failed to load library '/nonexistent/holmgar/libmissing.so' (error 2)"));
}

TEST(Dynlib, NullPathIsSilent) {
    log_capture_begin();
    EXPECT_EQ(dynlib_open(nullptr), nullptr);
    EXPECT_EQ(log_capture_end(), "");
}
