/*
 * Carries out JSON requests against the running application's widgets and answers each with a JSON
 * object. A request passes through run, which first serves the commands that need no window, then
 * finds a window, then a target object inside it, and then acts on the command name. Reading
 * commands answer at once, while most input commands only check the target and hand back a closure
 * for the caller to run once the answer is sent. Such an answer therefore means that the action
 * was accepted, not that it has happened. The stall meter is told of each action beforehand, so a
 * freeze can be traced to its cause.
 */
#include "automationcommands.h"

#include "guistallmeter.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

namespace {

// Removes every ampersand, not just the one marking the shortcut: "&Save" becomes "Save", and "Cut
// && Paste" becomes "Cut  Paste" with two spaces. Requests have to give captions in this stripped
// form.
QString withoutMnemonic(QString text)
{
    return text.remove(QLatin1Char('&'));
}

QJsonObject failure(const QString& error)
{
    return { { "ok", false }, { "error", error } };
}

QJsonObject success(QJsonObject answer = {})
{
    // Inserting after the caller has filled the object means "ok" is true even if the answer
    // already held a value under that key.
    answer.insert(QStringLiteral("ok"), true);
    return answer;
}

QString windowLabel(const QWidget* window)
{
    return QStringLiteral("%1 \"%2\" (%3)")
        .arg(QString::fromLatin1(window->metaObject()->className()), window->windowTitle(), window->objectName());
}

// Plain text of a widget that shows text, or a null string.
QString textOf(const QObject* object)
{
    if (const auto* button = qobject_cast<const QAbstractButton*>(object)) {
        return withoutMnemonic(button->text());
    }
    if (const auto* line = qobject_cast<const QLineEdit*>(object)) {
        return line->text();
    }
    if (const auto* label = qobject_cast<const QLabel*>(object)) {
        return label->text();
    }
    if (const auto* edit = qobject_cast<const QTextEdit*>(object)) {
        return edit->toPlainText();
    }
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(object)) {
        return plain->toPlainText();
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(object)) {
        return combo->currentText();
    }
    if (const auto* spin = qobject_cast<const QAbstractSpinBox*>(object)) {
        return spin->text();
    }
    if (const auto* action = qobject_cast<const QAction*>(object)) {
        return withoutMnemonic(action->text());
    }
    return QString();
}

// Lists rows depth first, each parent directly followed by its children, with the cells of a row
// joined by tabs. Depth runs from 0 to 4, so five levels are read. The limit of 5000 is tested
// before each row at every level, so the shared array cannot grow past it.
void collectItems(const QAbstractItemModel* model, const QModelIndex& parent, QJsonArray* items, int depth)
{
    const int rows = model->rowCount(parent);
    for (int row = 0; row < rows && items->size() < 5000; ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        QStringList cells;
        for (int column = 0; column < model->columnCount(parent); ++column) {
            cells << model->index(row, column, parent).data().toString();
        }
        items->append(cells.join(QLatin1Char('\t')));
        // Children are looked up under column 0 only, the usual place for them in Qt tree models.
        if (depth < 4 && model->hasChildren(index)) {
            collectItems(model, index, items, depth + 1);
        }
    }
}

// Depth-first search that returns the first match: all cells of a row, then the children of its
// first cell, then the next row. A child of row 0 therefore wins over a match in row 1. Case is
// ignored, and an empty text matches the first cell, since every string contains the empty one.
QModelIndex searchModel(const QAbstractItemModel* model, const QModelIndex& parent, const QString& text, int depth)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        for (int column = 0; column < model->columnCount(parent); ++column) {
            const QModelIndex index = model->index(row, column, parent);
            // The tool tip counts as well, so an item drawn without text can still be found by its
            // hint.
            if (index.data().toString().contains(text, Qt::CaseInsensitive)
                || index.data(Qt::ToolTipRole).toString().contains(text, Qt::CaseInsensitive)) {
                return index;
            }
        }
        const QModelIndex first = model->index(row, 0, parent);
        if (depth < 4 && model->hasChildren(first)) {
            const QModelIndex found = searchModel(model, first, text, depth + 1);
            if (found.isValid()) {
                return found;
            }
        }
    }
    return {};
}

} // namespace

AutomationCommands::AutomationCommands(QObject* parent)
    : QObject(parent)
    , m_stalls(new GuiStallMeter(this))
{
}

// Without a name the active modal dialog goes before the active window, since a modal dialog
// blocks input to the windows behind it. *error is written only when the result is null.
QWidget* AutomationCommands::findWindow(const QJsonObject& request, QString* error) const
{
    const QString wanted = request.value(QStringLiteral("window")).toString();
    if (wanted.isEmpty()) {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            return modal;
        }
        if (QWidget* active = QApplication::activeWindow()) {
            return active;
        }
        *error = QStringLiteral("No window is active.");
        return nullptr;
    }
    QWidget* byTitle = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() && !request.value(QStringLiteral("hidden")).toBool()) {
            continue;
        }
        // An exact object or class name ends the search at once, whereas a title match is only
        // remembered. A window named exactly as wanted thus wins even when another whose title
        // starts the same way is listed earlier.
        if (window->objectName() == wanted || QLatin1String(window->metaObject()->className()) == wanted) {
            return window;
        }
        if (!byTitle && window->windowTitle().startsWith(wanted)) {
            byTitle = window;
        }
    }
    if (!byTitle) {
        *error = QStringLiteral("No visible window is called \"%1\".").arg(wanted);
    }
    return byTitle;
}

// Finds the object a request means. A label is tried first and, when given, decides alone: object,
// caption, class, index and hidden are then ignored. With no criteria at all the window itself is
// the target, which lets commands address a whole window.
QObject* AutomationCommands::findTarget(QWidget* window, const QJsonObject& request, QString* error) const
{
    const QString name = request.value(QStringLiteral("object")).toString();
    const QString text = request.value(QStringLiteral("caption")).toString();
    const QByteArray className = request.value(QStringLiteral("class")).toString().toLatin1();
    const int wantedIndex = request.value(QStringLiteral("index")).toInt(0);
    // A button whose face is a label of its own (a dashboard tile): the label's text names it.
    const QString label = request.value(QStringLiteral("label")).toString();
    if (!label.isEmpty()) {
        for (QLabel* candidate : window->findChildren<QLabel*>()) {
            if (!candidate->isVisible() || !candidate->text().contains(label)) {
                continue;
            }
            // Climbs from the label towards the window to find a button around it, because the
            // button is what takes the click. A label with no button above it is returned itself.
            for (QWidget* up = candidate; up && up != window; up = up->parentWidget()) {
                if (qobject_cast<QAbstractButton*>(up)) {
                    return up;
                }
            }
            return candidate;
        }
        *error = QStringLiteral("%1 shows no label \"%2\".").arg(windowLabel(window), label);
        return nullptr;
    }
    if (name.isEmpty() && text.isEmpty() && className.isEmpty()) {
        return window;
    }
    int index = 0;
    const QList<QObject*> candidates = window->findChildren<QObject*>();
    for (QObject* candidate : candidates) {
        auto* widget = qobject_cast<QWidget*>(candidate);
        if (widget && !widget->isVisible() && !request.value(QStringLiteral("hidden")).toBool()) {
            continue;
        }
        // Besides widgets only actions can be targets. They have no visibility test here, so an
        // action in a closed menu is found too.
        if (!widget && !qobject_cast<QAction*>(candidate)) {
            continue;
        }
        if (!name.isEmpty() && candidate->objectName() != name) {
            continue;
        }
        // inherits() accepts base classes as well: "QAbstractButton" finds a QPushButton or a
        // QCheckBox.
        if (!className.isEmpty() && !candidate->inherits(className.constData())) {
            continue;
        }
        // The caption must match in full and in case, unlike a label, where a part of the text is
        // enough.
        if (!text.isEmpty() && textOf(candidate) != text) {
            continue;
        }
        // Only candidates that passed every filter are counted, from 0. With index 1 the first
        // match compares 0 with 1 and is passed over, and the second compares 1 with 1 and is
        // returned. A negative index matches nothing and ends in the error below.
        if (index++ == wantedIndex) {
            return candidate;
        }
    }
    *error = QStringLiteral("%1 has no visible widget named \"%2\"%3%4.")
                 .arg(windowLabel(window), name,
                     text.isEmpty() ? QString() : QStringLiteral(" with the caption \"%1\"").arg(text),
                     className.isEmpty() ? QString() : QStringLiteral(" of class %1").arg(QLatin1String(className)));
    return nullptr;
}

// Searches from the view's root index, so a view showing only a branch of its model finds only
// items in that branch. An invalid index means no model or no match.
QModelIndex AutomationCommands::findItem(QAbstractItemView* view, const QString& text)
{
    return view->model() ? searchModel(view->model(), view->rootIndex(), text, 0) : QModelIndex();
}

QJsonObject AutomationCommands::describeWidget(QWidget* widget) const
{
    QJsonArray children;
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        // Leaves out children a request could name neither by object name nor by text, and those
        // with Qt's own "qt_" prefix, which are internal parts of its widgets.
        if (!child->isVisible() || (child->objectName().isEmpty() && textOf(child).isEmpty())
            || child->objectName().startsWith(QLatin1String("qt_"))) {
            continue;
        }
        children.append(QJsonObject { { "object", child->objectName() },
            { "class", QString::fromLatin1(child->metaObject()->className()) }, { "text", textOf(child).left(200) },
            { "enabled", child->isEnabled() } });
    }
    QJsonArray actions;
    // Actions are listed whether or not they are enabled or visible; "trigger" looks them up by
    // this same stripped text.
    for (QAction* action : widget->findChildren<QAction*>()) {
        if (!action->text().isEmpty()) {
            actions.append(withoutMnemonic(action->text()));
        }
    }
    return { { "window", windowLabel(widget) }, { "widgets", children }, { "actions", actions } };
}

// Collects what applies to the object, one test after another, not just the first that fits: a
// checkable button gets the widget fields and "checked". Keys that do not apply are absent, so a
// test can tell "not checkable by type" from "unchecked".
QJsonObject AutomationCommands::readObject(QObject* object) const
{
    QJsonObject answer { { "class", QString::fromLatin1(object->metaObject()->className()) },
        { "object", object->objectName() }, { "text", textOf(object) } };
    if (auto* widget = qobject_cast<QWidget*>(object)) {
        answer.insert(QStringLiteral("enabled"), widget->isEnabled());
        answer.insert(QStringLiteral("visible"), widget->isVisible());
        answer.insert(QStringLiteral("title"), widget->windowTitle());
    }
    if (auto* button = qobject_cast<QAbstractButton*>(object)) {
        answer.insert(QStringLiteral("checked"), button->isChecked());
    }
    if (auto* label = qobject_cast<QLabel*>(object)) {
        // A picture shown in place of text (a video frame, an avatar).
        const QPixmap picture = label->pixmap();
        // A size of 0 by 0 tells the test that the label holds no picture.
        answer.insert(QStringLiteral("pictureWidth"), picture.isNull() ? 0 : picture.width());
        answer.insert(QStringLiteral("pictureHeight"), picture.isNull() ? 0 : picture.height());
    }
    if (auto* action = qobject_cast<QAction*>(object)) {
        answer.insert(QStringLiteral("enabled"), action->isEnabled());
        answer.insert(QStringLiteral("checked"), action->isChecked());
    }
    if (auto* edit = qobject_cast<QTextEdit*>(object)) {
        answer.insert(QStringLiteral("html"), edit->toHtml());
    }
    if (auto* combo = qobject_cast<QComboBox*>(object)) {
        QJsonArray items;
        for (int i = 0; i < combo->count(); ++i) {
            items.append(combo->itemText(i));
        }
        answer.insert(QStringLiteral("items"), items);
    }
    if (auto* tabs = qobject_cast<QTabWidget*>(object)) {
        QJsonArray items;
        for (int i = 0; i < tabs->count(); ++i) {
            items.append(withoutMnemonic(tabs->tabText(i)));
        }
        answer.insert(QStringLiteral("items"), items);
        // With no tabs the current index is -1, for which tabText() gives an empty string.
        answer.insert(QStringLiteral("current"), withoutMnemonic(tabs->tabText(tabs->currentIndex())));
    }
    if (auto* view = qobject_cast<QAbstractItemView*>(object); view && view->model()) {
        QJsonArray items;
        // Starts at the root index, as findItem does, so the items listed are those under the
        // branch the view shows.
        collectItems(view->model(), view->rootIndex(), &items, 0);
        answer.insert(QStringLiteral("items"), items);
        answer.insert(QStringLiteral("current"), view->currentIndex().data().toString());
    }
    return answer;
}

// The order of the blocks matters: commands placed before the window lookup work even when no
// window is active, and those after it can rely on a window and a target. afterAnswer must not be
// null, and it is set only together with a successful answer.
QJsonObject AutomationCommands::run(const QJsonObject& request, std::function<void()>* afterAnswer)
{
    const QString command = request.value(QStringLiteral("cmd")).toString();
    if (command == QLatin1String("windows")) {
        QJsonArray windows;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible()) {
                windows.append(QJsonObject { { "class", QString::fromLatin1(window->metaObject()->className()) },
                    { "object", window->objectName() }, { "title", window->windowTitle() },
                    { "modal", window->isModal() } });
            }
        }
        return success({ { "windows", windows } });
    }
    if (command == QLatin1String("stats")) {
        // The figures are taken before the reset, so a request with "reset" still gets what was
        // measured up to now and the next one starts afresh.
        const QJsonObject answer { { "longestStallMs", m_stalls->longestStallMs() },
            { "stallsOver200Ms", m_stalls->stallsOver(200) },
            { "longStalls", QJsonArray::fromStringList(m_stalls->longStalls()) } };
        if (request.value(QStringLiteral("reset")).toBool()) {
            m_stalls->reset();
        }
        return success(answer);
    }
    // The meter's own ticks wake the program; one measuring how the program idles stops them.
    if (command == QLatin1String("stallMeter")) {
        // Leaving out "running" starts the meter; only an explicit false stops it.
        m_stalls->setRunning(request.value(QStringLiteral("running")).toBool(true));
        return success({});
    }
    // Actions, not the test's looking around, are what a stall follows.
    if (command != QLatin1String("read") && command != QLatin1String("describe") && command != QLatin1String("grab")
        && command != QLatin1String("grabAll")) {
        // Builds a short label for the meter: a click with window "Main" and caption "Save"
        // becomes "click Main Save". Typed text and key sequences are not among the keys, so they
        // do not appear in it. The label is set before the target is looked up, so it also stands
        // for requests that then fail.
        QStringList what { command };
        for (const char* key : { "window", "object", "label", "caption", "action", "item" }) {
            const QString value = request.value(QLatin1String(key)).toString();
            if (!value.isEmpty()) {
                what << value;
            }
        }
        m_stalls->setActivity(what.join(QLatin1Char(' ')));
    }
    if (command == QLatin1String("grabAll")) {
        const QDir directory(request.value(QStringLiteral("directory")).toString());
        const QString prefix = request.value(QStringLiteral("prefix")).toString();
        QJsonArray files;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible() || window->width() < 40) {
                continue;
            }
            QString title = window->windowTitle().isEmpty() ? window->objectName() : window->windowTitle();
            // Each run of other characters becomes one hyphen, which makes the title usable as a
            // file name: "Chat - Room 1" with the prefix "a_" gives "a_Chat-Room-1.png".
            title.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
            const QString path = directory.filePath(QStringLiteral("%1%2.png").arg(prefix, title.left(60)));
            // Only pictures that were really written are listed, so a test should look at "files"
            // and not just at "ok".
            if (window->grab().save(path)) {
                files.append(path);
            }
        }
        return success({ { "files", files } });
    }

    QString error;
    QWidget* window = findWindow(request, &error);
    if (!window) {
        return failure(error);
    }
    if (command == QLatin1String("describe")) {
        return success(describeWidget(window));
    }
    QObject* target = findTarget(window, request, &error);
    if (!target) {
        return failure(error);
    }
    auto* widget = qobject_cast<QWidget*>(target);
    // The closures below run after this method has returned, when the target may already be
    // deleted. The QPointer then reads as null, where a plain pointer would dangle.
    const QPointer<QObject> guard(target);

    if (command == QLatin1String("read")) {
        return success(readObject(target));
    }
    if (command == QLatin1String("grab")) {
        const QString path = request.value(QStringLiteral("path")).toString();
        // An action has nothing to draw, so a target that is not a widget fails here together with
        // a path that cannot be written.
        if (!widget || !widget->grab().save(path)) {
            return failure(QStringLiteral("The picture of %1 could not be saved to %2.").arg(windowLabel(window), path));
        }
        return success();
    }
    if (command == QLatin1String("click") || command == QLatin1String("doubleClick")) {
        const bool twice = command == QLatin1String("doubleClick");
        // Checked now because the closure can no longer report anything; a click on a disabled
        // button would simply have no effect.
        if (widget && !widget->isEnabled()) {
            return failure(QStringLiteral("\"%1\" is disabled.").arg(textOf(widget)));
        }
        *afterAnswer = [guard, twice] {
            // Clicking is put off because a handler that opens a dialog with exec() returns only
            // when the dialog closes, and the test would wait that long for its answer.
            if (!guard) {
                return;
            }
            // An action is triggered and a single click on a button goes through click(), which
            // needs no mouse position. Other widgets, and buttons that are double-clicked, get
            // simulated mouse events at their centre.
            if (auto* action = qobject_cast<QAction*>(guard.data())) {
                action->trigger();
            } else if (auto* button = qobject_cast<QAbstractButton*>(guard.data()); button && !twice) {
                button->click();
            } else if (auto* clicked = qobject_cast<QWidget*>(guard.data())) {
                if (twice) {
                    QTest::mouseDClick(clicked, Qt::LeftButton);
                } else {
                    QTest::mouseClick(clicked, Qt::LeftButton);
                }
            }
        };
        return success();
    }
    if (command == QLatin1String("trigger")) {
        const QString text = request.value(QStringLiteral("action")).toString();
        // The search covers everything below the target, so menus and tool bars inside it are
        // included. The first action whose text or tool tip is equal decides: if it is disabled
        // the request fails and later ones of the same name are not tried.
        for (QAction* action : target->findChildren<QAction*>()) {
            if (withoutMnemonic(action->text()) == text || action->toolTip() == text) {
                if (!action->isEnabled()) {
                    return failure(QStringLiteral("The action \"%1\" is disabled.").arg(text));
                }
                *afterAnswer = [action = QPointer<QAction>(action)] {
                    if (action) {
                        action->trigger();
                    }
                };
                return success();
            }
        }
        return failure(QStringLiteral("%1 has no action \"%2\".").arg(windowLabel(window), text));
    }
    if (command == QLatin1String("invoke")) {
        const QByteArray method = request.value(QStringLiteral("method")).toString().toLatin1();
        const QJsonArray args = request.value(QStringLiteral("args")).toArray();
        if (args.size() > 2) {
            return failure(QStringLiteral("At most two arguments can be passed."));
        }
        // at() past the end yields an undefined value, whose toString() is empty, so reading both
        // is fine with fewer arguments. A number or a boolean also turns into an empty string, so
        // arguments must be sent as texts.
        const QString first = args.at(0).toString();
        const QString second = args.at(1).toString();
        bool invoked = false;
        switch (args.size()) {
        case 0:
            // The queued connection makes the call wait for the event loop, so no closure is
            // needed here. The result only says whether a method with this name and these
            // parameters exists, not what it did.
            invoked = QMetaObject::invokeMethod(target, method.constData(), Qt::QueuedConnection);
            break;
        case 1:
            invoked = QMetaObject::invokeMethod(target, method.constData(), Qt::QueuedConnection, Q_ARG(QString, first));
            break;
        default:
            invoked = QMetaObject::invokeMethod(
                target, method.constData(), Qt::QueuedConnection, Q_ARG(QString, first), Q_ARG(QString, second));
            break;
        }
        return invoked ? success()
                       : failure(QStringLiteral("%1 has no method %2 taking %3 texts.")
                                     .arg(windowLabel(window), QLatin1String(method))
                                     .arg(args.size()));
    }
    // The commands from here on need a real widget for focus, keys or mouse; an action found by
    // findTarget is turned away.
    if (!widget) {
        return failure(QStringLiteral("\"%1\" is not a widget.").arg(target->objectName()));
    }
    if (command == QLatin1String("type")) {
        const QString text = request.value(QStringLiteral("text")).toString();
        const bool clear = request.value(QStringLiteral("clear")).toBool();
        *afterAnswer = [guard, text, clear] {
            // The cast of a null pointer is null too, so this one test also covers a widget
            // deleted in the meantime.
            auto* typedInto = qobject_cast<QWidget*>(guard.data());
            if (!typedInto) {
                return;
            }
            typedInto->activateWindow();
            typedInto->setFocus(Qt::OtherFocusReason);
            // Without "clear" the keystrokes go in at the cursor, next to the text already there.
            if (clear) {
                QTest::keySequence(typedInto, QKeySequence::SelectAll);
                QTest::keyClick(typedInto, Qt::Key_Delete);
            }
            QTest::keyClicks(typedInto, text);
        };
        return success();
    }
    if (command == QLatin1String("key")) {
        const QKeySequence keys = QKeySequence::fromString(request.value(QStringLiteral("keys")).toString());
        // A missing or empty "keys" gives an empty sequence and is refused here, before anything
        // is put off.
        if (keys.isEmpty()) {
            return failure(QStringLiteral("\"%1\" is not a key sequence.").arg(request.value(QStringLiteral("keys")).toString()));
        }
        *afterAnswer = [guard, keys] {
            if (auto* pressedOn = qobject_cast<QWidget*>(guard.data())) {
                pressedOn->activateWindow();
                pressedOn->setFocus(Qt::OtherFocusReason);
                QTest::keySequence(pressedOn, keys);
            }
        };
        return success();
    }
    if (command == QLatin1String("contextMenu")) {
        // The right-click menu of a list item, as the mouse opens it; its actions are then
        // children of the window for "trigger".
        auto* view = qobject_cast<QAbstractItemView*>(widget);
        // The index stays invalid both when the widget is not an item view and when no item
        // matches, so one error answers both cases.
        const QModelIndex index = view ? findItem(view, request.value(QStringLiteral("item")).toString()) : QModelIndex();
        if (!index.isValid()) {
            return failure(QStringLiteral("\"%1\" has no item \"%2\".")
                               .arg(widget->objectName(), request.value(QStringLiteral("item")).toString()));
        }
        // Scrolling must come before visualRect(), which gives the item's place in the viewport at
        // that moment; for an item out of view the centre would lie outside the visible area.
        view->scrollTo(index);
        const QPoint centre = view->visualRect(index).center();
        *afterAnswer = [viewport = QPointer<QWidget>(view->viewport()), centre] {
            if (viewport) {
                QContextMenuEvent event(QContextMenuEvent::Mouse, centre, viewport->mapToGlobal(centre));
                QCoreApplication::sendEvent(viewport, &event);
            }
        };
        return success();
    }
    if (command == QLatin1String("select") || command == QLatin1String("activate")) {
        const QString item = request.value(QStringLiteral("item")).toString();
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            // MatchContains ignores case by default, so a part of the entry's text in either case
            // is enough, as in the tab and item searches below.
            const int index = combo->findText(item, Qt::MatchContains);
            if (index < 0) {
                return failure(QStringLiteral("The list \"%1\" has no item \"%2\".").arg(combo->objectName(), item));
            }
            combo->setCurrentIndex(index);
            // setCurrentIndex() does not emit activated(), which Qt keeps for a choice by the
            // user, so it is emitted by hand for slots that listen to it. Combo boxes and tabs
            // change right here, before the answer, and "activate" does the same as "select" for
            // them.
            emit combo->activated(index);
            return success();
        }
        if (auto* tabs = qobject_cast<QTabWidget*>(widget)) {
            for (int i = 0; i < tabs->count(); ++i) {
                if (withoutMnemonic(tabs->tabText(i)).contains(item, Qt::CaseInsensitive)) {
                    tabs->setCurrentIndex(i);
                    return success();
                }
            }
            return failure(QStringLiteral("The tabs \"%1\" have no tab \"%2\".").arg(tabs->objectName(), item));
        }
        auto* view = qobject_cast<QAbstractItemView*>(widget);
        if (!view) {
            return failure(QStringLiteral("\"%1\" is not a list.").arg(widget->objectName()));
        }
        const QModelIndex index = findItem(view, item);
        if (!index.isValid()) {
            return failure(QStringLiteral("The list \"%1\" has no item \"%2\".").arg(view->objectName(), item));
        }
        view->scrollTo(index);
        const bool activate = command == QLatin1String("activate");
        const QPoint centre = view->visualRect(index).center();
        *afterAnswer = [view = QPointer<QAbstractItemView>(view), centre, activate, index = QPersistentModelIndex(index)] {
            if (!view || !index.isValid()) {
                return;
            }
            // A click as the mouse makes it, so the view's own signals (clicked, current and
            // selection changes) fire; a double click then activates.
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, centre);
            // The view is tested again because a slot run by the first click may have closed and
            // deleted it.
            if (activate && view) {
                QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, centre);
            }
        };
        return success();
    }
    // Reached only after a window and a widget were found, so a request with both a wrong window
    // and a wrong command reports the window first.
    return failure(QStringLiteral("Unknown command \"%1\".").arg(command));
}
