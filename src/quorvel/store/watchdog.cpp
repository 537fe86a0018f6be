#include "quorvel/store/watchdog.hpp"

#include "quorvel/platform/watched.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorvel::store {

namespace {

// The inode of a socket descriptor, 0 when `fd` is not a socket.
ino_t socket_inode(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    return st.st_ino;
}

// The remote port of a connected TCP socket, -1 when it is not one.
int peer_port(int fd) {
    int type = 0;
    socklen_t tlen = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM) return -1;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return -1;
}

template <class Visit>
void each_socket(Visit visit) {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || fd == own) continue;
        const ino_t ino = socket_inode(static_cast<int>(fd));
        if (ino) visit(static_cast<int>(fd), ino);
    }
    ::closedir(d);
}

}  // namespace

void PeerSockets::begin(int port) {
    std::lock_guard lock(mu_);
    port_ = port;
    settled_ = false;
    known_.clear();
    before_.clear();
    each_socket([&](int, ino_t ino) { before_.push_back(ino); });
    std::sort(before_.begin(), before_.end());
}

std::vector<PeerSockets::Sock> PeerSockets::candidates() const {
    std::vector<Sock> out;
    each_socket([&](int fd, ino_t ino) {
        if (std::binary_search(before_.begin(), before_.end(), ino)) return;
        const int p = peer_port(fd);
        if (p < 0 || (port_ != 0 && p != port_)) return;
        out.push_back(Sock{fd, ino});
    });
    return out;
}

void PeerSockets::settle() {
    std::lock_guard lock(mu_);
    known_ = candidates();
    settled_ = true;
    before_.clear();
}

void PeerSockets::cut() noexcept {
    std::lock_guard lock(mu_);
    try {
        std::vector<Sock> socks = settled_ ? known_ : candidates();
        for (const Sock& s : socks)
            // Only while the descriptor still is that socket: it may have been closed and reused.
            if (socket_inode(s.fd) == s.inode) ::shutdown(s.fd, SHUT_RDWR);
    } catch (...) {
        // Out of memory while listing: the driver's own time-outs still end the wait.
    }
}

WaitOutcome run_bounded(const std::function<void()>& work, Watch& watch, const InterruptCheck& check,
                        PeerSockets& sockets) {
    WaitOutcome outcome = WaitOutcome::Done;
    const std::exception_ptr error = platform::run_watched(work, [&] {
        if (outcome == WaitOutcome::Done) {
            bool stop = false;
            try {
                stop = check && check();
            } catch (...) {
                stop = true;
            }
            if (stop)
                outcome = WaitOutcome::Interrupted;
            else if (watch.expired())
                outcome = WaitOutcome::TimedOut;
        }
        // Cut until the worker is back: a driver that opens another socket meanwhile loses it too.
        if (outcome != WaitOutcome::Done) sockets.cut();
    });
    if (outcome == WaitOutcome::Done && error) std::rethrow_exception(error);
    return outcome;
}

}  // namespace quorvel::store
