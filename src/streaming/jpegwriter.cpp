/*
 * Encodes a QImage as a JPEG byte array, through libjpeg or, in the other build, through
 * QImageWriter. In the libjpeg build the pixel format is first mapped to a colour space the
 * encoder can read directly, then the rows are fed one by one into a buffer that libjpeg
 * allocates. An error there formats its message into the error struct and jumps back to write(),
 * which cleans up and returns false.
 */
#include "streaming/jpegwriter.h"

#include <QBuffer>
#include <QImageWriter>

#ifdef ZIROVA_HAVE_LIBJPEG
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

namespace {
// libjpeg ends the process on an error unless the error handler jumps out.
struct WriterErrors
{
    // First member for the cast in leaveWriterOnError(), which receives only a pointer to this
    // part.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void leaveWriterOnError(j_common_ptr info)
{
    // The text is formatted before the jump, while the compressor still holds the error's details;
    // write() reads it from the struct afterwards.
    auto* manager = reinterpret_cast<WriterErrors*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

void ignoreWriterMessage(j_common_ptr, int) { }
} // namespace

bool JpegWriter::usesLibjpeg()
{
    return true;
}

namespace {
struct PixelLayout
{
    J_COLOR_SPACE colourSpace = JCS_UNKNOWN;
    int components = 0;
};

// Zero components, from the default case, mark a format that cannot be fed to the encoder without
// conversion.
PixelLayout layoutOf(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
        return { JCS_EXT_BGRX, 4 };
    case QImage::Format_RGB888:
        return { JCS_RGB, 3 };
    default:
        return {};
    }
}
} // namespace

// The output array is assigned only after the encoding has finished, so on failure it keeps its
// former content in this build.
bool JpegWriter::write(const QImage& picture, int quality, QByteArray& jpeg, QString* error)
{
    const PixelLayout layout = layoutOf(picture.format());
    if (layout.components == 0) {
        if (error) {
            *error = QStringLiteral("unsupported pixel format");
        }
        return false;
    }
    if (picture.isNull()) {
        if (error) {
            *error = QStringLiteral("empty picture");
        }
        return false;
    }

    jpeg_compress_struct info {};
    WriterErrors errors {};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = leaveWriterOnError;
    errors.base.emit_message = ignoreWriterMessage;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        free(buffer);
        if (error) {
            *error = QString::fromLocal8Bit(errors.message);
        }
        return false;
    }
    jpeg_create_compress(&info);
    // Starting from a null pointer and size 0 makes libjpeg allocate the buffer with malloc and
    // enlarge it as needed; freeing it is up to this method.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(picture.width());
    info.image_height = JDIMENSION(picture.height());
    info.input_components = layout.components;
    info.in_color_space = layout.colourSpace;
    // Needs in_color_space to be set already, because the defaults depend on it. The quality comes
    // after, or the defaults would overwrite it.
    jpeg_set_defaults(&info);
    // Out-of-range values are clamped, so 0 becomes 1 and 150 becomes 100. TRUE keeps the
    // quantization values within the 8 bits that baseline JPEG allows.
    jpeg_set_quality(&info, qBound(1, quality, 100), TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const although compression only reads the row; constScanLine()
        // avoids detaching and copying the picture.
        JSAMPROW row = const_cast<JSAMPROW>(picture.constScanLine(int(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // Copies the bytes, so the buffer can be freed below.
    jpeg = QByteArray(reinterpret_cast<const char*>(buffer), qsizetype(size));
    jpeg_destroy_compress(&info);
    free(buffer);
    return true;
}

#else

bool JpegWriter::usesLibjpeg()
{
    return false;
}

// Unlike the libjpeg build, this one empties the output first and again on failure.
bool JpegWriter::write(const QImage& picture, int quality, QByteArray& jpeg, QString* error)
{
    jpeg.clear();
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setQuality(qBound(1, quality, 100));
    if (writer.write(picture)) {
        return true;
    }
    if (error) {
        *error = writer.errorString();
    }
    jpeg.clear();
    return false;
}

#endif
