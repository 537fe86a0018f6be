#include "quorvel/store/watchdog.hpp"

#include "quorvel/platform/watched.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <set>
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

// The sockets claimed by a connection of this process, and the ports whose turn is taken (one
// login at a time to a port; port 0, a named instance's unknown port, stands for every port).
struct Claims {
    std::mutex mu;
    std::condition_variable turn_free;
    std::set<int> turns;
    std::set<ino_t> claimed;

    bool turn_taken(int port) const {
        return port == 0 ? !turns.empty() : turns.count(port) || turns.count(0);
    }
};

// Never destroyed: connections may outlive static destruction. A forked child starts with
// fresh ones: the turns and claims it inherits belong to threads and connections of the parent.
Claims* claims_now = nullptr;

Claims& claims() {
    static std::once_flag once;
    std::call_once(once, [] {
        claims_now = new Claims;
        ::pthread_atfork(nullptr, nullptr, [] { claims_now = new Claims; });
    });
    return *claims_now;
}

// How often a login looks for its new socket while it holds the turn, and the longest it keeps
// the turn without seeing one (a slow name lookup; a connect that is not answered): the others
// then go on, telling their sockets apart by what is already claimed.
constexpr std::chrono::milliseconds kSpotSlice{2};
constexpr std::chrono::milliseconds kLongestTurn{1000};

// Whether the caller's check says stop; a check that fails says so too.
bool stop_asked(const StopCheck& check) noexcept {
    try {
        return check && check();
    } catch (...) {
        return true;
    }
}

}  // namespace

ino_t claim_own_socket(int fd) {
    const ino_t ino = socket_inode(fd);
    if (ino) {
        Claims& c = claims();
        std::lock_guard lock(c.mu);
        c.claimed.insert(ino);
    }
    return ino;
}

void release_own_socket(ino_t inode) {
    if (!inode) return;
    Claims& c = claims();
    std::lock_guard lock(c.mu);
    c.claimed.erase(inode);
}

PeerSockets::~PeerSockets() {
    std::lock_guard lock(mu_);
    end_turn_locked();
    claim_locked({});
}

WaitOutcome PeerSockets::begin(int port, Watch& watch, const StopCheck& check) {
    {
        Claims& c = claims();
        std::unique_lock lock(c.mu);
        while (c.turn_taken(port)) {
            c.turn_free.wait_for(lock, kSpotSlice * 5);
            if (!c.turn_taken(port)) break;
            lock.unlock();
            if (stop_asked(check)) return WaitOutcome::Stopped;
            if (watch.expired()) return WaitOutcome::TimedOut;
            lock.lock();
        }
        c.turns.insert(port);
    }
    std::lock_guard lock(mu_);
    turn_ = true;
    begun_ = true;
    turn_since_ = std::chrono::steady_clock::now();
    port_ = port;
    settled_ = false;
    claim_locked({});
    before_.clear();
    each_socket([&](int, ino_t ino) { before_.push_back(ino); });
    std::sort(before_.begin(), before_.end());
    return WaitOutcome::Done;
}

std::vector<PeerSockets::Sock> PeerSockets::candidates() const {
    std::set<ino_t> others;
    {
        Claims& c = claims();
        std::lock_guard lock(c.mu);
        others = c.claimed;
    }
    std::vector<Sock> out;
    each_socket([&](int fd, ino_t ino) {
        if (std::binary_search(before_.begin(), before_.end(), ino)) return;
        const bool mine = std::any_of(known_.begin(), known_.end(), [&](const Sock& s) { return s.inode == ino; });
        if (!mine && others.count(ino)) return;
        const int p = peer_port(fd);
        if (p < 0 || (port_ != 0 && p != port_)) return;
        out.push_back(Sock{fd, ino});
    });
    return out;
}

void PeerSockets::claim_locked(std::vector<Sock> socks) {
    Claims& c = claims();
    std::lock_guard lock(c.mu);
    for (const Sock& s : known_) c.claimed.erase(s.inode);
    known_ = std::move(socks);
    for (const Sock& s : known_) c.claimed.insert(s.inode);
}

void PeerSockets::end_turn_locked() {
    if (!turn_) return;
    turn_ = false;
    Claims& c = claims();
    {
        std::lock_guard lock(c.mu);
        c.turns.erase(port_);
    }
    c.turn_free.notify_all();
}

std::chrono::milliseconds PeerSockets::spot() {
    std::lock_guard lock(mu_);
    if (!turn_) return platform::kWatchSlice;
    std::vector<Sock> found = candidates();
    if (!found.empty()) {
        claim_locked(std::move(found));
        end_turn_locked();
    } else if (std::chrono::steady_clock::now() - turn_since_ >= kLongestTurn) {
        end_turn_locked();
    }
    return turn_ ? kSpotSlice : platform::kWatchSlice;
}

void PeerSockets::settle() {
    std::lock_guard lock(mu_);
    // Not seen during the turn (a login quicker than a look): what is new now is this login's.
    if (begun_ && known_.empty()) claim_locked(candidates());
    end_turn_locked();
    begun_ = false;
    settled_ = true;
    before_.clear();
}

void PeerSockets::cut() noexcept {
    std::lock_guard lock(mu_);
    try {
        // Until the socket is seen, every new unclaimed one to the port (this login's turn).
        std::vector<Sock> socks = settled_ || !known_.empty() || !begun_ ? known_ : candidates();
        for (const Sock& s : socks)
            // Only while the descriptor still is that socket: it may have been closed and reused.
            if (socket_inode(s.fd) == s.inode) ::shutdown(s.fd, SHUT_RDWR);
    } catch (...) {
        // Out of memory while listing: the driver's own time-outs still end the wait.
    }
}

WaitOutcome run_bounded(const std::function<void()>& work, Watch& watch, const StopCheck& check,
                        PeerSockets& sockets) {
    WaitOutcome outcome = WaitOutcome::Done;
    const std::exception_ptr error = platform::run_watched_paced(work, [&] {
        const std::chrono::milliseconds next = sockets.spot();
        if (outcome == WaitOutcome::Done) {
            if (stop_asked(check))
                outcome = WaitOutcome::Stopped;
            else if (watch.expired())
                outcome = WaitOutcome::TimedOut;
        }
        // Cut until the worker is back: a driver that opens another socket meanwhile loses it too.
        if (outcome != WaitOutcome::Done) sockets.cut();
        return next;
    });
    // A failure met as the watch ran out (the driver's own time-out, a read ended by the cut)
    // is the watchdog's to report.
    if (outcome == WaitOutcome::Done && error) {
        if (stop_asked(check))
            outcome = WaitOutcome::Stopped;
        else if (watch.expired())
            outcome = WaitOutcome::TimedOut;
    }
    if (outcome == WaitOutcome::Done && error) std::rethrow_exception(error);
    return outcome;
}

}  // namespace quorvel::store
