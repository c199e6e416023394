// The byte scan's every way (SSE2 where the machine has it, a word at a
// time, a byte at a time) against the plain loop, for every kind of set,
// from every start offset, for every length up to beyond two of the widest
// steps, with a wanted byte at every position and none at all. The other
// bytes are random (the seed is printed): bytes next to the set's (0x20,
// 0x7f, 0x80) and the set's own behind the first one are where a borrow
// or a sign would go wrong.
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/byte_scan.h"

namespace {

// The sets the host layer scans for, and the other kinds of set.
constexpr byte_set line_stops{{'\n', '\\', '\0'}, false, false};
constexpr byte_set text_escapes{{'\\', 0x7f, 0x7f}, true, false};
constexpr byte_set string_stops{{'"', '\\', '\\'}, true, true};
constexpr byte_set high_and_a_byte{{'a', 'a', 'a'}, false, true};

typedef const char *(*scan)(const char *, const char *);

struct way {
    const char *name;
    scan run;
};

struct set_case {
    const char *name;
    const byte_set &set;
    std::vector<way> ways;
};

template <const byte_set &set>
set_case case_of(const char *name)
{
    std::vector<way> ways = {{"bytewise", scan_bytewise<set>}, {"by_words", scan_by_words<set>}};
#if defined(__SSE2__)
    ways.push_back({"by_sse2", scan_by_sse2<set>});
#endif
    ways.push_back({"scan_to", scan_to<set>});
    return {name, set, ways};
}

const char *plain_loop(const byte_set &set, const char *at, const char *end)
{
    for (; at != end; at++) {
        if (set.has(static_cast<unsigned char>(*at)))
            return at;
    }
    return end;
}

constexpr size_t widest_step = 32;
constexpr size_t longest = 2 * widest_step + 17;
constexpr size_t offsets = 16;

TEST(PlatformByteScan, EveryWayFindsWhatThePlainLoopFinds)
{
    const set_case cases[] = {case_of<line_stops>("line_stops"), case_of<text_escapes>("text_escapes"),
                              case_of<string_stops>("string_stops"), case_of<high_and_a_byte>("high_and_a_byte")};
    unsigned int seed = std::random_device()();
    printf("seed %u\n", seed);
    std::mt19937 random(seed);
    std::vector<char> buffer(offsets + longest + 16);
    for (const set_case &c : cases) {
        std::vector<unsigned char> in_set, out_of_set;
        for (int b = 0; b < 256; b++)
            (c.set.has(static_cast<unsigned char>(b)) ? in_set : out_of_set).push_back(static_cast<unsigned char>(b));
        // Bytes out of the set, mostly those right next to its edges.
        std::vector<unsigned char> near = {0x20, 0x21, 0x7e, 0x7f, 0x80, 0x81, 0xfe, 0xff, 'a', 'z'};
        auto other = [&] {
            unsigned char b;
            do
                b = random() % 2 ? near[random() % near.size()] : out_of_set[random() % out_of_set.size()];
            while (c.set.has(b));
            return static_cast<char>(b);
        };
        size_t pick = 0;
        for (size_t offset = 0; offset < offsets; offset++) {
            for (size_t length = 0; length <= longest; length++) {
                // position == length: none of the set in the text (one just behind it).
                for (size_t position = 0; position <= length; position++) {
                    for (char &b : buffer)
                        b = other();
                    char *text = buffer.data() + offset;
                    text[position] = static_cast<char>(in_set[pick++ % in_set.size()]);  // each in turn
                    for (size_t later = position + 1; later < length; later++) {
                        if (random() % 8 == 0)
                            text[later] = static_cast<char>(in_set[random() % in_set.size()]);
                    }
                    const char *expected = plain_loop(c.set, text, text + length);
                    ASSERT_EQ(expected, text + position);
                    for (const way &w : c.ways)
                        ASSERT_EQ(w.run(text, text + length) - text, expected - text)
                            << c.name << " " << w.name << ": offset " << offset << ", length " << length
                            << ", wanted at " << position << " (0x" << std::hex
                            << static_cast<int>(position < length ? static_cast<unsigned char>(text[position]) : 0) << ")";
                }
            }
        }
    }
}

} // namespace
