/*
 * Works out in plain words why an encrypted connection to a SQL Server was refused, by opening a
 * TCP connection of its own and repeating the opening steps. explain_tls_failure connects,
 * exchanges pre-login messages to learn the server's stand on encryption, then runs a GnuTLS
 * handshake whose records are wrapped in pre-login packets, and judges the certificate. The steps
 * share one Socket and must run in that order, since each continues the same byte stream. One
 * deadline bounds the socket waits. An empty string means there is nothing to add, which covers
 * both an inconclusive probe and one that found no problem.
 */
#include "quorvel/store/tls_probe.hpp"

#include "quorvel/store/watchdog.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace quorvel::store {

namespace {

using Clock = std::chrono::steady_clock;

// The packet type goes into each header sent; of the two encryption values, the first is the
// client's offer and the second is looked for in the server's answer.
constexpr unsigned char kPrelogin = 0x12;
constexpr unsigned char kEncryptOn = 0x01;
constexpr unsigned char kEncryptNotSup = 0x02;

// Owns the descriptor and closes it on destruction. The deadline has no default, so it must be set
// before the first call that may wait.
struct Socket {
    int fd = -1;
    ino_t claim = 0;  // so that a concurrent login does not take this socket for its own
    Clock::time_point deadline;
    ~Socket() { close(); }

    void close() {
        if (fd < 0) return;
        // The claim is given up while the descriptor is still open, so its inode cannot yet belong
        // to a newer socket.
        release_own_socket(claim);
        ::close(fd);
        fd = -1;
        claim = 0;
    }

    // Never negative, because poll() takes a negative timeout as "wait forever". Part milliseconds
    // are dropped: 0.9 ms left gives 0, which makes poll() return at once.
    int left_ms() const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return ms > 0 ? static_cast<int>(ms) : 0;
    }

    // Also true when poll() reports an error or a hang-up; the caller's next socket call then
    // finds out which. After a signal the remaining time is computed afresh, so interruptions do
    // not extend the deadline.
    bool wait(short events) const {
        for (;;) {
            pollfd p{fd, events, 0};
            const int r = ::poll(&p, 1, left_ms());
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }

    // Tries the resolved addresses in turn until one accepts. They share the one deadline, so a
    // slow first address leaves less time for the next.
    bool connect_to(const std::string& host, const std::string& port) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
        bool ok = false;
        for (addrinfo* a = res; a && !ok; a = a->ai_next) {
            fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0) continue;
            claim = claim_own_socket(fd);
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                ok = true;
            } else if (errno == EINPROGRESS && wait(POLLOUT)) {
                // Writability only says that the attempt has ended; SO_ERROR tells whether it
                // succeeded.
                int err = 0;
                socklen_t len = sizeof err;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            // Closing here frees the descriptor and its claim before the next address overwrites
            // both fields.
            if (!ok) close();
        }
        ::freeaddrinfo(res);
        return ok;
    }

    bool send_all(const unsigned char* p, std::size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
            // SIGPIPE, which would by default end the process. A short write is normal on a
            // non-blocking socket, hence the loop.
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w > 0) {
                p += w;
                n -= static_cast<std::size_t>(w);
            } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait(POLLOUT)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // True only once all n bytes have arrived; an orderly close by the peer (recv() returning 0)
    // before that counts as failure.
    bool recv_exact(unsigned char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r > 0) {
                p += r;
                n -= static_cast<std::size_t>(r);
            } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait(POLLIN)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // One message in pre-login packets (as many as it takes, 4 kB each).
    bool send_message(const unsigned char* p, std::size_t n) {
        // The 8-byte header counts towards the 4096-byte packet, leaving 4088 for data. A
        // 5000-byte message goes out as 4088 + 912 bytes, with header lengths 4096 and 920 and the
        // last-packet flag only on the second.
        constexpr std::size_t kRoom = 4096 - 8;
        unsigned char id = 1;
        do {
            const std::size_t part = n < kRoom ? n : kRoom;
            const std::size_t len = part + 8;
            const unsigned char head[8] = {kPrelogin, static_cast<unsigned char>(part == n ? 1 : 0),
                                           static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len),
                                           0, 0, id++, 0};
            if (!send_all(head, 8) || !send_all(p, part)) return false;
            p += part;
            n -= part;
        } while (n > 0);
        return true;
    }

    // The body of the next message, up to its last packet.
    bool read_message(std::vector<unsigned char>& body) {
        body.clear();
        for (;;) {
            unsigned char head[8];
            if (!recv_exact(head, 8)) return false;
            const std::size_t len = (std::size_t(head[2]) << 8) | head[3];
            // The length includes the header, so anything below 8 is malformed and would make the
            // subtraction below wrap around.
            if (len < 8) return false;
            const std::size_t at = body.size();
            body.resize(at + len - 8);
            if (len > 8 && !recv_exact(body.data() + at, len - 8)) return false;
            if (head[1] & 0x01) return true;
            // Bounds memory against a peer that never flags a last packet: past 1 MiB the message
            // is given up.
            if (body.size() > (1u << 20)) return false;
        }
    }
};

// The encryption byte of the server's pre-login answer, or -1.
int prelogin_encryption(Socket& s) {
    // VERSION (6 bytes) and ENCRYPTION (1 byte: on), then the terminator.
    const unsigned char body[] = {0x00, 0, 11, 0, 6, 0x01, 0, 17, 0, 1, 0xff, 0, 0, 0, 0, 0, 0, kEncryptOn};
    // Each option takes 5 bytes: token, 2-byte offset, 2-byte length, high byte first. Two options
    // and the 0xff terminator fill bytes 0 to 10, so the version data starts at offset 11 and the
    // encryption byte at 11 + 6 = 17.
    if (!s.send_message(body, sizeof body)) return -1;
    std::vector<unsigned char> answer;
    if (!s.read_message(answer)) return -1;
    for (std::size_t i = 0; i + 4 < answer.size() && answer[i] != 0xff; i += 5) {
        const std::size_t off = (std::size_t(answer[i + 1]) << 8) | answer[i + 2];
        const std::size_t len = (std::size_t(answer[i + 3]) << 8) | answer[i + 4];
        // The offset comes from the server and counts from the start of the body, so it is checked
        // before use.
        if (answer[i] == 0x01 && len >= 1 && off < answer.size()) return answer[off];
    }
    return -1;
}

// The handshake's records travel inside pre-login packets, as the driver sends them.
struct Transport {
    // Borrowed, so the Socket has to outlive the session that uses this transport.
    Socket* sock;
    std::vector<unsigned char> out, in;
    std::size_t in_pos = 0;
};

// Only collects, and reports everything as written. Records produced one after another thus leave
// as a single message when GnuTLS next wants to read.
ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
    auto* t = static_cast<Transport*>(p);
    const auto* b = static_cast<const unsigned char*>(data);
    t->out.insert(t->out.end(), b, b + n);
    return static_cast<ssize_t>(n);
}

// Wanting input means the client's turn is over, so what push() gathered is sent first; otherwise
// both sides would wait for each other.
ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n) {
    auto* t = static_cast<Transport*>(p);
    if (!t->out.empty()) {
        const bool sent = t->sock->send_message(t->out.data(), t->out.size());
        t->out.clear();
        if (!sent) return -1;
    }
    if (t->in_pos >= t->in.size()) {
        t->in_pos = 0;
        // Returning 0 looks like end of stream to GnuTLS, so a time-out or a broken message ends
        // the handshake instead of being retried.
        if (!t->sock->read_message(t->in) || t->in.empty()) return 0;
    }
    // GnuTLS may ask for less than a message holds: after 5 bytes of a 100-byte message, in_pos is
    // 5 and the other 95 serve later calls without touching the socket.
    const std::size_t k = std::min(n, t->in.size() - t->in_pos);
    std::memcpy(data, t->in.data() + t->in_pos, k);
    t->in_pos += k;
    return static_cast<ssize_t>(k);
}

std::string date_of(std::time_t t) {
    char buf[32] = {};
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

// The names a certificate is for, as "a, b, 10.0.0.1".
std::string names_of(gnutls_x509_crt_t crt) {
    std::string out;
    for (unsigned i = 0;; ++i) {
        char buf[256];
        // In and out parameter: the call overwrites the capacity with the name's length, so it is
        // set again for each name.
        size_t size = sizeof buf;
        const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, buf, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (type < 0) continue;
        std::string name;
        if (type == GNUTLS_SAN_DNSNAME) {
            name.assign(buf, size);
        } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
            char ip[INET6_ADDRSTRLEN] = {};
            if (::inet_ntop(size == 4 ? AF_INET : AF_INET6, buf, ip, sizeof ip)) name = ip;
        }
        if (name.empty()) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    if (out.empty()) {
        char cn[256];
        size_t size = sizeof cn;
        // The subject's common name is a fallback, used only when no DNS name or IP address was
        // listed.
        if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &size) == 0)
            out.assign(cn, size);
    }
    return out.empty() ? "no name" : out;
}

// Empty when the certificate passed or the check itself could not be carried out. Several faults
// can be flagged at once, and each adds a phrase.
std::string certificate_problem(gnutls_session_t session, const std::string& host, const TlsSettings& tls) {
    unsigned status = 0;
    if (gnutls_certificate_verify_peers3(session, host.c_str(), &status) < 0) return {};
    if (status == 0) return {};
    gnutls_x509_crt_t crt = nullptr;
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    // The first entry of the chain is the server's own certificate. If it cannot be parsed, crt
    // stays null and the phrases below go without dates and names.
    if (chain && count > 0 && gnutls_x509_crt_init(&crt) == 0 &&
        gnutls_x509_crt_import(crt, &chain[0], GNUTLS_X509_FMT_DER) != 0) {
        gnutls_x509_crt_deinit(crt);
        crt = nullptr;
    }
    const std::string bundle = tls.ca_file.empty() ? std::string("the system's CA bundle")
                                                   : "QUORVEL_DB_CA_FILE (" + tls.ca_file + ")";
    std::vector<std::string> why;
    if (status & GNUTLS_CERT_EXPIRED)
        why.push_back("has expired" + (crt ? " (valid until " + date_of(gnutls_x509_crt_get_expiration_time(crt)) + ")"
                                           : std::string()));
    if (status & GNUTLS_CERT_NOT_ACTIVATED)
        why.push_back("is not valid yet" +
                      (crt ? " (valid from " + date_of(gnutls_x509_crt_get_activation_time(crt)) + ")" : std::string()));
    if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA))
        why.push_back("is signed by an unknown CA: no certificate authority in " + bundle + " issued it" +
                      (tls.ca_file.empty() ? std::string("; set QUORVEL_DB_CA_FILE to a PEM file of the CA that did")
                                           : std::string()));
    if (status & GNUTLS_CERT_UNEXPECTED_OWNER)
        why.push_back("is for the wrong host: it names " + (crt ? names_of(crt) : std::string("other hosts")) +
                      ", not '" + host + "'");
    if (status & GNUTLS_CERT_REVOKED) why.push_back("has been revoked");
    if (why.empty()) {
        gnutls_datum_t text{};
        // GnuTLS allocates this text, so it is copied into the string before being freed.
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
            why.push_back(std::string("failed verification: ") + reinterpret_cast<const char*>(text.data));
            gnutls_free(text.data);
        } else {
            why.push_back("failed verification");
        }
    }
    if (crt) gnutls_x509_crt_deinit(crt);
    std::string out = "the server's certificate ";
    for (std::size_t i = 0; i < why.size(); ++i) out += (i ? "; it " : "") + why[i];
    return out;
}

// No verify callback is installed, so the handshake can complete with a bad certificate, which
// certificate_problem() then examines.
std::string handshake_problem(Socket& s, const std::string& host, const TlsSettings& tls) {
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t session = nullptr;
    std::string out;
    if (gnutls_certificate_allocate_credentials(&cred) != 0) return {};
    const int loaded = tls.ca_file.empty()
                           ? gnutls_certificate_set_x509_system_trust(cred)
                           : gnutls_certificate_set_x509_trust_file(cred, tls.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    // The loaders return the number of certificates read, or a negative error. Zero is refused
    // too, as every server would then appear to have an unknown issuer.
    if (loaded <= 0) {
        gnutls_certificate_free_credentials(cred);
        return tls.ca_file.empty() ? "the system's CA bundle holds no certificate to verify the server with"
                                   : "QUORVEL_DB_CA_FILE (" + tls.ca_file + ") holds no PEM certificate";
    }
    Transport t{&s, {}, {}, 0};
    if (gnutls_init(&session, GNUTLS_CLIENT) == 0 && gnutls_set_default_priority(session) == 0 &&
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred) == 0) {
        gnutls_transport_set_ptr(session, &t);
        gnutls_transport_set_push_function(session, push);
        gnutls_transport_set_pull_function(session, pull);
        int rc;
        do {
            // Non-fatal results, such as a warning alert, only mean that the call is to be
            // repeated.
            rc = gnutls_handshake(session);
        } while (rc < 0 && !gnutls_error_is_fatal(rc) && s.left_ms() > 0);
        if (rc == 0)
            out = certificate_problem(session, host, tls);
        else if (s.left_ms() > 0)
            out = std::string("the TLS handshake with the server failed: ") + gnutls_strerror(rc);
    }
    // The session refers to the credentials, so it goes first.
    if (session) gnutls_deinit(session);
    gnutls_certificate_free_credentials(cred);
    return out;
}

}  // namespace

std::string explain_tls_failure(const ServerAddress& addr, const TlsSettings& tls, Clock::time_point deadline) {
    // A named instance's port would have to be looked up first; the driver's words stand there.
    if (addr.port.empty()) return {};
    Socket s;
    s.deadline = deadline;
    if (!s.connect_to(addr.server, addr.port)) return {};
    const int answer = prelogin_encryption(s);
    if (answer < 0) return {};
    if (answer == kEncryptNotSup)
        return tls.encrypt == Encrypt::Require
                   ? "encryption was required (QUORVEL_DB_ENCRYPT=require) and the server did not offer it; "
                     "the login was not sent"
                   : std::string();
    // With the certificate accepted unchecked, a verdict on it would not explain the failure.
    if (tls.trust_server_certificate) return {};
    std::string why = handshake_problem(s, addr.server, tls);
    // rfind() from position 0 is a prefix test: certificate and CA bundle messages get the suffix,
    // a failed handshake does not.
    if (!why.empty() && why.rfind("the TLS handshake", 0) != 0) why += "; the login was not sent";
    return why;
}

}  // namespace quorvel::store
