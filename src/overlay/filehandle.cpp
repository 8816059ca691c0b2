/*
 * Keeps one owner per descriptor: a moved-from or closed handle holds -1, so closing it again does
 * nothing and reports success.
 */
#include "filehandle.h"

#include <utility>

#include <unistd.h>

FileHandle::FileHandle(FileHandle&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{ }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

bool FileHandle::close()
{
    const int fd = std::exchange(m_fd, -1);
    return fd < 0 || ::close(fd) == 0;
}
