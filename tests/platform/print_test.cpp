#include "engine/platform/print.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <stdio_ext.h>
#include <unistd.h>

#include <string>

namespace {

// Everything written to the stream so far; the stream must allow reading.
std::string contents(FILE *stream) {
    std::string text;
    rewind(stream);
    int c;
    while ((c = fgetc(stream)) != EOF) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

TEST(Print, LinesTextsAndFormattedLines) {
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    print_line(stream, "first");
    print_text(stream, "no newline ");
    print_fline(stream, "%s %d", "formatted", 42);
    print_line(stream, "");
    EXPECT_EQ(contents(stream), "first\nno newline formatted 42\n\n");
    fclose(stream);
}

TEST(Print, NullStreamsTextsAndFormatsWriteNothing) {
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    print_text(stream, nullptr);
    print_text(nullptr, "ignored");
    print_fline(stream, nullptr);
    print_fline(nullptr, "%s", "ignored");
    EXPECT_EQ(contents(stream), "");
    fclose(stream);
}

TEST(Print, EachCallReachesTheFileAtOnce) {
    // A second stream on the same file sees what the first wrote without any close or flush of ours.
    TempDir tmp;
    const std::string path = tmp.file("out.txt");
    FILE *writer = fopen(path.c_str(), "w");
    ASSERT_NE(writer, nullptr);
    print_text(writer, "abc");
    print_fline(writer, "%d", 7);
    print_line(writer, "end");
    FILE *reader = fopen(path.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(contents(reader), "abc7\nend\n");
    fclose(reader);
    fclose(writer);
}

TEST(Print, StandardStreamsBecomeLineBuffered) {
    // Checked in a child so that the test program's own streams stay as they are.
    EXPECT_EXIT(
        {
            print_set_line_buffered();
            _exit(__flbf(stdout) && __flbf(stderr) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
