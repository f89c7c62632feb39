// Result code texts.
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace norvak::test {
namespace {

TEST(ErrorTextTest, ReturnsTheTableTextAsAStablePointer) {
    const char* first = NorvakLib_GetErrorText(0xE0000013, 200);
    EXPECT_STREQ(first, "No Instrument with this index is available");
    EXPECT_EQ(NorvakLib_GetErrorText(0xE0000013, 200), first);
    // A text exactly as long as the limit is not cut.
    EXPECT_EQ(NorvakLib_GetErrorText(0xE0000013, 42), first);
}

TEST(ErrorTextTest, CutTextsOfOneThreadShareItsArea) {
    char* cut = NorvakLib_GetErrorText(0xE0000013, 10);
    EXPECT_STREQ(cut, "No Instrum");
    char* again = NorvakLib_GetErrorText(0xE0000041, 3);
    EXPECT_EQ(again, cut);
    EXPECT_STREQ(cut, "USB");
    // GetErrorTextE cuts through the same area.
    char text[8];
    EXPECT_EQ(NorvakLib_GetErrorTextE(0xE0000005, text, 5), NORVAKLIB_E_BUFFER_SIZE);
    EXPECT_STREQ(cut, "Error");
    EXPECT_STREQ(text, "Erro");
}

// A cut made by one thread leaves the cut texts another thread holds as they were: each
// thread cuts in an area of its own, however the threads interleave.
TEST(ErrorTextTest, CutTextsOfOtherThreadsNeverChangeAThreadsText) {
    char* mine = NorvakLib_GetErrorText(0xE0000013, 10);
    ASSERT_STREQ(mine, "No Instrum");
    std::vector<std::string> torn;
    std::mutex tornMu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const uint32_t code = t % 2 == 0 ? 0xE0000041 : 0xE00000A8;
            const std::string whole = NorvakLib_GetErrorText(code, 199);
            for (int i = 0; i < 2000; ++i) {
                const uint16_t length = static_cast<uint16_t>(3 + (i + t) % 20);
                std::string got;
                if (i % 2 == 0) {
                    got = NorvakLib_GetErrorText(code, length);
                } else {
                    char text[32];
                    NorvakLib_GetErrorTextE(code, text, static_cast<uint16_t>(length + 1));
                    got = text;
                }
                if (got != whole.substr(0, length)) {
                    const std::lock_guard<std::mutex> lock(tornMu);
                    torn.push_back(got);
                }
            }
            // A thread's own area is not the first thread's.
            if (NorvakLib_GetErrorText(code, 2) == mine) {
                const std::lock_guard<std::mutex> lock(tornMu);
                torn.push_back("the first thread's area");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_THAT(torn, ::testing::IsEmpty());
    EXPECT_STREQ(mine, "No Instrum");
}

TEST(ErrorTextTest, UnknownCodeGivesTheEmptyText) {
    EXPECT_STREQ(NorvakLib_GetErrorText(5, 100), "");
    EXPECT_STREQ(NorvakLib_GetErrorText(0xFFFFFFFF, 100), "");
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(NorvakLib_GetErrorTextE(5, text, 4), NORVAKLIB_OK);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'x');
}

TEST(ErrorTextTest, EveryCodeHasItsText) {
    const struct {
        uint32_t code;
        const char* text;
    } rows[] = {
        {0, "The operation completed successfully"},
        {4, "Update process was canceled"},
        {0xE0000001, "Buffer size"},
        {0xE0000017, "Unknown instrument parameter. Use NorvakLib_GetDeviceparameter()!"},
        {0xE0000045, "Timeout (Function in use by other process)"},
        {0xE0000084, "Invalid parameter for hardware  filter"},
        {0xE000008F, "Eror during programm filter"},
        {0xE00000AA,
         "The connected instrument is not supported for firmware update by the library"},
    };
    for (const auto& row : rows) EXPECT_STREQ(NorvakLib_GetErrorText(row.code, 199), row.text);
}

struct TextECase {
    uint16_t size;
    uint32_t expected;
    const char* text;
};

class ErrorTextETest : public ::testing::TestWithParam<TextECase> {};

TEST_P(ErrorTextETest, CopiesWithinTheBuffer) {
    const TextECase c = GetParam();
    char buffer[32];
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(NorvakLib_GetErrorTextE(0xE0000001, buffer, c.size), c.expected);
    if (c.size > 0) {
        EXPECT_STREQ(buffer, c.text);
    }
    // Nothing beyond the buffer's size is touched.
    for (size_t i = c.size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0x5A) << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ErrorTextETest,
                         ::testing::Values(TextECase{12, NORVAKLIB_OK, "Buffer size"},
                                           TextECase{11, NORVAKLIB_E_BUFFER_SIZE, "Buffer siz"},
                                           TextECase{1, NORVAKLIB_E_BUFFER_SIZE, ""},
                                           TextECase{0, NORVAKLIB_E_BUFFER_SIZE, ""}));

}  // namespace
}  // namespace norvak::test
