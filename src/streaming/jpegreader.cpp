/*
 * Decodes a JPEG in memory into a QImage, by one of two builds of the same read(): libjpeg
 * directly, or QImageReader. Both clear the picture, read the size from the header, compare it
 * with the bounds and only then decode the pixels. In the libjpeg build an error does not return
 * through the calls but jumps back to the setjmp() point in read().
 */
#include "streaming/jpegreader.h"

#include <QBuffer>
#include <QImageReader>

#ifdef ZIROVA_HAVE_LIBJPEG
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace {
struct ErrorManager
{
    // Must stay the first member: libjpeg hands back a pointer to this base, and leaveOnError()
    // casts it to the whole struct to reach the jump buffer.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg's own error_exit ends the process, and a replacement must not return to the library,
// hence the jump.
void leaveOnError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Keeps libjpeg's warnings and trace messages off stderr; a warning does not stop the decoding.
void ignoreMessage(j_common_ptr, int) { }
} // namespace

JpegReader::Result JpegReader::read(
    const QByteArray& jpeg, const QSize& largest, int allocationLimitMiB, QImage& picture, QSize* claimedSize)
{
    picture = QImage();
    if (jpeg.isEmpty()) {
        return Result::Invalid;
    }
    jpeg_decompress_struct info {};
    ErrorManager errors {};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = leaveOnError;
    errors.base.emit_message = ignoreMessage;
    // Has to come before the first libjpeg call that can fail, since leaveOnError() jumps here.
    // The zeroed struct can be destroyed even if creation did not finish.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        picture = QImage();
        return Result::Invalid;
    }
    jpeg_create_decompress(&info);
    // The memory manager exists only after jpeg_create_decompress(), so the cap cannot be set
    // earlier. A limit of 64 MiB becomes 67108864 bytes.
    info.mem->max_memory_to_use = long(allocationLimitMiB) * 1024 * 1024;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.constData()), (unsigned long)jpeg.size());
    jpeg_read_header(&info, TRUE);
    const QSize size(int(info.image_width), int(info.image_height));
    if (claimedSize) {
        *claimedSize = size;
    }
    // Either side over its bound refuses the picture; a size equal to the bounds passes.
    // claimedSize is already filled in, so the caller can report it.
    if (size.width() > largest.width() || size.height() > largest.height()) {
        jpeg_destroy_decompress(&info);
        return Result::TooLarge;
    }
    // Blue, green, red and a filler byte are how Format_RGB32 lies in little-endian memory, so
    // rows decode straight into the picture.
    info.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&info);
    picture = QImage(int(info.output_width), int(info.output_height), QImage::Format_RGB32);
    if (picture.isNull()) {
        jpeg_destroy_decompress(&info);
        return Result::Invalid;
    }
    // jpeg_read_scanlines() advances output_scanline itself, which is what ends the loop.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = picture.scanLine(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return Result::Decoded;
}

#else

JpegReader::Result JpegReader::read(
    const QByteArray& jpeg, const QSize& largest, int allocationLimitMiB, QImage& picture, QSize* claimedSize)
{
    picture = QImage();
    if (jpeg.isEmpty()) {
        return Result::Invalid;
    }
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPEG");
    // A static setting of QImageReader: it applies to all image readers in the process, not just
    // this one.
    reader.setAllocationLimit(allocationLimitMiB);
    const QSize size = reader.size();
    if (claimedSize) {
        *claimedSize = size;
    }
    if (!size.isValid()) {
        return Result::Invalid;
    }
    if (size.width() > largest.width() || size.height() > largest.height()) {
        return Result::TooLarge;
    }
    picture = reader.read();
    return picture.isNull() ? Result::Invalid : Result::Decoded;
}

#endif
