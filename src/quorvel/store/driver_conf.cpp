#include "quorvel/store/driver_conf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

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

std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string hex(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

bool read_file(const std::string& path, std::string& out, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return out.size() <= limit;
}

// Writes `data` to `path` through a temporary file and a rename, so that a reader sees the old
// or the new file, never half of one.
void write_atomically(const std::string& path, const std::string& data) {
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write the driver's settings file " + tmp + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            fail("cannot write the driver's settings file " + tmp + ": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        fail("cannot write the driver's settings file " + path + ": " + std::strerror(e));
    }
}

class ConfFile {
public:
    ~ConfFile() {
        // Only the process that made the directory removes it; a forked child has its own.
        if (owner_ != ::getpid() || dir_.empty()) return;
        for (const auto& f : files_) ::unlink((dir_ + "/" + f).c_str());
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    std::string section(const ServerAddress& addr, const TlsSettings& tls) {
        std::lock_guard lock(mu_);
        ensure_dir();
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
        const std::string name = "quorvel-" + std::to_string(names_.size() + 1);
        sections_ += "\n[" + name + "]\n" + body;
        write_atomically(path_, inherited_ + sections_);
        names_.emplace(body, name);
        return name;
    }

private:
    // Makes the file on first use in this process (a child forked later makes its own, and so
    // does a process whose file was removed), and takes FREETDSCONF back if something else has
    // set it since, keeping what that names.
    void ensure_dir() {
        const pid_t pid = ::getpid();
        const char* env = std::getenv("FREETDSCONF");
        const std::string conf = env ? env : "";
        if (owner_ == pid && conf == path_) {
            if (::access(path_.c_str(), R_OK) == 0) return;
            owner_ = 0;  // removed under us (a cleaner of old temporary files): start afresh
        }
        if (conf != path_) {
            inherited_.clear();
            std::string text;
            if (!conf.empty() && read_file(conf, text, kMaxCaFile)) inherited_ = text + "\n";
        }
        if (owner_ != pid) {
            std::string base = "/tmp";
            if (const char* t = std::getenv("TMPDIR"); t && plain_value(t, 120)) base = t;
            std::string templ = base + "/quorvel-tds-XXXXXX";
            if (!::mkdtemp(templ.data())) {
                templ = "/tmp/quorvel-tds-XXXXXX";
                if (!::mkdtemp(templ.data()))
                    fail(std::string("cannot make a directory for the driver's settings: ") + std::strerror(errno));
            }
            dir_ = templ;
            path_ = dir_ + "/freetds.conf";
            names_.clear();
            files_.clear();
            sections_.clear();
            owner_ = pid;
        }
        write_atomically(path_, inherited_ + sections_);
        ::setenv("FREETDSCONF", path_.c_str(), 1);
    }

    // The CA file's text as it is now, under a name made from it.
    std::string copy_ca(const std::string& path) {
        std::string text;
        if (!read_file(path, text, kMaxCaFile))
            fail("QUORVEL_DB_CA_FILE names '" + path + "', which cannot be read");
        const std::string name = "ca-" + hex(fnv1a(text)) + "-" + std::to_string(text.size()) + ".pem";
        if (files_.emplace(name).second) write_atomically(dir_ + "/" + name, text);
        return dir_ + "/" + name;
    }

    std::mutex mu_;
    pid_t owner_ = 0;
    std::string dir_, path_;
    std::string inherited_;  // the text of the user's own FREETDSCONF file
    std::string sections_;
    std::map<std::string, std::string> names_;  // section body -> name
    std::set<std::string> files_;              // CA copies in dir_
};

}  // namespace

std::string driver_section(const ServerAddress& addr, const TlsSettings& tls) {
    static ConfFile file;
    return file.section(addr, tls);
}

}  // namespace quorvel::store
