#include "quorvel/store/client_settings.hpp"

#include <dlfcn.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "quorvel/platform/settings.hpp"
#include "quorvel/store/db_error.hpp"

namespace quorvel::store {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The driver counts whole seconds; a fraction rounds up so a limit is never shortened to 0.
unsigned seconds_setting(const char* name, unsigned fallback) {
    try {
        const auto seconds = platform::seconds_setting(name);
        return seconds ? static_cast<unsigned>(std::ceil(*seconds)) : fallback;
    } catch (const platform::SettingError& e) {
        throw DbError(DbErrorKind::Interface, e.what());  // the client's own error family
    }
}

// A setting that is one of a few words: trimmed, any case.
std::string word_setting(const char* name) {
    std::string s = platform::trim_blanks(platform::setting_text(name).value_or(""));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string binary_dir_at_load() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&binary_dir_at_load), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname)
        return {};
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(info.dli_fname, nullptr), &std::free);
    if (!real) return {};
    std::string path = real.get();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// Taken while the binary is being loaded, so a later change of working directory cannot
// turn a relative load path into a wrong one.
const std::string g_binary_dir = binary_dir_at_load();

}  // namespace

ClientTimeouts read_timeouts() {
    ClientTimeouts t;
    t.login_seconds = seconds_setting("QUORVEL_DB_LOGIN_TIMEOUT", t.login_seconds);
    t.query_seconds = seconds_setting("QUORVEL_DB_TIMEOUT", t.query_seconds);
    return t;
}

std::string own_binary_dir() { return g_binary_dir; }

std::string find_tds_driver() { return find_tds_driver(g_binary_dir); }

std::string find_tds_driver(const std::string& package_dir) {
    if (const auto v = env("QUORVEL_TDS_DRIVER"); v && !v->empty()) {
        if (!is_file(*v))
            throw DbError(DbErrorKind::Interface,
                          "QUORVEL_TDS_DRIVER names '" + *v + "', which is not a file");
        return *v;
    }
    // A binary package carries its own driver, built against the driver manager it carries.
    if (!package_dir.empty()) {
        std::string bundled = package_dir + "/" + kBundledTdsDriver;
        if (is_file(bundled)) return bundled;
    }
    // Multiarch directories first (any architecture), then the flat layouts of other systems.
    static const char* const patterns[] = {
        "/usr/lib/*/odbc/libtdsodbc.so",   "/usr/lib/*/odbc/libtdsodbc.so.*",
        "/usr/lib/odbc/libtdsodbc.so",     "/usr/lib64/odbc/libtdsodbc.so",
        "/usr/lib64/libtdsodbc.so",        "/usr/lib64/libtdsodbc.so.*",
        "/usr/lib/libtdsodbc.so",          "/usr/lib/*/libtdsodbc.so",
        "/usr/local/lib/libtdsodbc.so",    "/usr/local/lib/odbc/libtdsodbc.so",
        "/usr/local/lib64/libtdsodbc.so",
    };
    for (const char* pattern : patterns) {
        glob_t g{};
        if (::glob(pattern, 0, nullptr, &g) == 0) {
            for (std::size_t i = 0; i < g.gl_pathc; ++i) {
                std::string path = g.gl_pathv[i];
                if (is_file(path)) {
                    ::globfree(&g);
                    return path;
                }
            }
        }
        ::globfree(&g);
    }
    throw DbError(DbErrorKind::Interface,
                  "the FreeTDS ODBC driver (libtdsodbc.so) was not found; install the Debian "
                  "package tdsodbc or set QUORVEL_TDS_DRIVER to the driver's path");
}

std::string read_tds_version() {
    const std::string v = env("QUORVEL_TDS_VERSION").value_or("");
    // The driver quietly ignores a version it does not know; say so instead.
    static const char* const known[] = {"", "auto", "7.1", "7.2", "7.3", "7.4"};
    for (const char* k : known)
        if (v == k)
            // Left to itself the driver tries a version SQL Server never speaks after the
            // newest one fails, and after a time-out that attempt does not end. The newest
            // asked for explicitly lets the server answer with the one it speaks.
            return v.empty() || v == "auto" ? std::string("7.4") : v;
    throw DbError(DbErrorKind::Interface,
                  "QUORVEL_TDS_VERSION must be one of 7.1, 7.2, 7.3, 7.4 or auto, not '" + v + "'");
}

const char* encrypt_name(Encrypt e) {
    switch (e) {
        case Encrypt::Off: return "off";
        case Encrypt::Request: return "request";
        case Encrypt::Require: return "require";
    }
    return "require";
}

TlsSettings read_tls_settings() {
    TlsSettings t;
    const std::string mode = word_setting("QUORVEL_DB_ENCRYPT");
    if (mode == "off")
        t.encrypt = Encrypt::Off;
    else if (mode == "request")
        t.encrypt = Encrypt::Request;
    else if (mode == "require" || mode.empty())
        t.encrypt = Encrypt::Require;
    else
        throw DbError(DbErrorKind::Interface, "QUORVEL_DB_ENCRYPT must be off, request or require, not '" +
                                                  *env("QUORVEL_DB_ENCRYPT") + "'");
    if (const auto ca = env("QUORVEL_DB_CA_FILE"); ca && !ca->empty()) {
        if (!is_file(*ca) || ::access(ca->c_str(), R_OK) != 0)
            throw DbError(DbErrorKind::Interface,
                          "QUORVEL_DB_CA_FILE names '" + *ca + "', which is not a readable file");
        t.ca_file = *ca;
    }
    const std::string trust = word_setting("QUORVEL_DB_TRUST_SERVER_CERTIFICATE");
    if (trust == "yes")
        t.trust_server_certificate = true;
    else if (!trust.empty() && trust != "no")
        throw DbError(DbErrorKind::Interface, "QUORVEL_DB_TRUST_SERVER_CERTIFICATE must be yes or no, not '" +
                                                  *env("QUORVEL_DB_TRUST_SERVER_CERTIFICATE") + "'");
    return t;
}

ModelStoreSettings read_model_store_settings() {
    ModelStoreSettings s;
    const auto host = env("QUORVEL_DB_HOST");
    if (!host || host->empty())
        throw DbError(DbErrorKind::Interface,
                      "QUORVEL_DB_HOST is not set: it must give the SQL Server that holds the "
                      "models, as host or host:port");
    s.host = *host;
    s.user = env("QUORVEL_DB_USER").value_or("sa");
    const auto pwd = env("QUORVEL_DB_PASSWORD");
    if (!pwd)
        throw DbError(DbErrorKind::Interface,
                      "QUORVEL_DB_PASSWORD is not set: it must give the password of the model "
                      "database's login (it may be empty)");
    s.pwd = *pwd;
    s.database = env("QUORVEL_DB_NAME").value_or("alert");
    return s;
}

}  // namespace quorvel::store
