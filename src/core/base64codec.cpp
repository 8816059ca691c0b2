#include "core/base64codec.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZIROVA_BASE64_SSSE3 1
#endif

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t Invalid = 0xff;

constexpr std::array<uint8_t, 256> decodingTable()
{
    std::array<uint8_t, 256> table {};
    for (auto& entry : table) {
        entry = Invalid;
    }
    for (uint8_t index = 0; index < 64; ++index) {
        table[uint8_t(Alphabet[index])] = index;
    }
    return table;
}

constexpr std::array<uint8_t, 256> Decoding = decodingTable();

#ifdef ZIROVA_BASE64_SSSE3
// Sixteen characters (twelve bytes) a step with byte shuffles, after Wojciech Mula's and Alfred
// Klomp's published methods. Envelopes carry hundreds of kilobytes of Base64 per message, and
// the byte-at-a-time loops below were a fifth of a session's cost. The loops stop where the
// scalar code must take over: at the tail, and (when decoding) at the first character that is
// not in the alphabet, padding included, so every error is still judged by the scalar code.

bool hasSsse3()
{
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}

// The same steps on 32 characters (24 bytes) at once where AVX2 is there: each 128-bit lane
// does what the SSSE3 step does, and a permute moves the 24 bytes between the lanes.
bool hasAvx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// Encodes whole 12-byte groups while 16 input bytes can be read; returns the bytes consumed.
__attribute__((target("ssse3"))) qsizetype encodeBlocks(const uint8_t* in, qsizetype size, char* out)
{
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    qsizetype index = 0;
    for (; index + 16 <= size; index += 12) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + index));
        bytes = _mm_shuffle_epi8(bytes, spread);
        // Four 6-bit values per 3 input bytes, each in a byte of its own.
        const __m128i high = _mm_mulhi_epu16(
            _mm_and_si128(bytes, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(
            _mm_and_si128(bytes, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(high, low);
        // Map each range of values (A-Z, a-z, 0-9, +, /) to its offset in the alphabet.
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        range = _mm_sub_epi8(range, _mm_cmpgt_epi8(values, _mm_set1_epi8(25)));
        const __m128i text = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (index / 3) * 4), text);
    }
    return index;
}

// Decodes 16-character groups while 16 output bytes can be written and every character is in
// the alphabet; returns the characters consumed.
__attribute__((target("ssse3"))) qsizetype decodeBlocks(const uint8_t* in, qsizetype size, uint8_t* out, qsizetype outSize)
{
    const __m128i lowNibbleClasses = _mm_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i highNibbleClasses = _mm_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i shifts = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i slash = _mm_set1_epi8(0x2F);
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    qsizetype index = 0;
    for (; index + 16 <= size && (index / 4) * 3 + 16 <= outSize; index += 16) {
        __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + index));
        const __m128i highNibbles = _mm_and_si128(_mm_srli_epi32(text, 4), slash);
        const __m128i lowNibbles = _mm_and_si128(text, slash);
        const __m128i invalid = _mm_and_si128(
            _mm_shuffle_epi8(lowNibbleClasses, lowNibbles), _mm_shuffle_epi8(highNibbleClasses, highNibbles));
        if (_mm_movemask_epi8(_mm_cmpgt_epi8(invalid, _mm_setzero_si128())) != 0) {
            break;
        }
        const __m128i shift
            = _mm_shuffle_epi8(shifts, _mm_add_epi8(_mm_cmpeq_epi8(text, slash), highNibbles));
        text = _mm_add_epi8(text, shift);
        // Join four 6-bit values into three bytes, then drop the empty fourth byte of each lane.
        const __m128i pairs = _mm_maddubs_epi16(text, _mm_set1_epi32(0x01400140));
        const __m128i lanes = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (index / 4) * 3), _mm_shuffle_epi8(lanes, pack));
    }
    return index;
}

// Encodes whole 24-byte groups while 32 input bytes can be read; returns the bytes consumed.
__attribute__((target("avx2"))) qsizetype encodeWideBlocks(const uint8_t* in, qsizetype size, char* out)
{
    // Bytes 0-11 of the group into the low lane, 12-23 into the high one.
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i spread = _mm256_broadcastsi128_si256(
        _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    const __m256i offsets = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0));
    qsizetype index = 0;
    for (; index + 32 <= size; index += 24) {
        __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + index));
        bytes = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(bytes, lanes), spread);
        const __m256i high = _mm256_mulhi_epu16(
            _mm256_and_si256(bytes, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
        const __m256i low = _mm256_mullo_epi16(
            _mm256_and_si256(bytes, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(high, low);
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
        const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (index / 3) * 4), text);
    }
    return index;
}

// Decodes 32-character groups while 32 output bytes can be written and every character is in
// the alphabet; returns the characters consumed.
__attribute__((target("avx2"))) qsizetype decodeWideBlocks(
    const uint8_t* in, qsizetype size, uint8_t* out, qsizetype outSize)
{
    const __m256i lowNibbleClasses = _mm256_broadcastsi128_si256(_mm_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
    const __m256i highNibbleClasses = _mm256_broadcastsi128_si256(_mm_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
    const __m256i shifts = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m256i slash = _mm256_set1_epi8(0x2F);
    const __m256i pack = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    // The twelve bytes of each lane, side by side.
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    qsizetype index = 0;
    for (; index + 32 <= size && (index / 4) * 3 + 32 <= outSize; index += 32) {
        __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + index));
        const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
        const __m256i lowNibbles = _mm256_and_si256(text, slash);
        const __m256i invalid = _mm256_and_si256(_mm256_shuffle_epi8(lowNibbleClasses, lowNibbles),
            _mm256_shuffle_epi8(highNibbleClasses, highNibbles));
        if (_mm256_movemask_epi8(_mm256_cmpgt_epi8(invalid, _mm256_setzero_si256())) != 0) {
            break;
        }
        const __m256i shift
            = _mm256_shuffle_epi8(shifts, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), highNibbles));
        text = _mm256_add_epi8(text, shift);
        const __m256i pairs = _mm256_maddubs_epi16(text, _mm256_set1_epi32(0x01400140));
        const __m256i lanes = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(lanes, pack), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (index / 4) * 3), bytes);
    }
    return index;
}

// Where AVX-512 VBMI is there, 64 characters (48 bytes) a step: byte permutes spread and
// gather the groups, a multishift cuts the 6-bit values, and the alphabet and its inverse are
// looked up by permute as well, after Wojciech Mula's and Daniel Lemire's published method.
// Decoding stops at the first character outside the alphabet, as the steps above do.
bool hasVbmi()
{
    static const bool supported = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    return supported;
}

// Encodes whole 48-byte groups while 64 input bytes can be read; returns the bytes consumed.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) qsizetype encodeVbmiBlocks(
    const uint8_t* in, qsizetype size, char* out)
{
    // Bytes 1, 0, 2, 1 of each group of three into a 32-bit lane.
    const __m512i spread = _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d,
        0x10110f10, 0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122, 0x25262425,
        0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
    // The bit offsets of the four 6-bit values in such a lane.
    const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
    const __m512i alphabet = _mm512_loadu_si512(Alphabet);
    qsizetype index = 0;
    for (; index + 64 <= size; index += 48) {
        const __m512i bytes = _mm512_permutexvar_epi8(spread, _mm512_loadu_si512(in + index));
        const __m512i values = _mm512_multishift_epi64_epi8(shifts, bytes);
        _mm512_storeu_si512(out + (index / 3) * 4, _mm512_permutexvar_epi8(values, alphabet));
    }
    return index;
}

// Decodes 64-character groups while 64 output bytes can be written and every character is in
// the alphabet; returns the characters consumed.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) qsizetype decodeVbmiBlocks(
    const uint8_t* in, qsizetype size, uint8_t* out, qsizetype outSize)
{
    // The decoding table of the 128 ASCII characters; the ones outside the alphabet have the
    // high bit set, as have characters beyond ASCII themselves.
    const __m512i lowHalf = _mm512_loadu_si512(Decoding.data());
    const __m512i highHalf = _mm512_loadu_si512(Decoding.data() + 64);
    // The three bytes of each 32-bit lane, in order, side by side.
    const __m512i pack = _mm512_setr_epi32(0x06000102, 0x090a0405, 0x0c0d0e08, 0x16101112, 0x191a1415,
        0x1c1d1e18, 0x26202122, 0x292a2425, 0x2c2d2e28, 0x36303132, 0x393a3435, 0x3c3d3e38, 0, 0, 0, 0);
    qsizetype index = 0;
    for (; index + 64 <= size && (index / 4) * 3 + 64 <= outSize; index += 64) {
        const __m512i text = _mm512_loadu_si512(in + index);
        const __m512i values = _mm512_permutex2var_epi8(lowHalf, text, highHalf);
        if (_mm512_movepi8_mask(_mm512_or_si512(values, text)) != 0) {
            break;
        }
        const __m512i pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
        const __m512i lanes = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
        _mm512_storeu_si512(out + (index / 4) * 3, _mm512_permutexvar_epi8(pack, lanes));
    }
    return index;
}
#endif

} // namespace

QByteArray Base64Codec::encode(QByteArrayView bytes)
{
    QByteArray text(encodedSize(bytes.size()), Qt::Uninitialized);
    encodeInto(bytes, text.data());
    return text;
}

void Base64Codec::encodeInto(QByteArrayView bytes, char* out)
{
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype index = 0;
#ifdef ZIROVA_BASE64_SSSE3
    if (hasVbmi()) {
        index = encodeVbmiBlocks(in, size, out);
    }
    if (hasAvx2()) {
        index += encodeWideBlocks(in + index, size - index, out + (index / 3) * 4);
    }
    if (hasSsse3()) {
        index += encodeBlocks(in + index, size - index, out + (index / 3) * 4);
    }
    out += (index / 3) * 4;
#endif
    for (; index + 2 < size; index += 3) {
        const uint32_t group = uint32_t(in[index]) << 16 | uint32_t(in[index + 1]) << 8 | in[index + 2];
        *out++ = Alphabet[(group >> 18) & 63];
        *out++ = Alphabet[(group >> 12) & 63];
        *out++ = Alphabet[(group >> 6) & 63];
        *out++ = Alphabet[group & 63];
    }
    if (index < size) {
        const bool two = index + 1 < size;
        const uint32_t group = uint32_t(in[index]) << 16 | (two ? uint32_t(in[index + 1]) << 8 : 0);
        *out++ = Alphabet[(group >> 18) & 63];
        *out++ = Alphabet[(group >> 12) & 63];
        *out++ = two ? Alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
}

namespace {

// The characters that carry data: at most two padding characters, and only at the end of a
// text whose length is a multiple of four.
qsizetype unpaddedSize(QByteArrayView text)
{
    qsizetype size = text.size();
    if (size % 4 == 0 && size > 0) {
        size -= text[size - 1] == '=' ? (text[size - 2] == '=' ? 2 : 1) : 0;
    }
    return size;
}

} // namespace

qsizetype Base64Codec::decodedSize(QByteArrayView text)
{
    const qsizetype size = unpaddedSize(text);
    const qsizetype remainder = size % 4;
    return remainder == 1 ? -1 : (size / 4) * 3 + (remainder ? remainder - 1 : 0);
}

std::optional<QByteArray> Base64Codec::decode(QByteArrayView text)
{
    const qsizetype expected = decodedSize(text);
    if (expected < 0) {
        return std::nullopt;
    }
    QByteArray bytes(expected, Qt::Uninitialized);
    if (decodeTo(text, bytes.data()) < 0) {
        return std::nullopt;
    }
    return bytes;
}

qsizetype Base64Codec::decodeTo(QByteArrayView text, char* output)
{
    const qsizetype decoded = decodedSize(text);
    if (decoded < 0) {
        return -1;
    }
    const qsizetype size = unpaddedSize(text);
    const qsizetype remainder = size % 4;
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    auto* out = reinterpret_cast<uint8_t*>(output);
    qsizetype index = 0;
#ifdef ZIROVA_BASE64_SSSE3
    if (hasVbmi()) {
        index = decodeVbmiBlocks(in, size, out, decoded);
    }
    if (hasAvx2()) {
        index += decodeWideBlocks(in + index, size - index, out + (index / 4) * 3, decoded - (index / 4) * 3);
    }
    if (hasSsse3()) {
        index += decodeBlocks(in + index, size - index, out + (index / 4) * 3, decoded - (index / 4) * 3);
    }
    out += (index / 4) * 3;
#endif
    for (; index + 3 < size; index += 4) {
        const uint32_t a = Decoding[in[index]];
        const uint32_t b = Decoding[in[index + 1]];
        const uint32_t c = Decoding[in[index + 2]];
        const uint32_t d = Decoding[in[index + 3]];
        if ((a | b | c | d) > 63) {
            return -1;
        }
        const uint32_t group = a << 18 | b << 12 | c << 6 | d;
        *out++ = uint8_t(group >> 16);
        *out++ = uint8_t(group >> 8);
        *out++ = uint8_t(group);
    }
    if (remainder) {
        const uint32_t a = Decoding[in[index]];
        const uint32_t b = Decoding[in[index + 1]];
        const uint32_t c = remainder == 3 ? Decoding[in[index + 2]] : 0;
        if ((a | b | c) > 63) {
            return -1;
        }
        const uint32_t group = a << 18 | b << 12 | c << 6;
        *out++ = uint8_t(group >> 16);
        if (remainder == 3) {
            *out++ = uint8_t(group >> 8);
        }
    }
    return decoded;
}
