/*
 * Converts path bytes to text and back without losing a byte. pathText takes ASCII directly, asks
 * validSequence about everything else, and escapes a single byte where that says no; pathBytes
 * turns the escapes back and encodes the rest as UTF-8. The round trip holds because validSequence
 * refuses encoded surrogates, so an escape in the text can only come from a stray byte.
 */
#include "core/path_text.h"

namespace km {

namespace {

// The byte is added to this: 0xE9 becomes U+DCE9.
constexpr char16_t escapeBase = 0xDC00;

// The length of the valid UTF-8 sequence at bytes[i] and its code point; 0 when it is not one.
int validSequence(const QByteArray& bytes, qsizetype i, char32_t& point)
{
    const auto byte = [&](qsizetype at) { return static_cast<unsigned char>(bytes[at]); };
    const unsigned char lead = byte(i);
    int length = 0;
    char32_t min = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass U+10FFFF. The
    // minimum is the smallest code point that needs this length.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > bytes.size())
        return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (next & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused as overlong. ED B2 80 decodes to U+DC80,
    // which would look like the escape of byte 0x80, so its three bytes are escaped one by one
    // instead.
    if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

QString pathText(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text += QChar(char16_t(lead));
            ++i;
            continue;
        }
        char32_t point = 0;
        if (const int length = validSequence(bytes, i, point)) {
            text += QString::fromUcs4(&point, 1);
            i += length;
            continue;
        }
        // Only one byte is used up, so the valid text after it is still read: E9 41 gives U+DCE9
        // and then "A".
        text += QChar(char16_t(escapeBase + lead));
        ++i;
    }
    return text;
}

QByteArray pathBytes(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        // The second half of a character outside the basic plane is not an escaped byte.
        const bool pairsUp = i > 0 && text.at(i - 1).isHighSurrogate();
        // U+1F480 is held as D83D DC80, and its second half lies in the escape range; only the
        // high surrogate before it shows that it is no escaped byte.
        if (unit >= escapeBase + 0x80 && unit <= escapeBase + 0xFF && !pairsUp) {
            // The text before the escape goes out first to keep the order. Encoding whole runs
            // also keeps surrogate pairs together.
            bytes += QStringView(text).mid(runStart, i - runStart).toUtf8();
            bytes += char(unit - escapeBase);
            runStart = i + 1;
        }
    }
    bytes += QStringView(text).mid(runStart).toUtf8();
    return bytes;
}

} // namespace km
