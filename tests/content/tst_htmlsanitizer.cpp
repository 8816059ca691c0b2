/*
 * Table-driven Qt tests for four HtmlSanitizer functions: cleaning HTML, judging URLs, and judging
 * or cleaning path components. Small tables pin exact results for single cases. A bulk test
 * instead sends fixture and generated markup through sanitize() and hands all outputs to a Python
 * script, which must report nothing, so sanitize() is not judged by its own parsing alone. That
 * bulk test needs python3 and the JSON fixture at run time; without either it fails rather than
 * passing on no data.
 */
#include "content/htmlsanitizer.h"

#include "programrun.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

namespace {

QStringList fixtureVectors()
{
    // Text that does not parse as JSON gives a null document and so an empty array. No error is
    // raised here; the size check in the test that uses the list catches it.
    const QJsonArray array = QJsonDocument::fromJson(
        ZirovaTest::fixtureText(QStringLiteral("html/xss_filter_evasion_vectors.json")).toUtf8())
                                 .array();
    QStringList vectors;
    for (const QJsonValue& value : array) {
        vectors.append(value.toString());
    }
    return vectors;
}

// Pieces of markup that hostile pages mix: openers without ends, quotes, entities, schemes,
// event names, style tricks and control characters.
QStringList hostileFragments()
{
    // The pieces are halves on purpose, so that joining them can build or break a tag: "<img", "
    // ", "src", "=", "javascript:" makes an unfinished image tag. The generator picks by index, so
    // adding, removing or reordering entries changes the inputs that the fixed seed produces.
    // QString(QChar(0)) is a string of one NUL character, not an empty string.
    return { QStringLiteral("<"), QStringLiteral(">"), QStringLiteral("</"), QStringLiteral("/>"),
        QStringLiteral("<a"), QStringLiteral("<img"), QStringLiteral("<p"), QStringLiteral("<script>"),
        QStringLiteral("</script>"), QStringLiteral("<style>"), QStringLiteral("</style >"),
        QStringLiteral("<!--"), QStringLiteral("-->"), QStringLiteral("<!"), QStringLiteral("\""),
        QStringLiteral("'"), QStringLiteral("`"), QStringLiteral("="), QStringLiteral(" "),
        QStringLiteral("\t"), QStringLiteral("\n"), QString(QChar(0)), QStringLiteral("\x01"),
        QStringLiteral("href"), QStringLiteral("src"), QStringLiteral("style"), QStringLiteral("onerror"),
        QStringLiteral("alt"), QStringLiteral("javascript:"), QStringLiteral("jav&#x09;a"),
        QStringLiteral("&#106;"), QStringLiteral("&#x3C"), QStringLiteral("&lt;"), QStringLiteral("&amp;"),
        QStringLiteral("&quot;"), QStringLiteral("&colon;"), QStringLiteral("url("),
        QStringLiteral("expression("), QStringLiteral("\\"), QStringLiteral("/*"),
        QStringLiteral("color:red;"), QStringLiteral("zirova-page:"), QStringLiteral("data:image/png;"),
        QStringLiteral("data:text/html,"), QStringLiteral("//host"), QStringLiteral("x.png"),
        QStringLiteral("table"), QStringLiteral("svg"), QStringLiteral("-"), QStringLiteral("\u00a0"),
        QStringLiteral("\u2028"), QStringLiteral("ß") };
}

// Joins randomly chosen fragments into count strings. Pieces may repeat within a string, and
// nothing keeps the markup well formed.
QStringList generatedHostileInputs(int count)
{
    const QStringList fragments = hostileFragments();
    // The fixed seed gives the same inputs on each run, so a reported failure can be reproduced.
    QRandomGenerator random(20240601);
    QStringList inputs;
    for (int i = 0; i < count; ++i) {
        QString input;
        // bounded(40) yields 0 to 39, so an input has 1 to 40 pieces and is never empty.
        const int pieces = 1 + random.bounded(40);
        for (int p = 0; p < pieces; ++p) {
            // The upper bound is exclusive, so the index stays inside the list. size() can be
            // wider than int, and the cast selects the int overload of bounded().
            input += fragments.at(random.bounded(int(fragments.size())));
        }
        inputs.append(input);
    }
    return inputs;
}

// Findings of the independent HTML reader (Python's html.parser) for each text.
QList<QStringList> oracleFindings(const QStringList& texts)
{
    // All texts travel in one JSON array, so a single Python process serves the whole batch
    // instead of one per text. JSON also carries NUL and other control characters intact, as
    // escapes.
    const QByteArray input = QJsonDocument(QJsonArray::fromStringList(texts)).toJson(QJsonDocument::Compact);
    const ProgramRun run = ProgramRun::run(QStringLiteral("python3"), { QStringLiteral(ZIROVA_HTML_ORACLE) },
        QProcessEnvironment::systemEnvironment(), input, 120000);
    QList<QStringList> findings;
    // A failed run returns no lists at all, not one empty list per text. The caller compares the
    // sizes, so a broken oracle cannot pass for "nothing found".
    if (run.exitCode != 0) {
        qWarning().noquote() << "The HTML oracle failed:" << run.standardError;
        return findings;
    }
    // The reply is an array of arrays matched to the texts by position: [[],["x"]] means nothing
    // for the first text and one finding for the second.
    for (const QJsonValue& perText : QJsonDocument::fromJson(run.standardOutput.toUtf8()).array()) {
        QStringList list;
        for (const QJsonValue& finding : perText.toArray()) {
            list.append(finding.toString());
        }
        findings.append(list);
    }
    return findings;
}

} // namespace

// Qt Test pairs slots by name: before sanitize() it calls sanitize_data(), then runs sanitize()
// once per row. A renamed slot must keep its "_data" partner in step, or QFETCH finds no data.
class TestHtmlSanitizer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sanitize_data();
    void sanitize();
    void isSafeUrl_data();
    void isSafeUrl();
    void isSafePathComponent_data();
    void isSafePathComponent();
    void sanitizePathComponent_data();
    void sanitizePathComponent();
    void hostileHtmlComesOutInsideTheAllowLists_data();
    void hostileHtmlComesOutInsideTheAllowLists();
};

// Each row gives an input and the exact output. The expected text is also fed back through
// sanitize() and must come out unchanged, so a new row needs an expected value that is already in
// final form.
void TestHtmlSanitizer::sanitize_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain paragraph") << "<p>Hello</p>"
                                     << "<p>Hello</p>";
    QTest::newRow("names lowered, value quoted") << "<P CLASS=note>x</P>"
                                                 << "<p class=\"note\">x</p>";
    QTest::newRow("script element") << "<script>alert(1)</script>after"
                                    << "after";
    QTest::newRow("script element, odd case and blank") << "<SCRIPT type=x>alert(1)</script >after"
                                                        << "after";
    QTest::newRow("style element") << "<style>p{color:red}</style>x"
                                   << "x";
    // Without an end tag there is no block to remove, so only the tag goes and the text stays. In
    // the rows above, the matching end tag makes the content vanish too.
    QTest::newRow("unclosed script keeps its text") << "<script>x"
                                                    << "x";
    QTest::newRow("comment") << "<!-- note -->x"
                             << "x";
    QTest::newRow("doctype stays") << "<!DOCTYPE html>"
                                   << "<!DOCTYPE html>";
    // A "<" followed by a blank opens no tag, so it stays as it is and is not escaped.
    QTest::newRow("angle brackets as text") << "a < b > c"
                                            << "a < b > c";
    QTest::newRow("unknown tag keeps text") << "<custom>text</custom>"
                                            << "text";
    QTest::newRow("document frame dropped") << "<html><body><p>x</p></body></html>"
                                            << "<p>x</p>";
    QTest::newRow("self-closing") << "<br/>"
                                  << "<br />";
    QTest::newRow("self-closing with blank") << "<br />"
                                             << "<br />";
    QTest::newRow("closing tag loses attributes") << "</p class=x>"
                                                  << "</p>";
    // Three rules meet here. onclick is dropped, position is not an allowed property, and
    // background-color falls because of its url( value, since a later row keeps that property with
    // a plain colour. What is left is rewritten as "color: red", without the closing semicolon.
    QTest::newRow("events and unsafe css")
        << "<div onclick=\"f()\" style=\"color:red; background-color:url(x); position:fixed\">"
        << "<div style=\"color: red\">";
    // A rejected URL costs only its own attribute; the tag and the other attributes remain.
    QTest::newRow("script url") << "<img src=\"javascript:alert(1)\" alt=\"a\">"
                                << "<img alt=\"a\">";
    QTest::newRow("onerror") << "<img src=\"x.png\" onerror=\"y\">"
                             << "<img src=\"x.png\">";
    // The link loses its target but keeps its tag and text. The capital H shows that the scheme is
    // recognised in any case.
    QTest::newRow("web link") << "<a href=\"Https:x\">link</a>"
                              << "<a>link</a>";
    QTest::newRow("share link") << "<a href=\"zirova-page:ZN-PAGE:abc\">s</a>"
                                << "<a href=\"zirova-page:ZN-PAGE:abc\">s</a>";
    QTest::newRow("anchor") << "<a href=\"#top\">t</a>"
                            << "<a href=\"#top\">t</a>";
    // Attributes are allowed per tag: title goes from this a element, while href survived in the
    // row above.
    QTest::newRow("title only on img") << "<a title=\"t\">"
                                       << "<a>";
    // Data URLs are accepted by image type. PNG passes, while SVG, which can carry script, and
    // HTML do not.
    QTest::newRow("embedded png") << "<img src=\"data:image/png;base64,AAAA\">"
                                  << "<img src=\"data:image/png;base64,AAAA\">";
    QTest::newRow("embedded svg") << "<img src=\"data:image/svg+xml,x\">"
                                  << "<img>";
    QTest::newRow("embedded html") << "<img src=\"data:text/html,x\">"
                                   << "<img>";
    QTest::newRow("single and unquoted values") << "<font face='Arial' size=3>"
                                                << "<font face=\"Arial\" size=\"3\">";
    QTest::newRow("bare attribute") << "<td nowrap width>"
                                    << "<td width>";
    // Only the property name is lowered; the value keeps its capital letter.
    QTest::newRow("css property case") << "<span style=\"Color : Red\">"
                                       << "<span style=\"color: Red\">";
    // When no declaration survives, the whole style attribute goes instead of staying behind
    // empty.
    QTest::newRow("style with nothing left") << "<span style=\"position: fixed\">x</span>"
                                             << "<span>x</span>";

    // Values are decoded, then written escaped: a quote inside one cannot end it.
    QTest::newRow("quote smuggled in single quotes") << "<img alt='x\" onerror=\"y'>"
                                                     << "<img alt=\"x&quot; onerror=&quot;y\">";
    // The value is decoded to <b>& and escaped again, so it comes out as it went in. Escaping the
    // angles matters because this sanitizer ends a tag at the first ">", even inside quotes.
    QTest::newRow("markup inside a value") << "<img alt=\"&lt;b&gt;&amp;\">"
                                           << "<img alt=\"&lt;b&gt;&amp;\">";
    QTest::newRow("named reference decoded") << "<img alt=\"caf&eacute;\">"
                                             << "<img alt=\"café\">";
    // The "&" is escaped because the name is unknown. A second pass decodes "&amp;bogus;" to
    // "&bogus;" and writes the same text again, so the result is stable.
    QTest::newRow("unknown reference kept as text") << "<img alt=\"&bogus;\">"
                                                    << "<img alt=\"&amp;bogus;\">";
    // URLs are judged as the browser reads them.
    QTest::newRow("encoded scheme") << "<a href=\"java&#x73;cript:alert(1)\">x</a>"
                                    << "<a>x</a>";
    // Each number ends where the next "&" begins, so the references still decode to a script
    // scheme without their semicolons.
    QTest::newRow("references without semicolons")
        << "<a href=&#106&#97&#118&#97&#115&#99&#114&#105&#112&#116&#58;x>x</a>"
        << "<a>x</a>";
    // Browsers remove tabs and newlines from a URL before reading its scheme, so this would run as
    // javascript.
    QTest::newRow("tab in scheme") << "<img src=\"jav&#x09;ascript:alert(1)\">"
                                   << "<img>";
    // An accepted URL is written back in its cleaned form: the leading blank and the decoded
    // newline are both gone.
    QTest::newRow("blanks in an own link are dropped") << "<a href=\" zirova-page:&#10;ZN-PAGE:a \">x</a>"
                                                       << "<a href=\"zirova-page:ZN-PAGE:a\">x</a>";
    QTest::newRow("network path") << "<a href=\"//host/x\">x</a>"
                                  << "<a>x</a>";
    QTest::newRow("mail link") << "<a href=\"mailto:someone\">x</a>"
                               << "<a>x</a>";
    QTest::newRow("local absolute path") << "<img src=\"/home/u/Pictures/x.jpg\">"
                                         << "<img>";
    QTest::newRow("local relative path") << "<img src=\"../../x.png\">"
                                         << "<img>";
    // In CSS, \64 is the character with hex code 64, the letter d, so the value means "red". It is
    // dropped all the same: a backslash can hide a word from the filter.
    QTest::newRow("css escape") << "<p style=\"color: re\\64\">x</p>"
                                << "<p>x</p>";
    // The comment splits a forbidden word. Width itself is allowed, as "width: 3px" below shows,
    // so it is the value that loses the declaration.
    QTest::newRow("css comment") << "<p style=\"width: expr/**/ession(1)\">x</p>"
                                 << "<p>x</p>";
    // Names and CSS words are compared as QString::toLower reads them, also past ASCII.
    QTest::newRow("css property lowered past ascii")
        << QStringLiteral("<span style=\"BAC\u212AGROUND-COLOR: red\">")
        << "<span style=\"background-color: red\">";
    // Function names match in any case, and each match removes only its own declaration, so the
    // width remains.
    QTest::newRow("css functions in capitals")
        << "<p style=\"border: URL(x); color: ExPression(1); width: 3px\">x</p>"
        << "<p style=\"width: 3px\">x</p>";
    // References are decoded before the CSS is checked: &#114; is r, which makes the value url(x).
    QTest::newRow("css url hidden by reference") << "<p style=\"border: u&#114;l(x)\">x</p>"
                                                 << "<p>x</p>";
    // A tag that never ends could be completed by whatever is appended to the page.
    QTest::newRow("unterminated tag") << "x<img src=x onerror=alert(1) "
                                      << "x&lt;img src=x onerror=alert(1) ";
    QTest::newRow("unterminated closing tag") << "x</p"
                                              << "x&lt;/p";
    // The tag is cut at the ">" inside the quotes, leaving <img alt="a. The unclosed quote becomes
    // part of the value and is written as &quot;, and the rest, b" onerror=x>, is plain text.
    QTest::newRow("tag ends at the first angle") << "<img alt=\"a>b\" onerror=x>"
                                                 << "<img alt=\"&quot;a\">b\" onerror=x>";
    // Removing the inner block joins the outer pieces into a new script element. Its tags are then
    // dropped as tags, which is why alert(1) remains as harmless text instead of vanishing with a
    // block.
    QTest::newRow("blocks rejoined by stripping are still filtered")
        << "<scr<script>x</script>ipt>alert(1)</script>"
        << "alert(1)";
    // Browsers read "</" before a blank as the start of a bogus comment, so it is escaped, unlike
    // the "<" before a blank further up.
    QTest::newRow("end-tag opener before a blank") << "a </ b>"
                                                   << "a &lt;/ b>";
    QTest::newRow("unterminated comment") << "a <!-- b"
                                          << "a &lt;!-- b";
    // Dropping the unknown <x> would leave a working <img ...> tag. The first "<" therefore has to
    // be escaped with regard to what follows it after the removal, not in the input. The next two
    // rows do the same for an end tag and a comment opener.
    QTest::newRow("opener joined by a dropped tag") << "<<x>img src=x onerror=y>"
                                                    << "&lt;img src=x onerror=y>";
    QTest::newRow("closer joined by a dropped tag") << "</<x>script>"
                                                    << "&lt;/script>";
    QTest::newRow("comment joined by a dropped tag") << "<!-<x>- a --> b"
                                                     << "&lt;!-- a --> b";
    QTest::newRow("empty") << ""
                           << "";
}

void TestHtmlSanitizer::sanitize()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    const QString once = HtmlSanitizer::sanitize(input);
    QCOMPARE(once, expected);
    // A second pass must change nothing; otherwise text that is cleaned again on a later save
    // would drift, for example by gaining another "amp;" each time.
    QCOMPARE(HtmlSanitizer::sanitize(once), once);
}

// The URLs are passed raw, with references still encoded, so isSafeUrl() has to decode them itself
// and does not rely on sanitize() having done so.
void TestHtmlSanitizer::isSafeUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("safe");

    QTest::newRow("empty") << "" << true;
    QTest::newRow("anchor") << "#top" << true;
    QTest::newRow("share link") << "zirova-page:ZN-PAGE:abc" << true;
    QTest::newRow("own scheme, any case") << "ZIROVA-IMAGE://att_1_000001" << true;
    QTest::newRow("video") << "zirova-video://att_1_000002" << true;
    QTest::newRow("resource") << "qrc:/icons/a.png" << true;
    QTest::newRow("embedded png") << "data:image/png;base64,AAAA" << true;
    QTest::newRow("embedded jpeg") << "data:image/jpeg,AAAA" << true;
    // A bare file name is accepted, but a slash in a relative path is enough for refusal: see
    // "img/x.png" and "../x.png" below.
    QTest::newRow("relative name") << "image.png" << true;
    QTest::newRow("relative name with blanks around") << "  a-b_c.d\t" << true;
    QTest::newRow("mail") << "mailto:someone" << false;
    QTest::newRow("network path") << "//host/x" << false;
    QTest::newRow("http") << "http:x" << false;
    QTest::newRow("https any case") << "Https:x" << false;
    QTest::newRow("ftp with blank") << " Ftp:x" << false;
    QTest::newRow("file") << "file:x" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("javascript with tab reference") << "jav&#x09;ascript:alert(1)" << false;
    QTest::newRow("javascript with raw newline") << "java\nscript:alert(1)" << false;
    QTest::newRow("javascript by decimal references") << "&#106;avascript:alert(1)" << false;
    QTest::newRow("colon by name") << "javascript&colon;alert(1)" << false;
    QTest::newRow("vbscript") << "vbscript:x" << false;
    QTest::newRow("absolute local path") << "/home/u/a.png" << false;
    QTest::newRow("parent folder") << "../x.png" << false;
    QTest::newRow("sub folder") << "img/x.png" << false;
    QTest::newRow("windows share") << "\\\\host\\share" << false;
    QTest::newRow("embedded svg") << "data:image/svg+xml,x" << false;
    QTest::newRow("embedded html") << "data:text/html,x" << false;
    // The type must be followed by ";" or ",". "data:image/jpeg,AAAA" passes, while
    // "data:image/png" ends too early and "pngx" is a different type.
    QTest::newRow("embedded type without data") << "data:image/png" << false;
    QTest::newRow("embedded type prefix only") << "data:image/pngx;base64,AA" << false;
}

void TestHtmlSanitizer::isSafeUrl()
{
    QFETCH(QString, url);
    QFETCH(bool, safe);
    QCOMPARE(HtmlSanitizer::isSafeUrl(url), safe);
}

void TestHtmlSanitizer::isSafePathComponent_data()
{
    QTest::addColumn<QString>("component");
    QTest::addColumn<bool>("safe");

    QTest::newRow("user id") << "user_1" << true;
    // Windows reserves COM1 to COM9 and LPT1 to LPT9, so COM0 and LPT10 are ordinary names and
    // must not be refused by a loose pattern.
    QTest::newRow("COM0 is no device") << "COM0" << true;
    QTest::newRow("LPT10 is no device") << "LPT10" << true;
    QTest::newRow("console") << "console" << true;
    QTest::newRow("inner dot") << "a.b" << true;
    QTest::newRow("inner blank") << "my page" << true;
    QTest::newRow("non-ASCII") << "страница" << true;
    // The length limit is inclusive: 128 characters pass here and 129 fail in the last row.
    QTest::newRow("128 characters") << QString(128, QLatin1Char('a')) << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot dot inside") << "a..b" << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    QTest::newRow("colon") << "a:b" << false;
    QTest::newRow("reserved characters") << "a|b*c?" << false;
    QTest::newRow("control character") << "a\x01b" << false;
    // Device names match in any case and by the part before the first dot, so "nul.tar.gz" counts
    // as "nul", while "console" above is fine.
    QTest::newRow("device") << "con" << false;
    QTest::newRow("device with extension") << "Com1.txt" << false;
    QTest::newRow("device with two extensions") << "nul.tar.gz" << false;
    QTest::newRow("one dot") << "." << false;
    QTest::newRow("three dots") << "..." << false;
    QTest::newRow("blank") << "   " << false;
    QTest::newRow("tab") << "\t" << false;
    QTest::newRow("129 characters") << QString(129, QLatin1Char('a')) << false;
}

void TestHtmlSanitizer::isSafePathComponent()
{
    QFETCH(QString, component);
    QFETCH(bool, safe);
    QCOMPARE(HtmlSanitizer::isSafePathComponent(component), safe);
}

// Forbidden characters are deleted, not replaced. A name that is still unusable afterwards gives
// an empty string, which callers must treat as "no name".
void TestHtmlSanitizer::sanitizePathComponent_data()
{
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("expected");

    QTest::newRow("slash") << "a/b"
                           << "ab";
    QTest::newRow("colon and question mark") << "a:b?c"
                                             << "abc";
    QTest::newRow("dot run") << "a...b"
                             << "a.b";
    // The run shrinks to one dot, and a single trailing dot is kept after other text.
    QTest::newRow("trailing dots") << "x.."
                                   << "x.";
    // Characters are dropped before dots are collapsed: "a./.b" becomes "a..b" and then "a.b". In
    // the reverse order the ".." would survive.
    QTest::newRow("dots joined by a dropped character") << "a./.b"
                                                        << "a.b";
    // The dots collapse to ".", which isSafePathComponent() refuses, so nothing is returned.
    QTest::newRow("dots only") << "..."
                               << "";
    QTest::newRow("angles only") << "<>"
                                 << "";
    QTest::newRow("slash only") << "/"
                                << "";
    QTest::newRow("device name") << "con"
                                 << "";
    // An overlong name is refused, not cut to 128 characters, since cutting could make two
    // different names equal.
    QTest::newRow("too long") << QString(200, QLatin1Char('a')) << "";
}

void TestHtmlSanitizer::sanitizePathComponent()
{
    QFETCH(QString, component);
    QFETCH(QString, expected);
    const QString cleaned = HtmlSanitizer::sanitizePathComponent(component);
    QCOMPARE(cleaned, expected);
    // Empty needs its own branch because isSafePathComponent() refuses the empty string.
    QVERIFY(cleaned.isEmpty() || HtmlSanitizer::isSafePathComponent(cleaned));
}

// Each row holds a whole list instead of one input, so the Python process starts once per row and
// not thousands of times.
void TestHtmlSanitizer::hostileHtmlComesOutInsideTheAllowLists_data()
{
    QTest::addColumn<QStringList>("inputs");
    QTest::newRow("filter evasion cheat sheet") << fixtureVectors();
    QTest::newRow("generated mixtures") << generatedHostileInputs(3000);
}

void TestHtmlSanitizer::hostileHtmlComesOutInsideTheAllowLists()
{
    QFETCH(QStringList, inputs);
    // Guards against a missing or shortened fixture, with which the loops below would pass without
    // testing anything.
    QVERIFY(inputs.size() > 100);
    QStringList outputs;
    for (const QString& input : inputs) {
        const QString output = HtmlSanitizer::sanitize(input);
        // The plain comparison, in place of QCOMPARE, lets the message name the input that failed.
        // QFAIL returns from the test at once, so the first failure ends the row.
        if (HtmlSanitizer::sanitize(output) != output) {
            QFAIL(qPrintable(QStringLiteral("Sanitising again changed the output of %1").arg(input)));
        }
        outputs.append(output);
    }
    const QList<QStringList> findings = oracleFindings(outputs);
    // Must come before the loop: the loop indexes inputs and outputs by the position of a finding,
    // and a failed oracle run shows up here as size 0.
    QCOMPARE(findings.size(), outputs.size());
    for (int i = 0; i < findings.size(); ++i) {
        if (!findings.at(i).isEmpty()) {
            // The three-argument arg() fills all places in one pass. Chained calls would also
            // replace a "%2" that happens to stand in the hostile text.
            QFAIL(
                qPrintable(QStringLiteral("%1\n  became %2\n  which holds %3")
                               .arg(inputs.at(i), outputs.at(i), findings.at(i).join(QLatin1String(", ")))));
        }
    }
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included below it,
// where the class is already known.
ZIROVA_TEST_GUILESS_MAIN(TestHtmlSanitizer)
#include "tst_htmlsanitizer.moc"
