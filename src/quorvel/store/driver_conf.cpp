#include "quorvel/store/driver_conf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "quorvel/store/db_error.hpp"

namespace quorvel::store {

namespace {

// Longest CA file taken (a system bundle is a few hundred kB).
constexpr std::size_t kMaxCaFile = 64u << 20;

[[noreturn]] void fail(const std::string& what) {
    throw DbError(DbErrorKind::Interface, what);
}

// The file's parser ends a value at ';' or '#', folds blanks and reads lines of up to 255
// characters; a value must survive that unchanged.
bool plain_value(const std::string& v, std::size_t max_len = 200) {
    if (v.empty() || v.size() > max_len) return false;
    for (unsigned char c : v)
        if (c <= ' ' || c == ';' || c == '#' || c == '[' || c == ']' || c == '=' || c == 0x7f) return false;
    return true;
}

bool read_file(const std::string& path, std::string& out, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return out.size() <= limit;
}

// A file in memory that the driver reads through its /proc path: nothing of it is on disk, so
// nothing is left behind however the process ends. The contents are sealed, so every reader
// sees the whole text.
class MemoryFile {
public:
    MemoryFile(const char* name, const std::string& data) {
        fd_ = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd_ < 0) fail(std::string("cannot make the driver's settings in memory: ") + std::strerror(errno));
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int e = errno;
                ::close(fd_);
                fail(std::string("cannot write the driver's settings in memory: ") + std::strerror(e));
            }
            done += static_cast<std::size_t>(n);
        }
        ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        // Named by the process id while that path opens, so that a program this process starts
        // (which inherits FREETDSCONF, not the descriptor) reads the same file while it lives.
        for (const std::string& dir : {"/proc/" + std::to_string(::getpid()), std::string("/proc/self")}) {
            path_ = dir + "/fd/" + std::to_string(fd_);
            const int probe = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (probe >= 0) {
                ::close(probe);
                return;
            }
        }
        const int e = errno;
        ::close(fd_);
        fail("cannot hand the driver its settings through " + path_ + " (is /proc mounted?): " + std::strerror(e));
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd_); }

    const std::string& path() const { return path_; }

    // Puts `newer`'s text under this file's path in one step: a reader opening the path gets
    // the old file or the new one, whole.
    void replace_with(const MemoryFile& newer) {
        if (::dup3(newer.fd_, fd_, O_CLOEXEC) < 0)
            fail(std::string("cannot update the driver's settings in memory: ") + std::strerror(errno));
    }

private:
    int fd_ = -1;
    std::string path_;
};

class ConfFile {
public:
    std::string section(const ServerAddress& addr, const TlsSettings& tls) {
        std::lock_guard lock(mu_);
        ensure_file();
        std::string host = addr.server, instance;
        if (const auto slash = host.find('\\'); slash != std::string::npos) {
            instance = host.substr(slash + 1);
            host.resize(slash);
        }
        if (!plain_value(host) || (!instance.empty() && !plain_value(instance)) ||
            (addr.port.empty() && instance.empty()))
            fail("the SQL Server address '" + addr.server + "' cannot be handed to the driver");

        std::string body = "\thost = " + host + "\n";
        body += instance.empty() ? "\tport = " + addr.port + "\n" : "\tinstance = " + instance + "\n";
        body += std::string("\tencryption = ") + encrypt_name(tls.encrypt) + "\n";
        if (!tls.trust_server_certificate)
            body += "\tca file = " + (tls.ca_file.empty() ? std::string("system") : copy_ca(tls.ca_file)) + "\n";
        body += std::string("\tcheck certificate hostname = ") + (tls.trust_server_certificate ? "no" : "yes") +
                "\n";

        auto it = names_.find(body);
        if (it != names_.end()) return it->second;
        // Named for this process too: a program it starts may copy this file into its own.
        const std::string name = "quorvel-" + std::to_string(owner_) + "-" + std::to_string(names_.size() + 1);
        sections_ += "\n[" + name + "]\n" + body;
        publish();
        names_.emplace(body, name);
        return name;
    }

private:
    // Makes the file on first use in this process (a child forked later makes its own), and
    // takes FREETDSCONF back if something else has set it since, keeping what that names.
    void ensure_file() {
        const pid_t pid = ::getpid();
        const char* env = std::getenv("FREETDSCONF");
        const std::string conf = env ? env : "";
        if (owner_ == pid && conf_ && conf == conf_->path()) return;
        if (owner_ != pid) {
            // A forked child: the parent's descriptors are copies here, named by the parent's id.
            conf_.reset();
            cas_.clear();
            names_.clear();
            sections_.clear();
            owner_ = pid;
        }
        inherited_.clear();
        std::string text;
        if (!conf.empty() && read_file(conf, text, kMaxCaFile)) inherited_ = text + "\n";
        publish();
    }

    // The text as it is now under the one path FREETDSCONF names.
    void publish() {
        auto now = std::make_unique<MemoryFile>("quorvel-freetds.conf", inherited_ + sections_);
        if (!conf_)
            conf_ = std::move(now);
        else
            conf_->replace_with(*now);
        const char* env = std::getenv("FREETDSCONF");
        if (!env || env != conf_->path()) ::setenv("FREETDSCONF", conf_->path().c_str(), 1);
    }

    // The CA file's text as it is now, in a file of its own.
    std::string copy_ca(const std::string& path) {
        std::string text;
        if (!read_file(path, text, kMaxCaFile))
            fail("QUORVEL_DB_CA_FILE names '" + path + "', which cannot be read");
        auto& copy = cas_[text];
        if (!copy) copy = std::make_unique<MemoryFile>("quorvel-ca.pem", text);
        return copy->path();
    }

    std::mutex mu_;
    pid_t owner_ = 0;
    std::string inherited_;  // the text of the user's own FREETDSCONF file
    std::string sections_;
    std::unique_ptr<MemoryFile> conf_;
    std::map<std::string, std::unique_ptr<MemoryFile>> cas_;  // CA text -> its copy
    std::map<std::string, std::string> names_;                  // section body -> name
};

}  // namespace

std::string driver_section(const ServerAddress& addr, const TlsSettings& tls) {
    static ConfFile* file = new ConfFile;  // never destroyed: a login may still run at exit
    return file->section(addr, tls);
}

}  // namespace quorvel::store
