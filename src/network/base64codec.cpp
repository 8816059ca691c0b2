#include "base64codec.h"

#include <array>
#include <cstdint>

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

} // namespace

QByteArray Base64Codec::encode(QByteArrayView bytes)
{
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    const qsizetype size = bytes.size();
    QByteArray text(((size + 2) / 3) * 4, Qt::Uninitialized);
    char* out = text.data();
    qsizetype index = 0;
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
    return text;
}

std::optional<QByteArray> Base64Codec::decode(QByteArrayView text)
{
    qsizetype size = text.size();
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    if (size % 4 == 0 && size > 0) {
        // At most two padding characters, and only at the end.
        size -= in[size - 1] == '=' ? (in[size - 2] == '=' ? 2 : 1) : 0;
    }
    const qsizetype remainder = size % 4;
    if (remainder == 1) {
        return std::nullopt;
    }
    QByteArray bytes((size / 4) * 3 + (remainder ? remainder - 1 : 0), Qt::Uninitialized);
    auto* out = reinterpret_cast<uint8_t*>(bytes.data());
    qsizetype index = 0;
    for (; index + 3 < size; index += 4) {
        const uint32_t a = Decoding[in[index]];
        const uint32_t b = Decoding[in[index + 1]];
        const uint32_t c = Decoding[in[index + 2]];
        const uint32_t d = Decoding[in[index + 3]];
        if ((a | b | c | d) > 63) {
            return std::nullopt;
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
            return std::nullopt;
        }
        const uint32_t group = a << 18 | b << 12 | c << 6;
        *out++ = uint8_t(group >> 16);
        if (remainder == 3) {
            *out++ = uint8_t(group >> 8);
        }
    }
    return bytes;
}
