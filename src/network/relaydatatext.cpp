/*
 * Writes and recognises one fixed spelling of the relay_data message by joining or matching three
 * literal pieces around the blob and the session id. compose reserves the full length and fills it
 * in order; read cuts the pieces off again and checks that what is left holds permitted
 * characters. Both sides share the same literals, so a change to one of them changes what is
 * written and what is recognised together.
 */
#include "relaydatatext.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The keys stand in alphabetical order at both levels, as Qt's JSON objects write them. Another
// order would still be valid JSON but would no longer match this form.
constexpr QByteArrayView Prefix("{\"payload\":{\"data\":\"");
constexpr QByteArrayView Middle("\",\"type\":\"encrypted\"},\"sessionId\":\"");
constexpr QByteArrayView Suffix("\",\"type\":\"relay_data\"}");

// These are bits, not plain numbers: a letter or digit carries both, so one table serves both
// checks.
enum CharacterClass : uint8_t { Other = 0, Base64 = 1, IdCharacter = 2 };

constexpr std::array<uint8_t, 256> characterClasses()
{
    std::array<uint8_t, 256> table {};
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        uint8_t flags = Other;
        if (letter || digit || c == '+' || c == '/' || c == '=') {
            flags |= Base64;
        }
        if (letter || digit || c == '-') {
            flags |= IdCharacter;
        }
        table[size_t(c)] = flags;
    }
    return table;
}

constexpr std::array<uint8_t, 256> Classes = characterClasses();

bool allOf(QByteArrayView text, uint8_t characterClass)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    uint8_t all = 0xff;
    for (qsizetype index = 0; index < text.size(); ++index) {
        // A class bit survives only if each character has it. Empty text keeps all bits and
        // passes, which is why read tests for an empty id itself.
        all &= Classes[bytes[index]];
    }
    return (all & characterClass) != 0;
}

#if defined(__SSE2__)
// x in [low, high], byte by byte.
__m128i inRange(__m128i x, char low, char high)
{
    // Bytes below low wrap round to large values, so one unsigned comparison covers both ends. For
    // 'A' to 'Z' the limit is 25: 'C' gives 2 and passes, '@' gives 255 and fails.
    const __m128i offset = _mm_sub_epi8(x, _mm_set1_epi8(low));
    return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(char(high - low))), offset);
}
#endif

// The blob is hundreds of kilobytes: checked sixteen characters a step where SSE2 is there.
bool isBase64Text(QByteArrayView text)
{
    qsizetype index = 0;
#if defined(__SSE2__)
    __m128i valid = _mm_set1_epi8(char(0xff));
    for (; index + 16 <= text.size(); index += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + index));
        const __m128i ok = _mm_or_si128(_mm_or_si128(inRange(x, 'A', 'Z'), inRange(x, 'a', 'z')),
            _mm_or_si128(_mm_or_si128(inRange(x, '0', '9'), _mm_cmpeq_epi8(x, _mm_set1_epi8('+'))),
                _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')), _mm_cmpeq_epi8(x, _mm_set1_epi8('=')))));
        valid = _mm_and_si128(valid, ok);
    }
    // Tested once after the loop instead of at each step. Text under sixteen characters leaves all
    // bits set and is judged by allOf alone, as is the tail of longer text.
    if (_mm_movemask_epi8(valid) != 0xffff) {
        return false;
    }
#endif
    return allOf(text.sliced(index), Base64);
}

} // namespace

QByteArray RelayDataText::compose(const QString& sessionId, QByteArrayView blob)
{
    return compose(sessionId, blob.size(), [blob](QByteArray& text) {
        text.append(blob);
        return true;
    });
}

QByteArray RelayDataText::compose(
    const QString& sessionId, qsizetype blobBytes, const std::function<bool(QByteArray& text)>& appendBlob)
{
    const QByteArray id = sessionId.toLatin1();
    QByteArray text;
    text.reserve(Prefix.size() + blobBytes + Middle.size() + id.size() + Suffix.size());
    text.append(Prefix);
    // The half-written text is thrown away, so a caller needs to test only for an empty result.
    if (!appendBlob(text)) {
        return {};
    }
    text.append(Middle);
    text.append(id);
    text.append(Suffix);
    return text;
}

std::optional<RelayDataText::View> RelayDataText::read(QByteArrayView text)
{
    if (!text.startsWith(Prefix) || !text.endsWith(Suffix)) {
        return std::nullopt;
    }
    const QByteArrayView inner = text.sliced(Prefix.size(), text.size() - Prefix.size() - Suffix.size());
    // The session id is short and the blob holds no quote, so the last quote-led middle is the one.
    const qsizetype middle = inner.lastIndexOf(Middle);
    if (middle < 0) {
        return std::nullopt;
    }
    const QByteArrayView blob = inner.first(middle);
    const QByteArrayView id = inner.sliced(middle + Middle.size());
    if (id.isEmpty() || id.size() > MaximumSessionIdLength || !allOf(id, IdCharacter)
        || !isBase64Text(blob)) {
        return std::nullopt;
    }
    return View { QString::fromLatin1(id), blob };
}
