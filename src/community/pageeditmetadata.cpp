/*
 * Carries the author and edit time of each page block, and optionally a version stamp, in an HTML
 * comment attached to the page. Writing packs them as compact JSON in Base64; reading finds the
 * comment, unpacks it and returns the page without it. When a page is saved, a comparison of old
 * and new block texts decides which blocks keep their author and which go to the saver.
 */
#include "community/pageeditmetadata.h"

#include "content/editmetadatacomment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <vector>

namespace {

qint64 secondsOf(const QJsonValue& value)
{
    // Times may be stored as numbers or as text: 12 and "12" both give 12. Text that is not a
    // whole number, or a missing value, gives 0.
    if (value.isDouble()) {
        return value.toInteger();
    }
    bool ok = false;
    const qint64 number = value.toString().toLongLong(&ok);
    return ok ? number : 0;
}

} // namespace

namespace {

QJsonArray blocksOf(const QList<PageBlockAuthor>& authors)
{
    QJsonArray blocks;
    for (const PageBlockAuthor& author : authors) {
        blocks.append(
            QJsonObject { { QStringLiteral("t"), author.editedAt }, { QStringLiteral("u"), author.userId } });
    }
    return blocks;
}

} // namespace

QByteArray PageEditMetadata::authorshipText(const QList<PageBlockAuthor>& authors)
{
    return QJsonDocument(blocksOf(authors)).toJson(QJsonDocument::Compact);
}

QString PageEditMetadata::comment(const QList<PageBlockAuthor>& authors, const PageVersionStamp& stamp)
{
    QJsonObject meta { { QStringLiteral("blocks"), blocksOf(authors) } };
    if (!stamp.isEmpty()) {
        meta.insert(QStringLiteral("version"),
            QJsonObject { { QStringLiteral("editor"), stamp.editorUserId },
                { QStringLiteral("time"), stamp.modifiedAt },
                { QStringLiteral("signature"), stamp.signature } });
    }
    // Base64 contains neither "-" nor ">", so no user id or signature can end the HTML comment
    // early.
    const QByteArray payload = QJsonDocument(meta).toJson(QJsonDocument::Compact).toBase64();
    return QStringLiteral("\n<!--ZN_EDIT_META:") + QString::fromLatin1(payload) + QStringLiteral("-->");
}

QString PageEditMetadata::append(
    const QString& html, const QList<PageBlockAuthor>& authors, const PageVersionStamp& stamp)
{
    // Pages are long and the comment short: the page is copied once.
    const QString tail = comment(authors, stamp);
    QString page;
    page.reserve(html.size() + tail.size());
    page.append(html);
    page.append(tail);
    return page;
}

QString PageEditMetadata::strip(const QString& html, QList<PageBlockAuthor>* authors, PageVersionStamp* stamp)
{
    // The outputs are reset first, so a page without a comment leaves no values from an earlier
    // call. `authors` must not be null; `stamp` may be.
    authors->clear();
    if (stamp) {
        *stamp = PageVersionStamp();
    }
    const EditMetadataComment::Span match = EditMetadataComment::find(html);
    if (!match.found()) {
        return html;
    }
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromBase64(QStringView(html).sliced(match.payloadStart, match.payloadLength).toLatin1()));
    // If the payload cannot be read, the outputs stay empty, but the comment is still removed
    // below.
    if (document.isObject()) {
        const QJsonObject meta = document.object();
        for (const QJsonValue& element : meta.value(QLatin1String("blocks")).toArray()) {
            const QJsonObject block = element.toObject();
            const QJsonValue user = block.value(QLatin1String("u"));
            // An entry without a usable user still gets its place, because authors are matched to
            // blocks by index.
            authors->append({ user.isString() ? user.toString() : QString(),
                secondsOf(block.value(QLatin1String("t"))) });
        }
        const QJsonObject version = meta.value(QLatin1String("version")).toObject();
        if (stamp) {
            stamp->editorUserId = version.value(QLatin1String("editor")).toString();
            stamp->modifiedAt = version.value(QLatin1String("time")).toString();
            stamp->signature = version.value(QLatin1String("signature")).toString();
        }
    }
    QString stripped = html;
    stripped.remove(match.start, match.length);
    return stripped;
}

QStringView PageEditMetadata::trimmedBody(
    const QString& html, QList<PageBlockAuthor>* authors, PageVersionStamp* stamp, QString* copy)
{
    const EditMetadataComment::Span match = EditMetadataComment::find(html);
    // Only a comment with nothing but white space after it can be cut off by shortening the view.
    // With text on both sides the page has to be joined again, which needs `copy`.
    const bool endsPage = !match.found() || QStringView(html).sliced(match.start + match.length).trimmed().isEmpty();
    if (!endsPage) {
        *copy = strip(html, authors, stamp);
        return QStringView(*copy).trimmed();
    }
    // The same reading of the comment as strip's, without copying the page around it.
    const qsizetype bodyLength = match.found() ? match.start : html.size();
    // strip gets just the comment, or an empty string that merely resets the outputs. The returned
    // view points into `html`, or into `copy` in the case above, so both must outlive it.
    strip(match.found() ? html.sliced(match.start, match.length) : QString(), authors, stamp);
    return QStringView(html).first(bodyLength).trimmed();
}

QList<PageBlockAuthor> PageEditMetadata::diffBlockAuthors(const QStringList& oldTexts,
    const QList<PageBlockAuthor>& oldAuthors, const QStringList& newTexts, const QString& currentUserId,
    qint64 nowSeconds)
{
    const qsizetype n = oldTexts.size();
    const qsizetype m = newTexts.size();
    const PageBlockAuthor saver { currentUserId, nowSeconds };
    QList<PageBlockAuthor> result;
    if (m == 0) {
        return result;
    }
    // Time and memory grow with the product of both lengths: 3 old and 2 new blocks need 12 cells.
    // Above the limit the comparison is skipped and every block goes to the saver.
    if ((n + 1) * (m + 1) > MaximumDiffCells) {
        return QList<PageBlockAuthor>(m, saver);
    }
    // The longest common subsequence from each pair of positions to the ends.
    const qsizetype width = m + 1;
    // The extra row and column stay 0, standing for an exhausted list, so the loops need no bounds
    // checks. They run backwards because each cell depends on those after it.
    std::vector<qint32> table(size_t((n + 1) * width), 0);
    const auto cell
        = [&table, width](qsizetype i, qsizetype j) -> qint32& { return table[size_t(i * width + j)]; };
    for (qsizetype i = n - 1; i >= 0; --i) {
        for (qsizetype j = m - 1; j >= 0; --j) {
            cell(i, j) = oldTexts.at(i) == newTexts.at(j) ? cell(i + 1, j + 1) + 1
                                                          : std::max(cell(i + 1, j), cell(i, j + 1));
        }
    }
    qsizetype i = 0;
    qsizetype j = 0;
    while (j < m) {
        if (i == n) {
            result.append(saver);
            ++j;
        } else if (oldTexts.at(i) == newTexts.at(j)) {
            // An unchanged block keeps its author, or gets an empty one if the old list was
            // shorter than the texts.
            result.append(i < oldAuthors.size() ? oldAuthors.at(i) : PageBlockAuthor());
            ++i;
            // Skipping the old block would lose a match, so the new one is an insertion. From A, B
            // to A, X, B, the cells at X are 0 and 1: X goes to the saver and B keeps its author.
            ++j;
        } else if (cell(i + 1, j) < cell(i, j + 1)) {
            result.append(saver);
            ++j;
        } else {
            // The old block was removed or replaced. On a tie it is skipped first, and the new
            // block gets its author in a later round.
            ++i;
        }
    }
    return result;
}
