/*
 * Lets the user pick a width and height, with the two boxes optionally tied together by the
 * original image's proportions. Typing and the quick sizes both change the boxes through
 * setValue() or editing, so the same two handlers keep the ratio; chosenSize() reads whatever the
 * boxes hold.
 */
#include "ui/pages/imagesizedialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

namespace {

QSpinBox* sizeBox(int value, QWidget* parent)
{
    auto* box = new QSpinBox(parent);
    // The range goes first: a new spin box ends at 99 and would cut a larger value down to that.
    box->setRange(1, 2000);
    box->setSuffix(QStringLiteral(" px"));
    box->setValue(value);
    return box;
}

} // namespace

ImageSizeDialog::ImageSizeDialog(
    const QString& title, const QSize& original, const QSize& initial, QWidget* parent)
    : QDialog(parent)
    , m_original(original)
{
    setWindowTitle(title);
    auto* form = new QFormLayout(this);
    form->addRow(
        new QLabel(tr("Original size: %1 x %2 pixels").arg(original.width()).arg(original.height()), this));
    m_keepAspect = new QCheckBox(tr("Keep aspect ratio"), this);
    m_keepAspect->setChecked(true);
    form->addRow(m_keepAspect);
    // The starting values go in before the lock is wired, each held to the box's range alone.
    m_width = sizeBox(initial.width(), this);
    m_height = sizeBox(initial.height(), this);
    form->addRow(tr("Width:"), m_width);
    form->addRow(tr("Height:"), m_height);
    auto* quick = new QHBoxLayout;
    const QList<QPair<QString, int>> quickSizes
        = { { tr("Original"), 1 }, { QStringLiteral("50%"), 2 }, { QStringLiteral("25%"), 4 } };
    for (const auto& [text, divisor] : quickSizes) {
        auto* button = new QPushButton(text, this);
        // Keeps Enter for the OK button instead of a quick size.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, divisor = divisor] { setQuickSize(divisor); });
        quick->addWidget(button);
    }
    form->addRow(tr("Quick sizes:"), quick);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);

    connect(m_width, &QSpinBox::valueChanged, this, &ImageSizeDialog::widthChanged);
    connect(m_height, &QSpinBox::valueChanged, this, &ImageSizeDialog::heightChanged);
}

QSize ImageSizeDialog::chosenSize() const
{
    return QSize(m_width->value(), m_height->value());
}

// Compares the text as shown, so a translated "Original" has to be asked for in translation. Null
// when no button matches.
QPushButton* ImageSizeDialog::quickSizeButton(const QString& text) const
{
    for (QPushButton* button : findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// For an 800 x 600 original, width 400 gives 400 * 600 / 800 = 300. The division rounds down, and
// the box raises a 0 to 1.
void ImageSizeDialog::widthChanged(int width)
{
    if (!m_keepAspect->isChecked() || m_original.width() <= 0) {
        return;
    }
    // Without the blocker the height would write back to the width: for a 1000 x 333 original,
    // width 100 gives height 33, which would turn the width into 99.
    const QSignalBlocker blocker(m_height);
    m_height->setValue(int(qint64(width) * m_original.height() / m_original.width()));
}

void ImageSizeDialog::heightChanged(int height)
{
    if (!m_keepAspect->isChecked() || m_original.height() <= 0) {
        return;
    }
    const QSignalBlocker blocker(m_width);
    m_width->setValue(int(qint64(height) * m_original.width() / m_original.height()));
}

// For 800 x 600 and divisor 4 the width becomes 200; with the ratio kept, the height already
// follows to 150, and the second call changes nothing.
void ImageSizeDialog::setQuickSize(int divisor)
{
    m_width->setValue(m_original.width() / divisor);
    m_height->setValue(m_original.height() / divisor);
}
