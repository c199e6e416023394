// The one byte scan of the host store and the note check: the first byte of a text that belongs to
// a small set (a few given bytes, and optionally every control character
// or every byte from 0x80 on). The store's line search, the store's run of
// plain text bytes and the note check's run of plain string bytes are all
// this scan, each with its own set.
//
// Three ways to the same answer, chosen by the machine: 16 bytes at a time
// with SSE2 (the host), a machine word at a time (the 32-bit device, 4
// bytes), and a byte at a time for what is left after the last whole step
// (on the host only for a text shorter than 16 bytes).
// All three are compiled where the machine has them, so that a test holds
// each against the plain loop.
#ifndef COMMON_BYTE_SCAN_H
#define COMMON_BYTE_SCAN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The bytes a scan stops at. The given bytes must lie below 0x80 (the word
// step's bit trick needs it); a set with fewer than three repeats one.
struct byte_set {
    unsigned char bytes[3];
    bool controls;  // also 0x00 to 0x1f
    bool high;      // also 0x80 to 0xff

    constexpr bool has(unsigned char c) const
    {
        return c == bytes[0] || c == bytes[1] || c == bytes[2] || (controls && c < 0x20) || (high && c >= 0x80);
    }
    constexpr bool valid() const { return bytes[0] < 0x80 && bytes[1] < 0x80 && bytes[2] < 0x80; }
};

// A byte at a time: the plain loop, and the tail of the others.
template <const byte_set &set>
const char *scan_bytewise(const char *at, const char *end)
{
    while (at < end && !set.has(static_cast<unsigned char>(*at)))
        at++;
    return at;
}

// A machine word at a time, with the usual bit trick: a byte equal to c
// (below 0x80) is the one that borrows in (w ^ c) - 0x01..01, a control
// character the one that borrows in w - 0x20..20, and ~w leaves out the
// bytes from 0x80 on, which borrow in neither. A borrow can mark a byte
// wrongly only above one marked rightly, so the lowest mark is exact, and
// the lowest byte comes first in memory on a little-endian machine.
template <const byte_set &set>
const char *scan_by_words(const char *at, const char *end)
{
    static_assert(set.valid(), "the word step finds bytes below 0x80 only");
    typedef uintptr_t word;
    constexpr word ones = ~word(0) / 0xff;  // 0x01 in every byte
    constexpr word tops = ones * 0x80;      // the top bit of every byte
    for (; static_cast<size_t>(end - at) >= sizeof(word); at += sizeof(word)) {
        word w;
        memcpy(&w, at, sizeof w);  // an unaligned load, fine on both machines
        word borrows = (w ^ (ones * set.bytes[0])) - ones;
        if (set.bytes[1] != set.bytes[0])
            borrows |= (w ^ (ones * set.bytes[1])) - ones;
        if (set.bytes[2] != set.bytes[0] && set.bytes[2] != set.bytes[1])
            borrows |= (w ^ (ones * set.bytes[2])) - ones;
        if (set.controls)
            borrows |= w - ones * 0x20;
        word marks = (borrows & ~w) | (set.high ? w : 0);
        if ((marks & tops) != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return at + __builtin_ctzll(static_cast<unsigned long long>(marks & tops)) / 8;
#else
            break;  // (the word's bytes go one by one)
#endif
        }
    }
    return scan_bytewise<set>(at, end);
}

#if defined(__SSE2__)
// The bytes of v in the set, as 0xff (or at least their top bit).
template <const byte_set &set>
__m128i set_marks(__m128i v)
{
    __m128i marks = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(set.bytes[0])));
    if (set.bytes[1] != set.bytes[0])
        marks = _mm_or_si128(marks, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(set.bytes[1]))));
    if (set.bytes[2] != set.bytes[0] && set.bytes[2] != set.bytes[1])
        marks = _mm_or_si128(marks, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(set.bytes[2]))));
    if (set.controls && set.high)  // one signed comparison: below 0x20, or from 0x80 on
        marks = _mm_or_si128(marks, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    else if (set.controls)
        marks = _mm_or_si128(marks, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
    else if (set.high)
        marks = _mm_or_si128(marks, v);  // (the top bit is the byte's own)
    return marks;
}

// 32 bytes a step while they hold none of the set, then 16; the last
// bytes of a text of 16 or more go in one step of 16 that ends at its end
// (its bytes already passed are left out of the mask). Only a text shorter
// than 16 bytes goes a byte at a time.
template <const byte_set &set>
const char *scan_by_sse2(const char *at, const char *end)
{
    const char *begin = at;
    for (; end - at >= 32; at += 32) {
        __m128i low = set_marks<set>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)));
        __m128i high = set_marks<set>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16)));
        if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) {
            unsigned int found = static_cast<unsigned int>(_mm_movemask_epi8(low)) |
                                 static_cast<unsigned int>(_mm_movemask_epi8(high)) << 16;
            return at + __builtin_ctz(found);
        }
    }
    if (end - at >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        if (int found = _mm_movemask_epi8(set_marks<set>(v)); found != 0)
            return at + __builtin_ctz(static_cast<unsigned int>(found));
        at += 16;
    }
    if (at == end || end - begin < 16)
        return scan_bytewise<set>(at, end);
    unsigned int passed = static_cast<unsigned int>(16 - (end - at));  // the last step's bytes already looked at
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(end - 16));
    unsigned int found = static_cast<unsigned int>(_mm_movemask_epi8(set_marks<set>(v))) >> passed;
    return found != 0 ? at + __builtin_ctz(found) : end;
}
#endif

// The first byte of [at, end) in the set, or end: the machine's fastest way.
template <const byte_set &set>
inline const char *scan_to(const char *at, const char *end)
{
#if defined(__SSE2__)
    return scan_by_sse2<set>(at, end);
#else
    return scan_by_words<set>(at, end);
#endif
}

#endif
