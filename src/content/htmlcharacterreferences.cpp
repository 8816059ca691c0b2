/*
 * Decodes character references into the characters they stand for, and escapes the four characters
 * that matter in markup. Decoding walks the text once and hands each "&" to the numeric or the
 * named reader, which appends the result and returns how many characters it took. A return of 0
 * promises that nothing was appended, and the "&" is then copied as plain text. Output is not
 * scanned again, so "&amp;lt;" becomes "&lt;" and not "<". Named lookup is a binary search and
 * depends on the order of the table.
 */
#include "content/htmlcharacterreferences.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// The name is stored without "&" and ";". Each name stands for exactly one code point.
struct NamedReference
{
    const char* name;
    char32_t codePoint;
};

// The named references of HTML 4 and the punctuation names of HTML 5 that are used to hide
// schemes and markup ("&colon;", "&Tab;", "&lpar;"), sorted by name in byte order.
const NamedReference s_namedReferences[] = {
    { "AElig", 0x00C6 },
    { "AMP", 0x0026 },
    { "Aacute", 0x00C1 },
    { "Acirc", 0x00C2 },
    { "Agrave", 0x00C0 },
    { "Alpha", 0x0391 },
    { "Aring", 0x00C5 },
    { "Atilde", 0x00C3 },
    { "Auml", 0x00C4 },
    { "Beta", 0x0392 },
    { "Ccedil", 0x00C7 },
    { "Chi", 0x03A7 },
    { "Dagger", 0x2021 },
    { "Delta", 0x0394 },
    { "ETH", 0x00D0 },
    { "Eacute", 0x00C9 },
    { "Ecirc", 0x00CA },
    { "Egrave", 0x00C8 },
    { "Epsilon", 0x0395 },
    { "Eta", 0x0397 },
    { "Euml", 0x00CB },
    { "GT", 0x003E },
    { "Gamma", 0x0393 },
    { "Hat", 0x005E },
    { "Iacute", 0x00CD },
    { "Icirc", 0x00CE },
    { "Igrave", 0x00CC },
    { "Iota", 0x0399 },
    { "Iuml", 0x00CF },
    { "Kappa", 0x039A },
    { "LT", 0x003C },
    { "Lambda", 0x039B },
    { "Mu", 0x039C },
    { "NewLine", 0x000A },
    { "Ntilde", 0x00D1 },
    { "Nu", 0x039D },
    { "OElig", 0x0152 },
    { "Oacute", 0x00D3 },
    { "Ocirc", 0x00D4 },
    { "Ograve", 0x00D2 },
    { "Omega", 0x03A9 },
    { "Omicron", 0x039F },
    { "Oslash", 0x00D8 },
    { "Otilde", 0x00D5 },
    { "Ouml", 0x00D6 },
    { "Phi", 0x03A6 },
    { "Pi", 0x03A0 },
    { "Prime", 0x2033 },
    { "Psi", 0x03A8 },
    { "QUOT", 0x0022 },
    { "Rho", 0x03A1 },
    { "Scaron", 0x0160 },
    { "Sigma", 0x03A3 },
    { "THORN", 0x00DE },
    { "Tab", 0x0009 },
    { "Tau", 0x03A4 },
    { "Theta", 0x0398 },
    { "Uacute", 0x00DA },
    { "Ucirc", 0x00DB },
    { "Ugrave", 0x00D9 },
    { "Upsilon", 0x03A5 },
    { "Uuml", 0x00DC },
    { "Xi", 0x039E },
    { "Yacute", 0x00DD },
    { "Yuml", 0x0178 },
    { "Zeta", 0x0396 },
    { "aacute", 0x00E1 },
    { "acirc", 0x00E2 },
    { "acute", 0x00B4 },
    { "aelig", 0x00E6 },
    { "agrave", 0x00E0 },
    { "alefsym", 0x2135 },
    { "alpha", 0x03B1 },
    { "amp", 0x0026 },
    { "and", 0x2227 },
    { "ang", 0x2220 },
    { "apos", 0x0027 },
    { "aring", 0x00E5 },
    { "ast", 0x002A },
    { "asymp", 0x2248 },
    { "atilde", 0x00E3 },
    { "auml", 0x00E4 },
    { "bdquo", 0x201E },
    { "beta", 0x03B2 },
    { "brvbar", 0x00A6 },
    { "bsol", 0x005C },
    { "bull", 0x2022 },
    { "cap", 0x2229 },
    { "ccedil", 0x00E7 },
    { "cedil", 0x00B8 },
    { "cent", 0x00A2 },
    { "chi", 0x03C7 },
    { "circ", 0x02C6 },
    { "clubs", 0x2663 },
    { "colon", 0x003A },
    { "comma", 0x002C },
    { "commat", 0x0040 },
    { "cong", 0x2245 },
    { "copy", 0x00A9 },
    { "crarr", 0x21B5 },
    { "cup", 0x222A },
    { "curren", 0x00A4 },
    { "dArr", 0x21D3 },
    { "dagger", 0x2020 },
    { "darr", 0x2193 },
    { "deg", 0x00B0 },
    { "delta", 0x03B4 },
    { "diams", 0x2666 },
    { "divide", 0x00F7 },
    { "dollar", 0x0024 },
    { "eacute", 0x00E9 },
    { "ecirc", 0x00EA },
    { "egrave", 0x00E8 },
    { "empty", 0x2205 },
    { "emsp", 0x2003 },
    { "ensp", 0x2002 },
    { "epsilon", 0x03B5 },
    { "equals", 0x003D },
    { "equiv", 0x2261 },
    { "eta", 0x03B7 },
    { "eth", 0x00F0 },
    { "euml", 0x00EB },
    { "euro", 0x20AC },
    { "excl", 0x0021 },
    { "exist", 0x2203 },
    { "fnof", 0x0192 },
    { "forall", 0x2200 },
    { "frac12", 0x00BD },
    { "frac14", 0x00BC },
    { "frac34", 0x00BE },
    { "frasl", 0x2044 },
    { "gamma", 0x03B3 },
    { "ge", 0x2265 },
    { "grave", 0x0060 },
    { "gt", 0x003E },
    { "hArr", 0x21D4 },
    { "harr", 0x2194 },
    { "hearts", 0x2665 },
    { "hellip", 0x2026 },
    { "iacute", 0x00ED },
    { "icirc", 0x00EE },
    { "iexcl", 0x00A1 },
    { "igrave", 0x00EC },
    { "image", 0x2111 },
    { "infin", 0x221E },
    { "int", 0x222B },
    { "iota", 0x03B9 },
    { "iquest", 0x00BF },
    { "isin", 0x2208 },
    { "iuml", 0x00EF },
    { "kappa", 0x03BA },
    { "lArr", 0x21D0 },
    { "lambda", 0x03BB },
    { "lang", 0x2329 },
    { "laquo", 0x00AB },
    { "larr", 0x2190 },
    { "lbrace", 0x007B },
    { "lbrack", 0x005B },
    { "lceil", 0x2308 },
    { "lcub", 0x007B },
    { "ldquo", 0x201C },
    { "le", 0x2264 },
    { "lfloor", 0x230A },
    { "lowast", 0x2217 },
    { "lowbar", 0x005F },
    { "loz", 0x25CA },
    { "lpar", 0x0028 },
    { "lrm", 0x200E },
    { "lsaquo", 0x2039 },
    { "lsqb", 0x005B },
    { "lsquo", 0x2018 },
    { "lt", 0x003C },
    { "macr", 0x00AF },
    { "mdash", 0x2014 },
    { "micro", 0x00B5 },
    { "middot", 0x00B7 },
    { "minus", 0x2212 },
    { "mu", 0x03BC },
    { "nabla", 0x2207 },
    { "nbsp", 0x00A0 },
    { "ndash", 0x2013 },
    { "ne", 0x2260 },
    { "ni", 0x220B },
    { "not", 0x00AC },
    { "notin", 0x2209 },
    { "nsub", 0x2284 },
    { "ntilde", 0x00F1 },
    { "nu", 0x03BD },
    { "num", 0x0023 },
    { "oacute", 0x00F3 },
    { "ocirc", 0x00F4 },
    { "oelig", 0x0153 },
    { "ograve", 0x00F2 },
    { "oline", 0x203E },
    { "omega", 0x03C9 },
    { "omicron", 0x03BF },
    { "oplus", 0x2295 },
    { "or", 0x2228 },
    { "ordf", 0x00AA },
    { "ordm", 0x00BA },
    { "oslash", 0x00F8 },
    { "otilde", 0x00F5 },
    { "otimes", 0x2297 },
    { "ouml", 0x00F6 },
    { "para", 0x00B6 },
    { "part", 0x2202 },
    { "percnt", 0x0025 },
    { "period", 0x002E },
    { "permil", 0x2030 },
    { "perp", 0x22A5 },
    { "phi", 0x03C6 },
    { "pi", 0x03C0 },
    { "piv", 0x03D6 },
    { "plus", 0x002B },
    { "plusmn", 0x00B1 },
    { "pound", 0x00A3 },
    { "prime", 0x2032 },
    { "prod", 0x220F },
    { "prop", 0x221D },
    { "psi", 0x03C8 },
    { "quest", 0x003F },
    { "quot", 0x0022 },
    { "rArr", 0x21D2 },
    { "radic", 0x221A },
    { "rang", 0x232A },
    { "raquo", 0x00BB },
    { "rarr", 0x2192 },
    { "rbrace", 0x007D },
    { "rbrack", 0x005D },
    { "rceil", 0x2309 },
    { "rcub", 0x007D },
    { "rdquo", 0x201D },
    { "real", 0x211C },
    { "reg", 0x00AE },
    { "rfloor", 0x230B },
    { "rho", 0x03C1 },
    { "rlm", 0x200F },
    { "rpar", 0x0029 },
    { "rsaquo", 0x203A },
    { "rsqb", 0x005D },
    { "rsquo", 0x2019 },
    { "sbquo", 0x201A },
    { "scaron", 0x0161 },
    { "sdot", 0x22C5 },
    { "sect", 0x00A7 },
    { "semi", 0x003B },
    { "shy", 0x00AD },
    { "sigma", 0x03C3 },
    { "sigmaf", 0x03C2 },
    { "sim", 0x223C },
    { "sol", 0x002F },
    { "spades", 0x2660 },
    { "sub", 0x2282 },
    { "sube", 0x2286 },
    { "sum", 0x2211 },
    { "sup", 0x2283 },
    { "sup1", 0x00B9 },
    { "sup2", 0x00B2 },
    { "sup3", 0x00B3 },
    { "supe", 0x2287 },
    { "szlig", 0x00DF },
    { "tau", 0x03C4 },
    { "there4", 0x2234 },
    { "theta", 0x03B8 },
    { "thetasym", 0x03D1 },
    { "thinsp", 0x2009 },
    { "thorn", 0x00FE },
    { "tilde", 0x02DC },
    { "times", 0x00D7 },
    { "trade", 0x2122 },
    { "uArr", 0x21D1 },
    { "uacute", 0x00FA },
    { "uarr", 0x2191 },
    { "ucirc", 0x00FB },
    { "ugrave", 0x00F9 },
    { "uml", 0x00A8 },
    { "upsih", 0x03D2 },
    { "upsilon", 0x03C5 },
    { "uuml", 0x00FC },
    { "verbar", 0x007C },
    { "vert", 0x007C },
    { "weierp", 0x2118 },
    { "xi", 0x03BE },
    { "yacute", 0x00FD },
    { "yen", 0x00A5 },
    { "yuml", 0x00FF },
    { "zeta", 0x03B6 },
    { "zwj", 0x200D },
    { "zwnj", 0x200C },
};

// Stands in for numbers that are no valid character, so a bad reference leaves a visible mark
// instead of vanishing.
constexpr char32_t s_replacementCharacter = 0xFFFD;
// The end of the Unicode range. readNumeric also uses it to stop adding digits before the value
// can overflow.
constexpr char32_t s_largestCodePoint = 0x10FFFF;
// The longest name in the table is shorter than this; a longer run is no reference.
constexpr qsizetype s_longestName = 10;

// ASCII only, on purpose narrower than QChar's own tests: findNamed narrows each character to a
// char, which loses nothing for names made of these.
bool isAsciiLetterOrDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

// The -1 for anything else is what ends the digit loop in readNumeric.
int decimalDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    return u >= u'0' && u <= u'9' ? u - u'0' : -1;
}

// Letters count from 10 in either case, so "f" gives 102 - 97 + 10 = 15.
int hexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') {
        return u - u'0';
    }
    if (u >= u'a' && u <= u'f') {
        return u - u'a' + 10;
    }
    if (u >= u'A' && u <= u'F') {
        return u - u'A' + 10;
    }
    return -1;
}

// Zero, values past the Unicode range and lone surrogates (0xD800 to 0xDFFF) become the
// replacement character. Code points above 0xFFFF are appended as two QChars, so one reference can
// add two units to the output.
void appendCodePoint(QString& out, char32_t codePoint)
{
    if (codePoint == 0 || codePoint > s_largestCodePoint || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        codePoint = s_replacementCharacter;
    }
    out.append(QString::fromUcs4(&codePoint, 1));
}

// Expects ASCII letters and digits, as readNamed passes them. Names are case-sensitive: "Dagger"
// and "dagger" are different characters. The table must stay in strcmp order, with capitals before
// small letters ("AMP" before "Aacute"), or the search can miss entries that are there.
const NamedReference* findNamed(QStringView name)
{
    if (name.isEmpty() || name.size() > s_longestName) {
        return nullptr;
    }
    // The length check above keeps the copy inside the buffer, and the extra zeroed byte ends the
    // string for strcmp.
    char key[s_longestName + 1] = {};
    for (qsizetype i = 0; i < name.size(); ++i) {
        key[i] = char(name.at(i).unicode());
    }
    const NamedReference* begin = std::begin(s_namedReferences);
    const NamedReference* end = std::end(s_namedReferences);
    const NamedReference* found = std::lower_bound(begin, end, key,
        [](const NamedReference& entry, const char* wanted) { return std::strcmp(entry.name, wanted) < 0; });
    // lower_bound gives the first entry that is not less, which may be just a neighbour: "am"
    // lands on "amp" and has to be turned down here.
    if (found != end && std::strcmp(found->name, key) == 0) {
        return found;
    }
    return nullptr;
}

// The names that readNamed accepts without a closing ";". Others need it, so "&copy" without one
// stays as text.
bool isLegacyName(QStringView name)
{
    return name == u"amp" || name == u"lt" || name == u"gt" || name == u"quot" || name == u"AMP"
        || name == u"LT" || name == u"GT" || name == u"QUOT";
}

// Reads a numeric reference whose "&#" stands at position; returns how many characters it
// took (0 when there is no digit, so the "&" stays as it is).
qsizetype readNumeric(QStringView text, qsizetype position, QString& out)
{
    // Skips "&#". For "&#x41;" the digits give 4 * 16 + 1 = 65, the letter A, and the return value
    // is 6 with the semicolon counted.
    qsizetype i = position + 2;
    const bool hex = i < text.size() && (text.at(i) == u'x' || text.at(i) == u'X');
    if (hex) {
        ++i;
    }
    const qsizetype digitsStart = i;
    char32_t value = 0;
    bool tooLarge = false;
    while (i < text.size()) {
        const int digit = hex ? hexDigitValue(text.at(i)) : decimalDigitValue(text.at(i));
        if (digit < 0) {
            break;
        }
        // Once the value is too large it is no longer updated, but the digits are still consumed,
        // so the whole run turns into one replacement character. Before the check the value is at
        // most 0x10FFFF * 16 + 15, which fits in 32 bits. In "&#99999999;" the seventh digit
        // passes the limit and the eighth is only skipped.
        if (!tooLarge) {
            value = value * (hex ? 16 : 10) + char32_t(digit);
            tooLarge = value > s_largestCodePoint;
        }
        ++i;
    }
    // Covers "&#;" and "&#x;" as well as text that ends here. Nothing has been appended yet, as a
    // return of 0 requires.
    if (i == digitsStart) {
        return 0;
    }
    // The semicolon is optional for numbers; it is consumed when present so that it does not show
    // up in the output.
    if (i < text.size() && text.at(i) == u';') {
        ++i;
    }
    appendCodePoint(out, tooLarge ? s_replacementCharacter : value);
    return i - position;
}

// Reads a named reference whose "&" stands at position; 0 when it is none this table knows.
qsizetype readNamed(QStringView text, qsizetype position, QString& out)
{
    // The loop takes up to 11 characters, one more than the longest name allowed. A longer run
    // thus reaches findNamed too long and is rejected, instead of being cut to a prefix that might
    // match, and the work for each "&" stays bounded.
    qsizetype i = position + 1;
    while (i < text.size() && i - position <= s_longestName + 1 && isAsciiLetterOrDigit(text.at(i))) {
        ++i;
    }
    const QStringView name = text.sliced(position + 1, i - position - 1);
    const NamedReference* entry = findNamed(name);
    if (!entry) {
        return 0;
    }
    // With the semicolon every name in the table counts, and the returned length includes it.
    if (i < text.size() && text.at(i) == u';') {
        appendCodePoint(out, entry->codePoint);
        return i + 1 - position;
    }
    // Keeps "?a=1&lt=2" intact, where "lt" is a parameter name. The run above took all the letters
    // it could, so "&ltx" has already failed the lookup as "ltx". In "a &lt b" a space follows,
    // and the reference is decoded.
    const bool followedByNameCharacter
        = i < text.size() && (isAsciiLetterOrDigit(text.at(i)) || text.at(i) == u'=');
    if (!isLegacyName(name) || followedByNameCharacter) {
        return 0;
    }
    appendCodePoint(out, entry->codePoint);
    return i - position;
}

} // namespace

QString HtmlCharacterReferences::decode(QStringView text)
{
    if (!text.contains(u'&')) {
        return text.toString();
    }
    QString out;
    // Enough for the whole result, since no reference is shorter than what it decodes to.
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c != u'&') {
            out.append(c);
            ++i;
            continue;
        }
        // An "&" at the very end goes to the named reader, which finds an empty name and returns
        // 0.
        const bool numeric = i + 1 < text.size() && text.at(i + 1) == u'#';
        const qsizetype taken = numeric ? readNumeric(text, i, out) : readNamed(text, i, out);
        // Only the "&" is copied, and the scan goes on with the next character, so in "&&amp;" the
        // second "&" still starts a reference and the result is "&&".
        if (taken == 0) {
            out.append(c);
            ++i;
            continue;
        }
        i += taken;
    }
    return out;
}

QString HtmlCharacterReferences::escape(QStringView text)
{
    QString out;
    // Room for some growth from the longer references; the string grows further by itself when
    // that is not enough.
    out.reserve(text.size() + text.size() / 8);
    appendEscaped(out, text);
    return out;
}

void HtmlCharacterReferences::appendEscaped(QString& out, QStringView text)
{
    // Runs without a character to escape are copied whole: attribute values mostly are one.
    qsizetype copyFrom = 0;
    // Adds to whatever out already holds. The text must not be a view into out, because appending
    // can move its buffer. The apostrophe is left as it is, so attribute values must stand in
    // double quotes. Text that is already escaped is escaped again: "&amp;" becomes "&amp;amp;".
    for (qsizetype i = 0; i < text.size(); ++i) {
        QLatin1String reference;
        switch (text.at(i).unicode()) {
        case u'&':
            reference = QLatin1String("&amp;");
            break;
        case u'"':
            reference = QLatin1String("&quot;");
            break;
        case u'<':
            reference = QLatin1String("&lt;");
            break;
        case u'>':
            reference = QLatin1String("&gt;");
            break;
        default:
            // Continues the for loop, not the switch: copyFrom stays put and the plain run grows
            // by this character.
            continue;
        }
        // For "a<b" this copies "a" at i = 1, adds "&lt;" and moves copyFrom to 2, leaving "b" for
        // the append after the loop.
        out.append(text.sliced(copyFrom, i - copyFrom));
        out.append(reference);
        copyFrom = i + 1;
    }
    // When the last character was escaped, copyFrom equals the size and the slice is empty.
    out.append(text.sliced(copyFrom));
}
