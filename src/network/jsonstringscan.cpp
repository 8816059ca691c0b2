#include "jsonstringscan.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZIROVA_JSON_SCAN_AVX2 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

template<bool StopAtQuestionMark>
bool isPlain(char byte)
{
    const auto value = uint8_t(byte);
    return value >= 0x20 && value <= 0x7f && value != '"' && value != '\\' && (!StopAtQuestionMark || value != '?');
}

#ifdef ZIROVA_JSON_SCAN_AVX2
bool hasAvx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// Lanes of the 32 bytes at data that are not plain, as a bit mask. As signed bytes, everything
// from 0x80 up is below 0x20 too. With StopAtQuestionMark, a question mark counts as not plain.
template<bool StopAtQuestionMark>
__attribute__((target("avx2"))) unsigned notPlainMask(const char* data)
{
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    __m256i special = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), bytes),
        _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')),
            _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'))));
    if constexpr (StopAtQuestionMark) {
        special = _mm256_or_si256(special, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('?')));
    }
    return unsigned(_mm256_movemask_epi8(special));
}

// Scans (and, with out, copies) whole 32-byte blocks of plain bytes; returns where it stopped:
// at the first byte that is not plain, or before the last block that does not fit.
template<bool StopAtQuestionMark>
__attribute__((target("avx2"))) qsizetype scanBlocks(
    const char* data, qsizetype from, qsizetype size, char* out)
{
    qsizetype index = from;
    for (; index + 32 <= size; index += 32) {
        if (const unsigned mask = notPlainMask<StopAtQuestionMark>(data + index)) {
            const qsizetype plain = __builtin_ctz(mask);
            if (out) {
                std::memcpy(out + (index - from), data + index, size_t(plain));
            }
            return index + plain;
        }
        if (out) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (index - from)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + index)));
        }
    }
    return index;
}

// Lanes of the 32 bytes at data that hold a quote or a backslash, as a bit mask.
__attribute__((target("avx2"))) unsigned quoteOrBackslashMask(const char* data)
{
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    return unsigned(_mm256_movemask_epi8(_mm256_or_si256(
        _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')))));
}

// Whole 32-byte blocks, two at a time while they last; where it stopped as above.
__attribute__((target("avx2"))) qsizetype quoteOrBackslashBlocks(const char* data, qsizetype index, qsizetype size)
{
    for (; index + 64 <= size; index += 64) {
        const uint64_t mask
            = uint64_t(quoteOrBackslashMask(data + index)) | uint64_t(quoteOrBackslashMask(data + index + 32)) << 32;
        if (mask != 0) {
            return index + __builtin_ctzll(mask);
        }
    }
    for (; index + 32 <= size; index += 32) {
        if (const unsigned mask = quoteOrBackslashMask(data + index)) {
            return index + __builtin_ctz(mask);
        }
    }
    return index;
}

// The same with AVX-512BW, 64 bytes a step: the comparisons go straight into mask registers,
// about half the work per byte of the 32-byte steps, on the longest texts of every message.
// (The search for quotes alone is as fast as memory already, two 32-byte blocks a step.)
bool hasAvx512()
{
    static const bool supported = __builtin_cpu_supports("avx512bw");
    return supported;
}

template<bool StopAtQuestionMark>
__attribute__((target("avx512f,avx512bw"))) qsizetype scanWideBlocks(
    const char* data, qsizetype from, qsizetype size, char* out)
{
    qsizetype index = from;
    for (; index + 64 <= size; index += 64) {
        const __m512i bytes = _mm512_loadu_si512(data + index);
        // As signed bytes, everything from 0x80 up is below 0x20 too.
        __mmask64 special = _mm512_cmplt_epi8_mask(bytes, _mm512_set1_epi8(0x20))
            | _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"'))
            | _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\'));
        if constexpr (StopAtQuestionMark) {
            special |= _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('?'));
        }
        if (special != 0) {
            const qsizetype plain = qsizetype(__builtin_ctzll(special));
            if (out) {
                std::memcpy(out + (index - from), data + index, size_t(plain));
            }
            return index + plain;
        }
        if (out) {
            _mm512_storeu_si512(out + (index - from), bytes);
        }
    }
    return index;
}
#endif

#ifdef __SSE2__
// The same, 16 bytes a step, for what is left (or where AVX2 is not there).
template<bool StopAtQuestionMark>
qsizetype scanNarrowBlocks(const char* data, qsizetype from, qsizetype index, qsizetype size, char* out)
{
    for (; index + 16 <= size; index += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index));
        __m128i special = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
            _mm_or_si128(
                _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
        if constexpr (StopAtQuestionMark) {
            special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('?')));
        }
        if (const unsigned mask = unsigned(_mm_movemask_epi8(special))) {
            const qsizetype plain = __builtin_ctz(mask);
            if (out) {
                std::memcpy(out + (index - from), data + index, size_t(plain));
            }
            return index + plain;
        }
        if (out) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (index - from)), bytes);
        }
    }
    return index;
}
#endif

template<bool StopAtQuestionMark>
qsizetype scan(const char* data, qsizetype from, qsizetype size, char* out)
{
    qsizetype index = from;
#ifdef ZIROVA_JSON_SCAN_AVX2
    if (hasAvx512()) {
        index = scanWideBlocks<StopAtQuestionMark>(data, from, size, out);
        if (index + 64 <= size) {
            return index;
        }
    }
    if (hasAvx2()) {
        index = scanBlocks<StopAtQuestionMark>(data, index, size, out ? out + (index - from) : nullptr);
        if (index + 32 <= size) {
            return index;
        }
    }
#endif
#ifdef __SSE2__
    index = scanNarrowBlocks<StopAtQuestionMark>(data, from, index, size, out);
    if (index + 16 <= size) {
        return index;
    }
#endif
    for (; index < size && isPlain<StopAtQuestionMark>(data[index]); ++index) {
        if (out) {
            out[index - from] = data[index];
        }
    }
    return index;
}

} // namespace

qsizetype JsonStringScan::firstNotPlain(const char* data, qsizetype from, qsizetype size)
{
    return scan<false>(data, from, size, nullptr);
}

qsizetype JsonStringScan::copyPlain(const char* data, qsizetype from, qsizetype size, char* out)
{
    return scan<false>(data, from, size, out);
}

qsizetype JsonStringScan::copyPlainBeforeQuestionMark(const char* data, qsizetype from, qsizetype size, char* out)
{
    return scan<true>(data, from, size, out);
}

qsizetype JsonStringScan::firstQuoteOrBackslash(const char* data, qsizetype from, qsizetype size)
{
    qsizetype index = from;
#ifdef ZIROVA_JSON_SCAN_AVX2
    if (hasAvx2()) {
        index = quoteOrBackslashBlocks(data, from, size);
        if (index + 32 <= size) {
            return index;
        }
    }
#endif
#ifdef __SSE2__
    for (; index + 16 <= size; index += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index));
        const int mask = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
        if (mask != 0) {
            return index + __builtin_ctz(unsigned(mask));
        }
    }
#endif
    // Never a search to the string's end from every escape: a text of many escapes stays linear.
    for (; index < size && data[index] != '"' && data[index] != '\\'; ++index) { }
    return index;
}

bool JsonStringScan::isShortEscape(char letter)
{
    switch (letter) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
        return true;
    default:
        return false;
    }
}
