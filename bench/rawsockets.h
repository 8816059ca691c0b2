#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

// The raw baselines of the benchmarks that move bytes over loopback: plain C sockets, blocking
// calls, one thread per side and nothing else. What the product adds on top of these (framing,
// sealing, Base64, JSON, its event loop) is what the ratios show.
namespace RawSockets {

// No call blocks longer than this: a side that stops answering ends the run instead of hanging it.
constexpr int StallSeconds = 30;

inline void boundWaits(int descriptor)
{
    timeval limit {};
    limit.tv_sec = StallSeconds;
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A connected loopback TCP pair; both -1 when the system refuses one.
struct TcpPair
{
    int writer = -1;
    int reader = -1;

    TcpPair()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(listener, 1) != 0
            || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener >= 0) {
                close(listener);
            }
            return;
        }
        writer = socket(AF_INET, SOCK_STREAM, 0);
        if (writer < 0 || connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(listener);
            closeBoth();
            return;
        }
        reader = accept(listener, nullptr, nullptr);
        close(listener);
        if (reader < 0) {
            closeBoth();
            return;
        }
        const int on = 1;
        setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        boundWaits(writer);
        boundWaits(reader);
    }
    ~TcpPair() { closeBoth(); }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    bool isOpen() const { return writer >= 0 && reader >= 0; }

    void closeBoth()
    {
        if (writer >= 0) {
            close(writer);
        }
        if (reader >= 0) {
            close(reader);
        }
        writer = reader = -1;
    }
};

// Writes all of bytes; false when the socket fails or stalls.
inline bool writeAll(int descriptor, const char* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t written = send(descriptor, bytes, size, MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= size_t(written);
    }
    return true;
}

// Writes count copies of message; stops at the first that fails.
inline void writeMessages(int descriptor, const std::vector<char>& message, int count)
{
    for (int index = 0; index < count && writeAll(descriptor, message.data(), message.size()); ++index) { }
}

// Reads until total bytes came (each read handed to take when given); the bytes read.
inline size_t readTotal(
    int descriptor, size_t total, const std::function<void(const char*, size_t)>& take = {})
{
    std::vector<char> buffer(1024 * 1024);
    size_t received = 0;
    while (received < total) {
        // Never past total: what follows belongs to the caller's next read.
        const ssize_t read = recv(descriptor, buffer.data(), std::min(buffer.size(), total - received), 0);
        if (read <= 0) {
            break;
        }
        if (take) {
            take(buffer.data(), size_t(read));
        }
        received += size_t(read);
    }
    return received;
}

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes per second of count messages of message.size() bytes from one writer thread to one
// reader thread over a loopback TCP pair (from the first write to the last byte read), with
// the reader handing each read to take when given; 0 when the run failed.
inline double tcpThroughput(
    const std::vector<char>& message, int count, const std::function<void(const char*, size_t)>& take = {})
{
    TcpPair pair;
    if (!pair.isOpen()) {
        return 0;
    }
    const size_t total = message.size() * size_t(count);
    size_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] { received = readTotal(pair.reader, total, take); });
    std::thread writer([&] { writeMessages(pair.writer, message, count); });
    writer.join();
    reader.join();
    const double seconds = secondsSince(start);
    return received == total ? double(total) / seconds : 0;
}

// The same through a third thread that forwards every read from one pair to the next, as a
// relay between two hosts does at the least.
inline double relayedTcpThroughput(const std::vector<char>& message, int count)
{
    TcpPair in;
    TcpPair out;
    if (!in.isOpen() || !out.isOpen()) {
        return 0;
    }
    const size_t total = message.size() * size_t(count);
    size_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] { received = readTotal(out.reader, total); });
    std::thread relay([&] {
        bool open = true;
        readTotal(in.reader, total,
            [&](const char* bytes, size_t size) { open = open && writeAll(out.writer, bytes, size); });
    });
    std::thread writer([&] { writeMessages(in.writer, message, count); });
    writer.join();
    relay.join();
    reader.join();
    const double seconds = secondsSince(start);
    return received == total ? double(total) / seconds : 0;
}

// A loopback UDP socket read by a thread of its own with plain blocking calls; each datagram
// goes to take on that thread, and handled() counts those taken. Whenever the socket is drained
// after taking some, caughtUp runs on that thread: a driver that waits in an event loop for
// the count can be woken by it at once, as a socket notifier wakes the product's loop.
class UdpReader
{
public:
    explicit UdpReader(std::function<bool(const char*, size_t)> take, std::function<void()> caughtUp = {})
        : m_take(std::move(take))
        , m_caughtUp(std::move(caughtUp))
    {
        m_socket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const int bufferBytes = 4 * 1024 * 1024;
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        // Short waits, so the thread sees the stop flag soon.
        timeval limit {};
        limit.tv_usec = 100000;
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (m_socket >= 0 && bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~UdpReader()
    {
        m_stop = true;
        m_thread.join();
        if (m_socket >= 0) {
            close(m_socket);
        }
    }
    UdpReader(const UdpReader&) = delete;
    UdpReader& operator=(const UdpReader&) = delete;

    unsigned short port() const { return m_port; }
    unsigned long long handled() const { return m_handled; }

private:
    void run()
    {
        std::vector<char> buffer(65536);
        bool took = false;
        while (!m_stop) {
            ssize_t read = recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (read < 0) {
                if (took && m_caughtUp) {
                    m_caughtUp();
                }
                took = false;
                read = recv(m_socket, buffer.data(), buffer.size(), 0);
            }
            if (read > 0 && m_take(buffer.data(), size_t(read))) {
                ++m_handled;
                took = true;
            }
        }
    }

    std::function<bool(const char*, size_t)> m_take;
    std::function<void()> m_caughtUp;
    int m_socket = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<unsigned long long> m_handled { 0 };
    std::thread m_thread;
};

} // namespace RawSockets
