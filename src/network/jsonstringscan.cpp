#include "jsonstringscan.h"

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

qsizetype JsonStringScan::firstNotPlain(const char* data, qsizetype from, qsizetype size)
{
    qsizetype index = from;
#ifdef __SSE2__
    const __m128i controlLimit = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; index + 16 <= size; index += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index));
        // As signed bytes, everything from 0x80 up is below 0x20 too.
        const __m128i special = _mm_or_si128(_mm_cmplt_epi8(bytes, controlLimit),
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        if (const int mask = _mm_movemask_epi8(special)) {
            return index + __builtin_ctz(unsigned(mask));
        }
    }
#endif
    for (; index < size; ++index) {
        const auto byte = uint8_t(data[index]);
        if (byte < 0x20 || byte > 0x7f || byte == '"' || byte == '\\') {
            return index;
        }
    }
    return size;
}
