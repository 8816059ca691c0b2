#pragma once

#include <QDialog>
#include <QSize>

class QCheckBox;
class QPushButton;
class QSpinBox;

// Asks for the size of an image being inserted or resized. Width and height run from 1 to
// 2000 pixels; with "Keep aspect ratio" ticked, changing one moves the other by the ratio of
// the image's original size (never the ratio of the values in the boxes). "Original", "50%"
// and "25%" put the original size, its half or its quarter into the boxes.
class ImageSizeDialog : public QDialog
{
    Q_OBJECT

public:
    ImageSizeDialog(
        const QString& title, const QSize& original, const QSize& initial, QWidget* parent = nullptr);

    QSize chosenSize() const;
    QSpinBox* widthBox() const { return m_width; }
    QSpinBox* heightBox() const { return m_height; }
    QCheckBox* keepAspectBox() const { return m_keepAspect; }
    // "Original", "50%" or "25%".
    QPushButton* quickSizeButton(const QString& text) const;

private:
    void widthChanged(int width);
    void heightChanged(int height);
    void setQuickSize(int divisor);

    QSize m_original;
    QCheckBox* m_keepAspect = nullptr;
    QSpinBox* m_width = nullptr;
    QSpinBox* m_height = nullptr;
};
