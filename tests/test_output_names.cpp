// The stored output names' format, from a table: what is read, what is
// refused, and that what is written reads back the same.

#include "settings/OutputNames.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

// Runs parseOutputNames, formatOutputNames and namesStillHeld over tables of input and expected
// result. The first test also sends names through the formatter and back through the parser; the
// second keeps a name where its track's number equals the saved one and empties it elsewhere.
TEST(OutputNames, ReadsEightNamesAndRefusesAnythingElse)
{
    const TOutputNames some{"alsa_output.usb-1", "", "rig_out3", "", "", "", "", "x y"};
    // The s suffix on the literals matters: without it a string would end at its first zero byte
    // and the embedded names would be lost.
    const struct {
        const char* what;
        std::string bytes;
        std::optional<TOutputNames> expected;
    } cases[] = {
        {"eight names, empty ones kept", "alsa_output.usb-1\0\0rig_out3\0\0\0\0\0x y\0\0"s, some},
        {"eight empty names", "\0\0\0\0\0\0\0\0\0"s, TOutputNames{}},
        {"nothing at all", "", std::nullopt},
        {"no terminator for the list", "a\0b\0c\0d\0e\0f\0g\0h\0"s, std::nullopt},
        {"seven names", "a\0b\0c\0d\0e\0f\0g\0\0"s, std::nullopt},
        {"nine names", "a\0b\0c\0d\0e\0f\0g\0h\0i\0\0"s, std::nullopt},
        {"a last name without its own end", "a\0b\0c\0d\0e\0f\0g\0h"s, std::nullopt},
        {"one string, as another program might write", "rig_out1\0\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseOutputNames(c.bytes), c.expected);
    }
    EXPECT_EQ(parseOutputNames(formatOutputNames(some)), some);
    // Eight empty names are nine zero bytes, one end for each name and one for the list.
    EXPECT_EQ(formatOutputNames(TOutputNames{}), "\0\0\0\0\0\0\0\0\0"s);
}

TEST(OutputNames, ANameHoldsOnlyBesideTheNumberItWasSavedWith)
{
    const TOutputNames names{"a", "b", "c", "", "e", "f", "g", "h"};
    // In the case "some changed", 5 against 6, 255 against 0 and 0 against 1 drop b, e and g.
    const TNamedNumbers savedWith{3, 5, 2, 0, 255, 0, 0, 7};
    const struct {
        const char* what;
        std::optional<TNamedNumbers> savedWith;
        std::array<std::uint8_t, 8> numbers;
        TOutputNames expected;
    } cases[] = {
        {"numbers unchanged", savedWith, {3, 5, 2, 0, 255, 0, 0, 7}, names},
        {"numbers changed by hand", savedWith, {6, 6, 6, 6, 6, 6, 6, 6}, TOutputNames{}},
        {"some changed",
         savedWith,
         {3, 6, 2, 0, 0, 0, 1, 7},
         TOutputNames{"a", "", "c", "", "", "f", "", "h"}},
        {"no numbers saved with them", std::nullopt, {3, 5, 2, 0, 255, 0, 0, 7}, TOutputNames{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(namesStillHeld(names, c.savedWith, c.numbers), c.expected);
    }
}
