/*
 * Inspects a window as a user would see it and reports faults in its looks as lines of text, so
 * that an empty list means nothing was found. The helpers gather the visible widgets, their texts
 * and the rectangles the texts are painted in; the public checks measure contrast, clipping,
 * unnamed icon buttons, emoji and raw ids from these. A check reads the window in its present
 * state, and onEveryPage() repeats one over the pages of tabs and stacks, putting the current page
 * back afterwards. The contrast check works on a grabbed picture, so it needs the layout settled
 * first.
 */
#include "shownwidgets.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFontInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>

#include <cmath>

namespace {

// Gives the class and object name, such as "QLabel titleLabel", which opens most findings so that
// the widget can be found in the code.
QString describe(const QWidget* widget)
{
    const QString name = widget->objectName().isEmpty() ? QStringLiteral("(no name)") : widget->objectName();
    return QStringLiteral("%1 %2").arg(QLatin1String(widget->metaObject()->className()), name);
}

template<typename T> QList<T*> shown(QWidget* window)
{
    QList<T*> widgets;
    for (T* widget : window->findChildren<T*>()) {
        // isVisibleTo() asks whether the widget would show if the window did, so a window not yet
        // on screen can be read too. Comparing window() leaves out the contents of dialogs that
        // are children of this window but windows of their own.
        if (widget->isVisibleTo(window) && widget->window() == window) {
            widgets.append(widget);
        }
    }
    return widgets;
}

// Text as drawn: rich text without its tags, and a mnemonic's ampersand dropped.
QString plain(const QString& text)
{
    QString result = text;
    // Tags are removed only where Qt takes the text for rich text; otherwise a plain "x < 5, y >
    // 2" would lose its middle.
    if (Qt::mightBeRichText(result)) {
        result.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    }
    return result;
}

// Tells readable text from a lone sign such as "+" or "×", which the callers treat as a drawing
// rather than as words.
bool hasWords(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// Pictographs, dingbats, the media and clock symbols (play, pause, stopwatch) and the variation
// selector that asks for an emoji presentation: none of them is in the fonts a plain desktop
// installs.
bool needsEmojiFont(const QString& text)
{
    // A QString keeps characters above 0xFFFF as two units. toUcs4() joins them into one code,
    // without which the 0x1F000 range could not match.
    for (const uint code : text.toUcs4()) {
        if ((code >= 0x1F000 && code <= 0x1FAFF) || (code >= 0x2600 && code <= 0x27BF) || code == 0xFE0F
            || (code >= 0x2B00 && code <= 0x2BFF) || (code >= 0x23E9 && code <= 0x23FA) || code == 0x231A
            || code == 0x231B) {
            return true;
        }
    }
    return false;
}

// Every text a user reads in the window, with where it is.
QList<QPair<QString, QString>> visibleTexts(QWidget* window)
{
    QList<QPair<QString, QString>> texts;
    texts.append({ QStringLiteral("window title"), window->windowTitle() });
    for (QLabel* label : shown<QLabel>(window)) {
        texts.append({ describe(label), plain(label->text()) });
    }
    for (QAbstractButton* button : shown<QAbstractButton>(window)) {
        texts.append({ describe(button), button->text() });
    }
    for (QGroupBox* group : shown<QGroupBox>(window)) {
        texts.append({ describe(group), group->title() });
    }
    for (QListWidget* list : shown<QListWidget>(window)) {
        for (int row = 0; row < list->count(); ++row) {
            texts.append({ describe(list), list->item(row)->text() });
        }
    }
    for (QTableWidget* table : shown<QTableWidget>(window)) {
        for (int row = 0; row < table->rowCount(); ++row) {
            for (int column = 0; column < table->columnCount(); ++column) {
                // A column headed as an id shows ids on purpose, beside the name columns.
                const QTableWidgetItem* heading = table->horizontalHeaderItem(column);
                // The heading is split at spaces and must hold "ID" as a word of its own: "User
                // ID" skips the column, "Identity" does not.
                if (heading && heading->text().split(QLatin1Char(' ')).contains(QStringLiteral("ID"))) {
                    continue;
                }
                // A cell that was never filled has no item, so the pointer is tested before use.
                if (const QTableWidgetItem* item = table->item(row, column);
                    item && !table->isColumnHidden(column)) {
                    texts.append({ describe(table), item->text() });
                }
            }
        }
    }
    for (QTextEdit* edit : shown<QTextEdit>(window)) {
        texts.append({ describe(edit), edit->toPlainText() });
    }
    for (QTreeWidget* tree : shown<QTreeWidget>(window)) {
        // The iterator walks the whole tree, so rows under a collapsed parent are read as well.
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            for (int column = 0; column < tree->columnCount(); ++column) {
                texts.append({ describe(tree), (*it)->text(column) });
            }
        }
    }
    return texts;
}

// One text a user reads, and the part of its widget it is painted in (widget coordinates); where
// the text may lie in one of two places, the other one too.
struct TextArea
{
    QWidget* widget = nullptr;
    QString text;
    QRect area;
    // Left null where the text has one possible place. A null rectangle is 0 wide, so the contrast
    // check scores it 0 and the main area decides.
    QRect otherArea;
};

// A push button's text: beside its icon, when it has one, in the middle of the button or, when
// its style sheet aligns it so, at the left.
TextArea buttonText(QPushButton* button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    if (button->icon().isNull()) {
        return { button, button->text(), contents, QRect() };
    }
    const int textWidth = button->fontMetrics().horizontalAdvance(button->text());
    // The icon's width and 4 pixels of gap before the text.
    const int iconWidth = button->iconSize().width() + 4;
    // Icon and text are centred as one block, and the text starts after the icon. With contents
    // from 0 to 99 (centre 49), a 16 pixel icon and 40 pixels of text, the block is 60 wide and
    // the text starts at 49 - 30 + 20 = 39; aligned left it would start at 20. Both places are cut
    // to the contents, since a long text can be wider than the button.
    const int centred = contents.center().x() - (iconWidth + textWidth) / 2 + iconWidth;
    return {
        button, button->text(),
        QRect(centred, contents.top(), textWidth, contents.height()).intersected(contents),
        QRect(contents.left() + iconWidth, contents.top(), textWidth, contents.height()).intersected(contents)
    };
}

QList<TextArea> textAreas(QWidget* window)
{
    QList<TextArea> areas;
    for (QLabel* label : shown<QLabel>(window)) {
        // A label that shows a picture is left out, as its pixels are not those of a text.
        if (hasWords(plain(label->text())) && label->pixmap().isNull()) {
            areas.append({ label, plain(label->text()), label->contentsRect(), QRect() });
        }
    }
    for (QAbstractButton* button : shown<QAbstractButton>(window)) {
        if (!hasWords(button->text())) {
            continue;
        }
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        // The style is asked for the contents part, which leaves out the box or dot; its colours
        // would otherwise be taken for the text's. Buttons that are none of these three kinds,
        // such as tool buttons, add no area.
        if (qobject_cast<QCheckBox*>(button)) {
            areas.append({ button, button->text(),
                button->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, button), QRect() });
        } else if (qobject_cast<QRadioButton*>(button)) {
            areas.append({ button, button->text(),
                button->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, button), QRect() });
        } else if (auto* push = qobject_cast<QPushButton*>(button)) {
            areas.append(buttonText(push));
        }
    }
    for (QGroupBox* group : shown<QGroupBox>(window)) {
        if (!hasWords(group->title())) {
            continue;
        }
        // The style works out the title's rectangle from this option alone, so title, alignment
        // and check box must all be set; without the check box flag the rectangle of a checkable
        // group would be misplaced.
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.textAlignment = group->alignment();
        option.lineWidth = 1;
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        if (group->isCheckable()) {
            option.subControls |= QStyle::SC_GroupBoxCheckBox;
        }
        areas.append({ group, group->title(),
            group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group),
            QRect() });
    }
    for (QTabBar* bar : shown<QTabBar>(window)) {
        for (int index = 0; index < bar->count(); ++index) {
            // A disabled tab has to be left out here, because the contrast check only asks whether
            // the whole bar is enabled. The 4 pixels taken off each side keep the tab's edge out
            // of the colour count.
            if (hasWords(bar->tabText(index)) && bar->tabIcon(index).isNull() && bar->isTabEnabled(index)) {
                areas.append(
                    { bar, bar->tabText(index), bar->tabRect(index).adjusted(4, 4, -4, -4), QRect() });
            }
        }
    }
    return areas;
}

// The ratio large text needs: 24 px, or 18.66 px bold (18 and 14 points).
double neededContrast(const QWidget* widget)
{
    // QFontInfo reports the font really in use, in pixels even when its size was set in points.
    // Pixel sizes are whole numbers here, so 18.66 becomes 19: bold text of 19 pixels needs 3.0,
    // normal text of 20 pixels needs 4.5.
    const QFontInfo font(widget->font());
    const bool large = font.pixelSize() >= 24 || (font.bold() && font.pixelSize() >= 19);
    return large ? 3.0 : 4.5;
}

} // namespace

namespace ShownWidgets {

// The order of the colours does not matter, since the lighter one is always divided by the darker.
// The result runs from 1 for equal colours to 21 for black on white: (1 + 0.05) / (0 + 0.05).
double contrastRatio(QRgb first, QRgb second)
{
    // WCAG's relative luminance, from the sRGB channels.
    const auto luminance = [](QRgb colour) {
        const auto channel = [](int value) {
            const double c = value / 255.0;
            // Undoes the sRGB curve. Channel values up to 10 take the straight part (10 / 255 =
            // 0.0392), higher ones the power.
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour))
            + 0.0722 * channel(qBlue(colour));
    };
    const double a = luminance(first);
    const double b = luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Estimates the contrast of a text from its pixels. The commonest colour in the area is taken as
// the background, and the colour with the highest contrast to it as the text. If that pixel looks
// like a blend of background and textColour, the contrast of textColour itself counts when it is
// higher. The area is in image pixels, not widget coordinates, and is cut to the image.
double paintedContrast(const QImage& image, const QRect& area, const QColor& textColour)
{
    const QRect inside = area.intersected(image.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            ++counts[image.pixel(x, y)];
        }
    }
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    // 1.0 is the ratio of a colour to itself, so an area that is empty or of one colour returns
    // 1.0.
    double best = 1.0;
    QRgb farthest = background;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (const double ratio = contrastRatio(background, it.key()); ratio > best) {
            best = ratio;
            farthest = it.key();
        }
    }
    if (!textColour.isValid() || farthest == background) {
        return best;
    }
    // Thin strokes of a small font cover no pixel whole: the farthest pixel is the text colour
    // blended into the background. When it lies on the way from the background to the colour
    // the widget paints its text in, that colour is what the reader sees.
    const QRgb text = textColour.rgb();
    // One row for each of red, green and blue, holding background, text colour and farthest pixel
    // in that order.
    const int channels[3][3] = { { qRed(background), qRed(text), qRed(farthest) },
        { qGreen(background), qGreen(text), qGreen(farthest) },
        { qBlue(background), qBlue(text), qBlue(farthest) } };
    double along = 0;
    double length = 0;
    // Projects the farthest pixel onto the line from background to text colour; along / length is
    // how far it got. For black on white with a farthest grey of 128, each channel adds 127 * 255
    // to along and 255 * 255 to length, so the share is about 0.5. The grey alone would give about
    // 3.95, but the result is then 21.
    for (const auto& channel : channels) {
        along += double(channel[2] - channel[0]) * (channel[1] - channel[0]);
        length += double(channel[1] - channel[0]) * (channel[1] - channel[0]);
    }
    // The length is 0 when the text colour equals the background. A share of 0 then fails the test
    // below, and the measured ratio stands.
    const double share = length > 0 ? along / length : 0;
    double offLine = 0;
    for (const auto& channel : channels) {
        // Keeps the largest distance, in steps of 0 to 255, between a channel and the point on the
        // line at this share. A pixel of another hue ends up far from it.
        offLine = std::max(offLine, std::abs(channel[2] - (channel[0] + share * (channel[1] - channel[0]))));
    }
    // A pixel less than a quarter of the way is too weak a sign that this colour was painted, and
    // one more than 20 steps off the line comes from another colour. In both cases only the
    // measured ratio counts, so a palette colour that the widget does not paint cannot hide a
    // faint text.
    return share >= 0.25 && share <= 1.05 && offLine <= 20 ? std::max(best, contrastRatio(background, text))
                                                           : best;
}

QStringList lowContrastTexts(QWidget* window)
{
    // Lets pending layout and paint events finish, so that the rectangles read below fit the
    // picture.
    QCoreApplication::processEvents();
    const QImage image = window->grab().toImage();
    const qreal scale = image.devicePixelRatio();
    QStringList found;
    for (const TextArea& text : textAreas(window)) {
        // Disabled widgets are not measured, since WCAG sets no contrast for inactive controls.
        if (!text.widget->isEnabled()) {
            continue;
        }
        // The contrast of the text, read where it is painted (the better of its two possible
        // places); 0 where none of it is in sight.
        const auto contrastIn = [&](const QRect& area) {
            // A text mostly scrolled out of sight is read where it is scrolled to.
            const QRect seen = area.intersected(text.widget->visibleRegion().boundingRect());
            // At least nine tenths of the height must be in sight: of 20 pixels, 18 are enough
            // (180 against 180) and 17 are not.
            if (seen.width() < 2 || seen.height() * 10 < area.height() * 9) {
                return 0.0;
            }
            const QRect inWindow(text.widget->mapTo(window, seen.topLeft()), seen.size());
            // The picture is in device pixels and the widgets in logical ones. At a scale of 2, a
            // text at x 10 is read from x 20.
            return paintedContrast(image,
                QRect(QPoint(qRound(inWindow.x() * scale), qRound(inWindow.y() * scale)),
                    QSize(qRound(inWindow.width() * scale), qRound(inWindow.height() * scale))),
                text.widget->palette().color(text.widget->foregroundRole()));
        };
        const double ratio = std::max(contrastIn(text.area), contrastIn(text.otherArea));
        const double needed = neededContrast(text.widget);
        // 0 marks a text out of sight and cannot be mistaken for a measurement, as real ratios
        // start at 1.
        if (ratio == 0.0) {
            continue;
        }
        if (ratio < needed) {
            found.append(QStringLiteral("%1 \"%2\": contrast %3:1, needs %4:1")
                             .arg(describe(text.widget), text.text.left(60))
                             .arg(ratio, 0, 'f', 2)
                             .arg(needed, 0, 'f', 1));
        }
    }
    return found;
}

// Runs a check on the window as it stands, then again on each other page of its tabs and stacks.
// Findings of the first run are kept as they are; a later one is added only if it is new, with the
// page it first appeared on in front. The window is really switched, so code tied to a page change
// runs too.
QStringList onEveryPage(QWidget* window, const std::function<QStringList(QWidget*)>& read)
{
    QStringList found = read(window);
    // Holds findings without their page, so that one about a widget outside the tabs is not
    // repeated for every tab.
    QSet<QString> known(found.cbegin(), found.cend());
    const auto readPage = [&](const QString& page) {
        QCoreApplication::processEvents();
        for (const QString& finding : read(window)) {
            if (!known.contains(finding)) {
                known.insert(finding);
                found.append(page + QStringLiteral(": ") + finding);
            }
        }
    };
    for (QTabWidget* tabs : shown<QTabWidget>(window)) {
        const int kept = tabs->currentIndex();
        for (int index = 0; index < tabs->count(); ++index) {
            // The current page was read in the first run, and a user cannot open a disabled tab.
            if (index != kept && tabs->isTabEnabled(index)) {
                tabs->setCurrentIndex(index);
                readPage(QStringLiteral("tab \"%1\"").arg(tabs->tabText(index)));
            }
        }
        // Put back before the next widget is turned, so that pages are changed one widget at a
        // time and not in combination.
        tabs->setCurrentIndex(kept);
    }
    // Stacked pages of their own; a tab widget's stack is read through its tabs above.
    for (QStackedWidget* stack : shown<QStackedWidget>(window)) {
        if (qobject_cast<QTabWidget*>(stack->parentWidget())) {
            continue;
        }
        const int kept = stack->currentIndex();
        for (int index = 0; index < stack->count(); ++index) {
            if (index != kept) {
                stack->setCurrentIndex(index);
                // The object name is preferred because a bare index changes its meaning when pages
                // are added or moved.
                const QString name = stack->widget(index)->objectName();
                readPage(QStringLiteral("%1 page %2")
                             .arg(describe(stack), name.isEmpty() ? QString::number(index) : name));
            }
        }
        stack->setCurrentIndex(kept);
    }
    QCoreApplication::processEvents();
    return found;
}

// Compares the room that labels, buttons and column headings ask for with the room they have. The
// size hints follow the current font and text, so the result depends on the fonts installed.
QStringList clippedTexts(QWidget* window)
{
    QStringList found;
    for (QLabel* label : shown<QLabel>(window)) {
        if (label->text().isEmpty() || !label->pixmap().isNull()) {
            continue;
        }
        const QSize hint = label->sizeHint();
        // A wrapping label can break its lines to fit the width, so only the height it needs at
        // that width counts. A label that does not wrap must fit in both directions.
        const bool tooNarrow = !label->wordWrap() && hint.width() > label->width();
        const bool tooLow = label->wordWrap() ? label->heightForWidth(label->width()) > label->height()
                                              : hint.height() > label->height();
        if (tooNarrow || tooLow) {
            found.append(QStringLiteral("%1 \"%2\": needs %3x%4, has %5x%6")
                             .arg(describe(label), plain(label->text()).left(60))
                             .arg(hint.width())
                             .arg(hint.height())
                             .arg(label->width())
                             .arg(label->height()));
        }
    }
    for (QAbstractButton* button : shown<QAbstractButton>(window)) {
        // A tool button can hold a text that it does not draw, as in the icon-only style, so its
        // text says nothing about clipping.
        if (button->text().isEmpty() || qobject_cast<QToolButton*>(button)) {
            continue;
        }
        if (button->sizeHint().width() > button->width()) {
            found.append(QStringLiteral("%1 \"%2\": needs %3 wide, has %4")
                             .arg(describe(button), button->text())
                             .arg(button->sizeHint().width())
                             .arg(button->width()));
        }
    }
    for (QAbstractItemView* view : shown<QAbstractItemView>(window)) {
        // Stays null for views without a heading row, such as lists, which are then passed over.
        QHeaderView* header = nullptr;
        if (auto* table = qobject_cast<QTableView*>(view)) {
            header = table->horizontalHeader();
        } else if (auto* tree = qobject_cast<QTreeView*>(view)) {
            header = tree->header();
        }
        if (!header || header->isHidden()) {
            continue;
        }
        // Logical indexes name the model's columns and stay the same when a column is dragged
        // elsewhere; the test for the last section needs the visual position instead.
        for (int logical = 0; logical < header->count(); ++logical) {
            // The last section of a stretching header runs to the view's edge; a section past
            // the viewport is reached by scrolling.
            if (header->isSectionHidden(logical)
                || (header->stretchLastSection() && header->visualIndex(logical) == header->count() - 1)
                || header->sectionViewportPosition(logical) + header->sectionSize(logical)
                    > header->width()) {
                continue;
            }
            const QString text = view->model()->headerData(logical, Qt::Horizontal).toString();
            if (!text.isEmpty() && header->sectionSizeHint(logical) > header->sectionSize(logical)) {
                found.append(QStringLiteral("%1 column \"%2\": needs %3, has %4")
                                 .arg(describe(view), text)
                                 .arg(header->sectionSizeHint(logical))
                                 .arg(header->sectionSize(logical)));
            }
        }
    }
    return found;
}

// Finds buttons that show no words and lack what explains them: something drawn, a tooltip, and a
// name for screen readers. Check boxes and radio buttons are passed over.
QStringList unexplainedIconButtons(QWidget* window)
{
    QStringList found;
    for (QAbstractButton* button : shown<QAbstractButton>(window)) {
        if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) {
            continue;
        }
        QString text = button->text();
        QString toolTip = button->toolTip();
        QString accessible = button->accessibleName();
        auto* tool = qobject_cast<QToolButton*>(button);
        if (tool && tool->defaultAction()) {
            // A tool button shows its action; what it reads out is the action's text.
            toolTip = tool->defaultAction()->toolTip();
            if (accessible.isEmpty()) {
                accessible = tool->defaultAction()->text();
            }
            // The text is held but not drawn in this style. Clearing it makes the button count as
            // an icon button below.
            if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull()) {
                text.clear();
            }
        }
        if (hasWords(text)) {
            continue;
        }
        // A button drawn with labels of its own (a tile) shows words, but a screen reader
        // still needs its name.
        QString labelled;
        for (const QLabel* label : button->findChildren<QLabel*>()) {
            labelled += label->text();
        }
        // The words come from child labels, so no icon or tooltip is asked for, only the name.
        if (text.isEmpty() && hasWords(labelled)) {
            if (!hasWords(accessible)) {
                found.append(QStringLiteral("%1 \"%2\" lacks an accessible name")
                                 .arg(describe(button), labelled.left(40)));
            }
            continue;
        }
        QStringList missing;
        // A sign such as "+" serves as the icon, so one is missing only when the text is empty
        // too. A "+" button with nothing else set is reported as lacking a tooltip and an
        // accessible name.
        if (text.isEmpty() && button->icon().isNull()) {
            missing.append(QStringLiteral("an icon"));
        }
        if (toolTip.isEmpty()) {
            missing.append(QStringLiteral("a tooltip"));
        }
        if (!hasWords(accessible)) {
            missing.append(QStringLiteral("an accessible name"));
        }
        if (!missing.isEmpty()) {
            found.append(QStringLiteral("%1 \"%2\" lacks %3")
                             .arg(describe(button), text, missing.join(QStringLiteral(", "))));
        }
    }
    return found;
}

// Reports each text once, however many such characters it has, cut to 60 characters.
QStringList emojiTexts(QWidget* window)
{
    QStringList found;
    for (const auto& [where, text] : visibleTexts(window)) {
        if (needsEmojiFont(text)) {
            found.append(QStringLiteral("%1: \"%2\"").arg(where, text.left(60)));
        }
    }
    return found;
}

QStringList rawIds(QWidget* window, const QSet<QString>& namedUserIds)
{
    // Matches exactly 16 lower-case hex digits standing as a word; a run of 17 or one with
    // capitals does not match.
    static const QRegularExpression hex16(QStringLiteral("\\b[0-9a-f]{16}\\b"));
    QStringList found;
    for (const auto& [where, text] : visibleTexts(window)) {
        for (auto match = hex16.globalMatch(text); match.hasNext();) {
            const QString id = match.next().captured();
            // Only ids the caller passed in are reported, because other values can have the same
            // form. A text with two of them gives two findings.
            if (namedUserIds.contains(id)) {
                found.append(QStringLiteral("%1 shows id %2: \"%3\"").arg(where, id, text.left(80)));
            }
        }
    }
    return found;
}

// Saves a picture of the window and returns its path, or an empty string if the folder, the
// picture or the saving failed. The platform is part of the file name, so pictures from an X
// server and from an offscreen run lie side by side, while a second run on the same platform
// replaces the first.
QString keepScreenshot(QWidget* window, const QString& name)
{
    const QString folder = QStringLiteral(ZIROVA_BINARY_DIR "/test-artefacts");
    if (!QDir().mkpath(folder)) {
        return QString();
    }
    // On an X server the picture is what the server shows; offscreen there is no server, and
    // the window paints itself into the picture.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) {
        // The server shows only what has been painted and sent to it.
        QCoreApplication::processEvents();
        // repaint() paints at once, where update() would only queue a paint event and the picture
        // could show the old state.
        window->repaint();
        QGuiApplication::sync();
    }
    // Without a screen to grab from, the window paints itself even on X.
    const QPixmap picture = platform == QLatin1String("xcb") && window->screen()
        ? window->screen()->grabWindow(window->winId())
        : window->grab();
    const QString path = folder + QLatin1Char('/') + name + QLatin1Char('-') + platform + QStringLiteral(".png");
    return !picture.isNull() && picture.save(path) ? path : QString();
}

} // namespace ShownWidgets
