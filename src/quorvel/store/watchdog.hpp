#pragma once
// Bounds on every wait for a SQL Server peer. The driver's own time-outs count each read on
// its own, so a peer that drips a byte at a time, or one the caller wants to leave (Ctrl-C),
// can hold a driver call for ever. Each driver call therefore runs on a worker thread while
// the caller watches the clock and its interrupt check; when either says stop, the sockets
// of the connection are shut down, which ends the driver's wait at once, and the worker is
// joined before the caller goes on.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
#include "quorvel/platform/stop.hpp"

namespace quorvel::store {

// The stop check (platform::StopCheck) is polled about every 50 ms by a thread waiting on the
// peer; true ends the wait. The caller's reason to stop (a pending signal's exception) is its
// own to keep.
using platform::StopCheck;

// Stopped: the stop check asked to end the wait (the caller throws platform::Stopped).
enum class WaitOutcome { Done, TimedOut, Stopped };

class Watch;

// The sockets the driver opened for one connection. The driver does not hand out its socket,
// so it is found as a socket this process did not have before the connect began, connected
// to the server's port. Logins to one port in this process take turns from begin() until
// their socket has been seen (a few milliseconds), and a socket seen is claimed for its
// connection, so that concurrent logins to one server never take, or cut, each other's sockets.
class PeerSockets {
public:
    PeerSockets() = default;
    PeerSockets(const PeerSockets&) = delete;
    PeerSockets& operator=(const PeerSockets&) = delete;
    ~PeerSockets();

    // Waits for this login's turn (bounded by the watch and the interrupt check), then notes
    // the sockets open now; `port` 0 when the port is not known (a named instance).
    WaitOutcome begin(int port, Watch& watch, const StopCheck& check);
    // Looks for the login's socket while it is not yet seen; ends the turn once it is. Returns
    // how soon to look again.
    std::chrono::milliseconds spot();
    // After the login, whatever its outcome: takes the connection's socket(s) as known from now
    // on, and ends the turn.
    void settle();
    // Shuts down every socket of the connection (each checked to be still the same socket),
    // and any new unclaimed one to the port while the connect is still under way.
    void cut() noexcept;

private:
    struct Sock {
        int fd;
        ino_t inode;
    };
    std::vector<Sock> candidates() const;
    void claim_locked(std::vector<Sock> socks);
    void end_turn_locked();

    std::mutex mu_;
    int port_ = 0;
    bool settled_ = false;
    bool begun_ = false;  // begin() has noted the sockets open before the login
    bool turn_ = false;   // this login holds its port's turn
    std::chrono::steady_clock::time_point turn_since_;
    std::vector<ino_t> before_;
    std::vector<Sock> known_;
};

// A socket this process opens for itself to a server (not the driver's), claimed at once so that
// no login takes it for its own; released before it is closed.
ino_t claim_own_socket(int fd);
void release_own_socket(ino_t inode);

// Shared between a worker doing driver calls and the thread bounding them: the worker says
// it made progress (a row arrived), which moves the deadline on.
class Watch {
public:
    explicit Watch(std::chrono::milliseconds limit) : limit_(limit) { progress(); }
    void progress() noexcept { last_ns_.store(now_ns(), std::memory_order_relaxed); }
    bool expired() const noexcept {
        return now_ns() - last_ns_.load(std::memory_order_relaxed) >= limit_.count() * 1000000LL;
    }

private:
    static long long now_ns() noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::chrono::milliseconds limit_;
    std::atomic<long long> last_ns_{0};
};

// Runs `work` on a worker thread and waits for it: at most the watch's limit without
// progress, and no longer than the interrupt check allows. On time-out or interrupt the
// connection's sockets are cut and the worker joined; an exception of `work` is dropped then.
// When `work` fails at a moment the watch has run out or the check says stop, the watchdog's
// verdict is returned, not the failure (the driver's own time-out or a cut it noticed first).
// Otherwise, when `work` finishes by itself, its exception (if any) is thrown here.
WaitOutcome run_bounded(const std::function<void()>& work, Watch& watch, const StopCheck& check,
                        PeerSockets& sockets);

}  // namespace quorvel::store
