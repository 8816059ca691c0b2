#include "shownwidgets.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>

namespace {

QString describe(const QWidget* widget)
{
    const QString name = widget->objectName().isEmpty() ? QStringLiteral("(no name)") : widget->objectName();
    return QStringLiteral("%1 %2").arg(QLatin1String(widget->metaObject()->className()), name);
}

template<typename T> QList<T*> shown(QWidget* window)
{
    QList<T*> widgets;
    for (T* widget : window->findChildren<T*>()) {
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
    if (Qt::mightBeRichText(result)) {
        result.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    }
    return result;
}

bool hasWords(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// Pictographs, dingbats, the media and clock symbols (play, pause, stopwatch) and the variation
// selector that asks for an emoji presentation: none of them is in the fonts a plain desktop
// installs.
bool needsEmojiFont(const QString& text)
{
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
                if (heading && heading->text().split(QLatin1Char(' ')).contains(QStringLiteral("ID"))) {
                    continue;
                }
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
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            for (int column = 0; column < tree->columnCount(); ++column) {
                texts.append({ describe(tree), (*it)->text(column) });
            }
        }
    }
    return texts;
}

} // namespace

namespace ShownWidgets {

QStringList clippedTexts(QWidget* window)
{
    QStringList found;
    for (QLabel* label : shown<QLabel>(window)) {
        if (label->text().isEmpty() || !label->pixmap().isNull()) {
            continue;
        }
        const QSize hint = label->sizeHint();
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
        QHeaderView* header = nullptr;
        if (auto* table = qobject_cast<QTableView*>(view)) {
            header = table->horizontalHeader();
        } else if (auto* tree = qobject_cast<QTreeView*>(view)) {
            header = tree->header();
        }
        if (!header || header->isHidden()) {
            continue;
        }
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
        if (text.isEmpty() && hasWords(labelled)) {
            if (!hasWords(accessible)) {
                found.append(QStringLiteral("%1 \"%2\" lacks an accessible name")
                                 .arg(describe(button), labelled.left(40)));
            }
            continue;
        }
        QStringList missing;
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
    static const QRegularExpression hex16(QStringLiteral("\\b[0-9a-f]{16}\\b"));
    QStringList found;
    for (const auto& [where, text] : visibleTexts(window)) {
        for (auto match = hex16.globalMatch(text); match.hasNext();) {
            const QString id = match.next().captured();
            if (namedUserIds.contains(id)) {
                found.append(QStringLiteral("%1 shows id %2: \"%3\"").arg(where, id, text.left(80)));
            }
        }
    }
    return found;
}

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
        window->repaint();
        QGuiApplication::sync();
    }
    const QPixmap picture = platform == QLatin1String("xcb") && window->screen()
        ? window->screen()->grabWindow(window->winId())
        : window->grab();
    const QString path = folder + QLatin1Char('/') + name + QLatin1Char('-') + platform + QStringLiteral(".png");
    return !picture.isNull() && picture.save(path) ? path : QString();
}

} // namespace ShownWidgets
